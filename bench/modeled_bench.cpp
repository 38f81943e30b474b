// What a user waits for on hardware: each workload runs over the emulated bus,
// whose bridges model the serial line (9600 baud, 8N1), the chip's latency
// timer and USB frames (morlix/emulator/emulator.h), and its time per
// iteration is the modeled time, not the host's. Beside it stands the task's
// floor (bench/floors.h), worked out from the protocol and the line alone:
// no library could do the work faster on that line, and nothing the run did
// moves it.
//
// Every workload runs twice: as the library and the programs do it, and as a
// control, a worse way of doing the same (no latency setting, batches of one,
// one request per round trip, bridges asked in turn). scripts/bench fails when
// a workload misses its goal, and also when a control meets it: a goal that a
// worse strategy meets cannot tell a worse library.
//
// Counters (per iteration):
//   modeled_ms     modeled time
//   floor_ms       the task's floor; floor_out, floor_back and floor_trips its
//                  bytes each way and its round trips, floor_timer_ms the
//                  latency timer it holds at, floor_wait_ms its fixed waits
//   ratio          modeled_ms / floor_ms
//   round_trips    FT_Write calls, all bridges
//   line_bytes     bytes both ways, all lines
//   control_calls  D2XX calls the model gives no time (open, close, timeouts,
//                  latency, purge, reset, device list)
//   child_hops     child requests carried to a child, a hop the model gives no time
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/floors.h"
#include "morlix/emulator/emulator.h"
#include "morlix/master/child_batch.h"
#include "morlix/master/morlix.h"
#include "morlix/module/control_module.h"
#include "morlix/tree/scan.h"
#include "programs/morlix/bridges.h"
#include "programs/morlix/command.h"
#include "programs/setid/dialogue.h"

namespace {

constexpr uint8_t kMasterId = 7;

morlix::emu::Bus& bus() { return morlix::emu::Bus::Get(); }

// The worse way of doing a workload, or the way the library does it.
enum class Way { Real, Control };

// Leaves the latency timer where FT_Open put it (16 ms): FT_SetLatencyTimer
// answers FT_OK and does nothing, as a library that never sets it.
void NoLatencySetting() { bus().FailCall("FT_SetLatencyTimer", FT_OK, -1); }

struct LineCount {
    uint64_t bytes = 0;
    uint64_t writes = 0;
};
LineCount CountLines() {
    LineCount count;
    for (std::size_t b = 0; b < bus().BridgeCount(); ++b) {
        const morlix::emu::LineModel& line = bus().bridge(b).line;
        count.bytes += line.bytesToModule + line.bytesFromModule;
        count.writes += line.writes;
    }
    return count;
}

// What the log shows of the calls the model leaves untimed.
struct Untimed {
    double controlCalls = 0;
    double childHops = 0;
};
Untimed CountUntimed() {
    Untimed untimed;
    static const char* const kControls[] = {
        "FT_ListDevices",        "FT_Open",  "FT_Close", "FT_SetTimeouts",
        "FT_SetLatency",         "FT_Purge", "FT_Reset", "FT_CreateDeviceInfoList",
        "FT_GetDeviceInfoDetail"};
    for (const std::string& line : bus().Log()) {
        for (const char* control : kControls) {
            if (line.rfind(control, 0) == 0) {
                ++untimed.controlCalls;
                break;
            }
        }
        // "FT_Write(0,08 1F ...)": a forwarding request and its count.
        const std::size_t comma = line.find(',');
        if (line.rfind("FT_Write(", 0) == 0 && comma != std::string::npos &&
            line.compare(comma + 1, 3, "08 ") == 0) {
            untimed.childHops +=
                static_cast<double>(std::stoul(line.substr(comma + 4, 2), nullptr, 16));
        }
    }
    return untimed;
}

// Measures modeled time per iteration and reports it as the benchmark's time
// (manual time), with the task's floor beside it.
class ModeledMeter {
  public:
    ModeledMeter(benchmark::State& state, morlix::bench::Floor floor)
        : state_(state), floor_(std::move(floor)) {}

