// The read and write loops of the hardware backends on a fake clock, against a
// device modelled as bytes arriving at given times. The idle behaviours are
// those met in practice: a real chip answers an idle transfer with a status
// packet after its latency period (libftdi returns 0), QEMU's chip lets the
// transfer run for its whole timeout (libftdi returns LIBUSB_ERROR_TIMEOUT,
// which the libftdi channel hands on as 0).
#include "morlix/platform/common/deadline_io.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace {

using morlix::platform::ByteChannel;
using morlix::platform::kUnlimitedReadSliceMs;
using morlix::platform::MonotonicClock;
using morlix::platform::ReadWithDeadline;
using morlix::platform::WriteWithDeadline;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Time stands still here until a fake device adds to `now`. That makes elapsed times exact, so a
// test can demand 70 ms and not "about 70 ms".
class FakeClock final : public MonotonicClock {
  public:
    nanoseconds Now() override { return now; }
    nanoseconds now{milliseconds(12345)};  // not 0, so no code can mistake it for "unset"
};

// `at` counts from the start of the device that holds the arrival. Only the front of the queue is
// looked at, so arrivals must be added in order of time: a late one placed first would hold back
// an earlier one behind it.
struct Arrival {
    milliseconds at;
    std::string bytes;
    int error = 0;            // a failure reported at `at` instead of bytes
    bool overreport = false;  // claims one byte more than it was asked for
};

enum class Idle { kUsbTimeout, kStatusPacket };

// `at` is when the transfer began, not when it ended, so `at` plus `waitMs` gives the latest
// moment it could have run to.
struct Call {
    nanoseconds at;
    uint32_t length;
    uint32_t waitMs;
    int result;
};

// Time is measured from the start of the read, which is when the test calls it.
class TimelineDevice final : public ByteChannel {
  public:
    // The zero of the timeline is the clock's value at construction. A device built later on the
    // same, already advanced clock therefore begins its own timeline at 0 again.
    TimelineDevice(FakeClock& clock, Idle idle, nanoseconds latency)
        : clock_(clock), idle_(idle), latency_(latency), start_(clock.now) {}

    void Arrive(Arrival a) { pending_.push_back(std::move(a)); }
    const std::vector<Call>& calls() const { return calls_; }
    nanoseconds Elapsed() const { return clock_.now - start_; }
    std::size_t PendingCount() const { return pending_.size(); }

    // Plays one transfer. If the front arrival falls within the wait, the clock jumps to it and it
    // is delivered; otherwise the transfer is idle and the clock moves as the idle style says. For
    // example, a call at 0 ms with a wait of 100 ms and "c" due at 30 ms returns 1 with the clock
    // at 30 ms.
    int ReadSome(uint8_t* buffer, uint32_t length, uint32_t waitMs) override {
        const nanoseconds at = clock_.now;
        int result = 0;
        if (!pending_.empty() && start_ + pending_.front().at <= at + milliseconds(waitMs)) {
            Arrival& next = pending_.front();
            // An arrival already due must not turn the clock back: asked at 40 ms for bytes that
            // came at 30 ms, the clock stays at 40 ms.
            clock_.now = std::max(at, start_ + next.at);
            if (next.error != 0) {
                result = next.error;
                pending_.pop_front();
            } else if (next.overreport) {
                // Claims one byte too many without touching the buffer, so what is tested is
                // whether the caller checks the count before using it.
                result = static_cast<int>(length) + 1;
                pending_.pop_front();
            } else {
                // A request shorter than the piece takes its front and leaves the rest queued with
                // the same time. "de" read with length 1 gives "d", and "e" is due at once for the
                // next call.
                const std::size_t n = std::min<std::size_t>(length, next.bytes.size());
                std::copy_n(next.bytes.begin(), n, buffer);
                next.bytes.erase(0, n);
                if (next.bytes.empty()) {
                    pending_.pop_front();
                }
                result = static_cast<int>(n);
            }
        } else if (idle_ == Idle::kUsbTimeout) {
            clock_.now += milliseconds(waitMs);
            result = 0;  // the libftdi channel turns LIBUSB_ERROR_TIMEOUT into 0
        } else {
            // A status-packet style needs a latency above zero. With zero the clock would stand
            // still, and a read on an idle device would never reach its deadline.
            clock_.now += std::min<nanoseconds>(latency_, milliseconds(waitMs));
        }
        calls_.push_back({at - start_, length, waitMs, result});
        return result;
    }

    int WriteSome(const uint8_t*, uint32_t, uint32_t) override {
        ADD_FAILURE() << "a read wrote";
        return -1;
    }

  private:
    FakeClock& clock_;
    Idle idle_;
    nanoseconds latency_;
    nanoseconds start_;
    std::deque<Arrival> pending_;
    std::vector<Call> calls_;
};

struct IdleStyle {
    const char* name;
    Idle idle;
    nanoseconds latency;
};

