// What a user waits for on hardware: each workload runs over the emulated bus,
// whose bridges model the serial line (9600 baud, 8N1), the chip's latency
// timer and USB frames (morlix/emulator/emulator.h), and its time per iteration is the
// modeled time, not the host's. Beside it stands the line's limit for the same
// work: the bytes on the busiest line x 10 / baud, plus one latency period and
// one USB frame per exchange; no library could do the work faster on that line.
//
// Counters (per iteration):
//   modeled_ms   modeled time
//   limit_ms     the line's limit (list: one read timeout, what it cannot avoid)
//   ratio        modeled_ms / limit_ms
//   round_trips  FT_Write calls on the busiest bridge
//   line_bytes   bytes both ways on the busiest line
#include <benchmark/benchmark.h>

#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "morlix/emulator/emulator.h"
#include "morlix/master/morlix.h"
#include "morlix/module/control_module.h"
#include "programs/morlix/bridges.h"
#include "programs/morlix/scan.h"

namespace {

constexpr uint8_t kMasterId = 7;

emu::Bus& bus() { return emu::Bus::Get(); }

// Bytes each bridge's line has carried so far, both ways, and its writes.
struct LineCount {
    uint64_t bytes = 0;
    uint64_t writes = 0;
};
std::vector<LineCount> CountLines() {
    std::vector<LineCount> counts;
    for (std::size_t b = 0; b < bus().BridgeCount(); ++b) {
        const emu::LineModel& line = bus().bridge(b).line;
        counts.push_back({line.bytesToModule + line.bytesFromModule, line.writes});
    }
    return counts;
}

// Measures modeled time per iteration and reports it as the benchmark's time
// (manual time), with the line's limit beside it.
class ModeledMeter {
  public:
    explicit ModeledMeter(benchmark::State& state) : state_(state) {}

    void Begin() {
        startNs_ = bus().NowNs();
        lines_ = CountLines();
    }

    // Ends one iteration; `limitMs` overrides the line's limit when set.
    void End(double limitMs = -1) {
        const double modeledMs = static_cast<double>(bus().NowNs() - startNs_) / 1e6;
        const std::vector<LineCount> now = CountLines();
        uint64_t bytes = 0;
        uint64_t writes = 0;
        std::size_t busiest = 0;
        for (std::size_t b = 0; b < now.size(); ++b) {
            const uint64_t carried = now[b].bytes - lines_[b].bytes;
            if (carried >= bytes) {
                bytes = carried;
                writes = now[b].writes - lines_[b].writes;
                busiest = b;
            }
        }
        if (limitMs < 0) {
            const emu::Bridge& bridge = bus().bridge(busiest);
            const double byteMs = static_cast<double>(bridge.line.ByteNs()) / 1e6;
            limitMs = static_cast<double>(bytes) * byteMs +
                      static_cast<double>(writes) * (bridge.latencyMs + 1.0);
        }
        state_.SetIterationTime(modeledMs / 1e3);
        modeledMs_ += modeledMs;
        limitMs_ += limitMs;
        bytes_ += static_cast<double>(bytes);
        writes_ += static_cast<double>(writes);
        // The emulator logs every call; a long run must not pile them up.
        bus().ClearLog();
    }

    void Report() {
        const double n = static_cast<double>(state_.iterations());
        if (n == 0) return;
        state_.counters["modeled_ms"] = modeledMs_ / n;
        state_.counters["limit_ms"] = limitMs_ / n;
        state_.counters["ratio"] = modeledMs_ / limitMs_;
        state_.counters["round_trips"] = writes_ / n;
        state_.counters["line_bytes"] = bytes_ / n;
    }

