// morlix_bench_tty: the C++ side of bench/python_binding_bench.py on the tty
// backend, loaded into the same interpreter as morlix.tty so that both sides
// run in one process, in blocks taken in turn, against the same pty peer
// (tests/support/pty_bridge.py): load that comes and goes on a shared
// machine then falls on both alike. It links a tty backend of its own (as
// every extension does), so the roots are set here too, and it opens the
// first bridge only for a block, while the Python Master is closed.
//
// Each block opens the bridge, warms up with a few exchanges, and returns
// the CPU nanoseconds of this thread and its voluntary context switches
// (each a wait for the pty) over `times` master GetModuleId calls, or
// batches of 31 child GetModuleId requests (queued in a ChildBatch, sent,
// every result read), exactly what the Python side does per call.
#include <pybind11/pybind11.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <utility>

#include "morlix/master/child_batch.h"
#include "morlix/master/morlix.h"
#include "morlix/platform/tty/tty_roots.h"

namespace py = pybind11;

namespace morlix::bench {
namespace {

constexpr int kWarmUp = 3;
constexpr int kBatchRequests = 31;

struct ThreadUse {
    int64_t cpuNs = 0;
    long switches = 0;
};

ThreadUse Now() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    rusage use{};
    getrusage(RUSAGE_THREAD, &use);
    return {static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec, use.ru_nvcsw};
}

// One master GetModuleId, or one batch of 31 child requests with every
// result read; true when all answered as the peer plays them.
bool Exchange(Morlix& master, ChildBatch& children, bool batch) {
    if (!batch) {
        return master.GetModuleId() && master.id == 1;
    }
    children.Clear();
    for (int c = 0; c < kBatchRequests; ++c) children.GetModuleId(1, 5);
    children.Send();
    ChildResult result;
    int answered = 0;
    for (int c = 0; c < kBatchRequests; ++c) {
        answered +=
            children.Result(c, &result) && result.outcome == CHILD_BATCH_DONE && result.value == 5;
    }
    return answered == kBatchRequests;
}

std::pair<int64_t, long> Block(const std::string& mode, int times) {
    const bool batch = mode == "batch";
    py::gil_scoped_release release;
    Morlix master;
    if (!master.Open(CM_MASTER_ID)) {
        throw std::runtime_error(master.errorText);
    }
    ChildBatch children(master, kBatchRequests);
    int ok = 0;
    for (int i = 0; i < kWarmUp; ++i) ok += Exchange(master, children, batch);
    const ThreadUse start = Now();
    for (int i = 0; i < times; ++i) ok += Exchange(master, children, batch);
    const ThreadUse end = Now();
    if (ok != times + kWarmUp) {
        throw std::runtime_error(std::to_string(times + kWarmUp - ok) + " of " +
                                 std::to_string(times + kWarmUp) + " exchanges failed");
    }
    return {end.cpuNs - start.cpuNs, end.switches - start.switches};
}

}  // namespace
}  // namespace morlix::bench

PYBIND11_MODULE(morlix_bench_tty, module) {
    module.def("set_system_roots", &morlix::platform::tty::SetSystemRoots, py::arg("sysfs"),
               py::arg("dev"));
    module.def("block", &morlix::bench::Block, py::arg("mode"), py::arg("times"),
               "(CPU ns, voluntary context switches) of this thread over `times` exchanges "
               "('get' or 'batch') on the first bridge, opened for the block.");
}
