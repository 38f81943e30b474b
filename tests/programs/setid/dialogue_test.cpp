// The ID-setting dialogue end to end against the emulated bus, one table row
// per way through it.
#include "programs/setid/dialogue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <istream>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "morlix/emulator/emulator.h"

namespace {

using morlix::setid::IdAnswer;
using morlix::setid::IdAnswerKind;
using morlix::setid::kMaxIdAnswerLength;
using morlix::setid::ReadIdAnswer;
using morlix::setid::RunIdDialogue;

// Output as a terminal shows it: text reaches `screen` only when the stream is
// flushed, so a prompt left in the buffer while the dialogue waits is caught.
class Screen : public std::streambuf {
  public:
    std::string screen;
    std::string pending;

  protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            pending += traits_type::to_char_type(c);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        pending.append(s, static_cast<std::size_t>(n));
        return n;
    }
    int sync() override {
        screen += pending;
        pending.clear();
        return 0;
    }
};

// The operator's typing. `atPrompt` runs when the dialogue first asks for a
// character, so a test can change the bus while the operator types, after the
// dialogue's own first exchanges.
class Keyboard : public std::streambuf {
  public:
    Keyboard(std::string typed, std::function<void()> atPrompt)
        : typed_(std::move(typed)), atPrompt_(std::move(atPrompt)) {}
    bool asked = false;

  protected:
    int_type underflow() override {
        if (!asked) {
            asked = true;
            if (atPrompt_) atPrompt_();
            setg(&typed_[0], &typed_[0], &typed_[0] + typed_.size());
        }
        return gptr() < egptr() ? traits_type::to_int_type(*gptr()) : traits_type::eof();
    }

  private:
    std::string typed_;
    std::function<void()> atPrompt_;
};

const char kPrompt[] = "Input New ID 0-254(Exit: 255):";

// The first four texts, with the module reporting `id`.
std::string Head(int id) {
    return "Open Morlix OK\nCurrent ID:" + std::to_string(id) + "\r\n" + kPrompt;
}

const std::string kLeave = "Morlix Close OK\r\n";
const std::string kWrittenOk = "Set new ID OK\r\nClose Morlix OK\n";

struct Case {
    const char* name;
    std::function<void(morlix::emu::Bus&)> before;    // bus as the run begins
    std::function<void(morlix::emu::Bus&)> atPrompt;  // changes while the operator types
    std::string typed;
    std::string output;
    int status;
    // The FT_Write line of the ID write, or empty when none may go out.
    std::string setIdWrite;
    int idAfter;  // the emulated module's ID afterwards
};

// Failures name the row instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

