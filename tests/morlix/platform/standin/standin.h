// The control calls of the test stand-ins for the vendor's D2XX library,
// which a test finds with dlsym in the library it has the backend load.
#ifndef TESTS_MORLIX_PLATFORM_STANDIN_STANDIN_H
#define TESTS_MORLIX_PLATFORM_STANDIN_STANDIN_H

#include <cstddef>
#include <cstdint>

namespace morlix::test {
extern "C" {

// The emulator stand-in (libftd2xx.so from the emulated bus):
// the next `times` calls of `function` (-1: all) return `status`.
using StandinFailCallFn = void (*)(const char* function, uint32_t status, int times);
// The bus's log of D2XX calls, one line each, into `text` (cut short, always
// NUL-terminated); the length of the whole log.
using StandinLogFn = std::size_t (*)(char* text, std::size_t size);
// The bus's modeled time in whole milliseconds (morlix::emu::Bus::NowMs).
using StandinNowMsFn = uint64_t (*)();

// The strict stand-in (the emulator stand-in behind a front): from now on
// FT_SetLatencyTimer refuses values below `milliseconds` with
// FT_INVALID_PARAMETER; 2, the guide's range, until this is called.
using StrictLowestLatencyFn = void (*)(unsigned char milliseconds);

// The lying stand-in, a library whose answers are set by hand: what its next
// FT_Read and FT_Write report (counts, status), the serial number and
// description its one device lists (written over the whole buffer, without
// a NUL when as long), and whether FT_Open gives a null handle with FT_OK.
struct LiarAnswers {
    uint32_t readCount;
    uint32_t writeCount;
    uint32_t status;
    char serialNumber[16];
    char description[64];
    int nullHandle;
};
using LiarSetFn = void (*)(const LiarAnswers* answers);
// How many times the liar's FT_Close ran, and with which handle the last time.
using LiarClosesFn = int (*)(void** lastHandle);
}  // extern "C"
}  // namespace morlix::test

#endif  // TESTS_MORLIX_PLATFORM_STANDIN_STANDIN_H
