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
    morlix::test::Scratch scratch;
    ASSERT_FALSE(scratch.path.empty());
    morlix::test::SetVariable(morlix::test::kStateVariable, scratch.path.c_str());
    const std::string directory = scratch.path + morlix::test::kBelowVariable;
    ASSERT_TRUE(morlix::test::MakeDirectory(directory));
    // 10 MB, all of it one array in another: JSON, and no bus.
    constexpr std::size_t kDepth = 5 * 1024 * 1024;
    const std::string path = directory + morlix::test::kSeparator + "emulated-bus.json";
    ASSERT_TRUE(morlix::test::WriteFile(path, std::string(kDepth, '[') + std::string(kDepth, ']')));

    morlix::test::bytesAsked = 0;
    morlix::test::counting = true;
    const int prepared = morlix::emu::state::PrepareEmulatedBus("test");
    morlix::test::counting = false;
    EXPECT_EQ(prepared, 0) << "a damaged file: the default bus";
    // The text itself, read in growing pieces, is most of it; built, the
    // arrays took more than 40 bytes each.
    EXPECT_LT(morlix::test::bytesAsked.load(), 6 * 2 * kDepth) << "bytes asked while loading";
    EXPECT_EQ(morlix::emu::Bus::Get().BridgeCount(), morlix::emu::DefaultBusState().bridges.size());
    morlix::emu::Bus::Get().SetChangeListener(nullptr);
    morlix::emu::Bus::Get().SetBridgeHolds(nullptr);
}

}  // namespace
