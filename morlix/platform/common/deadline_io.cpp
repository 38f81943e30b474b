/*
 * Turns a byte channel's partial reads and writes into whole transfers under one deadline. Each
 * loop asks the clock for the time left, hands the channel only that much, and advances by the
 * count it returns, so several short transfers share one budget. The byte count is stored on
 * success and failure alike, so partial progress stays visible.
 */
#include "morlix/platform/common/deadline_io.h"

#include <algorithm>
#include <climits>

namespace morlix::platform {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The wait handed to one transfer: never past the deadline by more than the
// rounding up to whole milliseconds, never 0 (which libusb takes as "forever"),
// and within libftdi's and poll's int timeouts.
uint32_t SliceMs(nanoseconds left) {
    // Rounds 1.5 ms left up to 2; rounded down, a write slice that takes nothing could fail before
    // its deadline.
    const auto ms = std::chrono::ceil<milliseconds>(left).count();
    return static_cast<uint32_t>(std::clamp<decltype(ms)>(ms, 1, INT_MAX));
}

}  // namespace

nanoseconds SteadyClock::Now() {
    return std::chrono::duration_cast<nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

// Running out of time still gives FT_OK, with *received below length, so callers must compare the
// two. With timeoutMs 0 an empty slice just starts another.
FT_STATUS ReadWithDeadline(ByteChannel& channel, MonotonicClock& clock, uint8_t* buffer,
                           uint32_t length, uint32_t timeoutMs, uint32_t* received) {
    const nanoseconds deadline = clock.Now() + milliseconds(timeoutMs);
    uint32_t got = 0;
    while (got < length) {
        uint32_t waitMs = kUnlimitedReadSliceMs;
        if (timeoutMs != 0) {
            const nanoseconds left = deadline - clock.Now();
            if (left <= nanoseconds::zero()) {
                break;
            }
            waitMs = SliceMs(left);
        }
        const uint32_t wanted = length - got;
        const int n = channel.ReadSome(buffer + got, wanted, waitMs);
        // A count above wanted would report more bytes than the buffer holds, so it fails like a
        // negative one.
        if (n < 0 || static_cast<uint32_t>(n) > wanted) {
            *received = got;
            return FT_IO_ERROR;
        }
        got += static_cast<uint32_t>(n);
    }
    *received = got;
    return FT_OK;
}

// Unlike a read, a deadline that passes with bytes still pending is a failure.
FT_STATUS WriteWithDeadline(ByteChannel& channel, MonotonicClock& clock, const uint8_t* buffer,
                            uint32_t length, uint32_t timeoutMs, uint32_t* written) {
    const nanoseconds deadline = clock.Now() + milliseconds(timeoutMs);
    uint32_t sent = 0;
    FT_STATUS status = FT_OK;
    while (sent < length) {
        uint32_t waitMs = 0;
        if (timeoutMs != 0) {
            const nanoseconds left = deadline - clock.Now();
            if (left <= nanoseconds::zero()) {
                status = FT_FAILED_TO_WRITE_DEVICE;
                break;
            }
            waitMs = SliceMs(left);
        }
        const uint32_t pending = length - sent;
        const int n = channel.WriteSome(buffer + sent, pending, waitMs);
        if (n < 0 || static_cast<uint32_t>(n) > pending) {
            status = FT_IO_ERROR;
            break;
        }
        if (n == 0) {
            // Asking again would spin: a device that takes nothing is stuck.
            status = FT_FAILED_TO_WRITE_DEVICE;
            break;
        }
        sent += static_cast<uint32_t>(n);
    }
    *written = sent;
    return status;
}

}  // namespace morlix::platform
