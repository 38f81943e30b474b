// The backend on the real libusb of the machine that runs the tests, which
// usually has no FTDI bridge and may have no USB at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>

#include "morlix/platform/d2xx.h"

namespace {

TEST(LibftdiHost, CountIsGivenAndOpenPastItFindsNothing) {
    uint32_t count = 0xdeadbeef;
    ASSERT_EQ(FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
    EXPECT_LT(count, 128u);
    RecordProperty("bridges", static_cast<int>(count));

    for (int index : {static_cast<int>(count), static_cast<int>(count) + 1, -1}) {
        FT_HANDLE h = nullptr;
        EXPECT_EQ(FT_Open(index, &h), FT_DEVICE_NOT_FOUND) << index;
        EXPECT_EQ(h, nullptr);
    }
}

TEST(LibftdiHost, DeviceInfoListAgreesWithTheCount) {
    // The first test of its program to ask: no list has been taken yet.
    EXPECT_EQ(
        FT_GetDeviceInfoDetail(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        FT_DEVICE_LIST_NOT_READY);
    uint32_t count = 0xdeadbeef;
    ASSERT_EQ(FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
    uint32_t listed = 0xdeadbeef;
    ASSERT_EQ(FT_CreateDeviceInfoList(&listed), FT_OK);
    EXPECT_EQ(listed, count);
    EXPECT_EQ(FT_GetDeviceInfoDetail(listed, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr),
              FT_DEVICE_NOT_FOUND);
    FT_HANDLE h = nullptr;
    // Not found, or not opened where a bridge here cannot be read for its strings.
    const FT_STATUS status =
        FT_OpenEx(const_cast<char*>("no such serial number"), FT_OPEN_BY_SERIAL_NUMBER, &h);
    EXPECT_TRUE(status == FT_DEVICE_NOT_FOUND || status == FT_DEVICE_NOT_OPENED) << status;
    EXPECT_EQ(h, nullptr);
}

volatile sig_atomic_t g_alarms = 0;
void OnAlarm(int) { g_alarms = g_alarms + 1; }

TEST(PlatformSleep, SleepsTheWholeTimeThroughSignals) {
    struct sigaction action {};
    action.sa_handler = OnAlarm;  // no SA_RESTART: the sleep sees EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    itimerval every2ms{{0, 2000}, {0, 2000}};
    itimerval off{};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every2ms, nullptr), 0);

    const auto start = std::chrono::steady_clock::now();
    PlatformSleepMs(20);
    const auto slept = std::chrono::steady_clock::now() - start;

    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_GE(slept, std::chrono::milliseconds(20));
    EXPECT_GT(g_alarms, 0) << "no signal came during the sleep";
}

}  // namespace
