// The emulated bus under several threads, one Morlix per bridge as a program
// asks all bridges at once, with listing and log reading beside them. Built
// and run under ThreadSanitizer too (the `tsan` preset).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "morlix/emulator/emulator.h"
#include "morlix/master/morlix.h"

namespace {

// Drives the one shared bus from several threads and checks that nothing is lost or mixed up. In
// the first test four workers each open a bridge by serial number and write and read it in rounds,
// while a fifth thread lists devices and reads the log until the workers are joined. In the
// second, four threads compete for a single bridge. Atomic counters collect what the threads see,
// and they are compared after the joins.
constexpr int kBridges = 4;
constexpr int kRounds = 150;

class Concurrency : public ::testing::Test {
  protected:
    void SetUp() override { bus.Clear(); }
    void TearDown() override {
        // The listener set in a test captures a local by reference, and the bus outlives that
        // local, so the listener has to go first.
        bus.SetChangeListener(nullptr);
        bus.Clear();
    }
    morlix::emu::Bus& bus = morlix::emu::Bus::Get();
};

TEST_F(Concurrency, EachThreadDrivesItsOwnBridgeWhileAnotherListsThem) {
    for (int i = 0; i < kBridges; ++i) {
        bus.Attach(static_cast<uint8_t>(10 + i)).module.AddChild(1, 5);
    }
    int writesHeard = 0;  // the listener runs with the bus locked
    bus.SetChangeListener([&](const morlix::emu::BusState&, const morlix::emu::ChangedModule&) {
        ++writesHeard;
        return true;
    });

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < kBridges; ++i) {
        workers.emplace_back([i, &failures] {
            char serial[16];
            std::snprintf(serial, sizeof serial, "MLX%05d", i + 1);
            Morlix master;
            if (!master.OpenBySerial(serial)) {
                ++failures;
                return;
            }
            ControlModule child;
            if (!child.Open(&master, 1, 5)) ++failures;
            for (int round = 0; round < kRounds; ++round) {
                // Bridge i keeps to its own range, i * 50 to i * 50 + 49 and at most 199, so a
                // value that strays from another bridge fails the comparison below.
                const auto value = static_cast<uint8_t>(i * 50 + round % 50);
                const bool ok = master.GetModuleId() && master.id == 10 + i &&
                                master.WriteAuxByte(value) && master.ReadAuxByte() &&
                                master.auxByte == value && child.GetModuleId() && child.id == 5;
                if (!ok) ++failures;
            }
        });
    }
    std::thread lister([&] {
        while (!done) {
            uint32_t count = 0;
            if (FT_CreateDeviceInfoList(&count) != FT_OK || count != kBridges) ++failures;
            for (uint32_t i = 0; i < count; ++i) {
                uint32_t flags = 0;
                char serial[FT_SERIAL_NUMBER_SIZE];
                FT_GetDeviceInfoDetail(i, &flags, nullptr, nullptr, nullptr, serial, nullptr,
                                       nullptr);
            }
            (void)bus.Log().size();
            (void)bus.LogOf("FT_Write");
            (void)bus.OpenHandles();
            (void)bus.NowMs();
            (void)bus.Snapshot();
        }
    });
    for (auto& worker : workers) worker.join();
    // Set once the workers are joined, so the listing can run beside them to their end; without it
    // the join below would not return.
    done = true;
    lister.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(writesHeard, kBridges * kRounds);
    // No worker closes its master by hand, so this also needs Morlix to give up its handle when it
    // goes out of scope.
    EXPECT_EQ(bus.OpenHandles(), 0);
    for (int i = 0; i < kBridges; ++i) {
        EXPECT_EQ(bus.bridge(static_cast<std::size_t>(i)).module.auxByte,
                  static_cast<uint8_t>(i * 50 + (kRounds - 1) % 50));
    }
}

TEST_F(Concurrency, OneBridgeIsOpenedByOneThreadAtATime) {
    bus.Attach(1);
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> opens{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                FT_HANDLE h = nullptr;
                if (FT_OpenEx(const_cast<char*>("MLX00001"), FT_OPEN_BY_SERIAL_NUMBER, &h) !=
                    FT_OK) {
                    continue;
                }
                ++opens;
                if (++holders > 1) ++overlaps;
                // Counted down before FT_Close: after it, another thread could open the bridge and
                // count itself while this one was still counted, a false overlap.
                --holders;
                FT_Close(h);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_GT(opens.load(), 0);
    EXPECT_EQ(bus.OpenHandles(), 0);
}

}  // namespace
