// The emulated bridges' timing model seen from the host: line rate, FIFO,
// latency timer and full packets, module processing time, read timeouts,
// silent modules, and the clocks of threads driving bridges at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "morlix/emulator/emulator.h"
#include "tests/morlix/emulator/bus_fixture.h"

namespace {

using emu::Bridge;
using emu::Bus;
using emutest::Bytes;

// Modeled milliseconds since `startNs`.
double MsSince(emu::ModelNs startNs) {
    return static_cast<double>(Bus::Get().NowNs() - startNs) / 1e6;
}
constexpr double kSlackMs = 0.001;

class TimingTest : public emutest::BusTest {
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
        const emu::ModelNs start = bus.NowNs();
        Send(handle, request);
        uint8_t buffer[512];
        uint32_t count = 0;
        EXPECT_EQ(FT_Read(handle, buffer, replyLength, &count), FT_OK);
        if (got != nullptr) *got = count;
        return MsSince(start);
    }
};

TEST_F(TimingTest, AnExchangeTakesItsLineTimeLatencyAndFrames) {
    // 05 out, 07 'd' back: the write's frame, three bytes on the line, the
    // latency timer after the last reply byte, the frame to the host.
    struct Case {
        const char* name;
        uint32_t baud;
        bool fifo;
        uint8_t latencyMs;
        double processingMs;
        double expectedMs;
    };
    const double byte9600 = 10.0 / 9.6;
    const Case cases[] = {
        {"9600 baud, latency 1", 9600, false, 1, 0, 1 + 3 * byte9600 + 1 + 1},
        // With 16 ms the second reply byte joins the packet the first one opened.
        {"9600 baud, latency 16", 9600, false, 16, 0, 1 + 2 * byte9600 + 16 + 1},
        // At 115200 baud the second byte, too, comes within the first one's 1 ms.
        {"115200 baud, latency 1", 115200, false, 1, 0, 1 + 2 * 10.0 / 115.2 + 1 + 1},
        {"FIFO, latency 1", 9600, true, 1, 0, 1 + 1 + 1},
        {"FIFO, latency 16", 9600, true, 16, 0, 1 + 16 + 1},
        {"module takes 5 ms", 9600, false, 1, 5, 1 + 3 * byte9600 + 5 + 1 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bus.Clear();
        Bridge& bridge = bus.Attach(7);
        bridge.line.baud = c.baud;
        bridge.line.fifo = c.fifo;
        bridge.line.processingNs = static_cast<emu::ModelNs>(c.processingMs * 1e6);
        FT_HANDLE h = OpenTimed(0, c.latencyMs);
        uint32_t got = 0;
        EXPECT_NEAR(TimedExchange(h, {0x05}, 2, &got), c.expectedMs, kSlackMs);
        EXPECT_EQ(got, 2u);
    }
}

TEST_F(TimingTest, AFullPacketGoesWithoutWaitingForTheTimer) {
    // 12 settings bytes and the status; from a FIFO 13 bytes come at once and
    // wait for the 16 ms timer. 62 of them would not.
    Bridge& bridge = bus.Attach(7);
    bridge.line.fifo = true;
    FT_HANDLE h = OpenTimed(0, 16);
    EXPECT_NEAR(TimedExchange(h, {0x0A}, 13), 1 + 16 + 1, kSlackMs);
    // Five reads of settings in one write: 65 bytes, the first 62 in a full
    // packet at once, the last 3 after the timer.
    const Bytes five(5, 0x0A);
    const emu::ModelNs start = bus.NowNs();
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
    const emu::ModelNs start = bus.NowNs();
    ASSERT_EQ(FT_Read(h, buffer, 2, &got), FT_OK);
    EXPECT_EQ(got, 2u);
    // Sent at 1 + 1 byte + 30 ms, here 2 bytes, a latency and a frame later.
    EXPECT_NEAR(MsSince(start), 1 + 3 * 10.0 / 9.6 + 30 + 1 + 1 - 21, kSlackMs);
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
    const emu::ModelNs start = bus.NowNs();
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
