// The emulated bridges' timing model seen from the host: line rate, FIFO,
// the latency timer's beat and full packets, module processing time, read timeouts,
// silent modules, and the clocks of threads driving bridges at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "morlix/emulator/emulator.h"
#include "tests/morlix/emulator/bus_fixture.h"

namespace {

using morlix::emu::Bridge;
using morlix::emu::Bus;
using morlix::test::Bytes;

// Modeled milliseconds since `startNs`.
double MsSince(morlix::emu::ModelNs startNs) {
    return static_cast<double>(Bus::Get().NowNs() - startNs) / 1e6;
}
constexpr double kSlackMs = 0.001;

class TimingTest : public morlix::test::BusTest {
  protected:
    // Opens bridge `index` with a 2000 ms read timeout and `latencyMs`.
    FT_HANDLE OpenTimed(int index, uint8_t latencyMs) {
        FT_HANDLE handle = OpenAt(index);
        EXPECT_EQ(FT_SetTimeouts(handle, 2000, 2000), FT_OK);
        EXPECT_EQ(FT_SetLatencyTimer(handle, latencyMs), FT_OK);
        return handle;
    }
    // Writes `request`, reads `replyLength` bytes; returns the modeled ms.
    double TimedExchange(FT_HANDLE handle, const Bytes& request, uint32_t replyLength,
                         uint32_t* got = nullptr) {
        const morlix::emu::ModelNs start = bus.NowNs();
        Send(handle, request);
        uint8_t buffer[512];
        uint32_t count = 0;
        EXPECT_EQ(FT_Read(handle, buffer, replyLength, &count), FT_OK);
        if (got != nullptr) *got = count;
        return MsSince(start);
    }
};

TEST_F(TimingTest, AnExchangeTakesItsLineTimeTheTimersBeatAndFrames) {
    // 05 out, 07 'd' back, at once after the timer was set (which restarts
    // it): the write's frame, three bytes on the line, the wait for the
    // timer's next beat after the last reply byte, the frame to the host.
    struct Case {
        const char* name;
        uint32_t baud;
        bool fifo;
        uint8_t latencyMs;
        double processingMs;
        double expectedMs;
    };
    const Case cases[] = {
        // Beats at 1, 2, ...: the first reply byte (at 3.08 ms) leaves at 4 ms
        // alone, and the second (at 4.13) at 5 ms.
        {"9600 baud, latency 1", 9600, false, 1, 0, 5 + 1},
        // 0 is no setting the chip has; it takes the lowest.
        {"9600 baud, latency 0", 9600, false, 0, 0, 5 + 1},
        // Beats at 2, 4, 6: the second byte waits for 6, never faster than at 1.
        {"9600 baud, latency 2", 9600, false, 2, 0, 6 + 1},
        {"9600 baud, latency 16", 9600, false, 16, 0, 16 + 1},
        {"115200 baud, latency 1", 115200, false, 1, 0, 2 + 1},
        // Bytes that reach the chip on a beat leave with it.
        {"FIFO, latency 1", 9600, true, 1, 0, 1 + 1},
        {"FIFO, latency 16", 9600, true, 16, 0, 16 + 1},
        {"module takes 5 ms", 9600, false, 1, 5, 10 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bus.Clear();
        Bridge& bridge = bus.Attach(7);
        bridge.line.baud = c.baud;
        bridge.line.fifo = c.fifo;
        bridge.line.processingNs = static_cast<morlix::emu::ModelNs>(c.processingMs * 1e6);
        FT_HANDLE h = OpenTimed(0, c.latencyMs);
        uint32_t got = 0;
        EXPECT_NEAR(TimedExchange(h, {0x05}, 2, &got), c.expectedMs, kSlackMs);
        EXPECT_EQ(got, 2u);
    }
}

TEST_F(TimingTest, TheTimerKeepsItsBeatFromTheLastSendNotFromTheReply) {
    // At 16 ms, exchanges one after the other take one beat each, about 60 a
    // second, and a pause shorter than the beat costs nothing: the chip sends
    // its status bytes on the same beat while it has no data.
    bus.Attach(7);
    FT_HANDLE h = OpenTimed(0, 16);
    EXPECT_NEAR(TimedExchange(h, {0x05}, 2), 16 + 1, kSlackMs);
    EXPECT_NEAR(TimedExchange(h, {0x05}, 2), 16, kSlackMs);
    PlatformSleepMs(5);
    EXPECT_NEAR(MsSince(0), 16 + 1 + 16 + 5, kSlackMs);
    EXPECT_NEAR(TimedExchange(h, {0x05}, 2), 16 - 5, kSlackMs);
    // Five settings reads in one write: 65 reply bytes from 6.2 ms to 73.9 ms
    // after the write's frame. They leave on the beats as they come, so the
    // first 13 are at the host after the beat that follows the 13th (at
    // 19.8 ms), and the last after the beat that follows it, not one timer
    // period after some packet's first byte.
    const morlix::emu::ModelNs start = bus.NowNs();  // a beat and a frame: 49 ms
    ASSERT_NEAR(MsSince(0), 3 * 16 + 1, kSlackMs);
    Send(h, Bytes(5, 0x0A));
    uint8_t buffer[65];
    uint32_t got = 0;
    ASSERT_EQ(FT_Read(h, buffer, 13, &got), FT_OK);
    EXPECT_EQ(got, 13u);
    EXPECT_NEAR(MsSince(start), 2 * 16, kSlackMs);
    ASSERT_EQ(FT_Read(h, buffer, 52, &got), FT_OK);
    EXPECT_EQ(got, 52u);
    EXPECT_NEAR(MsSince(start), 5 * 16, kSlackMs);
    // Setting the timer restarts it.
    ASSERT_EQ(FT_SetLatencyTimer(h, 16), FT_OK);
    EXPECT_NEAR(TimedExchange(h, {0x05}, 2), 16 + 1, kSlackMs);
}

TEST_F(TimingTest, AFullPacketGoesWithoutWaitingForTheTimerAndRestartsIt) {
    // 12 settings bytes and the status; from a FIFO 13 bytes come at once and
    // wait for the 16 ms timer's beat. 62 of them would not.
    Bridge& bridge = bus.Attach(7);
    bridge.line.fifo = true;
    FT_HANDLE h = OpenTimed(0, 16);
    EXPECT_NEAR(TimedExchange(h, {0x0A}, 13), 16 + 1, kSlackMs);
    // Five reads of settings in one write: 65 bytes, the first 62 in a full
    // packet at once, the last 3 a whole period later, since that packet's
    // send restarted the timer.
    const Bytes five(5, 0x0A);
    const morlix::emu::ModelNs start = bus.NowNs();
    Send(h, five);
    uint8_t buffer[65];
    uint32_t got = 0;
    ASSERT_EQ(FT_Read(h, buffer, 62, &got), FT_OK);
    EXPECT_EQ(got, 62u);
    EXPECT_NEAR(MsSince(start), 1 + 1, kSlackMs);
    ASSERT_EQ(FT_Read(h, buffer, 3, &got), FT_OK);
    EXPECT_EQ(got, 3u);
    EXPECT_NEAR(MsSince(start), 1 + 16 + 1, kSlackMs);
}

TEST_F(TimingTest, BytesLateForTheTimeoutWaitForTheNextRead) {
    Bridge& bridge = bus.Attach(7);
    bridge.line.processingNs = 30 * 1000000u;
    FT_HANDLE h = OpenAt(0);
    ASSERT_EQ(FT_SetTimeouts(h, 20, 20), FT_OK);
    ASSERT_EQ(FT_SetLatencyTimer(h, 1), FT_OK);
    uint32_t got = 99;
    // The module answers after 30 ms; the read gives up at 20.
    EXPECT_NEAR(TimedExchange(h, {0x05}, 2, &got), 1 + 20, kSlackMs);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(bridge.pendingReply.size(), 2u) << "the late reply is still coming";
    uint8_t buffer[2];
    const morlix::emu::ModelNs start = bus.NowNs();
    ASSERT_EQ(FT_Read(h, buffer, 2, &got), FT_OK);
    EXPECT_EQ(got, 2u);
    // Sent at 1 + 1 byte + 30 ms, here 2 bytes later (34.1 ms), gone at the
    // timer's next beat (35 ms) and at the host a frame later.
    EXPECT_NEAR(MsSince(start), 35 + 1 - 21, kSlackMs);
}

TEST_F(TimingTest, SilentModuleTakesRequestsAndNeverAnswers) {
    Bridge& bridge = bus.Attach(7);
    bridge.silent = true;
    FT_HANDLE h = OpenTimed(0, 1);
    uint32_t got = 99;
    EXPECT_NEAR(TimedExchange(h, {0x04, 0x09}, 1, &got), 1 + 2000, kSlackMs);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(bridge.module.id, 9) << "it does take the request";
}

TEST_F(TimingTest, ThreadsOverlapOnTheirOwnBridgesAndOneThreadWaitsForEach) {
    bus.Attach(7).silent = true;
    bus.Attach(8).silent = true;
    FT_HANDLE a = OpenTimed(0, 1);
    FT_HANDLE b = OpenTimed(1, 1);
    auto ask = [this](FT_HANDLE h) { TimedExchange(h, {0x05}, 2); };

    // One thread asks both in turn: two timeouts.
    ask(a);
    ask(b);
    EXPECT_NEAR(MsSince(0), 2 * (1 + 2000), kSlackMs);

    // Two threads started now each start from the main thread's time, so
    // their timeouts overlap, however the host schedules them.
    const morlix::emu::ModelNs start = bus.NowNs();
    std::thread first(ask, a);
    std::thread second(ask, b);
    first.join();
    second.join();
    EXPECT_NEAR(MsSince(start), 1 + 2000, kSlackMs);

    // A bridge is busy until its last call ended, whichever thread made it.
    std::thread third(ask, a);
    third.join();
    EXPECT_NEAR(MsSince(start), 2 * (1 + 2000), kSlackMs);
}

}  // namespace