void Module9(morlix::emu::Bus& bus) { bus.Attach(9); }

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"NoDevice", nullptr, nullptr, "7\n", "Open Morlix Error:No FT device found\r\n\n", 0, "",
         -1},
        {"NoDeviceOpens", [](morlix::emu::Bus& bus) { bus.Attach(9, false); }, nullptr, "7\n",
         "Open Morlix Error:Target ID device not found\r\n\n", 0, "", 9},
        {"FirstReadFails",
         [](morlix::emu::Bus& bus) {
             bus.Attach(9);
             bus.FailCall("FT_Read", FT_IO_ERROR);
         },
         nullptr, "7\n", "Open Morlix OK\nError:Fail in FT_Read 4\r\n\n", 0, "", 9},
        {"FirstReplyShort", [](morlix::emu::Bus& bus) { bus.Attach(9).ReplyWith({'e'}); }, nullptr,
         "7\n", "Open Morlix OK\nError:Read size missmatch: required 2  actual 1  Status 101\r\n\n",
         0, "", 9},
        {"Exit255", Module9, nullptr, "255\n", Head(9) + kLeave, 0, "", 9},
        {"Exit1000", Module9, nullptr, "1000\n", Head(9) + kLeave, 0, "", 9},
        {"ExitHuge", Module9, nullptr, "99999999999999999999\n", Head(9) + kLeave, 0, "", 9},
        {"Write254", Module9, nullptr, "254\n", Head(9) + kWrittenOk, 1, "FT_Write(0,04 FE)", 254},
        {"Write0", Module9, nullptr, "0\n", Head(9) + kWrittenOk, 1, "FT_Write(0,04 00)", 0},
        {"CurrentIdAgain", Module9, nullptr, "9\n", Head(9) + kWrittenOk, 1, "FT_Write(0,04 09)",
         9},
        {"ReadBackDiffers", Module9,
         [](morlix::emu::Bus& bus) {
             bus.bridge(0).ReplyWith({'d'});
             bus.bridge(0).ReplyWith({3, 'd'});
         },
         "7\n", Head(9) + "Set new ID Failed\r\nClose Morlix OK\n", 1, "FT_Write(0,04 07)", 9},
        {"SetFailsInWrite", Module9,
         [](morlix::emu::Bus& bus) { bus.FailCall("FT_Write", FT_IO_ERROR); }, "7\n",
         Head(9) + "Set new ID Fail in FT_Write 4\r\n", 0, "FT_Write(0,04 07)=4", 9},
        // The module took the ID, but its answer was lost on the way back.
        {"SetFailsInRead", Module9,
         [](morlix::emu::Bus& bus) { bus.FailCall("FT_Read", FT_IO_ERROR); }, "7\n",
         Head(9) + "Set new ID Fail in FT_Read 4\r\n", 0, "FT_Write(0,04 07)", 7},
        {"ReadBackShort", Module9,
         [](morlix::emu::Bus& bus) {
             bus.bridge(0).ReplyWith({'d'});
             bus.bridge(0).ReplyWith({'e'});
         },
         "7\n", Head(9) + "Set new ID Read size missmatch: required 2  actual 1  Status 101\r\n", 0,
         "FT_Write(0,04 07)", 9},
        {"Text", Module9, nullptr, "abc\n",
         Head(9) + "Not a number between 0 and 254; nothing written\r\n" + kLeave, 0, "", 9},
        {"NumberThenText", Module9, nullptr, "7abc\n",
         Head(9) + "Not a number between 0 and 254; nothing written\r\n" + kLeave, 0, "", 9},
        {"EndOfInput", Module9, nullptr, "", Head(9) + "No input; nothing written\r\n" + kLeave, 0,
         "", 9},
        {"EmptyLine", Module9, nullptr, "\n", Head(9) + "No input; nothing written\r\n" + kLeave, 0,
         "", 9},
        {"MinusTwo", Module9, nullptr, "-2\n",
         Head(9) + "Negative IDs are not accepted; nothing written\r\n" + kLeave, 0, "", 9},
        {"MinusOne", Module9, nullptr, "-1\n",
         Head(9) + "Negative IDs are not accepted; nothing written\r\n" + kLeave, 0, "", 9},
        {"HugeNegative", Module9, nullptr, "-99999999999999999999\n",
         Head(9) + "Negative IDs are not accepted; nothing written\r\n" + kLeave, 0, "", 9},
        {"BlanksAndCrLf", Module9, nullptr, " \t7 \r\n", Head(9) + kWrittenOk, 1,
         "FT_Write(0,04 07)", 7},
    };
    return cases;
}

class DialogueTest : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override { morlix::emu::Bus::Get().Clear(); }
    void TearDown() override { morlix::emu::Bus::Get().Clear(); }
};

TEST_P(DialogueTest, PrintsExactlyAndLeavesTheDeviceClosed) {
    const Case& c = GetParam();
    morlix::emu::Bus& bus = morlix::emu::Bus::Get();
    if (c.before) c.before(bus);

    Screen screen;
    std::ostream out(&screen);
    std::string shownAtPrompt;
    Keyboard keyboard(c.typed, [&] {
        shownAtPrompt = screen.screen;
        if (c.atPrompt) c.atPrompt(bus);
    });
    std::istream in(&keyboard);

    const int status = RunIdDialogue(in, out);

    EXPECT_EQ(screen.screen, c.output);
    EXPECT_EQ(screen.pending, "") << "text left unflushed at the end";
    EXPECT_EQ(status, c.status);

    // The operator is asked exactly when the prompt is part of the output,
    // and the prompt is on screen by then.
    const std::size_t prompt = c.output.find(kPrompt);
    ASSERT_EQ(keyboard.asked, prompt != std::string::npos);
    if (keyboard.asked) {
        EXPECT_EQ(shownAtPrompt, c.output.substr(0, prompt + sizeof kPrompt - 1));
    }

    EXPECT_EQ(bus.OpenHandles(), 0);
    // A device that was opened is closed once: by Close or by the destructor.
    const bool opened = c.output.rfind("Open Morlix OK\n", 0) == 0;
    EXPECT_EQ(bus.LogOf("FT_Close").size(), opened ? 1u : 0u);

    const std::vector<std::string> setIdWrites = bus.LogOf("FT_Write(0,04");
    EXPECT_EQ(setIdWrites, c.setIdWrite.empty() ? std::vector<std::string>{}
                                                : std::vector<std::string>{c.setIdWrite});
    if (c.idAfter >= 0) {
        EXPECT_EQ(bus.bridge(0).module.id, c.idAfter);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, DialogueTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             return std::string(param.param.name);
                         });