    void Begin() {
        bus().ClearLog();
        startNs_ = bus().NowNs();
        lines_ = CountLines();
    }

    void End() {
        const double modeledMs = static_cast<double>(bus().NowNs() - startNs_) / 1e6;
        const LineCount now = CountLines();
        const Untimed untimed = CountUntimed();
        state_.SetIterationTime(modeledMs / 1e3);
        modeledMs_ += modeledMs;
        bytes_ += static_cast<double>(now.bytes - lines_.bytes);
        writes_ += static_cast<double>(now.writes - lines_.writes);
        controlCalls_ += untimed.controlCalls;
        childHops_ += untimed.childHops;
        // The emulator logs every call; a long run must not pile them up.
        bus().ClearLog();
    }

    void Report() {
        const double n = static_cast<double>(state_.iterations());
        if (n == 0) return;
        const double floorMs = floor_.Ms();
        state_.counters["modeled_ms"] = modeledMs_ / n;
        state_.counters["floor_ms"] = floorMs;
        state_.counters["floor_out"] = floor_.BytesOut();
        state_.counters["floor_back"] = floor_.BytesBack();
        state_.counters["floor_trips"] = static_cast<double>(floor_.RoundTrips());
        state_.counters["floor_timer_ms"] = floor_.line.timerMs;
        state_.counters["floor_wait_ms"] = floor_.waitMs;
        state_.counters["ratio"] = modeledMs_ / n / floorMs;
        state_.counters["round_trips"] = writes_ / n;
        state_.counters["line_bytes"] = bytes_ / n;
        state_.counters["control_calls"] = controlCalls_ / n;
        state_.counters["child_hops"] = childHops_ / n;
    }

  private:
    benchmark::State& state_;
    morlix::bench::Floor floor_;
    morlix::emu::ModelNs startNs_ = 0;
    LineCount lines_;
    double modeledMs_ = 0, bytes_ = 0, writes_ = 0, controlCalls_ = 0, childHops_ = 0;
};

// Registers a workload as the library does it and as its control.
#define MODELED_WORKLOAD(fn)                                                                \
    BENCHMARK_CAPTURE(fn, real, Way::Real)->UseManualTime()->Unit(benchmark::kMillisecond); \
    BENCHMARK_CAPTURE(fn, control, Way::Control)->UseManualTime()->Unit(benchmark::kMillisecond)

// GetModuleId on an opened master: one exchange of 1 byte out, 2 back.
// Control: the latency timer left at its 16 ms default.
void BM_ModeledGetModuleId(benchmark::State& state, Way way) {
    bus().Clear();
    bus().Attach(kMasterId);
    if (way == Way::Control) NoLatencySetting();
    Morlix master;
    if (!master.Open(CM_MASTER_ID)) {
        state.SkipWithError(master.errorText);
        return;
    }
    int ok = 1;
    ModeledMeter meter(state, morlix::bench::MasterGetModuleIdFloor());
    for (auto _ : state) {
        meter.Begin();
        ok &= master.GetModuleId();
        meter.End();
    }
    meter.Report();
    if (!ok || master.id != kMasterId) state.SkipWithError(master.errorText);
}
MODELED_WORKLOAD(BM_ModeledGetModuleId);

// The whole morlix-setid dialogue that writes an ID (the one the master has,
// so that the bus stays as it is): open, read, write, read back, close.
// Control: the latency timer left at its 16 ms default.
void BM_ModeledSetIdDialogue(benchmark::State& state, Way way) {
    bus().Clear();
    bus().Attach(kMasterId);
    if (way == Way::Control) NoLatencySetting();
    int status = 1;
    ModeledMeter meter(state, morlix::bench::SetIdDialogueFloor());
    for (auto _ : state) {
        std::istringstream in("7\n");
        std::ostringstream out;
        meter.Begin();
        status &= morlix::setid::RunIdDialogue(in, out);
        meter.End();
    }
    meter.Report();
    if (status != 1) state.SkipWithError("the dialogue did not write and read back the ID");
}
MODELED_WORKLOAD(BM_ModeledSetIdDialogue);

// Open(id) over four bridges whose target is the last, then Close: every
// bridge opened and asked in turn, as the system's Open does. Control: each
// bridge asked a second time to confirm, before it is chosen or closed.
constexpr unsigned kOpenBridges = 4;
constexpr uint8_t kFirstBridgeId = 10;
constexpr uint8_t kTargetId = kFirstBridgeId + kOpenBridges - 1;

bool OpenAskingTwice(uint8_t target) {
    uint32_t count = 0;
    if (FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY) != FT_OK) return false;
    for (uint32_t index = 0; index < count; ++index) {
        FT_HANDLE handle = nullptr;
        if (FT_Open(static_cast<int>(index), &handle) != FT_OK) continue;
        FT_SetTimeouts(handle, MORLIX_DEFAULT_TIMEOUT_MS, MORLIX_DEFAULT_TIMEOUT_MS);
        uint8_t reply[2] = {};
        for (int ask = 0; ask < 2; ++ask) {
            uint8_t request = CM_CMD_GET_ID;
            uint32_t moved = 0;
            FT_Write(handle, &request, 1, &moved);
            FT_Read(handle, reply, 2, &moved);
        }
        if (reply[0] == target && reply[1] == CM_STATUS_OK) {
            FT_SetLatencyTimer(handle, 0);
            FT_Close(handle);
            return true;
        }
        FT_Close(handle);
    }
    return false;
}