  private:
    benchmark::State& state_;
    emu::ModelNs startNs_ = 0;
    std::vector<LineCount> lines_;
    double modeledMs_ = 0, limitMs_ = 0, bytes_ = 0, writes_ = 0;
};

// Queues `child`'s request with sendNow 0, first sending what waits when the
// request would not fit beside it: batches as full as the master's 256 bytes
// allow. The caller sends the last batch with SendQueued.
void Queue(Morlix& master, ControlModule& child, uint8_t command, const uint8_t* data,
           uint16_t dataLength, uint8_t* reply, uint16_t replyDataLength) {
    if (!master.HasRoomFor(child.RequestFrameLength(dataLength),
                           child.ReplyFrameLength(replyDataLength))) {
        master.SendQueued();
    }
    child.Transfer(command, data, dataLength, reply, replyDataLength, 0);
}

// GetModuleId on an opened master: one exchange of 1 byte out, 2 back.
void BM_ModeledGetModuleId(benchmark::State& state) {
    bus().Clear();
    bus().Attach(kMasterId);
    Morlix master;
    if (!master.Open(CM_MASTER_ID)) {
        state.SkipWithError(master.errorText);
        return;
    }
    int ok = 1;
    ModeledMeter meter(state);
    for (auto _ : state) {
        meter.Begin();
        ok &= master.GetModuleId();
        meter.End();
    }
    meter.Report();
    if (!ok || master.id != kMasterId) state.SkipWithError(master.errorText);
}
BENCHMARK(BM_ModeledGetModuleId)->UseManualTime()->Unit(benchmark::kMillisecond);

// 42 children on four ports behind one master, each opened on it.
constexpr int kChildren = 42;
struct Tree {
    Tree() {
        bus().Clear();
        emu::Bridge& bridge = bus().Attach(kMasterId);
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
// stays as it is), queued and sent in as few forwarding requests as fit.
void BM_ModeledSetIds42Batched(benchmark::State& state) {
    Tree tree;
    if (!tree.ok) {
        state.SkipWithError("the emulated tree does not open");
        return;
    }
    ModeledMeter meter(state);
    for (auto _ : state) {
        meter.Begin();
        for (ControlModule& child : tree.children) {
            Queue(tree.master, child, CM_CMD_SET_ID, &child.id, 1, nullptr, 0);
        }
        tree.master.SendQueued();
        meter.End();
    }
    meter.Report();
    if (!tree.AllSet()) state.SkipWithError("a child did not take its ID");
}
BENCHMARK(BM_ModeledSetIds42Batched)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same 42, each SetModuleId sent on its own: the price of not batching.
void BM_ModeledSetIds42OneByOne(benchmark::State& state) {
    Tree tree;
    if (!tree.ok) {
        state.SkipWithError("the emulated tree does not open");
        return;
    }
    int ok = 1;
    ModeledMeter meter(state);
    for (auto _ : state) {
        meter.Begin();
        for (int i = 0; i < kChildren; ++i) ok &= tree.children[i].SetModuleId(Tree::Id(i));
        meter.End();
    }
    meter.Report();
    if (!ok || !tree.AllSet()) state.SkipWithError("a child did not take its ID");
}
BENCHMARK(BM_ModeledSetIds42OneByOne)->UseManualTime()->Unit(benchmark::kMillisecond);

// A scan of ports 1 and 2 for IDs 0 to 254 as `morlix scan` does it
// (morlixcli::ScanChildren): a GetModuleId request for every port and ID,
// packed as many to a forwarding request as fit. Five children answer; a
// module that is not there answers an empty frame.
void BM_ModeledScan(benchmark::State& state) {
    bus().Clear();
    emu::Bridge& bridge = bus().Attach(kMasterId);
    const std::pair<uint8_t, uint8_t> present[] = {{1, 3}, {1, 100}, {1, 254}, {2, 7}, {2, 42}};
    for (const auto& child : present) bridge.module.AddChild(child.first, child.second);
    Morlix master;
    if (!master.Open(CM_MASTER_ID)) {
        state.SkipWithError(master.errorText);
        return;
    }
    std::vector<uint8_t> ids;
    for (int id = 0; id < 255; ++id) ids.push_back(static_cast<uint8_t>(id));
    const std::vector<morlixcli::ScanCandidate> candidates = morlixcli::ScanCandidates({1, 2}, ids);
    std::size_t found = 0;
    ModeledMeter meter(state);
    for (auto _ : state) {
        meter.Begin();
        const morlixcli::ScanResult result = morlixcli::ScanChildren(master, candidates);
        meter.End();
        found = result.error.empty() ? result.children.size() : 0;
    }
    meter.Report();
    if (found != std::size(present)) state.SkipWithError("the scan did not find every child");
}
BENCHMARK(BM_ModeledScan)->UseManualTime()->Unit(benchmark::kMillisecond);

// `list` over four bridges of which two never answer, as `morlix list` does
// it: a snapshot of the device list (morlixcli::ListBridges), then every
// master asked its ID at once, one thread per bridge
// (morlixcli::AskAllMasters). Threads keep their own clocks, so the two
// silent bridges' read timeouts overlap and the whole costs one timeout.
constexpr int kListBridges = 4;
void BM_ModeledList(benchmark::State& state) {
    bus().Clear();
    for (int b = 0; b < kListBridges; ++b) {
        bus().Attach(static_cast<uint8_t>(10 + b)).silent = b % 2 == 1;
    }
    int answered = 0;
    ModeledMeter meter(state);
    for (auto _ : state) {
        meter.Begin();
        std::vector<morlixcli::BridgeInfo> bridges;
        answered = 0;
        if (morlixcli::ListBridges(bridges) == FT_OK) {
            for (const morlixcli::MasterAnswer& answer :
                 morlixcli::AskAllMasters(bridges, MORLIX_DEFAULT_TIMEOUT_MS)) {
                answered += answer.answered ? 1 : 0;
            }
        }
        meter.End(MORLIX_DEFAULT_TIMEOUT_MS);
    }
    meter.Report();
    if (answered != kListBridges / 2) state.SkipWithError("not the two answering bridges answered");
}
BENCHMARK(BM_ModeledList)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
