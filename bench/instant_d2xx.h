// An instant D2XX layer for the benchmarks: one device whose every FT_Read
// hands out a prepared reply at once (each FT_Write starts it again from
// its first byte), so that a measure of an exchange is the library's own
// work and what sits above it. A program that links it links no backend.
#ifndef BENCH_INSTANT_D2XX_H
#define BENCH_INSTANT_D2XX_H

#include <cstdint>

namespace morlix::bench {

/// What every read after the next write hands out: `length` bytes (at most
/// MORLIX_BUFFER_SIZE) of `bytes`, copied now.
void PrepareInstantReply(const uint8_t* bytes, uint32_t length);

}  // namespace morlix::bench

#endif  // BENCH_INSTANT_D2XX_H
