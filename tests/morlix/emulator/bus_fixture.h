// The fixture of the emulator's own tests: an empty bus before and after each
// test, and the host's side of a bridge through the D2XX calls alone.
#ifndef TESTS_MORLIX_EMULATOR_BUS_FIXTURE_H
#define TESTS_MORLIX_EMULATOR_BUS_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "morlix/emulator/emulator.h"

namespace morlix::test {

using Bytes = std::vector<uint8_t>;

class BusTest : public ::testing::Test {
  protected:
    void SetUp() override { bus.Clear(); }
    void TearDown() override { bus.Clear(); }

    FT_HANDLE OpenAt(int index) {
        FT_HANDLE handle = nullptr;
        EXPECT_EQ(FT_Open(index, &handle), FT_OK);
        return handle;
    }
    void Send(FT_HANDLE handle, Bytes bytes) {
        uint32_t written = 0;
        ASSERT_EQ(FT_Write(handle, bytes.data(), static_cast<uint32_t>(bytes.size()), &written),
                  FT_OK);
        EXPECT_EQ(written, bytes.size());
    }

    morlix::emu::Bus& bus = morlix::emu::Bus::Get();
};

}  // namespace morlix::test

#endif  // TESTS_MORLIX_EMULATOR_BUS_FIXTURE_H
