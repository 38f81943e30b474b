// The state store when one program writes to several bridges from several
// threads, as a command that asks all bridges at once may: every write is
// saved and the file stays sound. Built and run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "morlix/emulator/emulator.h"
#include "morlix/emulator/state/emulated_state.h"
#include "morlix/master/morlix.h"
#include "tests/morlix/emulator/state/state_test_files.h"

namespace {

TEST(StateThreads, WritesFromSeveralThreadsAreAllSaved) {
    morlix::test::Scratch scratch;
    ASSERT_FALSE(scratch.path.empty());
    morlix::test::SetVariable(morlix::test::kStateVariable, scratch.path.c_str());
    ASSERT_EQ(morlix::emu::state::PrepareEmulatedBus("test"), 0);

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (const char* serial : {"MLX00001", "MLX00002"}) {
        threads.emplace_back([serial, &failures] {
            Morlix master;
            if (!master.OpenBySerial(serial)) {
                ++failures;
                return;
            }
            ControlModule child;
            if (!child.Open(&master, 1, serial[7] == '1' ? 5 : 3)) ++failures;
            for (int i = 1; i <= 20; ++i) {
                if (!master.WriteAuxByte(static_cast<uint8_t>(i)) ||
                    !child.WriteAuxByte(static_cast<uint8_t>(100 + i))) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);

    const auto saved = nlohmann::json::parse(
        morlix::test::ReadFile(morlix::emu::state::EmulatedStatePath()), nullptr, false);
    ASSERT_FALSE(saved.is_discarded());
    for (int bridge = 0; bridge < 2; ++bridge) {
        EXPECT_EQ(saved["bridges"][bridge]["master"]["aux"], 20);
        EXPECT_EQ(saved["bridges"][bridge]["children"][0]["aux"], 120);
    }
    morlix::emu::Bus::Get().SetChangeListener(nullptr);
}

}  // namespace