// The 300 microsecond style leaves fractions of a millisecond until the deadline, which tests the
// rounding of the wait: with 0.1 ms left, the transfer must still ask for 1 ms and not 0.
const IdleStyle kIdleStyles[] = {
    {"Qemu", Idle::kUsbTimeout, nanoseconds::zero()},
    {"Chip16ms", Idle::kStatusPacket, milliseconds(16)},
    {"ChipSubMillisecond", Idle::kStatusPacket, microseconds(300)},
};

// googletest finds this by argument-dependent lookup and prints the style's name in failure
// messages instead of its raw bytes.
void PrintTo(const IdleStyle& c, std::ostream* out) { *out << c.name; }

class ReadLoop : public ::testing::TestWithParam<IdleStyle> {
  protected:
    // The clock must be declared before the device, whose constructor reads the clock's time for
    // its start.
    FakeClock clock;
    TimelineDevice device{clock, GetParam().idle, GetParam().latency};

    FT_STATUS Read(uint32_t length, uint32_t timeoutMs) {
        buffer.assign(length, '\0');
        // A value no read here can give, so a loop that forgets to store the count is noticed even
        // when 0 is expected.
        received = 0xdeadbeef;
        return ReadWithDeadline(device, clock, reinterpret_cast<uint8_t*>(buffer.data()), length,
                                timeoutMs, &received);
    }
    std::string Got() const {
        return buffer.substr(0, std::min<std::size_t>(received, buffer.size()));
    }

    // No transfer may wait past the deadline by more than the rounding up to a
    // whole millisecond, nor ask for 0 ms, which libusb would take as forever.
    void ExpectWaitsWithin(uint32_t timeoutMs) const {
        for (const Call& c : device.calls()) {
            EXPECT_GE(c.waitMs, 1u);
            // The strict bound allows rounding up and no more. With a 100 ms timeout and 0.3 ms
            // gone, 99.7 ms are left, a wait of 100 ms ends at 100.3 ms and passes; an end at 101
            // ms fails.
            EXPECT_LT(c.at + milliseconds(c.waitMs), milliseconds(timeoutMs) + milliseconds(1))
                << "a wait of " << c.waitMs << " ms at " << c.at.count() << " ns";
        }
    }

    std::string buffer;
    uint32_t received = 0;
};

TEST_P(ReadLoop, CollectsPiecesAndEndsWithTheLastByte) {
    device.Arrive({milliseconds(0), "ab"});
    device.Arrive({milliseconds(30), "c"});
    device.Arrive({milliseconds(70), "de"});

    EXPECT_EQ(Read(5, 100), FT_OK);
    EXPECT_EQ(received, 5u);
    EXPECT_EQ(Got(), "abcde");
    // Done the moment the last byte came, without another transfer after it.
    EXPECT_EQ(device.Elapsed(), milliseconds(70));
    ASSERT_FALSE(device.calls().empty());
    // The last transfer must be the one that brought "de". An extra idle transfer after it would
    // be recorded with result 0.
    EXPECT_EQ(device.calls().back().result, 2);
    ExpectWaitsWithin(100);
}

TEST_P(ReadLoop, DeadlineGivesTheBytesThatCame) {
    device.Arrive({milliseconds(0), "ab"});
    device.Arrive({milliseconds(500), "c"});

    EXPECT_EQ(Read(3, 100), FT_OK);
    EXPECT_EQ(Got(), "ab");
    EXPECT_GE(device.Elapsed(), milliseconds(100));
    // With a latency of 300 microseconds, 333 idle transfers reach 99.9 ms and the next ends at
    // 100.2 ms, so the end may overshoot by less than a millisecond. "c", due at 500 ms, must
    // still be pending.
    EXPECT_LT(device.Elapsed(), milliseconds(101));
    EXPECT_EQ(device.PendingCount(), 1u);
    ExpectWaitsWithin(100);
}

TEST_P(ReadLoop, DeadlineWithNothingArrivingGivesNoBytes) {
    EXPECT_EQ(Read(2, 1), FT_OK);
    EXPECT_EQ(received, 0u);
    EXPECT_GE(device.Elapsed(), milliseconds(1));
    ExpectWaitsWithin(1);
}

// A timeout of 0 means no deadline, so the loop must go on through idle slices until "b" comes at
// 10 s. Each slice has the same fixed length, as there is no time left to shorten it.
TEST_P(ReadLoop, TimeoutZeroWaitsForEveryByte) {
    device.Arrive({milliseconds(0), "a"});
    device.Arrive({milliseconds(10000), "b"});

    EXPECT_EQ(Read(2, 0), FT_OK);
    EXPECT_EQ(Got(), "ab");
    EXPECT_EQ(device.Elapsed(), milliseconds(10000));
    for (const Call& c : device.calls()) {
        EXPECT_EQ(c.waitMs, kUnlimitedReadSliceMs);
    }
}

