// Counts heap allocations made by the Morlix library itself.
//
// A program that links alloc_probe.cpp gets replacements of the global
// operator new, which count while a probe is running, and wrappers around
// every D2XX call (linked in with -Wl,--wrap, see morlix_use_alloc_probe in
// tests/alloc/CMakeLists.txt) that set the count aside while the backend runs:
// the emulated bus logs every call and may allocate as it likes, and what
// counts is what the library adds on top of its backend.
#ifndef TESTS_ALLOC_ALLOC_PROBE_H
#define TESTS_ALLOC_ALLOC_PROBE_H

#include <cstdint>

namespace morlix::test::alloc {

struct Counts {
    uint64_t library = 0;  // allocations outside the D2XX calls
    uint64_t backend = 0;  // allocations inside them
    uint64_t writes = 0;   // FT_Write calls: one per round trip to the device
};

// Starts counting from zero; only one probe runs at a time, on one thread.
void Start();
// Stops counting and returns what was counted since Start.
Counts Stop();

}  // namespace morlix::test::alloc

#endif  // TESTS_ALLOC_ALLOC_PROBE_H
