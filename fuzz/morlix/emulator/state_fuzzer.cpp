// Feeds any bytes, as the emulated bus's state file, to the parser that the
// store loads the file with, and writes back what it took.
//
// The input is the file, with runs (fuzz/support/runs.h), so that it may nest
// or repeat deep and long: up to 16 MiB, the most the store reads of a state
// file. A file either fails with a reason, or gives a bus, and then: the
// file as a whole, keys of its own and all, writes back (as the store writes
// it when it merges a write) as JSON that reads as itself; the bus writes
// back as a file that reads as the same bus and writes back the same again;
// and a write merged into the file (one of the bus's modules, chosen by the
// file's length, its ID, aux byte or settings, to the value it holds) keeps
// it a sound file of that same bus with all else in it as it was. Nothing
// the parser takes may be too deep or too large to write back, and memory
// stays within the limit that scripts/test-fuzz sets for this target.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/support/runs.h"
#include "morlix/emulator/emulator.h"
#include "morlix/emulator/state/state_json.h"

namespace {

void Require(bool condition) {
    if (!condition) __builtin_trap();
}

constexpr uint8_t kWrites[] = {4, 7, 9};  // the ID, the aux byte, the settings
const char* const kWritten[] = {"id", "aux", "settings"};

// The file as JSON, without the member that the write `which` sets: all
// that the write must leave as it was.
nlohmann::ordered_json Unwritten(const std::string& file, const emu::ChangedModule& which,
                                 const char* member) {
    nlohmann::ordered_json document = nlohmann::ordered_json::parse(file);
    nlohmann::ordered_json& bridge = document["bridges"][which.bridge];
    (which.child < 0 ? bridge["master"] : bridge["children"][static_cast<std::size_t>(which.child)])
        .erase(member);
    return document;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text = fuzzinput::ExpandRuns(data, size, emustate::kMaxStateBytes);
    emu::BusState bus;
    std::string why;
    if (emustate::ParseState(text, bus, why) != emustate::ParseResult::Ok) {
        Require(!why.empty());
        return 0;
    }
    // Written back as the store merges a write into it, the file as it is,
    // keys of its own and all, reads as itself.
    const nlohmann::ordered_json document = nlohmann::ordered_json::parse(text);
    Require(nlohmann::ordered_json::parse(document.dump(2)) == document);

    const std::string saved = emustate::StateText(bus);
    emu::BusState again;
    Require(emustate::ParseState(saved, again, why) == emustate::ParseResult::Ok);
    Require(emustate::StateText(again) == saved);

    if (bus.bridges.empty()) return 0;
    emu::ChangedModule which;
    which.bridge = text.size() % bus.bridges.size();
    const std::size_t children = bus.bridges[which.bridge].children.size();
    which.child = static_cast<int>(text.size() / 3 % (children + 1)) - 1;
    which.command = kWrites[text.size() % 3];
    const char* member = kWritten[text.size() % 3];
    std::string merged;
    Require(emustate::WithWrite(text, bus, bus, which, merged));
    emu::BusState back;
    Require(emustate::ParseState(merged, back, why) == emustate::ParseResult::Ok);
    Require(emustate::StateText(back) == saved);
    Require(Unwritten(merged, which, member) == Unwritten(text, which, member));
    return 0;
}
