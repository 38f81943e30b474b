// A program that sets up no bus of its own: its first D2XX call finds the
// default bus. Its own executable, so that no other test has touched the bus.
#include <gtest/gtest.h>

#include <cstdint>

#include "morlix/emulator/emulator.h"
#include "morlix/master/morlix.h"

namespace {

TEST(DefaultBus, FirstCallFindsTwoBridgesWithTheirMastersAndChildren) {
    uint32_t count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(count, 2u);
    char serial[FT_SERIAL_NUMBER_SIZE];
    ASSERT_EQ(
        FT_GetDeviceInfoDetail(1, nullptr, nullptr, nullptr, nullptr, serial, nullptr, nullptr),
        FT_OK);
    EXPECT_STREQ(serial, "MLX00002");

    // The library's own way in, as the README's example does it.
    Morlix master;
    ASSERT_EQ(master.Open(CM_MASTER_ID), 1) << master.errorText;
    ASSERT_EQ(master.GetModuleId(), 1);
    EXPECT_EQ(master.id, 1);
    for (const auto& at : {std::pair<uint8_t, uint8_t>{1, 5}, {2, 5}, {2, 12}}) {
        ControlModule child;
        EXPECT_EQ(child.Open(&master, at.first, at.second), 1) << child.errorText;
        EXPECT_EQ(child.GetModuleId(), 1) << child.errorText;
        EXPECT_EQ(child.id, at.second);
    }
    master.Close();

    Morlix second;
    ASSERT_EQ(second.Open(2), 1) << second.errorText;
    ControlModule child;
    EXPECT_EQ(child.Open(&second, 1, 3), 1) << child.errorText;
}

}  // namespace