void BM_ModeledOpenById(benchmark::State& state, Way way) {
    bus().Clear();
    for (unsigned b = 0; b < kOpenBridges; ++b) {
        bus().Attach(static_cast<uint8_t>(kFirstBridgeId + b));
    }
    int ok = 1;
    ModeledMeter meter(state, morlix::bench::OpenByIdFloor(kOpenBridges, 16));
    for (auto _ : state) {
        meter.Begin();
        if (way == Way::Real) {
            Morlix master;
            ok &= master.Open(kTargetId) && master.id == kTargetId;
            master.Close();
        } else {
            ok &= OpenAskingTwice(kTargetId) ? 1 : 0;
        }
        meter.End();
    }
    meter.Report();
    state.counters["floor_lowest_timer_ms"] = morlix::bench::OpenByIdFloor(kOpenBridges, 1).Ms();
    if (!ok) state.SkipWithError("the target bridge was not opened");
}
MODELED_WORKLOAD(BM_ModeledOpenById);

// 42 children on four ports behind one master, each opened on it.
constexpr int kChildren = 42;
struct Tree {
    Tree() {
        bus().Clear();
        morlix::emu::Bridge& bridge = bus().Attach(kMasterId);
        for (int i = 0; i < kChildren; ++i) bridge.module.AddChild(Port(i), Id(i));
        ok = master.Open(CM_MASTER_ID);
        for (int i = 0; i < kChildren; ++i) ok = children[i].Open(&master, Port(i), Id(i)) && ok;
    }
    static uint8_t Port(int i) { return static_cast<uint8_t>(1 + i % 4); }
    static uint8_t Id(int i) { return static_cast<uint8_t>(20 + i); }
    bool AllSet() const {
        for (int i = 0; i < kChildren; ++i) {
            if (children[i].status != CM_STATUS_OK || children[i].id != Id(i)) return false;
        }
        return true;
    }
    Morlix master;
    ControlModule children[kChildren];
    bool ok = false;
};

