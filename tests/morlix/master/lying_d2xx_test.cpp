// The master against a D2XX layer that misreports what it did: a read that
// claims more bytes than were asked for, and a listing that fails yet leaves
// a count behind. The master must trust neither.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "morlix/master/morlix.h"

namespace {

struct LyingLayer {
    FT_STATUS listStatus = FT_OK;
    uint32_t listCount = 1;
    int opens = 0;
    int openHandles = 0;
    int purges = 0;
    // Each read copies at most what was asked from the front reply (what it
    // leaves stays for the next read), then adds `overstate` to the count it
    // reports.
    std::deque<std::vector<uint8_t>> replies;
    uint32_t overstate = 0;
};

LyingLayer layer;
int token;  // the one handle, by its address

}  // namespace

extern "C" {

// This file is the program's one D2XX backend.
extern const char
    morlix_link_exactly_one_backend_d2xx_libftdi_or_d2xx_tty_or_d2xx_vendor_or_morlix_emulator;
const char
    morlix_link_exactly_one_backend_d2xx_libftdi_or_d2xx_tty_or_d2xx_vendor_or_morlix_emulator = 1;

FT_STATUS FT_ListDevices(void* arg1, void*, uint32_t) {
    // Whatever the status, the count is written: a caller must look at the status.
    std::memcpy(arg1, &layer.listCount, sizeof layer.listCount);
    return layer.listStatus;
}

FT_STATUS FT_Open(int, FT_HANDLE* handle) {
    ++layer.opens;
    ++layer.openHandles;
    *handle = &token;
    return FT_OK;
}

FT_STATUS FT_Close(FT_HANDLE handle) {
    if (handle != nullptr) --layer.openHandles;
    return FT_OK;
}

FT_STATUS FT_SetTimeouts(FT_HANDLE, uint32_t, uint32_t) { return FT_OK; }
FT_STATUS FT_SetLatencyTimer(FT_HANDLE, uint8_t) { return FT_OK; }
FT_STATUS FT_Write(FT_HANDLE, void*, uint32_t length, uint32_t* written) {
    *written = length;
    return FT_OK;
}

FT_STATUS FT_Read(FT_HANDLE, void* buffer, uint32_t length, uint32_t* received) {
    // A reply is a stream: what a read leaves of it comes with the next one.
    uint32_t take = 0;
    if (!layer.replies.empty()) {
        std::vector<uint8_t>& reply = layer.replies.front();
        take = reply.size() < length ? static_cast<uint32_t>(reply.size()) : length;
        if (take > 0) std::memcpy(buffer, reply.data(), take);
        reply.erase(reply.begin(), reply.begin() + take);
        if (reply.empty()) layer.replies.pop_front();
    }
    *received = take + layer.overstate;
    return FT_OK;
}

FT_STATUS FT_ResetPort(FT_HANDLE) { return FT_OK; }
FT_STATUS FT_Purge(FT_HANDLE, uint32_t mask) {
    // The stream's unread bytes are what a receive purge drops.
    if ((mask & FT_PURGE_RX) != 0) layer.replies.clear();
    ++layer.purges;
    return FT_OK;
}
void PlatformSleepMs(uint32_t) {}
const char* PlatformBackendError(void) { return nullptr; }

FT_STATUS FT_CreateDeviceInfoList(uint32_t* count) {
    *count = layer.listCount;
    return FT_OK;
}

FT_STATUS FT_GetDeviceInfoDetail(uint32_t, uint32_t*, uint32_t*, uint32_t*, uint32_t*, void*, void*,
                                 FT_HANDLE*) {
    return FT_DEVICE_NOT_FOUND;
}

// Says it opened the device but hands out no handle.
FT_STATUS FT_OpenEx(void*, uint32_t, FT_HANDLE* handle) {
    ++layer.opens;
    *handle = nullptr;
    return FT_OK;
}

}  // extern "C"

namespace {

class LyingD2xxTest : public ::testing::Test {
  protected:
    void SetUp() override { layer = LyingLayer{}; }
};

// A read that claims more than it was asked for is taken as the full reply:
// no byte past the buffer is read as the status or copied out.
TEST_F(LyingD2xxTest, ReadClaimingMoreThanAskedIsClampedToTheRequest) {
    for (const uint32_t overstate : {1u, 5u, 300u, 70000u}) {
        SCOPED_TRACE(overstate);
        Morlix master;
        layer.overstate = 0;
        ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
        layer.overstate = overstate;
        layer.replies.push_back({0x07, 'd'});
        EXPECT_EQ(master.GetModuleId(), 1) << master.errorText;
        EXPECT_EQ(master.id, 7);
        EXPECT_EQ(master.status, 'd');
        EXPECT_EQ(master.ReceivedLength(), 2);

        // A child's batch too: its walk never runs past what was asked.
        ControlModule child;
        child.port = 2;
        child.id = 5;
        child.parent = &master;
        uint8_t id = 0xAA;
        layer.replies.push_back({0x00, 0x00, 0x03, 0x00, 0x09, 0x64, 0x6D, 0x64});
        EXPECT_EQ(child.Transfer(CM_CMD_GET_ID, nullptr, 0, &id, 1, 1), 1) << child.errorText;
        EXPECT_EQ(id, 9);
        EXPECT_EQ(master.ReceivedLength(), 8);
    }
}

// The same layer telling the truth: reply data of every short length, and a
// long one, reach the destination whole and in order and nothing past them.
// Short data are copied by hand, and each length takes its own way.
TEST_F(LyingD2xxTest, TruthfulRepliesOfEveryShortLengthAreCopiedWhole) {
    Morlix master;
    ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
    for (const uint16_t n : {1, 2, 3, 4, 5, 6, 9, 40}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> reply;
        for (uint16_t i = 0; i < n; ++i) reply.push_back(uint8_t(0xA0 + i));
        reply.push_back('d');
        layer.replies.push_back(reply);
        uint8_t destination[42];
        std::memset(destination, 0xEE, sizeof destination);
        EXPECT_EQ(master.Transfer(0x42, nullptr, 0, destination, n, 1), 1) << master.errorText;
        EXPECT_EQ(std::vector<uint8_t>(destination, destination + n),
                  std::vector<uint8_t>(reply.begin(), reply.end() - 1));
        EXPECT_EQ(destination[n], 0xEE);
    }
}

// An open by serial number that succeeds without a handle has opened nothing.
TEST_F(LyingD2xxTest, OpenBySerialWithoutAHandleIsAFailure) {
    Morlix master;
    EXPECT_EQ(master.OpenBySerial("MLX00001"), 0);
    EXPECT_EQ(master.ftHandle, nullptr);
    EXPECT_STREQ(master.errorText,
                 "Cannot open FT device with serial number MLX00001: FT_OpenEx 0\r\n");
    EXPECT_EQ(layer.opens, 1);
}

// A listing that fails leaves its count undefined; here it leaves 3, and
// trusting it would open a device.
TEST_F(LyingD2xxTest, FailedListingOpensNothingWhateverCountItLeft) {
    layer.listStatus = FT_IO_ERROR;
    layer.listCount = 3;
    Morlix master;
    EXPECT_EQ(master.Open(CM_MASTER_ID), 0);
    EXPECT_STREQ(master.errorText, "No FT device found\r\n");
    EXPECT_EQ(master.ftHandle, nullptr);
    EXPECT_EQ(layer.opens, 0);
}

}  // namespace
