// morlix_bench_instant: the Python API on the instant D2XX layer
// (bench/instant_d2xx.h), with the same exchange driven from C++ beside it,
// so that bench/python_binding_bench.py can tell what the binding adds to
// a call whose library work is about a hundred instructions.
#include <pybind11/pybind11.h>
#include <time.h>

#include <cstdint>

#include "bench/instant_d2xx.h"
#include "morlix/master/morlix.h"
#include "python/api.h"

namespace {

const morlix::python::Backend kBackend{true, nullptr};

// Nanoseconds of this thread's CPU.
int64_t ThreadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// `times` GetModuleId on a Morlix of its own, in CPU nanoseconds per call.
double CxxGetIdNs(int times) {
    Morlix master;
    if (!master.Open(CM_MASTER_ID)) return -1;
    int ok = 0;
    const int64_t start = ThreadCpuNs();
    for (int i = 0; i < times; ++i) ok += master.GetModuleId();
    const int64_t spent = ThreadCpuNs() - start;
    return ok == times ? static_cast<double>(spent) / times : -1;
}

}  // namespace

PYBIND11_MODULE(morlix_bench_instant, module) {
    const uint8_t reply[] = {0x01, 'd'};
    morlix::bench::PrepareInstantReply(reply, sizeof reply);
    morlix::python::DefineApi(module, kBackend);
    module.def("cxx_get_id_ns", &CxxGetIdNs, pybind11::arg("times"));
}
