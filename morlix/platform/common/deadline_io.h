// The blocking read and write of the hardware backends, apart from libftdi and
// the tty so that their timing can be driven by a fake channel and a fake
// clock.
//
// libftdi answers a read at once with whatever it holds (or, on some host
// controllers and under QEMU, after its whole USB timeout), and a tty's read
// gives what has arrived, while D2XX's FT_Read waits for the full count or
// the read timeout. The loops here make the one out of the other.
#ifndef MORLIX_PLATFORM_COMMON_DEADLINE_IO_H
#define MORLIX_PLATFORM_COMMON_DEADLINE_IO_H

#include <chrono>
#include <cstdint>

#include "morlix/platform/d2xx.h"

namespace morlix::platform {

class MonotonicClock {
  public:
    virtual ~MonotonicClock() = default;
    virtual std::chrono::nanoseconds Now() = 0;
};

class SteadyClock final : public MonotonicClock {
  public:
    std::chrono::nanoseconds Now() override;
};

// One transfer's worth of I/O with the device (a USB transfer, or a poll and
// a read or write on a tty).
class ByteChannel {
  public:
    virtual ~ByteChannel() = default;
    // Up to `length` bytes that arrive within `waitMs` (at least 1): the count,
    // 0 when nothing came in time (or a signal cut the wait short), a negative
    // value on a failure.
    virtual int ReadSome(uint8_t* buffer, uint32_t length, uint32_t waitMs) = 0;
    // Sends up to `length` bytes, waiting at most `waitMs` (0: no limit): the
    // count sent, or a negative value on a failure.
    virtual int WriteSome(const uint8_t* buffer, uint32_t length, uint32_t waitMs) = 0;
};

// How long one read may wait while the read timeout is 0 (no limit); the loop
// simply asks again, so the value only bounds each transfer.
constexpr uint32_t kUnlimitedReadSliceMs = 1000;

// Reads until `length` bytes are in or `timeoutMs` (0: no limit) has passed.
// FT_OK with the count in *received, fewer on a timeout; FT_IO_ERROR when the
// channel fails, with the bytes that came before it counted.
FT_STATUS ReadWithDeadline(ByteChannel& channel, MonotonicClock& clock, uint8_t* buffer,
                           uint32_t length, uint32_t timeoutMs, uint32_t* received);

// Writes all `length` bytes within `timeoutMs` (0: no limit). FT_OK only when
// everything went out; FT_IO_ERROR when the channel fails,
// FT_FAILED_TO_WRITE_DEVICE when it stops taking bytes or time runs out.
// *written counts the bytes the channel confirmed.
FT_STATUS WriteWithDeadline(ByteChannel& channel, MonotonicClock& clock, const uint8_t* buffer,
                            uint32_t length, uint32_t timeoutMs, uint32_t* written);

}  // namespace morlix::platform

#endif  // MORLIX_PLATFORM_COMMON_DEADLINE_IO_H
