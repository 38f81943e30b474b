// Feeds any bytes, as the emulated bus's state file, to the parser that the
// store loads the file with, and writes back what it took.
//
// The input is the file, with runs (fuzz/support/runs.h), so that it may nest
// or repeat deep and long: up to 16 MiB, the most the store reads of a state
// file. The one-pass reader agrees with a reader that builds the document
// and looks each member up in it (state_reference.h): the same verdict, the
// same reason, the same bus. A file either fails with a reason, or gives a
// bus, and then: the bus writes back as a file that reads as the same bus
// and writes back the same again; and a write put into the file (one of the
// bus's modules, chosen by the file's length, its ID, aux byte or settings,
// to a value from the length too) keeps it a sound file that reads as the
// bus with that write, with all else in it as it was, and leaves the places
// and the bus that the store keeps for it as a fresh read of the new file
// finds them. Nothing the parser takes may be too deep or too large to
// write back, and memory stays within the limit that scripts/test-fuzz sets
// for this target.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/morlix/emulator/state_reference.h"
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
nlohmann::ordered_json Unwritten(const std::string& file, const morlix::emu::ChangedModule& which,
                                 const char* member) {
    nlohmann::ordered_json document = nlohmann::ordered_json::parse(file);
    nlohmann::ordered_json& bridge = document["bridges"][which.bridge];
    (which.child < 0 ? bridge["master"] : bridge["children"][static_cast<std::size_t>(which.child)])
        .erase(member);
    return document;
}

bool SamePlaces(const morlix::emu::state::ModulePlaces& a,
                const morlix::emu::state::ModulePlaces& b) {
    return a.id == b.id && a.aux == b.aux && a.settings == b.settings;
}

bool SamePlaces(const morlix::emu::state::StatePlaces& a,
                const morlix::emu::state::StatePlaces& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!SamePlaces(a[i].master, b[i].master) || a[i].children.size() != b[i].children.size()) {
            return false;
        }
        for (std::size_t c = 0; c < a[i].children.size(); ++c) {
            if (!SamePlaces(a[i].children[c], b[i].children[c])) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text =
        morlix::fuzz::ExpandRuns(data, size, morlix::emu::state::kMaxStateBytes);
    morlix::emu::BusState bus;
    morlix::emu::state::StatePlaces places;
    std::string why;
    const morlix::emu::state::ParseResult parsed =
        morlix::emu::state::ParseState(text, bus, why, &places);
    morlix::emu::BusState reference;
    std::string referenceWhy;
    Require(morlix::fuzz::ReferenceParseState(text, reference, referenceWhy) == parsed);
    Require(why == referenceWhy);
    if (parsed != morlix::emu::state::ParseResult::Ok) {
        Require(!why.empty());
        return 0;
    }
    const std::string saved = morlix::emu::state::StateText(bus);
    Require(morlix::emu::state::StateText(reference) == saved);
    morlix::emu::BusState again;
    Require(morlix::emu::state::ParseState(saved, again, why) ==
            morlix::emu::state::ParseResult::Ok);
    Require(morlix::emu::state::StateText(again) == saved);

    if (bus.bridges.empty()) return 0;
    morlix::emu::ChangedModule which;
    which.bridge = text.size() % bus.bridges.size();
    const std::size_t children = bus.bridges[which.bridge].children.size();
    which.child = static_cast<int>(text.size() / 3 % (children + 1)) - 1;
    which.command = kWrites[text.size() % 3];
    const char* member = kWritten[text.size() % 3];
    // The value written, from the length: an ID or aux byte of one to three
    // digits, so that what follows it in the file moves either way.
    morlix::emu::BusState ours = bus;
    morlix::emu::BridgeState& bridge = ours.bridges[which.bridge];
    morlix::emu::ModuleState& module =
        which.child < 0 ? bridge.master
                        : bridge.children[static_cast<std::size_t>(which.child)].module;
    module.id = static_cast<uint8_t>(text.size() / 7 % 255);
    module.auxByte = static_cast<uint8_t>(text.size() / 5);
    module.settings.fill(static_cast<uint8_t>(text.size()));

    std::string merged = text;
    morlix::emu::BusState onDisk = bus;
    Require(morlix::emu::state::WithWrite(merged, onDisk, places, ours, which));
    morlix::emu::BusState back;
    morlix::emu::state::StatePlaces backPlaces;
    Require(morlix::emu::state::ParseState(merged, back, why, &backPlaces) ==
            morlix::emu::state::ParseResult::Ok);
    const std::string written = morlix::emu::state::StateText(back);
    Require(written == morlix::emu::state::StateText(onDisk));
    Require(SamePlaces(backPlaces, places));
    Require(Unwritten(merged, which, member) == Unwritten(text, which, member));
    // The bus read back is the one loaded with that one field as ours has it.
    morlix::emu::BusState expected = bus;
    morlix::emu::ModuleState& changed =
        which.child < 0
            ? expected.bridges[which.bridge].master
            : expected.bridges[which.bridge].children[static_cast<std::size_t>(which.child)].module;
    if (which.command == 4) changed.id = module.id;
    if (which.command == 7) changed.auxByte = module.auxByte;
    if (which.command == 9) changed.settings = module.settings;
    Require(written == morlix::emu::state::StateText(expected));
    return 0;
}
