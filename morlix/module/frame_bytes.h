// The library's own copy of a frame's few bytes, shared by the module and
// the master on their per-request paths; not installed.
#ifndef MORLIX_MODULE_FRAME_BYTES_H
#define MORLIX_MODULE_FRAME_BYTES_H

#include <cstdint>
#include <cstring>

namespace morlix::module {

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

// The child frame checksum, the sum modulo 256 of bytes 0 to n - 1. Inline
// in the per-request paths, with the one or two bytes most frames hold
// summed without a loop: a call and a loop cost more than the sum.
inline uint8_t FrameSum(const uint8_t* bytes, unsigned n) {
    if (n <= 2) {
        return n == 0 ? 0 : static_cast<uint8_t>(bytes[0] + (n == 2 ? bytes[1] : 0));
    }
    unsigned sum = 0;
    for (unsigned i = 0; i < n; ++i) {
        sum += bytes[i];
    }
    return static_cast<uint8_t>(sum);
}

}  // namespace morlix::module

#endif  // MORLIX_MODULE_FRAME_BYTES_H
