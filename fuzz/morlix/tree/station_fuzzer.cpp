// Feeds any bytes, as a station file, to its reader, and carries out what a
// valid one says on an emulated bus.
//
// The input is the file, with runs (fuzz/support/runs.h), so that it may
// nest or repeat deep and long: up to 16 MiB. A file is either refused,
// with every problem named at its place and nothing of a station kept, or
// it gives a station that passes CheckStation, writes back as a file that
// reads as the same station and writes back the same again, and gives a
// valid plan: on a bus that holds each child where the file says it is now
// (at its `was`, else its ID), PlanStation refuses nothing, ApplyStation
// takes every step, and afterwards every module holds what the file names,
// no two children share an ID, VerifyStation finds no difference, and a
// second plan, with the first one's journal, has nothing to write. Memory
// stays within the limit that scripts/test-fuzz sets for this target.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "fuzz/support/runs.h"
#include "morlix/emulator/emulator.h"
#include "morlix/master/morlix.h"
#include "morlix/tree/station.h"
#include "morlix/tree/station_file.h"

namespace morlix::fuzz {
namespace {

using namespace tree;

void Require(bool condition) {
    if (!condition) __builtin_trap();
}

constexpr std::size_t kMaxFile = 16u << 20;
// Larger trees are read and written back, not carried out: each input
// should cost little.
constexpr std::size_t kMaxChildrenCarriedOut = 64;

bool Moves(const StationChild& c) { return c.was && *c.was != c.id; }

bool Holds(const uint8_t (&raw)[12], const ModuleSettings& settings) {
    return std::memcmp(raw, &settings, sizeof raw) == 0;
}

void CarryOut(const Station& wanted) {
    emu::Bus& bus = emu::Bus::Get();
    bus.Clear();
    emu::Bridge& bridge = bus.Attach(1);
    std::size_t children = 0;
    for (const StationPort& port : wanted.ports) {
        for (const StationChild& child : port.children) {
            emu::ModuleFirmware& module =
                bridge.module.AddChild(port.port, Moves(child) ? *child.was : child.id);
            module.auxByte = static_cast<uint8_t>(child.id * 7 + 1);
            ++children;
        }
    }
    Morlix master;
    Require(master.OpenByLocation(bridge.locationId) == 1);
    ApplyHistory history;
    history.kept = true;
    history.bridge = bridge.serialNumber;
    const StationPlan plan = PlanStation(master, wanted, history);
    Require(plan.refusals.empty());
    std::string journal;
    const ApplyResult done = ApplyStation(master, plan, [&](const JournalEntry& e) {
        journal += WriteJournalLine(e, bridge.serialNumber, "t");
        return true;
    });
    Require(done.done == plan.steps.size() && !done.stopped && !done.masterLost);

    const StationMaster& m = wanted.master;
    Require(!m.id || bridge.module.id == *m.id);
    Require(!m.aux || bridge.module.auxByte == *m.aux);
    Require(!m.settings || Holds(bridge.module.settings, *m.settings));
    std::set<std::pair<int, int>> seen;
    for (const auto& [port, child] : bridge.module.Children()) {
        Require(seen.insert({port, child->id}).second);
    }
    Require(seen.size() == children);
    for (const StationPort& port : wanted.ports) {
        for (const StationChild& child : port.children) {
            const emu::ModuleFirmware* module = bridge.module.FindChild(port.port, child.id);
            Require(module != nullptr);
            Require(!child.aux || module->auxByte == *child.aux);
            Require(!child.settings || Holds(module->settings, *child.settings));
        }
    }
    Require(VerifyStation(master, wanted).differences.empty());
    const JournalFile read = ParseJournal(journal);
    Require(read.problems.empty() && !read.lastLineCut);
    history.records = read.records;
    const StationPlan again = PlanStation(master, wanted, history);
    Require(again.refusals.empty() && again.steps.empty() && again.changes.empty());
    master.Close();
}

}  // namespace
}  // namespace morlix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace morlix::tree;
    const std::string text = morlix::fuzz::ExpandRuns(data, size, morlix::fuzz::kMaxFile);
    const StationFile file = ParseStationFile(text);
    if (!file.problems.empty()) {
        morlix::fuzz::Require(file.problems.size() <= kMaxStationProblems);
        for (const StationProblem& p : file.problems) morlix::fuzz::Require(!p.message.empty());
        morlix::fuzz::Require(SameStation(file.station, Station{}));
        return 0;
    }
    morlix::fuzz::Require(file.unlisted == 0);
    morlix::fuzz::Require(CheckStation(file.station).empty());
    const std::string written = WriteStationFile(file.station);
    const StationFile again = ParseStationFile(written);
    morlix::fuzz::Require(again.problems.empty());
    morlix::fuzz::Require(SameStation(again.station, file.station));
    morlix::fuzz::Require(WriteStationFile(again.station) == written);

    std::size_t children = 0;
    for (const StationPort& port : file.station.ports) children += port.children.size();
    if (children <= morlix::fuzz::kMaxChildrenCarriedOut) morlix::fuzz::CarryOut(file.station);
    return 0;
}
