// The global operator new of the state bounds test, which counts the bytes
// asked of it while `counting` is set. Its definitions live in a file of
// their own: defined beside their callers, GCC at -O2 inlines the delete and
// takes the malloc behind the replaced new for a mismatched pair.
#ifndef TESTS_MORLIX_EMULATOR_STATE_COUNTED_NEW_H
#define TESTS_MORLIX_EMULATOR_STATE_COUNTED_NEW_H

#include <atomic>
#include <cstddef>

namespace morlix::test {

extern std::atomic<bool> counting;
extern std::atomic<std::size_t> bytesAsked;

}  // namespace morlix::test

#endif  // TESTS_MORLIX_EMULATOR_STATE_COUNTED_NEW_H