// Setting the IDs of 42 children (each to the ID it has, so that the tree
// stays as it is), queued in a ChildBatch, which sends them in as few
// forwarding requests as fit. Control: each SetModuleId in a round trip of
// its own.
void BM_ModeledSetIds42(benchmark::State& state, Way way) {
    Tree tree;
    if (!tree.ok) {
        state.SkipWithError("the emulated tree does not open");
        return;
    }
    ChildBatch batch(tree.master, kChildren);
    int ok = 1;
    ModeledMeter meter(state, morlix::bench::ChildIdsSetFloor(kChildren));
    for (auto _ : state) {
        meter.Begin();
        if (way == Way::Real) {
            batch.Clear();
            for (int i = 0; i < kChildren; ++i) {
                batch.SetModuleId(Tree::Port(i), Tree::Id(i), Tree::Id(i));
            }
            ok &= batch.Send();
        } else {
            for (int i = 0; i < kChildren; ++i) ok &= tree.children[i].SetModuleId(Tree::Id(i));
        }
        meter.End();
    }
    meter.Report();
    for (int h = 0; way == Way::Real && h < batch.Count(); ++h) {
        ChildResult result;
        ok &= batch.Result(h, &result) && result.outcome == CHILD_BATCH_DONE;
    }
    if (!ok || !tree.AllSet()) state.SkipWithError("a child did not take its ID");
}
MODELED_WORKLOAD(BM_ModeledSetIds42);

// Renumbering 42 children with the morlix command, from IDs 20 + i to
// 100 + i and back on the next iteration. How the command is asked is the
// strategy: one `renumber` with every change, or one `set-id --child` per
// child. Control: one `set-id --child` per child.
enum class RenumberStrategy { OneRenumber, SetIdPerChild };

int RunMorlix(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    std::ostringstream out, err;
    return morlix::cli::RunCommand(static_cast<int>(argv.size()), argv.data(), out, err);
}

bool Renumber(RenumberStrategy strategy, const std::vector<std::pair<uint8_t, uint8_t>>& from,
              uint8_t firstNewId) {
    bool ok = true;
    switch (strategy) {
        case RenumberStrategy::OneRenumber: {
            std::vector<std::string> args{"morlix", "renumber"};
            for (std::size_t i = 0; i < from.size(); ++i) {
                args.push_back(std::to_string(from[i].first) + ":" +
                               std::to_string(from[i].second) + "=" +
                               std::to_string(firstNewId + i));
            }
            ok = RunMorlix(args) == morlix::cli::kExitOk;
            break;
        }
        case RenumberStrategy::SetIdPerChild:
            for (std::size_t i = 0; i < from.size(); ++i) {
                const std::string child =
                    std::to_string(from[i].first) + ":" + std::to_string(from[i].second);
                const std::string to = std::to_string(firstNewId + i);
                ok =
                    RunMorlix({"morlix", "set-id", "--child", child, to}) == morlix::cli::kExitOk &&
                    ok;
            }
            break;
    }
    return ok;
}

void BM_ModeledRenumber42(benchmark::State& state, Way way) {
    bus().Clear();
    morlix::emu::Bridge& bridge = bus().Attach(kMasterId);
    for (int i = 0; i < kChildren; ++i) bridge.module.AddChild(Tree::Port(i), Tree::Id(i));
    const RenumberStrategy strategy =
        way == Way::Real ? RenumberStrategy::OneRenumber : RenumberStrategy::SetIdPerChild;
    uint8_t first = 20, next = 100;
    bool ok = true;
    ModeledMeter meter(state, morlix::bench::RenumberFloor(kChildren));
    for (auto _ : state) {
        std::vector<std::pair<uint8_t, uint8_t>> children;
        for (int i = 0; i < kChildren; ++i) {
            children.emplace_back(Tree::Port(i), static_cast<uint8_t>(first + i));
        }
        meter.Begin();
        ok = Renumber(strategy, children, next) && ok;
        meter.End();
        std::swap(first, next);
    }
    meter.Report();
    if (!ok) state.SkipWithError("a child did not take its new ID");
}
MODELED_WORKLOAD(BM_ModeledRenumber42);

