// What the whole-tree operations' tests share: the emulated bus, reset
// around every test, and a master opened on one bridge with children on two
// ports.
#ifndef TESTS_MORLIX_TREE_TREE_FIXTURE_H
#define TESTS_MORLIX_TREE_TREE_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "morlix/emulator/emulator.h"
#include "morlix/master/morlix.h"
#include "tests/support/forwarding_writes.h"

namespace morlix::test {

inline morlix::emu::Bus& bus() { return morlix::emu::Bus::Get(); }

// Master 1 on one bridge, opened, with the children 1:5 and 2:7.
class OpenMaster : public ::testing::Test {
  protected:
    void SetUp() override {
        bus().Clear();
        bridge = &bus().Attach(1);
        bridge->module.AddChild(1, 5);
        bridge->module.AddChild(2, 7);
        ASSERT_TRUE(master.OpenByLocation(bridge->locationId)) << master.errorText;
    }
    void TearDown() override {
        master.Close();
        bus().Clear();
    }

    morlix::emu::Bridge* bridge = nullptr;
    Morlix master;
};

}  // namespace morlix::test

#endif  // TESTS_MORLIX_TREE_TREE_FIXTURE_H
