// The C++ side of bench/python_binding_bench.py on the tty backend: the
// first bridge under the given sysfs and /dev roots (pseudo-terminals
// played by tests/support/pty_bridge.py), and the CPU time of this thread
// per master GetModuleId, or per batch of 31 child GetModuleId requests
// (queued in a ChildBatch, sent, every result read).
//
//   morlix_python_tty_baseline SYSFS DEV get|batch COUNT
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "morlix/master/child_batch.h"
#include "morlix/master/morlix.h"
#include "morlix/platform/tty/tty_roots.h"

namespace {

int64_t ThreadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s SYSFS DEV get|batch COUNT\n", argv[0]);
        return 2;
    }
    morlix::platform::tty::SetSystemRoots(argv[1], argv[2]);
    const bool batch = std::strcmp(argv[3], "batch") == 0;
    const int times = std::atoi(argv[4]);
    Morlix master;
    if (!master.Open(CM_MASTER_ID)) {
        std::fprintf(stderr, "%s", master.errorText);
        return 1;
    }
    ChildBatch children(master, 31);
    int ok = 0;
    const int64_t start = ThreadCpuNs();
    for (int i = 0; i < times; ++i) {
        if (!batch) {
            ok += master.GetModuleId();
            continue;
        }
        children.Clear();
        for (int c = 0; c < 31; ++c) children.GetModuleId(1, 5);
        children.Send();
        ChildResult result;
        int answered = 0;
        for (int c = 0; c < 31; ++c) {
            answered += children.Result(c, &result) && result.outcome == CHILD_BATCH_DONE &&
                        result.value == 5;
        }
        ok += answered == 31;
    }
    const int64_t spent = ThreadCpuNs() - start;
    if (ok != times) {
        std::fprintf(stderr, "%d of %d exchanges failed\n", times - ok, times);
        return 1;
    }
    std::printf("%.1f\n", static_cast<double>(spent) / times);
    return 0;
}
