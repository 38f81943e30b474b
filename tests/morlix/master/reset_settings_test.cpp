// The master's port reset and the timeouts it derives from the settings.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "tests/morlix/master/master_fixture.h"

namespace morlix::test {
namespace {

// Reset raises both timeouts to 5000 ms before it touches the port and puts the former 2000 back
// after a 300 ms pause, so the restoring call has to come last.
TEST_F(OpenMasterTest, ResetHoldsLongTimeoutsAroundThePortReset) {
    EXPECT_EQ(master.Reset(), 1);

    EXPECT_EQ(bus().Log(), (Lines{"FT_SetTimeouts(0,5000,5000)", "FT_ResetPort(0)", "Sleep(300)",
                                  "FT_SetTimeouts(0,2000,2000)"}));
    EXPECT_EQ(master.timeoutMs, 2000u);
    // The model clock stands at exactly the length of the pause: neither opening the master in the
    // fixture nor the four calls add a whole millisecond to it.
    EXPECT_EQ(bus().NowMs(), 300u);
    EXPECT_EQ(bridge->portResets, 1);
    EXPECT_EQ(bridge->readTimeoutMs, 2000u);
    EXPECT_TRUE(bridge->module.received.empty());  // no command reaches the module
}

// One way for Reset to go wrong and the state it leaves. In the log a call that failed ends in its
// status, 4 for FT_IO_ERROR and 1 for FT_INVALID_HANDLE; a question mark stands where the handle
// is not an open one.
struct ResetFailure {
    const char* name;
    const char* function;  // fails once; null: the master is closed instead
    int result;
    Lines log;
    // Expected in the master afterwards. It follows only those FT_SetTimeouts calls that
    // succeeded, hence 5000 when the port reset fails after the first call, but still 2000 when
    // the master is closed.
    uint32_t timeoutMs;
    const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ResetFailure; without it a failing case would be printed as raw bytes.
void PrintTo(const ResetFailure& c, std::ostream* out) { *out << c.name; }

class ResetFailureTest : public OpenMasterTest,
                         public ::testing::WithParamInterface<ResetFailure> {};

TEST_P(ResetFailureTest, LeavesItsMessage) {
    const ResetFailure& c = GetParam();
    if (c.function != nullptr) {
        // The failure hits one call only, so in the FirstSetTimeouts case the second
        // FT_SetTimeouts, which restores 2000, goes through.
        bus().FailCall(c.function, FT_IO_ERROR);
    } else {
        master.Close();
        // Drops whatever Close logged, since the whole log is compared with the calls of Reset
        // alone.
        bus().ClearLog();
    }

    EXPECT_EQ(master.Reset(), c.result);

    EXPECT_EQ(bus().Log(), c.log);
    EXPECT_EQ(master.timeoutMs, c.timeoutMs);
    EXPECT_STREQ(master.errorText, c.message);
}

// With the master closed both calls are still made and both fail; the message of the second
// replaces that of the first.
INSTANTIATE_TEST_SUITE_P(Failures, ResetFailureTest,
                         ::testing::Values(
                             // Not fatal: the port is reset all the same and the message stays.
                             ResetFailure{"FirstSetTimeouts",
                                          "FT_SetTimeouts",
                                          1,
                                          {"FT_SetTimeouts(0,5000,5000)=4", "FT_ResetPort(0)",
                                           "Sleep(300)", "FT_SetTimeouts(0,2000,2000)"},
                                          2000,
                                          "FT_SetTimeouts failed\n"},
                             // No pause and no restore: the 5000 ms set before stay.
                             ResetFailure{"ResetPort",
                                          "FT_ResetPort",
                                          0,
                                          {"FT_SetTimeouts(0,5000,5000)", "FT_ResetPort(0)=4"},
                                          5000,
                                          "FT_ResetPort failed\n"},
                             ResetFailure{"Closed",
                                          nullptr,
                                          0,
                                          {"FT_SetTimeouts(?,5000,5000)=1", "FT_ResetPort(?)=1"},
                                          2000,
                                          "FT_ResetPort failed\n"}),
                         CaseName());

// The result is (seconds + 1) * 1000 with the fraction cut off, then reduced modulo 2^32. A value
// with no signed 64-bit count, NaN and the infinities included, gives 0.
TEST(TimeoutFromSeconds, IsTheTimePlusOneSecondTruncatedToItsLow32Bits) {
    struct Case {
        float seconds;
        uint32_t ms;
    };
    // The 2.3 row also pins the precision: in double the product is 3299.99995 and truncates to
    // 3299, while in single precision it would round to 3300. For 5e6, 5000001000 - 4294967296 =
    // 705033704.
    const Case cases[] = {
        {0.0f, 1000},
        {1.5f, 2500},
        {2.3f, 3299},  // the float nearest 2.3 lies just below it
        {0.7f, 1699},
        {-0.5f, 500},
        {-1.0f, 0},
        {-2.0f, 4294966296u},  // -1000 in its low 32 bits
        {5e6f, 705033704u},    // 5000001000 ms, beyond 32 bits
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 0},
        {-std::numeric_limits<float>::infinity(), 0},
        {1e20f, 0},  // beyond a signed 64-bit count
        {-1e20f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(morlix::master::TimeoutFromSeconds(c.seconds), c.ms);
    }
}

// The eight bytes run from 1 to 8, all different, so that a swapped or dropped one shows in the
// logged write and in the module's copy.
ModuleSettings SettingsWith(float seconds) {
    ModuleSettings settings{};
    for (uint8_t i = 0; i < 8; ++i) settings.settingBytes[i] = static_cast<uint8_t>(i + 1);
    settings.timeSeconds = seconds;
    return settings;
}

// The module gets the seconds as given; the extra second is added only to the host's timeouts,
// which change after the one-byte reply has been read. The record is 8 bytes and a float, so 13
// bytes go out with the command.
TEST_F(OpenMasterTest, WriteSettingsSendsTheRecordThenSetsBothTimeouts) {
    struct Case {
        float seconds;
        const char* floatBytes;  // little-endian on the line
        uint32_t ms;
    };
    const Case cases[] = {{1.5f, "00 00 C0 3F", 2500}, {-2.0f, "00 00 00 C0", 4294966296u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        bus().ClearLog();
        const ModuleSettings settings = SettingsWith(c.seconds);

        EXPECT_EQ(master.WriteSettings(&settings), 1);

        const std::string ms = std::to_string(c.ms);
        EXPECT_EQ(bus().Log(),
                  (Lines{std::string("FT_Write(0,09 01 02 03 04 05 06 07 08 ") + c.floatBytes + ")",
                         "FT_Read(0,1)=>1", "FT_SetTimeouts(0," + ms + "," + ms + ")"}));
        // Compares raw memory, so the record must travel byte for byte as the host holds it, the
        // float included.
        EXPECT_EQ(std::memcmp(bridge->module.settings, &settings, sizeof settings), 0);
        EXPECT_EQ(master.timeoutMs, c.ms);
        EXPECT_EQ(bridge->readTimeoutMs, c.ms);
        EXPECT_EQ(bridge->writeTimeoutMs, c.ms);
    }
}

TEST_F(OpenMasterTest, WriteSettingsThatCannotSendLeavesTheTimeoutsAlone) {
    const ModuleSettings settings = SettingsWith(1.5f);
    bus().FailCall("FT_Write", FT_IO_ERROR);
    EXPECT_EQ(master.WriteSettings(&settings), 0);
    EXPECT_STREQ(master.errorText, "Fail in FT_Write 4\r\n");

    master.Close();
    EXPECT_EQ(master.WriteSettings(&settings), 0);

    // The log is not cleared in between, so this covers both attempts, the failed write and the
    // closed master.
    EXPECT_TRUE(bus().LogOf("FT_SetTimeouts").empty());
    EXPECT_EQ(master.timeoutMs, 2000u);
}

TEST_F(OpenMasterTest, WriteSettingsWhoseTimeoutsFailKeepsTheOldTimeout) {
    const ModuleSettings settings = SettingsWith(1.5f);
    bus().FailCall("FT_SetTimeouts", FT_IO_ERROR);

    EXPECT_EQ(master.WriteSettings(&settings), 0);

    EXPECT_STREQ(master.errorText, "FT_SetTimeouts failed\n");
    EXPECT_EQ(master.timeoutMs, 2000u);
    EXPECT_EQ(master.lastFtStatus, static_cast<FT_STATUS>(FT_IO_ERROR));
    // The record went out before the timeouts were tried, so a result of 0 does not mean that the
    // module kept its old settings.
    EXPECT_EQ(std::memcmp(bridge->module.settings, &settings, sizeof settings), 0);
}

// The timeout belongs to the master object and not to the handle: Close keeps it and Open applies
// it to the new handle, here (1.5 + 1) * 1000 = 2500.
TEST_F(OpenMasterTest, ChangedTimeoutOutlivesCloseAndReset) {
    const ModuleSettings settings = SettingsWith(1.5f);
    ASSERT_EQ(master.WriteSettings(&settings), 1);
    master.Close();
    bus().ClearLog();

    ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
    EXPECT_EQ(bus().LogOf("FT_SetTimeouts"), (Lines{"FT_SetTimeouts(0,2500,2500)"}));

    bus().ClearLog();
    // Reset restores the value in force when it was called, not the default. It has to keep that
    // value aside, because the 5000 it sets first takes its place in timeoutMs.
    EXPECT_EQ(master.Reset(), 1);
    EXPECT_EQ(bus().LogOf("FT_SetTimeouts"),
              (Lines{"FT_SetTimeouts(0,5000,5000)", "FT_SetTimeouts(0,2500,2500)"}));
    EXPECT_EQ(master.timeoutMs, 2500u);
}

// A child is reset by a forwarded command, with no FT_ResetPort. The request holds one sub-request
// for port 2, ID 5: two bytes to send, two to get back, then command 02 and its sum, again 02. The
// reply is 4 header bytes, the 2 asked for and the master's status, read as 4 and then 3.
TEST_F(ChildForwardingTest, ChildResetSendsItsCommandThenWaitsOneSecond) {
    ControlModule& child = AddChild(2, 5);
    const morlix::emu::ModelNs start = bus().NowNs();

    EXPECT_EQ(child.Reset(), 1);
    EXPECT_EQ(bus().Log(), (Lines{"FT_Write(0,08 01 02 05 02 00 02 00 02 02)", "FT_Read(0,4)=>4",
                                  "FT_Read(0,3)=>3", "Sleep(1000)"}));
    const double resetMs = ExchangeMs(10, 7) + 1000;
    EXPECT_NEAR(MsSince(start), resetMs, kModelSlackMs);

    bus().ClearLog();
    bus().FailCall("FT_Write", FT_IO_ERROR);
    EXPECT_EQ(child.Reset(), 0);
    EXPECT_TRUE(bus().LogOf("Sleep").empty());
    // Still measured from the first start: the failed attempt neither waits nor moves the clock,
    // so the total is that of the first reset alone.
    EXPECT_NEAR(MsSince(start), resetMs, kModelSlackMs);
}

}  // namespace
}  // namespace morlix::test
