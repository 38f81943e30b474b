// The libftdi backend's handle table under several threads, on the fake USB
// bus: opens, writes, closes and device lists at once on different bridges.
// Built and run under ThreadSanitizer too (the `tsan` preset).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "fake_libusb.h"
#include "morlix/platform/d2xx.h"

namespace {

using morlix::test::usb::bus;

constexpr int kBridges = 4;
constexpr int kRounds = 40;

TEST(LibftdiConcurrency, HandlesOnDifferentThreadsStayApart) {
    bus().Clear();
    for (int i = 0; i < kBridges; ++i) {
        morlix::test::usb::Device device{0x0403, 0x6001};
        device.serial = "S" + std::to_string(i);
        device.description = "Rack";
        device.ports = {static_cast<uint8_t>(i + 1)};
        bus().devices.push_back(device);
    }
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;
    for (int i = 0; i < kBridges; ++i) {
        workers.emplace_back([i, &failures] {
            const std::string serial = "S" + std::to_string(i);
            for (int round = 0; round < kRounds; ++round) {
                FT_HANDLE h = nullptr;
                if (FT_OpenEx(const_cast<char*>(serial.c_str()), FT_OPEN_BY_SERIAL_NUMBER, &h) !=
                    FT_OK) {
                    ++failures;
                    continue;
                }
                uint8_t frame[2] = {0x05, static_cast<uint8_t>(i)};
                uint32_t written = 0;
                if (FT_SetTimeouts(h, 100, 100) != FT_OK || FT_SetLatencyTimer(h, 0) != FT_OK ||
                    FT_Write(h, frame, sizeof frame, &written) != FT_OK || written != 2) {
                    ++failures;
                }
                if (FT_Close(h) != FT_OK) ++failures;
            }
        });
    }
    std::thread lister([&] {
        while (!done) {
            uint32_t count = 0;
            if (FT_CreateDeviceInfoList(&count) != FT_OK || count != kBridges) ++failures;
            for (uint32_t i = 0; i < count; ++i) {
                FT_HANDLE handle = nullptr;
                FT_GetDeviceInfoDetail(i, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       &handle);
            }
        }
    });
    // Values below the table size name a slot but are never handed out (every
    // open counts from 1), so they are refused whatever the other threads open
    // and close in those slots meanwhile.
    std::thread prober([&] {
        while (!done) {
            for (uintptr_t token = 1; token < 16; ++token) {
                if (FT_SetTimeouts(reinterpret_cast<FT_HANDLE>(token), 1, 1) != FT_INVALID_HANDLE) {
                    ++failures;
                }
            }
        }
    });
    for (auto& worker : workers) worker.join();
    done = true;
    lister.join();
    prober.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(bus().out.size(), static_cast<std::size_t>(kBridges * kRounds * 2));
    EXPECT_EQ(bus().handles, 0);
    EXPECT_EQ(bus().contexts, 0);
    EXPECT_EQ(bus().lists, 0);
    EXPECT_EQ(bus().refs, 0);
}

}  // namespace
