// Feeds arbitrary operator input to the ID dialogue, against one emulated
// master whose module has ID 1, and to the answer reader alone.
//
// The input is what the operator types, whole. A model written apart from
// the reader decides from the first line whether the answer is an ID to
// write (0 to 254), and the dialogue is checked against it: a refused answer
// writes nothing to the module and exits 0, an accepted one writes exactly
// that ID once and exits 1, and the device is closed afterwards either way.
// The reader alone must never read further than one bounded line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#include "morlix/emulator/emulator.h"
#include "programs/setid/dialogue.h"

namespace {

void Require(bool condition) {
    if (!condition) __builtin_trap();
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// -1: refused (or leave without writing); else the ID to write.
int Model(const std::string& typed) {
    const std::size_t end = typed.find('\n');
    const std::string line = typed.substr(0, end);
    if (line.size() > morlix::setid::kMaxIdAnswerLength) return -1;
    std::size_t i = 0;
    while (i < line.size() && Blank(line[i])) ++i;
    bool negative = false;
    if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
    const std::size_t digits = i;
    long value = 0;
    while (i < line.size() && Digit(line[i])) {
        value = value * 10 + (line[i++] - '0');
        if (value > 1000) value = 1000;
    }
    if (i == digits) return -1;
    while (i < line.size() && Blank(line[i])) ++i;
    if (i != line.size()) return -1;
    if (negative && value != 0) return -1;
    return value <= 254 ? static_cast<int>(value) : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, std::size_t size) {
    const std::string typed(reinterpret_cast<const char*>(input), size);
    const int id = Model(typed);

    {
        std::istringstream in(typed);
        const morlix::setid::IdAnswer answer = morlix::setid::ReadIdAnswer(in);
        const std::streamoff consumed =
            in.eof() ? static_cast<std::streamoff>(size) : static_cast<std::streamoff>(in.tellg());
        Require(consumed >= 0 &&
                static_cast<std::size_t>(consumed) <= morlix::setid::kMaxIdAnswerLength + 1);
        if (id >= 0)
            Require(answer.kind == morlix::setid::IdAnswerKind::Number && answer.value == id);
        if (answer.kind == morlix::setid::IdAnswerKind::Number)
            Require(answer.value >= 0 && answer.value <= 255);
        if (answer.kind != morlix::setid::IdAnswerKind::Number) Require(answer.value == 0);
    }

    morlix::emu::Bus& bus = morlix::emu::Bus::Get();
    bus.Clear();
    morlix::emu::Bridge& bridge = bus.Attach(1);
    std::istringstream in(typed);
    std::ostringstream out;
    const int status = morlix::setid::RunIdDialogue(in, out);

    Require(bus.OpenHandles() == 0);
    Require(!bridge.open);
    std::size_t setIdWrites = 0;
    for (const std::string& line : bus.LogOf("FT_Write")) {
        if (line.rfind("FT_Write(0,04 ", 0) == 0) ++setIdWrites;
    }
    if (id < 0) {
        // Refused, or 255 to leave: nothing reaches the module.
        Require(status == 0);
        Require(setIdWrites == 0);
        Require(bridge.module.id == 1);
    } else {
        char expected[32];
        std::snprintf(expected, sizeof expected, "FT_Write(0,04 %02X)", id);
        Require(status == 1);
        Require(setIdWrites == 1);
        Require(bus.LogOf(expected).size() == 1);
        Require(bridge.module.id == id);
    }
    return 0;
}
