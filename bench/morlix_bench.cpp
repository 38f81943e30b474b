// What the library adds to the cost of an exchange on the host. The emulated
// bus stands in for the device, so every figure is CPU time spent on this
// side of the USB cable; a real bridge adds its own latency on top.
//
// Counters:
//   allocs_per_exchange          heap allocations by the library per exchange
//   backend_allocs_per_exchange  those of the emulated bus, set apart
//   round_trips                  FT_Write calls per iteration
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>

#include "morlix/emulator/emulator.h"
#include "morlix/master/child_batch.h"
#include "morlix/master/morlix.h"
#include "morlix/module/control_module.h"
#include "morlix/platform/d2xx.h"
#include "tests/alloc/alloc_probe.h"

namespace {

constexpr uint8_t kMasterId = 7;
constexpr int kChildren = 42;
constexpr uint8_t kFirstChildId = 20;

// Child GetModuleId requests that fit one forwarding request: each takes 6
// bytes of header and its 2-byte frame (05 05) out of the 256 that carry the
// command byte and the count, and 4 bytes of header and its 3-byte reply frame
// out of the 256 that end in the master's status byte.
constexpr int kChildRequestsPerBatch = std::min((256 - 2) / (6 + 2), (256 - 1) / (4 + 3));
static_assert(kChildRequestsPerBatch == 31, "42 requests need two batches");

uint8_t ChildPort(int i) { return static_cast<uint8_t>(1 + i % 4); }
uint8_t ChildId(int i) { return static_cast<uint8_t>(kFirstChildId + i); }

// Counts allocations and round trips over the timed loop, and keeps the
// emulated bus's logs from growing without bound over millions of exchanges:
// every few thousand exchanges they are emptied, with the clock stopped.
class Meter {
  public:
    Meter(benchmark::State& state, int exchangesPerIteration)
        : state_(state), exchangesPerIteration_(exchangesPerIteration) {}

    void Start() { morlix::test::alloc::Start(); }

    void AfterIteration() {
        sinceTrim_ += exchangesPerIteration_;
        if (sinceTrim_ < 4096) return;
        sinceTrim_ = 0;
        state_.PauseTiming();
        Add(morlix::test::alloc::Stop());
        morlix::emu::Bus& bus = morlix::emu::Bus::Get();
        bus.ClearLog();
        for (std::size_t b = 0; b < bus.BridgeCount(); ++b) {
            morlix::emu::ModuleFirmware& module = bus.bridge(b).module;
            module.received.clear();
            module.commands.clear();
            for (int i = 0; i < kChildren; ++i) {
                if (morlix::emu::ModuleFirmware* child =
                        module.FindChild(ChildPort(i), ChildId(i))) {
                    child->received.clear();
                    child->commands.clear();
                }
            }
        }
        morlix::test::alloc::Start();
        state_.ResumeTiming();
    }

    void Report() {
        Add(morlix::test::alloc::Stop());
        const double iterations = static_cast<double>(state_.iterations());
        const double exchanges = iterations * exchangesPerIteration_;
        state_.counters["allocs_per_exchange"] = static_cast<double>(total_.library) / exchanges;
        state_.counters["backend_allocs_per_exchange"] =
            static_cast<double>(total_.backend) / exchanges;
        state_.counters["round_trips"] = static_cast<double>(total_.writes) / iterations;
        state_.SetItemsProcessed(state_.iterations() * exchangesPerIteration_);
    }

  private:
    void Add(const morlix::test::alloc::Counts& counts) {
        total_.library += counts.library;
        total_.backend += counts.backend;
        total_.writes += counts.writes;
    }

