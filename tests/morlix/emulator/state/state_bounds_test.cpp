// A hostile state file costs a program one read of it and no more: a file
// that nests deeper than any of ours is refused before any of it is built.
// Counted by the bytes the program asks of operator new while it loads the
// bus, which this test replaces (counted_new.cpp, hence a program of its own).
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "morlix/emulator/emulator.h"
#include "morlix/emulator/state/emulated_state.h"
#include "tests/morlix/emulator/state/counted_new.h"
#include "tests/morlix/emulator/state/state_test_files.h"

namespace {

TEST(StateBounds, ADeepFileIsRefusedAtTheCostOfReadingIt) {
    statetest::Scratch scratch;
    ASSERT_FALSE(scratch.path.empty());
    statetest::SetVariable(statetest::kStateVariable, scratch.path.c_str());
    const std::string directory = scratch.path + statetest::kBelowVariable;
    ASSERT_TRUE(statetest::MakeDirectory(directory));
    // 10 MB, all of it one array in another: JSON, and no bus.
    constexpr std::size_t kDepth = 5 * 1024 * 1024;
    const std::string path = directory + statetest::kSeparator + "emulated-bus.json";
    ASSERT_TRUE(statetest::WriteFile(path, std::string(kDepth, '[') + std::string(kDepth, ']')));

    morlix::test::bytesAsked = 0;
    morlix::test::counting = true;
    const int prepared = PrepareEmulatedBus("test");
    morlix::test::counting = false;
    EXPECT_EQ(prepared, 0) << "a damaged file: the default bus";
    // The text itself, read in growing pieces, is most of it; built, the
    // arrays took more than 40 bytes each.
    EXPECT_LT(morlix::test::bytesAsked.load(), 6 * 2 * kDepth) << "bytes asked while loading";
    EXPECT_EQ(emu::Bus::Get().BridgeCount(), emu::DefaultBusState().bridges.size());
    emu::Bus::Get().SetChangeListener(nullptr);
    emu::Bus::Get().SetBridgeHolds(nullptr);
}

}  // namespace