struct AnswerCase {
    std::string line;
    IdAnswerKind kind;
    int32_t value;
};

TEST(ReadIdAnswer, TakesOneDecimalIntegerPerLine) {
    const AnswerCase cases[] = {
        {"7", IdAnswerKind::Number, 7},
        {"+7\n", IdAnswerKind::Number, 7},
        {"007\n", IdAnswerKind::Number, 7},
        {"254\n", IdAnswerKind::Number, 254},
        {"255\n", IdAnswerKind::Number, 255},
        {"256\n", IdAnswerKind::Number, 255},
        {"2147483648\n", IdAnswerKind::Number, 255},
        {"-0\n", IdAnswerKind::Number, 0},
        {"-2147483649\n", IdAnswerKind::Negative, 0},
        {" \t \r\n", IdAnswerKind::NoInput, 0},
        // Lines as a Windows console ends them.
        {"7\r\n", IdAnswerKind::Number, 7},
        {" 255 \r\n", IdAnswerKind::Number, 255},
        {"-7\r\n", IdAnswerKind::Negative, 0},
        {"7\r8\r\n", IdAnswerKind::NotANumber, 0},
        {"7 8\n", IdAnswerKind::NotANumber, 0},
        {"- 7\n", IdAnswerKind::NotANumber, 0},
        {"+\n", IdAnswerKind::NotANumber, 0},
        {"0x10\n", IdAnswerKind::NotANumber, 0},
        {"1e3\n", IdAnswerKind::NotANumber, 0},
        {std::string("7\0", 2), IdAnswerKind::NotANumber, 0},
    };
    for (const AnswerCase& c : cases) {
        std::istringstream in(c.line);
        const IdAnswer answer = ReadIdAnswer(in);
        EXPECT_EQ(answer.kind, c.kind) << '"' << c.line << '"';
        EXPECT_EQ(answer.value, c.value) << '"' << c.line << '"';
    }
}

TEST(ReadIdAnswer, ReadsOnlyTheFirstLine) {
    std::istringstream in("12\n7\n");
    EXPECT_EQ(ReadIdAnswer(in).value, 12);
    std::string rest;
    std::getline(in, rest);
    EXPECT_EQ(rest, "7");
}

// Once the answer can no longer be valid, nothing more is read: the rest of
// the line stays in the stream.
TEST(ReadIdAnswer, StopsAtTheFirstCharacterThatRefusesTheLine) {
    const struct {
        std::string line;
        std::string unread;
    } cases[] = {
        {"abc\n7\n", "bc"},
        {"7 8 9\n", " 9"},
        {std::string("\0\0\0\n", 4), std::string("\0\0", 2)},
        {"+-1\n", "1"},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.line);
        EXPECT_EQ(ReadIdAnswer(in).kind, IdAnswerKind::NotANumber) << c.unread;
        std::string rest;
        std::getline(in, rest);
        EXPECT_EQ(rest, c.unread);
    }
}

// A line is read up to kMaxIdAnswerLength characters; a longer one is
// refused without reading on, whatever it holds.
TEST(ReadIdAnswer, RefusesALineLongerThanTheBound) {
    const std::string longest = std::string(kMaxIdAnswerLength - 1, '0') + "7";
    std::istringstream fits(longest + "\n1\n");
    EXPECT_EQ(ReadIdAnswer(fits).value, 7);
    EXPECT_EQ(ReadIdAnswer(fits).value, 1);

    for (const char fill : {'9', ' ', '0'}) {
        SCOPED_TRACE(fill);
        std::istringstream in(std::string(1 << 20, fill) + "\n1\n");
        EXPECT_EQ(ReadIdAnswer(in).kind, IdAnswerKind::NotANumber);
        EXPECT_EQ(static_cast<std::size_t>(in.tellg()), kMaxIdAnswerLength + 1);
    }
}

// An endless line, as from /dev/zero, ends the read at once.
TEST(ReadIdAnswer, EndlessInputIsRefusedAtOnce) {
    struct Endless : std::streambuf {
        int_type underflow() override {
            // Ends after all, so that a reader that does not stop fails
            // instead of hanging.
            if (fills == 1000) return traits_type::eof();
            setg(buffer, buffer, buffer + sizeof buffer);
            ++fills;
            return traits_type::to_int_type(buffer[0]);
        }
        char buffer[64] = {};
        int fills = 0;
    };
    for (const char fill : {'\0', '5'}) {
        Endless source;
        std::memset(source.buffer, fill, sizeof source.buffer);
        std::istream in(&source);
        EXPECT_EQ(ReadIdAnswer(in).kind, IdAnswerKind::NotANumber);
        EXPECT_LE(source.fills, 5);
    }
}

}  // namespace