    benchmark::State& state_;
    int exchangesPerIteration_;
    int sinceTrim_ = 0;
    morlix::test::alloc::Counts total_;
};

// The floor: the two D2XX calls of a GetModuleId exchange on an emulated
// bridge, without the library.
void BM_RawEmulatedPair(benchmark::State& state) {
    morlix::emu::Bus::Get().Clear();
    morlix::emu::Bus::Get().Attach(kMasterId);
    FT_HANDLE handle = nullptr;
    if (FT_Open(0, &handle) != FT_OK ||
        FT_SetTimeouts(handle, MORLIX_DEFAULT_TIMEOUT_MS, MORLIX_DEFAULT_TIMEOUT_MS) != FT_OK) {
        state.SkipWithError("the emulated bridge does not open");
        return;
    }
    uint8_t request = CM_CMD_GET_ID;
    uint8_t reply[2] = {};
    uint32_t received = 0;
    Meter meter(state, 1);
    meter.Start();
    for (auto _ : state) {
        uint32_t written = 0;
        FT_Write(handle, &request, 1, &written);
        FT_Read(handle, reply, sizeof reply, &received);
        benchmark::DoNotOptimize(reply);
        meter.AfterIteration();
    }
    meter.Report();
    if (received != 2 || reply[0] != kMasterId || reply[1] != CM_STATUS_OK) {
        state.SkipWithError("the emulated bridge answered wrongly");
    }
    FT_Close(handle);
}
BENCHMARK(BM_RawEmulatedPair);

// The same exchange through the library: Morlix::GetModuleId.
void BM_GetModuleId(benchmark::State& state) {
    morlix::emu::Bus::Get().Clear();
    morlix::emu::Bus::Get().Attach(kMasterId);
    Morlix master;
    if (!master.Open(CM_MASTER_ID)) {
        state.SkipWithError(master.errorText);
        return;
    }
    int ok = 1;
    Meter meter(state, 1);
    meter.Start();
    for (auto _ : state) {
        ok &= master.GetModuleId();
        meter.AfterIteration();
    }
    meter.Report();
    if (!ok || master.id != kMasterId) state.SkipWithError(master.errorText);
}
BENCHMARK(BM_GetModuleId);

// A master with 42 children behind it, each one a ControlModule opened on it.
struct Tree {
    Tree() {
        morlix::emu::Bus::Get().Clear();
        morlix::emu::Bridge& bridge = morlix::emu::Bus::Get().Attach(kMasterId);
        for (int i = 0; i < kChildren; ++i) bridge.module.AddChild(ChildPort(i), ChildId(i));
        ok = master.Open(CM_MASTER_ID);
        for (int i = 0; i < kChildren; ++i) {
            ok = children[i].Open(&master, ChildPort(i), ChildId(i)) && ok;
        }
    }
    bool AllAnswered() const {
        for (int i = 0; i < kChildren; ++i) {
            if (ids[i] != ChildId(i) || children[i].status != CM_STATUS_OK) return false;
        }
        return true;
    }
    Morlix master;
    ControlModule children[kChildren];
    uint8_t ids[kChildren] = {};
    bool ok = false;
};

// 42 child requests, each sent on its own: one forwarding round trip apiece.
void BM_Separate42(benchmark::State& state) {
    Tree tree;
    if (!tree.ok) {
        state.SkipWithError("the emulated tree does not open");
        return;
    }
    Meter meter(state, kChildren);
    meter.Start();
    for (auto _ : state) {
        for (int i = 0; i < kChildren; ++i) {
            tree.children[i].Transfer(CM_CMD_GET_ID, nullptr, 0, &tree.ids[i], 1, 1);
        }
        meter.AfterIteration();
    }
    meter.Report();
    if (!tree.AllAnswered()) state.SkipWithError("a child did not answer");
}
BENCHMARK(BM_Separate42);

// The same 42 requests queued and sent in as few forwarding requests as the
// master's batch areas allow (31 and 11).
void BM_Batch42(benchmark::State& state) {
    Tree tree;
    if (!tree.ok) {
        state.SkipWithError("the emulated tree does not open");
        return;
    }
    Meter meter(state, kChildren);
    meter.Start();
    for (auto _ : state) {
        for (int i = 0; i < kChildren; ++i) {
            const int sendNow = (i + 1) % kChildRequestsPerBatch == 0 || i + 1 == kChildren;
            tree.children[i].Transfer(CM_CMD_GET_ID, nullptr, 0, &tree.ids[i], 1, sendNow);
        }
        meter.AfterIteration();
    }
    meter.Report();
    if (!tree.AllAnswered()) state.SkipWithError("a child did not answer");
}
BENCHMARK(BM_Batch42);

// The same 42 requests through a ChildBatch, as programs queue them, each
// result read: the batch sends the first 31 by itself when the 32nd would
// not fit.
void BM_ChildBatch42(benchmark::State& state) {
    Tree tree;
    if (!tree.ok) {
        state.SkipWithError("the emulated tree does not open");
        return;
    }
    ChildBatch batch(tree.master, kChildren);
    int done = 0;
    Meter meter(state, kChildren);
    meter.Start();
    for (auto _ : state) {
        batch.Clear();
        for (int i = 0; i < kChildren; ++i) batch.GetModuleId(ChildPort(i), ChildId(i));
        batch.Send();
        done = 0;
        for (int h = 0; h < kChildren; ++h) {
            ChildResult result;
            done += batch.Result(h, &result) && result.outcome == CHILD_BATCH_DONE &&
                    result.value == ChildId(h);
        }
        meter.AfterIteration();
    }
    meter.Report();
    if (done != kChildren) state.SkipWithError("a child did not answer");
}
BENCHMARK(BM_ChildBatch42);

}  // namespace

BENCHMARK_MAIN();
