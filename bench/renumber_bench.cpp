// Renumbering 42 children as a user does it, on the modeled line of the
// emulated bus (9600 baud, 8N1, latency timer, USB frames; see
// morlix/emulator/emulator.h): one `morlix renumber` with 42 changes against
// 42 runs of `morlix set-id NEW --child PORT:OLD`. The command runs
// in-process, its output dropped; each iteration's time is modeled time.
//
// Counters (per iteration):
//   modeled_ms    modeled time
//   round_trips   FT_Write calls on the bridge
//   forwarding    forwarding requests (writes beginning with command 08)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "morlix/emulator/emulator.h"
#include "programs/morlix/command.h"

namespace {

constexpr int kChildren = 42;

emu::Bus& bus() { return emu::Bus::Get(); }

uint8_t Port(int i) { return static_cast<uint8_t>(1 + i % 4); }
// Iterations alternate between the two sets of IDs, so the bus stays as
// it was after every second one.
uint8_t Id(int i, int set) { return static_cast<uint8_t>((set == 0 ? 20 : 100) + i); }

int Run(std::vector<std::string> args) {
    args.insert(args.begin(), "morlix");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    std::ostringstream out;
    std::ostringstream err;
    return RunMorlixCommand(static_cast<int>(args.size()), argv.data(), out, err);
}

std::string Child(int i, int set) {
    return std::to_string(Port(i)) + ":" + std::to_string(Id(i, set));
}

class Meter {
  public:
    explicit Meter(benchmark::State& state) : state_(state) {
        bus().Clear();
        emu::Bridge& bridge = bus().Attach(7);
        for (int i = 0; i < kChildren; ++i) bridge.module.AddChild(Port(i), Id(i, 0));
    }
    void Begin() {
        bus().ClearLog();
        startNs_ = bus().NowNs();
        writesBefore_ = bus().bridge(0).line.writes;
    }
    void End() {
        const double ms = static_cast<double>(bus().NowNs() - startNs_) / 1e6;
        state_.SetIterationTime(ms / 1e3);
        modeledMs_ += ms;
        writes_ += static_cast<double>(bus().bridge(0).line.writes - writesBefore_);
        for (const std::string& line : bus().LogOf("FT_Write(")) {
            const std::size_t comma = line.find(',');
            if (comma != std::string::npos && line.compare(comma + 1, 2, "08") == 0) ++forwarding_;
        }
    }
    void Report() {
        const double n = static_cast<double>(state_.iterations());
        if (n == 0) return;
        state_.counters["modeled_ms"] = modeledMs_ / n;
        state_.counters["round_trips"] = writes_ / n;
        state_.counters["forwarding"] = forwarding_ / n;
    }

  private:
    benchmark::State& state_;
    emu::ModelNs startNs_ = 0;
    uint64_t writesBefore_ = 0;
    double modeledMs_ = 0, writes_ = 0, forwarding_ = 0;
};

// One `morlix renumber` for all 42: the IDs asked, written and read back in
// full forwarding requests.
void BM_ModeledRenumber42(benchmark::State& state) {
    Meter meter(state);
    int set = 0;
    for (auto _ : state) {
        std::vector<std::string> args = {"renumber"};
        for (int i = 0; i < kChildren; ++i) {
            args.push_back(Child(i, set) + "=" + std::to_string(Id(i, 1 - set)));
        }
        meter.Begin();
        const int status = Run(args);
        meter.End();
        if (status != 0) {
            state.SkipWithError("renumber failed");
            return;
        }
        set = 1 - set;
    }
    meter.Report();
}
BENCHMARK(BM_ModeledRenumber42)->UseManualTime()->Unit(benchmark::kMillisecond);

// 42 runs of `morlix set-id`, one per child, as a script without renumber
// does it: each opens the child, makes sure its new ID is free, writes it
// and reads it back.
void BM_ModeledSetIdOneByOne42(benchmark::State& state) {
    Meter meter(state);
    int set = 0;
    for (auto _ : state) {
        meter.Begin();
        int failed = 0;
        for (int i = 0; i < kChildren; ++i) {
            failed +=
                Run({"set-id", std::to_string(Id(i, 1 - set)), "--child", Child(i, set)}) != 0;
        }
        meter.End();
        if (failed != 0) {
            state.SkipWithError("a set-id failed");
            return;
        }
        set = 1 - set;
    }
    meter.Report();
}
BENCHMARK(BM_ModeledSetIdOneByOne42)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
