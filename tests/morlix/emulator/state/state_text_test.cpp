// The state file as text: what the one-pass reader takes from a file whose
// members come in any order, twice, or where they do not belong, and a
// write that changes the bytes of one value and no other, through the store
// too. The reader's agreement with a document reader on any bytes is the
// fuzz target's (fuzz/morlix/emulator/state_fuzzer.cpp).
#include <gtest/gtest.h>

#include <string>

#include "morlix/emulator/emulator.h"
#include "morlix/emulator/state/emulated_state.h"
#include "morlix/emulator/state/state_json.h"
#include "morlix/master/morlix.h"
#include "tests/morlix/emulator/state/state_test_files.h"

namespace {

using morlix::emu::state::ParseResult;

const std::string kZeros = "\"000000000000000000000000\"";
const std::string kMaster = "{\"id\": 1, \"aux\": 0, \"settings\": " + kZeros + "}";

// A bridge with serial number A, description B, the master above and
// `children`, with `more` members after them.
std::string Bridge(const std::string& children = "[]", const std::string& more = "") {
    return "{\"serialNumber\": \"A\", \"description\": \"B\", \"master\": " + kMaster +
           ", \"children\": " + children + more + "}";
}

// What a file's members mean does not hang on where they stand: they are
// judged in one order, the last of a key given twice counts, and a member of
// ours inside a key this version does not know is not ours.
TEST(StateReader, JudgesEachMemberWhereverItStands) {
    const struct {
        const char* name;
        std::string text;
        ParseResult result;
        std::string why;  // empty: the bus holds one bridge whose master has ID 1
    } cases[] = {
        {"the version after a damaged bridge", "{\"bridges\": [{\"master\": 5}], \"version\": 2}",
         ParseResult::NewerVersion, "format version 2"},
        {"a bridge's serial number after a damaged child",
         "{\"version\": 1, \"bridges\": [{\"children\": [{\"port\": -1}], \"master\": " + kMaster +
             ", \"description\": \"B\", \"serialNumber\": 7}]}",
         ParseResult::Damaged, "\"serialNumber\" is missing or not a string"},
        {"a child's port before its ID",
         "{\"version\": 1, \"bridges\": [" + Bridge("[{\"id\": 300, \"port\": 256}]") + "]}",
         ParseResult::Damaged, "\"port\" is 256, outside 0 to 255"},
        {"an ID given twice, the last sound",
         "{\"version\": 1, \"bridges\": [{\"serialNumber\": \"A\", \"description\": \"B\", "
         "\"master\": {\"id\": 300, \"aux\": 0, \"settings\": " +
             kZeros + ", \"id\": 1}, \"children\": []}]}",
         ParseResult::Ok, ""},
        {"an ID given twice, the first sound",
         "{\"version\": 1, \"bridges\": [{\"serialNumber\": \"A\", \"description\": \"B\", "
         "\"master\": {\"id\": 1, \"aux\": 0, \"settings\": " +
             kZeros + ", \"id\": 300}, \"children\": []}]}",
         ParseResult::Damaged, "\"id\" is 300, outside 0 to 254"},
        {"the bridges given twice, the last no array",
         "{\"version\": 1, \"bridges\": [" + Bridge() + "], \"bridges\": {}}", ParseResult::Damaged,
         "\"bridges\" is missing, not an array or longer than 255"},
        {"members of ours under keys of another's",
         "{\"note\": {\"version\": 9, \"bridges\": 1}, \"version\": 1, \"bridges\": [" +
             Bridge("[]", ", \"old\": {\"master\": 3, \"children\": [4]}") + "]}",
         ParseResult::Ok, ""},
        {"an object where the version belongs", "{\"version\": {\"is\": 1}, \"bridges\": []}",
         ParseResult::Damaged, "\"version\" is missing or not an integer"},
        {"an array where the settings belong",
         "{\"version\": 1, \"bridges\": [{\"serialNumber\": \"A\", \"description\": \"B\", "
         "\"master\": {\"id\": 1, \"aux\": 0, \"settings\": [0]}, \"children\": []}]}",
         ParseResult::Damaged, "\"settings\" must be 24 hex digits"},
        {"a version past the signed numbers",
         "{\"version\": 18446744073709551615, \"bridges\": []}", ParseResult::Damaged,
         "format version 18446744073709551615"},
        {"a bridge that is an array", "{\"version\": 1, \"bridges\": [[" + Bridge() + "]]}",
         ParseResult::Damaged, "a bridge is not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        morlix::emu::BusState bus;
        std::string why;
        EXPECT_EQ(morlix::emu::state::ParseState(c.text, bus, why), c.result);
        EXPECT_EQ(why, c.why);
        if (c.result == ParseResult::Ok) {
            ASSERT_EQ(bus.bridges.size(), 1u);
            EXPECT_EQ(bus.bridges[0].master.id, 1);
        }
    }
}

// A serial number and a description are held to the chip's fields, which
// count bytes: an "é" takes two of them, and the message says bytes.
TEST(StateReader, CountsTheBytesOfTheBridgeTexts) {
    const std::string e = "\xC3\xA9";  // "é", one character in two bytes
    const struct {
        std::string serialNumber;
        std::string description;
        std::string why;  // empty: taken
    } cases[] = {
        {std::string(15, 'x'), std::string(63, 'x'), ""},
        {std::string(13, 'x') + e, std::string(61, 'x') + e, ""},
        {"A", std::string(62, 'x') + e, "\"description\" must hold 1 to 63 bytes, not 64"},
        {std::string(14, 'x') + e, "B", "\"serialNumber\" must hold 1 to 15 bytes, not 16"},
        {"A", "", "\"description\" must hold 1 to 63 bytes, not 0"},
        {"A\\u0000B", "B", "\"serialNumber\" holds a NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serialNumber + " / " + c.description);
        const std::string text = "{\"version\": 1, \"bridges\": [{\"serialNumber\": \"" +
                                 c.serialNumber + "\", \"description\": \"" + c.description +
                                 "\", \"master\": " + kMaster + ", \"children\": []}]}";
        morlix::emu::BusState bus;
        std::string why;
        EXPECT_EQ(morlix::emu::state::ParseState(text, bus, why),
                  c.why.empty() ? ParseResult::Ok : ParseResult::Damaged);
        EXPECT_EQ(why, c.why);
    }
}

// A file laid out as no save of ours would lay it out: on one line and on
// many, tabs and CRLF, keys of its own, a key and a value with escapes, an
// aux byte given twice. Each write changes its own value's bytes only, and
// a write behind a value that grew or shrank still finds its own.
TEST(StateWrite, ChangesTheBytesOfOneValueAndNoOther) {
    const std::string file =
        "{\"version\":1,\"bridges\":[{\"serialNumber\":\"A\",\"description\":\"B\",\r\n"
        "\t\"master\" : {\"a\\u0075x\": 7, \"id\":1, \"aux\"\t:\t200,"
        "\"settings\":\"\\u0030\\u00300000000000000000000000\"},\n"
        "\t\"children\": [\n"
        "\t\t{\"port\": 1, \"id\": 5, \"aux\": 0, \"settings\": " +
        kZeros +
        ", \"mine\": [1, {\"id\": 2}]},\r\n"
        "\t\t{\"settings\": " +
        kZeros + ", \"aux\": 0, \"id\": 12, \"port\": 2}\n\t]}]}\n";
    morlix::emu::BusState onDisk;
    morlix::emu::state::StatePlaces places;
    std::string why;
    ASSERT_EQ(morlix::emu::state::ParseState(file, onDisk, why, &places), ParseResult::Ok) << why;
    ASSERT_EQ(onDisk.bridges[0].master.auxByte, 200) << "the last aux counts";

    morlix::emu::BusState ours = onDisk;
    std::string text = file;
    const auto write = [&](int child, uint8_t command) {
        morlix::emu::ChangedModule which;
        which.child = child;
        which.command = command;
        ASSERT_TRUE(morlix::emu::state::WithWrite(text, onDisk, places, ours, which));
    };
    ours.bridges[0].master.auxByte = 5;  // three digits to one
    write(-1, 7);
    ours.bridges[0].children[0].module.id = 105;  // one to three, behind it
    write(0, 4);
    ours.bridges[0].children[1].module.settings[11] = 0xAB;
    write(1, 9);
    ours.bridges[0].master.settings[0] = 0xC0;  // an escaped value, before all three
    write(-1, 9);

    const std::string expected =
        "{\"version\":1,\"bridges\":[{\"serialNumber\":\"A\",\"description\":\"B\",\r\n"
        "\t\"master\" : {\"a\\u0075x\": 7, \"id\":1, \"aux\"\t:\t5,"
        "\"settings\":\"c00000000000000000000000\"},\n"
        "\t\"children\": [\n"
        "\t\t{\"port\": 1, \"id\": 105, \"aux\": 0, \"settings\": " +
        kZeros +
        ", \"mine\": [1, {\"id\": 2}]},\r\n"
        "\t\t{\"settings\": \"0000000000000000000000ab\", \"aux\": 0, \"id\": 12, \"port\": 2}\n"
        "\t]}]}\n";
    EXPECT_EQ(text, expected);
    // What the store keeps for the file is what a fresh read of it finds.
    morlix::emu::BusState back;
    ASSERT_EQ(morlix::emu::state::ParseState(text, back, why), ParseResult::Ok) << why;
    EXPECT_EQ(morlix::emu::state::StateText(back), morlix::emu::state::StateText(onDisk));
    EXPECT_EQ(morlix::emu::state::StateText(back), morlix::emu::state::StateText(ours));
}

class StoreOnText : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(scratch.path.empty());
        morlix::test::SetVariable(morlix::test::kStateVariable, scratch.path.c_str());
        const std::string directory = scratch.path + morlix::test::kBelowVariable;
        path = directory + morlix::test::kSeparator + "emulated-bus.json";
        ASSERT_TRUE(morlix::test::MakeDirectory(directory));
    }
    void TearDown() override {
        morlix::emu::Bus::Get().SetChangeListener(nullptr);
        morlix::emu::Bus::Get().SetBridgeHolds(nullptr);
        morlix::emu::Bus::Get().Clear();
    }
    // The one bridge above, whose master has `masterId` and whose child on
    // port 3 with ID 9 has aux byte `aux`.
    static std::string File(int masterId, int aux) {
        return "{\"version\": 1, \"bridges\": [{\"serialNumber\": \"A\", \"description\": \"B\",\n"
               " \"master\": {\"id\": " +
               std::to_string(masterId) + ", \"aux\": 0, \"settings\": " + kZeros +
               "},\n \"children\": [{\"port\": 3, \"id\": 9, \"aux\": " + std::to_string(aux) +
               ", \"settings\": " + kZeros + "}]}]}";
    }

    morlix::test::Scratch scratch;
    std::string path;
};

// Through the store, a command's write leaves a file of its own layout as it
// was but for that value, at the start of a file and after writes before it.
TEST_F(StoreOnText, AWriteKeepsTheFilesOwnLayout) {
    ASSERT_TRUE(morlix::test::WriteFile(path, File(1, 0)));
    ASSERT_EQ(morlix::emu::state::PrepareEmulatedBus("test"), 0);
    Morlix master;
    ASSERT_EQ(master.Open(CM_MASTER_ID), 1) << master.errorText;
    ControlModule child;
    ASSERT_EQ(child.Open(&master, 3, 9), 1) << child.errorText;
    ASSERT_EQ(child.WriteAuxByte(42), 1) << child.errorText;
    ASSERT_EQ(master.SetModuleId(17), 1) << master.errorText;
    EXPECT_EQ(morlix::test::ReadFile(path), File(17, 42));
}

// The store reads what this program read or wrote last no further than its
// bytes: a file that another program rewrote after this one read it is
// what an open and a save find.
TEST_F(StoreOnText, AFileAnotherProgramRewroteIsTakenAsItIsNow) {
    ASSERT_TRUE(morlix::test::WriteFile(path, File(1, 0)));
    ASSERT_EQ(morlix::emu::state::PrepareEmulatedBus("test"), 0);
    ASSERT_TRUE(morlix::test::WriteFile(path, File(33, 7)));
    Morlix master;
    ASSERT_EQ(master.Open(33), 1) << "the master as the file holds it at the open";
    ControlModule child;
    ASSERT_EQ(child.Open(&master, 3, 9), 1) << child.errorText;
    ASSERT_EQ(child.ReadAuxByte(), 1) << child.errorText;
    EXPECT_EQ(child.auxByte, 7);
    ASSERT_EQ(child.WriteAuxByte(8), 1) << child.errorText;
    ASSERT_TRUE(morlix::test::WriteFile(path, File(34, 8)));
    ASSERT_EQ(child.WriteAuxByte(9), 1) << child.errorText;
    EXPECT_EQ(morlix::test::ReadFile(path), File(34, 9)) << "the other's master ID stays";
}

}  // namespace