// A station file in the temporary directory, removed with it.
class TemporaryFile {
  public:
    explicit TemporaryFile(const std::string& name)
        : path_((std::filesystem::temp_directory_path() /
                 ("morlix-bench-" + std::to_string(::getpid()) + "-" + name))
                    .string()) {}
    ~TemporaryFile() { Remove(); }
    void Write(const std::string& text) const { std::ofstream(path_, std::ios::binary) << text; }
    void Remove() const {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// `morlix verify` of a station file naming the 42 children, each with its
// ID and settings: both asked for every child, all batched. Control: a
// script's way, one `settings --child` per child (which opens the child at
// its ID, then reads its settings).
void BM_ModeledVerify42(benchmark::State& state, Way way) {
    bus().Clear();
    morlix::emu::Bridge& bridge = bus().Attach(kMasterId);
    std::string file = R"({"format": 2, "ports": [)";
    for (uint8_t port = 1; port <= 4; ++port) {
        file += std::string(port == 1 ? "" : ", ") + "{\"port\": " + std::to_string(port) +
                ", \"children\": [";
        bool first = true;
        for (int i = 0; i < kChildren; ++i) {
            if (Tree::Port(i) != port) continue;
            bridge.module.AddChild(port, Tree::Id(i)).settings[0] = static_cast<uint8_t>(i);
            char bytes[17];
            std::snprintf(bytes, sizeof bytes, "%02x00000000000000", i);
            file += std::string(first ? "" : ", ") + "{\"id\": " + std::to_string(Tree::Id(i)) +
                    ", \"settings\": {\"bytes\": \"" + bytes + "\", \"timeSeconds\": 0}}";
            first = false;
        }
        file += "]}";
    }
    const TemporaryFile station("verify.json");
    station.Write(file + "]}");
    bool ok = true;
    ModeledMeter meter(state, morlix::bench::VerifyFloor(kChildren));
    for (auto _ : state) {
        meter.Begin();
        if (way == Way::Real) {
            ok = RunMorlix({"morlix", "verify", station.path()}) == morlix::cli::kExitOk && ok;
        } else {
            for (int i = 0; i < kChildren; ++i) {
                const std::string child =
                    std::to_string(Tree::Port(i)) + ":" + std::to_string(Tree::Id(i));
                ok = RunMorlix({"morlix", "settings", "--child", child}) == morlix::cli::kExitOk &&
                     ok;
            }
        }
        meter.End();
    }
    meter.Report();
    if (!ok) state.SkipWithError("the tree did not verify");
}
MODELED_WORKLOAD(BM_ModeledVerify42);

// `morlix apply` of a station file renumbering the 42 children: two pairs
// (on ports 1 and 2) swap their IDs, the other 38 move from 20 + i to
// 100 + i, and the next iteration's file moves them back; each apply keeps a
// journal of its own, as a swap needs. Control: a script's way, one `set-id
// --child` per move, each swap in three through a free ID.
constexpr int kSwaps = 2;
void BM_ModeledApply42(benchmark::State& state, Way way) {
    bus().Clear();
    morlix::emu::Bridge& bridge = bus().Attach(kMasterId);
    for (int i = 0; i < kChildren; ++i) bridge.module.AddChild(Tree::Port(i), Tree::Id(i));
    // Children 0 and 4 swap (both on port 1), and 1 and 5 (port 2).
    const auto swapped = [](int i) { return i == 0 || i == 4 || i == 1 || i == 5; };
    const auto partner = [](int i) { return i < 4 ? i + 4 : i - 4; };
    // The file that takes the children from `first` + i to `next` + i.
    const auto file = [&](int first, int next) {
        std::string text = R"({"format": 2, "ports": [)";
        for (uint8_t port = 1; port <= 4; ++port) {
            text += std::string(port == 1 ? "" : ", ") + "{\"port\": " + std::to_string(port) +
                    ", \"children\": [";
            bool comma = false;
            for (int i = 0; i < kChildren; ++i) {
                if (Tree::Port(i) != port) continue;
                const int was = swapped(i) ? 20 + i : first + i;
                const int id = swapped(i) ? 20 + partner(i) : next + i;
                text += std::string(comma ? ", " : "") + "{\"id\": " + std::to_string(id) +
                        ", \"was\": " + std::to_string(was) + "}";
                comma = true;
            }
            text += "]}";
        }
        return text + "]}";
    };
    const TemporaryFile there("apply-there.json");
    const TemporaryFile back("apply-back.json");
    const TemporaryFile journal("apply.journal");
    there.Write(file(20, 100));
    back.Write(file(100, 20));
    bool ok = true;
    bool out = true;
    ModeledMeter meter(state, morlix::bench::ApplyFloor(kChildren, kSwaps));
    for (auto _ : state) {
        journal.Remove();
        meter.Begin();
        if (way == Way::Real) {
            ok = RunMorlix({"morlix", "apply", (out ? there : back).path(), "--journal",
                            journal.path()}) == morlix::cli::kExitOk &&
                 ok;
        } else {
            const int first = out ? 20 : 100;
            const int next = out ? 100 : 20;
            const auto setId = [](int port, int from, int to) {
                return RunMorlix({"morlix", "set-id", "--child",
                                  std::to_string(port) + ":" + std::to_string(from),
                                  std::to_string(to)}) == morlix::cli::kExitOk;
            };
            for (int i = 0; i < kChildren; ++i) {
                if (swapped(i)) {
                    // The swap of i and its partner through a free ID, once.
                    if (i >= 4) continue;
                    const int port = Tree::Port(i);
                    ok = setId(port, 20 + i, 254) && setId(port, 20 + partner(i), 20 + i) &&
                         setId(port, 254, 20 + partner(i)) && ok;
                } else {
                    ok = setId(Tree::Port(i), first + i, next + i) && ok;
                }
            }
        }
        meter.End();
        out = !out;
    }
    meter.Report();
    if (!ok) state.SkipWithError("a child did not take its new ID");
}
MODELED_WORKLOAD(BM_ModeledApply42);

// A scan of ports 1 to 4 for IDs 0 to 254 as `morlix scan` does it
// (morlix::tree::ScanChildren): a GetModuleId request for every port and ID,
// packed as many to a forwarding request as fit. Seven children answer; a
// module that is not there answers an empty frame. Control: batches of one,
// each candidate asked in a round trip of its own.
void BM_ModeledScan(benchmark::State& state, Way way) {
    bus().Clear();
    morlix::emu::Bridge& bridge = bus().Attach(kMasterId);
    const std::pair<uint8_t, uint8_t> present[] = {{1, 3},  {1, 100}, {1, 254}, {2, 7},
                                                   {2, 42}, {3, 128}, {4, 9}};
    std::vector<unsigned> answering;
    for (const auto& child : present) {
        bridge.module.AddChild(child.first, child.second);
        answering.push_back((child.first - 1u) * 255u + child.second);
    }
    Morlix master;
    if (!master.Open(CM_MASTER_ID)) {
        state.SkipWithError(master.errorText);
        return;
    }
    std::vector<uint8_t> ids;
    for (int id = 0; id < 255; ++id) ids.push_back(static_cast<uint8_t>(id));
    const std::vector<morlix::tree::ScanCandidate> candidates =
        morlix::tree::ScanCandidates({1, 2, 3, 4}, ids);
    std::size_t found = 0;
    ModeledMeter meter(
        state, morlix::bench::ScanFloor(static_cast<unsigned>(candidates.size()), answering));
    for (auto _ : state) {
        meter.Begin();
        if (way == Way::Real) {
            const morlix::tree::ScanResult result = morlix::tree::ScanChildren(master, candidates);
            found = result.error.empty() ? result.children.size() : 0;
        } else {
            found = 0;
            ChildBatch one(master, 1);
            for (const morlix::tree::ScanCandidate& candidate : candidates) {
                one.Clear();
                one.GetModuleId(candidate.port, candidate.id);
                ChildResult result;
                found += one.Send() && one.Result(0, &result) && result.outcome == CHILD_BATCH_DONE
                             ? 1
                             : 0;
            }
        }
        meter.End();
    }
    meter.Report();
    if (found != std::size(present)) state.SkipWithError("the scan did not find every child");
}
MODELED_WORKLOAD(BM_ModeledScan);

// `list` over four bridges of which two never answer, as `morlix list` does
// it: a snapshot of the device list (morlix::master::ListBridges), then every
// master asked its ID at once, one thread per bridge
// (morlix::cli::AskAllMasters). Threads keep their own clocks, so the two
// silent bridges' read timeouts overlap and the whole costs one timeout.
// Control: the bridges asked in turn, on one thread.
constexpr int kListBridges = 4;
void BM_ModeledList(benchmark::State& state, Way way) {
    bus().Clear();
    for (int b = 0; b < kListBridges; ++b) {
        bus().Attach(static_cast<uint8_t>(10 + b)).silent = b % 2 == 1;
    }
    int answered = 0;
    ModeledMeter meter(state, morlix::bench::ListFloor(MORLIX_DEFAULT_TIMEOUT_MS));
    for (auto _ : state) {
        meter.Begin();
        std::vector<morlix::master::BridgeInfo> bridges;
        answered = 0;
        if (morlix::master::ListBridges(bridges) == FT_OK) {
            if (way == Way::Real) {
                for (const morlix::master::MasterAnswer& answer :
                     morlix::cli::AskAllMasters(bridges, MORLIX_DEFAULT_TIMEOUT_MS)) {
                    answered += answer.answered ? 1 : 0;
                }
            } else {
                for (const morlix::master::BridgeInfo& info : bridges) {
                    answered +=
                        morlix::master::AskMasterId(info, MORLIX_DEFAULT_TIMEOUT_MS).answered ? 1
                                                                                              : 0;
                }
            }
        }
        meter.End();
    }
    meter.Report();
    state.counters["read_timeouts"] = state.counters["modeled_ms"] / MORLIX_DEFAULT_TIMEOUT_MS;
    if (answered != kListBridges / 2) state.SkipWithError("not the two answering bridges answered");
}
MODELED_WORKLOAD(BM_ModeledList);

// The latency timer's effect, for the table in scripts/bench: a master
// GetModuleId, and a batch of 31 child GetModuleId requests (as full as a
// forwarding request gets), with the timer set to 0, 1, 2 and 16 ms just
// before. first_ms: the exchange right after the setting, which restarts the
// timer; next_ms: the one that follows at once, on the timer's steady beat.
void BM_ModeledLatency(benchmark::State& state) {
    const auto latency = static_cast<uint8_t>(state.range(0));
    const bool batch = state.range(1) != 0;
    constexpr int kBatch = 31;
    bus().Clear();
    morlix::emu::Bridge& bridge = bus().Attach(kMasterId);
    for (int i = 0; i < kBatch; ++i) bridge.module.AddChild(Tree::Port(i), Tree::Id(i));
    Morlix master;
    ChildBatch children(master, kBatch);
    bool ok = master.Open(CM_MASTER_ID) != 0;
    auto exchange = [&] {
        const morlix::emu::ModelNs start = bus().NowNs();
        if (batch) {
            children.Clear();
            for (int i = 0; i < kBatch; ++i) {
                ok = children.GetModuleId(Tree::Port(i), Tree::Id(i)) >= 0 && ok;
            }
            ok = children.Send() && children.ForwardingRequests() == 1 && ok;
        } else {
            ok = master.GetModuleId() && ok;
        }
        return static_cast<double>(bus().NowNs() - start) / 1e6;
    };
    double first = 0, next = 0;
    for (auto _ : state) {
        FT_SetLatencyTimer(master.ftHandle, latency);
        first = exchange();
        next = exchange();
        state.SetIterationTime((first + next) / 1e3);
        bus().ClearLog();
    }
    state.counters["first_ms"] = first;
    state.counters["next_ms"] = next;
    if (!ok) state.SkipWithError("an exchange failed");
}
BENCHMARK(BM_ModeledLatency)
    ->ArgsProduct({{0, 1, 2, 16}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
