// The library's own copy of a frame's few bytes, shared by the module and
// the master on their per-request paths; not installed.
#ifndef MORLIX_MODULE_FRAME_BYTES_H
#define MORLIX_MODULE_FRAME_BYTES_H

#include <cstdint>
#include <cstring>

namespace morlix_internal {

// Most frames carry one to four bytes, which a call of memcpy costs more
// than. Touches only bytes 0 to n - 1 of each side.
inline void CopyFrameBytes(uint8_t* to, const uint8_t* from, unsigned n) {
    if (n == 1) {
        to[0] = from[0];
    } else if (n - 2u <= 2u) {
        // The first two and the last two: together every byte of 2 to 4.
        std::memcpy(to, from, 2);
        std::memcpy(to + n - 2, from + n - 2, 2);
    } else if (n > 4) {
        std::memcpy(to, from, n);
    }
}

}  // namespace morlix_internal

#endif  // MORLIX_MODULE_FRAME_BYTES_H