TEST_P(ReadLoop, FailureIsAnErrorWithTheBytesBeforeIt) {
    struct Case {
        const char* name;
        Arrival failure;
    };
    const Case cases[] = {
        {"device gone", {milliseconds(5), "", LIBUSB_ERROR_NO_DEVICE}},
        {"transfer error", {milliseconds(5), "", LIBUSB_ERROR_IO}},
        {"libftdi without a device", {milliseconds(5), "", -666}},
        {"more bytes than asked for", {milliseconds(5), "", 0, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock runs on from case to case, so each case needs its own device, whose timeline
        // starts at the current time.
        TimelineDevice failing(clock, GetParam().idle, GetParam().latency);
        failing.Arrive({milliseconds(0), "ab"});
        failing.Arrive(c.failure);
        failing.Arrive({milliseconds(6), "c"});
        uint8_t out[3] = {};
        uint32_t count = 0;
        // The count must stay at the two good bytes. In the overreporting case, a transfer for the
        // one byte left claims 2; added unchecked, that would make 4 bytes in a buffer of 3.
        EXPECT_EQ(ReadWithDeadline(failing, clock, out, 3, 100, &count), FT_IO_ERROR);
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(failing.PendingCount(), 1u) << "read on after the failure";
    }
}

TEST_P(ReadLoop, NothingAskedMeansNoTransfer) {
    // Timeout 0 is the harder case: a loop that waited for a first byte before checking the length
    // would never return.
    for (uint32_t timeoutMs : {0u, 100u}) {
        EXPECT_EQ(Read(0, timeoutMs), FT_OK);
        EXPECT_EQ(received, 0u);
    }
    EXPECT_TRUE(device.calls().empty());
}

// googletest builds test names from these strings, so a new style needs a unique name of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(IdleStyles, ReadLoop, ::testing::ValuesIn(kIdleStyles),
                         [](const auto& param) { return std::string(param.param.name); });

// A sink that answers each write call from a script and takes `costMs` per call.
class ScriptedSink final : public ByteChannel {
  public:
    ScriptedSink(FakeClock& clock, std::vector<int> results, milliseconds cost)
        : clock_(clock), results_(std::move(results)), cost_(cost) {}

    int ReadSome(uint8_t*, uint32_t, uint32_t) override {
        ADD_FAILURE() << "a write read";
        return -1;
    }
    int WriteSome(const uint8_t* buffer, uint32_t length, uint32_t waitMs) override {
        waits.push_back(waitMs);
        if (waits.size() > results_.size()) {
            ADD_FAILURE() << "more write calls than scripted";
            return -1;
        }
        const int r = results_[waits.size() - 1];
        // A result above the offered length is returned but records nothing, since copying 11
        // bytes from a frame of 10 would read past its end.
        if (r > 0 && static_cast<uint32_t>(r) <= length) {
            sent.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(r));
        }
        clock_.now += cost_;
        return r;
    }

    std::vector<uint32_t> waits;
    std::string sent;

  private:
    FakeClock& clock_;
    std::vector<int> results_;
    milliseconds cost_;
};

TEST(WriteLoop, WritesAllOrSaysWhyNot) {
    struct Case {
        const char* name;
        std::vector<int> results;
        int costMs;
        uint32_t timeoutMs;
        FT_STATUS status;
        uint32_t written;
        std::vector<uint32_t> waits;
    };
    // The waits show the time left before each call. With 250 ms and 100 ms per call they are 250,
    // 150 and 50. With 150 ms the second call ends at 200 ms, past the limit, so no third call is
    // made and 8 bytes count as written. A limit of 0 is handed on as 0 each time.
    const Case cases[] = {
        {"all at once", {10}, 1, 300, FT_OK, 10, {300}},
        {"in pieces without a limit", {4, 4, 2}, 100, 0, FT_OK, 10, {0, 0, 0}},
        {"in pieces, each given the time left", {4, 4, 2}, 100, 250, FT_OK, 10, {250, 150, 50}},
        {"time runs out", {4, 4, 2}, 100, 150, FT_FAILED_TO_WRITE_DEVICE, 8, {150, 50}},
        {"device fails part way", {4, LIBUSB_ERROR_NO_DEVICE}, 1, 300, FT_IO_ERROR, 4, {300, 299}},
        {"device takes nothing", {0}, 1, 300, FT_FAILED_TO_WRITE_DEVICE, 0, {300}},
        {"more bytes than offered", {11}, 1, 300, FT_IO_ERROR, 0, {300}},
    };
    const std::string frame = "0123456789";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        ScriptedSink sink(clock, c.results, milliseconds(c.costMs));
        uint32_t written = 0xdeadbeef;
        EXPECT_EQ(WriteWithDeadline(sink, clock, reinterpret_cast<const uint8_t*>(frame.data()),
                                    static_cast<uint32_t>(frame.size()), c.timeoutMs, &written),
                  c.status);
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(sink.sent, frame.substr(0, c.written));
        EXPECT_EQ(sink.waits, c.waits);
    }
}

}  // namespace
