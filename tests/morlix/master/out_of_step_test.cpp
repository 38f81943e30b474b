// The master frame has no length field, so bytes that one exchange leaves on
// the line would be read as the start of the next reply. After an exchange
// that may have left some, the master purges before its next write; an
// exchange that went as expected purges nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>

#include "morlix/emulator/emulator.h"
#include "morlix/master/morlix.h"
#include "tests/morlix/master/master_fixture.h"

namespace morlix::test {
namespace {

constexpr uint8_t kUntouched = 0xAA;
constexpr morlix::emu::ModelNs kMs = 1000000;

// The module behind the bridge has ID 42, so its stale ID is easy to spot.
class LateModuleTest : public BusTest {
  protected:
    void SetUp() override {
        BusTest::SetUp();
        bridge = &bus().Attach(42);
        ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
        bus().ClearLog();
    }

    // GetModuleId against a module that answers 500 ms after the read timeout.
    void AskLate() {
        bridge->line.processingNs = (MORLIX_DEFAULT_TIMEOUT_MS + 500) * kMs;
        EXPECT_EQ(master.GetModuleId(), 0);
        EXPECT_STREQ(master.errorText, "No reply from the module\r\n");
        bridge->line.processingNs = 0;
    }

    morlix::emu::Bridge* bridge = nullptr;
    Morlix master;
};

TEST_F(LateModuleTest, LateReplyThatCameBeforeTheNextExchangeIsNotTakenAsItsReply) {
    AskLate();
    PlatformSleepMs(1000);  // the late reply reaches the host meanwhile

    ASSERT_EQ(master.SetModuleId(7), 1) << master.errorText;
    EXPECT_EQ(master.status, CM_STATUS_OK);
    ASSERT_EQ(master.GetModuleId(), 1) << master.errorText;
    EXPECT_EQ(master.id, 7);
    EXPECT_EQ(master.status, CM_STATUS_OK);

    // One purge, before the first write after the failure, and none after.
    EXPECT_EQ(bus().Log(),
              (Lines{"FT_Write(0,05)", "FT_Read(0,2)=>0", "Sleep(1000)", "FT_Purge(0,3)",
                     "FT_Write(0,04 07)", "FT_Read(0,1)=>1", "FT_Write(0,05)", "FT_Read(0,2)=>2"}));
    EXPECT_EQ(bridge->module.id, 7);
}

// The limit: a reply that comes after the purge is still read as the next
// reply. Pinned here so that nobody takes the purge for more than it is.
TEST_F(LateModuleTest, LateReplyThatComesAfterThePurgeStillReachesTheNextRead) {
    AskLate();

    EXPECT_EQ(master.SetModuleId(7), 1);
    EXPECT_EQ(master.status, 42);  // the late ID in the status position

    EXPECT_EQ(bus().LogOf("FT_Purge"), (Lines{"FT_Purge(0,3)"}));
}

TEST_F(OpenMasterTest, ExchangesThatGoAsExpectedPurgeNothing) {
    bridge->module.AddChild(2, 5);
    ControlModule child;
    ASSERT_EQ(child.Open(&master, 2, 5), 1) << child.errorText;
    // Nobody answers at port 3: its empty sub-reply ends the forwarding reply
    // early, as the headers announce, which is no fault of the line.
    ControlModule stranger;
    EXPECT_EQ(stranger.Open(&master, 3, 9), 0);
    EXPECT_EQ(master.GetModuleId(), 1);
    EXPECT_EQ(child.ReadAuxByte(), 1);
    // A status other than 'd' in a full-length reply is the module's answer.
    bridge->ReplyWith({0x01, 'e'});
    EXPECT_EQ(master.GetModuleId(), 1);
    EXPECT_EQ(master.status, 'e');
    EXPECT_EQ(master.GetModuleId(), 1);

    EXPECT_TRUE(bus().LogOf("FT_Purge").empty());
    EXPECT_EQ(bus().LogOf("FT_Write").size(), 6u);
}

TEST_F(ChildForwardingTest, ReplyRunningPastWhatTheMasterReadsIsPurged) {
    ControlModule& child = AddChild(2, 5);
    Firmware(2, 5).fault = morlix::emu::ChildFault::WrongLength;

    EXPECT_EQ(child.GetModuleId(), 0);
    // The master's status byte of that reply is still on the line.
    EXPECT_EQ(bridge->pendingReply.size(), 1u);

    ASSERT_EQ(master.GetModuleId(), 1) << master.errorText;
    EXPECT_EQ(master.id, 1);
    EXPECT_EQ(master.status, CM_STATUS_OK);
    ASSERT_EQ(master.GetModuleId(), 1) << master.errorText;
    EXPECT_EQ(master.id, 1);

    EXPECT_EQ(bus().LogOf("FT_Purge"), (Lines{"FT_Purge(0,3)"}));
}

TEST_F(ChildForwardingTest, FailedReadOfABatchLeavesNothingForTheNextBatch) {
    ControlModule& first = AddChild(2, 5);
    ControlModule& second = AddChild(3, 6);
    Firmware(2, 5).auxByte = 0x11;
    Firmware(3, 6).auxByte = 0x22;
    uint8_t ids[2] = {kUntouched, kUntouched};
    bus().FailCall("FT_Read", FT_IO_ERROR);
    EXPECT_EQ(first.Transfer(CM_CMD_GET_ID, nullptr, 0, &ids[0], 1, 0), 1);
    EXPECT_EQ(second.Transfer(CM_CMD_GET_ID, nullptr, 0, &ids[1], 1, 1), 0);
    EXPECT_STREQ(master.errorText, "Fail in FT_Read 4\r\n");
    PlatformSleepMs(100);  // the reply to the failed batch comes meanwhile

    uint8_t aux[2] = {kUntouched, kUntouched};
    EXPECT_EQ(first.Transfer(CM_CMD_READ_AUX, nullptr, 0, &aux[0], 1, 0), 1);
    EXPECT_EQ(second.Transfer(CM_CMD_READ_AUX, nullptr, 0, &aux[1], 1, 1), 1) << second.errorText;

    EXPECT_EQ(aux[0], 0x11);
    EXPECT_EQ(aux[1], 0x22);
    EXPECT_EQ(first.status, CM_STATUS_OK);
    EXPECT_EQ(second.status, CM_STATUS_OK);
    EXPECT_EQ(ids[0], kUntouched);
    EXPECT_EQ(ids[1], kUntouched);
    EXPECT_EQ(bus().LogOf("FT_Purge"), (Lines{"FT_Purge(0,3)"}));
}

// The limit, for a batch: retried at once after a failed read, the next batch
// meets the old reply still on its way, after its purge. When that reply has
// the shape the new batch expects (the same number of sub-replies, each as
// long as asked), nothing in its bytes tells it from the new one's, and it is
// taken as such: here the IDs land as the aux bytes. Only a pause before the
// next exchange (as in the test above) guards against that.
TEST_F(ChildForwardingTest, BatchRetriedAtOnceAfterAFailedReadTakesTheOldReplyOfTheSameShape) {
    ControlModule& first = AddChild(2, 5);
    ControlModule& second = AddChild(3, 6);
    Firmware(2, 5).auxByte = 0x11;
    Firmware(3, 6).auxByte = 0x22;
    uint8_t ids[2] = {kUntouched, kUntouched};
    bus().FailCall("FT_Read", FT_IO_ERROR);
    EXPECT_EQ(first.Transfer(CM_CMD_GET_ID, nullptr, 0, &ids[0], 1, 0), 1);
    EXPECT_EQ(second.Transfer(CM_CMD_GET_ID, nullptr, 0, &ids[1], 1, 1), 0);

    uint8_t aux[2] = {kUntouched, kUntouched};
    EXPECT_EQ(first.Transfer(CM_CMD_READ_AUX, nullptr, 0, &aux[0], 1, 0), 1);
    EXPECT_EQ(second.Transfer(CM_CMD_READ_AUX, nullptr, 0, &aux[1], 1, 1), 1);

    EXPECT_EQ(aux[0], 5);
    EXPECT_EQ(aux[1], 6);
    EXPECT_EQ(bus().LogOf("FT_Purge"), (Lines{"FT_Purge(0,3)"}));
    // What is left coming is the new batch's own reply, 2 * (4 + 3) + 1 bytes.
    EXPECT_EQ(bridge->pendingReply.size(), 15u);
}

TEST_F(OpenMasterTest, FailedWriteIsFollowedByOnePurge) {
    bus().FailCall("FT_Write", FT_IO_ERROR);
    EXPECT_EQ(master.GetModuleId(), 0);
    EXPECT_STREQ(master.errorText, "Fail in FT_Write 4\r\n");

    EXPECT_EQ(master.GetModuleId(), 1) << master.errorText;
    EXPECT_EQ(master.GetModuleId(), 1) << master.errorText;

    EXPECT_EQ(bus().Log(), (Lines{"FT_Write(0,05)=4", "FT_Purge(0,3)", "FT_Write(0,05)",
                                  "FT_Read(0,2)=>2", "FT_Write(0,05)", "FT_Read(0,2)=>2"}));
}

// Bytes that a purge which failed left on the line would be read as the
// reply: the exchange behind it fails, sends nothing, and the next one
// purges again.
TEST_F(OpenMasterTest, FailingPurgeFailsTheExchangeAndIsTriedAgain) {
    bridge->ReplyWith({});  // no reply: the line is out of step
    EXPECT_EQ(master.GetModuleId(), 0);
    bridge->pendingReply.assign({0x07, 'd'});  // then a late reply arrives
    bus().FailCall("FT_Purge", FT_IO_ERROR);
    bus().ClearLog();

    EXPECT_EQ(master.GetModuleId(), 0);
    EXPECT_STREQ(master.errorText, "Fail in FT_Purge 4\r\n");
    EXPECT_EQ(master.lastFtStatus, FT_IO_ERROR);
    EXPECT_EQ(master.ReceivedLength(), 0);
    EXPECT_EQ(master.GetModuleId(), 1) << master.errorText;
    EXPECT_EQ(master.id, 1);
    EXPECT_EQ(master.GetModuleId(), 1) << master.errorText;

    EXPECT_EQ(bus().Log(), (Lines{"FT_Purge(0,3)=4", "FT_Purge(0,3)", "FT_Write(0,05)",
                                  "FT_Read(0,2)=>2", "FT_Write(0,05)", "FT_Read(0,2)=>2"}));
}

// A batch behind a purge that failed never goes out; each of its children
// says why.
TEST_F(ChildForwardingTest, FailingPurgeFailsEveryChildOfTheBatch) {
    ControlModule& first = AddChild(2, 5);
    ControlModule& second = AddChild(3, 6);
    bridge->ReplyWith({0x01});
    EXPECT_EQ(master.GetModuleId(), 0);
    bus().FailCall("FT_Purge", FT_IO_ERROR);
    bus().ClearLog();

    uint8_t ids[2] = {kUntouched, kUntouched};
    EXPECT_EQ(first.Transfer(CM_CMD_GET_ID, nullptr, 0, &ids[0], 1, 0), 1);
    EXPECT_EQ(second.Transfer(CM_CMD_GET_ID, nullptr, 0, &ids[1], 1, 1), 0);

    EXPECT_STREQ(master.errorText, "Fail in FT_Purge 4\r\n");
    EXPECT_STREQ(first.errorText, "Forwarding request failed: Fail in FT_Purge 4\r\n");
    EXPECT_EQ(first.status, CM_STATUS_NO_REPLY);
    EXPECT_EQ(ids[0], kUntouched);
    EXPECT_EQ(ids[1], kUntouched);
    EXPECT_EQ(bus().Log(), (Lines{"FT_Purge(0,3)=4"}));
}

// A forwarding reply for one child (port 1, ID 5, GetModuleId: 8 bytes
// expected) whose header announces a frame shorter than the 3 bytes that
// come, and no empty one of an absent child: the walk ends early and leaves
// the rest of the bytes on the line, which must not be read as the next reply.
TEST_F(ChildForwardingTest, SubReplyShorterThanWhatComesLeavesTheLineOutOfStep) {
    struct Case {
        const char* name;
        Bytes reply;
        int result;  // of the batch
        const char* childMessage;
    };
    const Case cases[] = {
        {"one-byte frame",
         {0xAA, 0xBB, 0x01, 0x00, 0x07, 'd', 0x6B, 'd'},
         1,
         "Rx data size mismatch 3 1\r\n"},
        {"empty frame, then no 'd'",
         {0xAA, 0xBB, 0x00, 0x00, 0x07, 'd', 0x6B, 'd'},
         0,
         "Forwarding request failed: Read size missmatch: required 8  actual 5  Status 7\r\n"},
    };
    ControlModule& child = AddChild(1, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bus().ClearLog();
        bridge->ReplyWith(c.reply);

        uint8_t id = kUntouched;
        EXPECT_EQ(child.Transfer(CM_CMD_GET_ID, nullptr, 0, &id, 1, 0), 1);
        EXPECT_EQ(master.SendQueued(), c.result);
        EXPECT_EQ(child.LastReplyOk(), 0);
        EXPECT_STREQ(child.errorText, c.childMessage);
        EXPECT_EQ(id, kUntouched);
        PlatformSleepMs(100);  // the rest of the reply reaches the host meanwhile

        bridge->ReplyWith({0x09, 'd'});
        EXPECT_EQ(master.GetModuleId(), 1) << master.errorText;
        EXPECT_EQ(master.id, 9);
        EXPECT_EQ(master.GetModuleId(), 1) << master.errorText;
        EXPECT_EQ(master.id, 1);
        EXPECT_EQ(bus().LogOf("FT_Purge"), (Lines{"FT_Purge(0,3)"}));
    }
}

// A forwarding reply whose frame does not come whole before the read times
// out: its rest may still come, and must not be read as the next reply.
TEST_F(ChildForwardingTest, ForwardingReadThatTimesOutShortIsPurged) {
    ControlModule& child = AddChild(2, 5);
    // The header announces the 3 bytes asked for; 2 come, the last one 'd'.
    bridge->ReplyWith({0x02, 0x05, 0x03, 0x00, 0x05, 'd'});

    EXPECT_EQ(child.GetModuleId(), 0);
    EXPECT_STREQ(child.errorText, "Sub-reply of 3 bytes cut short at 1\r\n");

    EXPECT_EQ(master.GetModuleId(), 1) << master.errorText;
    EXPECT_EQ(master.id, 1);
    EXPECT_EQ(bus().LogOf("FT_Purge"), (Lines{"FT_Purge(0,3)"}));
    EXPECT_EQ(bus().Log().back(), "FT_Read(0,2)=>2");
}

// The read ends exactly at the expected length, but the header of the second
// sub-reply is the last thing read: its frame and the status byte stay on the
// line, and would give the next GetModuleId the second child's ID 12.
TEST_F(ChildForwardingTest, HeadersLeftUnreadAtTheExpectedLengthArePurged) {
    ControlModule& first = AddChild(2, 5);
    ControlModule& second = AddChild(2, 12);
    // 4 + 7 + 4 = 15 bytes, all that two GetModuleId sub-replies may fill.
    bridge->ReplyWith({0x02, 0x05, 0x07, 0x00, 0x05, 'd', 0x69, 'd', 0x00, 0x00, 0x00, 0x02, 0x0C,
                       0x03, 0x00, 0x0C, 'd', 0x70, 'd'});
    uint8_t ids[2] = {kUntouched, kUntouched};
    EXPECT_EQ(first.Transfer(CM_CMD_GET_ID, nullptr, 0, &ids[0], 1, 0), 1);
    EXPECT_EQ(second.Transfer(CM_CMD_GET_ID, nullptr, 0, &ids[1], 1, 1), 0);
    EXPECT_EQ(master.ReceivedLength(), 15);
    PlatformSleepMs(100);  // the rest reaches the host meanwhile

    ASSERT_EQ(master.GetModuleId(), 1) << master.errorText;
    EXPECT_EQ(master.id, 1);
    EXPECT_EQ(bus().LogOf("FT_Purge"), (Lines{"FT_Purge(0,3)"}));
}

// A batch of three, the middle child not there: a forwarding reply that ends
// where its headers say, short of what the batch expects, is whole when the
// absent children's empty frames account for all it lacks, and leaves the
// line out of step when they do not (a frame came shorter than announced,
// and its rest is on the line).
TEST_F(ChildForwardingTest, AShortReplyIsInStepOnlyWhenAbsentChildrenExplainAllItLacks) {
    ControlModule& first = AddChild(1, 5);
    ControlModule& absent = AddStranger(3, 9);
    ControlModule& last = AddChild(2, 12);
    const Bytes id5 = {0x01, 0x05, 0x03, 0x00, 0x05, 'd', 0x69};
    const Bytes id12 = {0x02, 0x0C, 0x03, 0x00, 0x0C, 'd', 0x70};
    const Bytes none9 = {0x03, 0x09, 0x00, 0x00};
    const Bytes none5 = {0x01, 0x05, 0x00, 0x00};
    const auto join = [](std::initializer_list<Bytes> parts) {
        Bytes joined;
        for (const Bytes& part : parts) joined.insert(joined.end(), part.begin(), part.end());
        joined.push_back('d');
        return joined;
    };
    const struct {
        const char* name;
        Bytes reply;  // 3 * 7 + 1 = 22 bytes expected
        bool outOfStep;
    } cases[] = {
        {"the middle one absent", join({id5, none9, id12}), false},
        {"two absent", join({none5, none9, id12}), false},
        // 5 short, of which the absent child explains 3.
        {"one absent, a frame of one byte", join({{0x01, 0x05, 0x01, 0x00, 'd'}, none9, id12}),
         true},
        // 2 short, and 3 explained: a frame came longer than asked.
        {"one absent, a frame one byte too long",
         join({{0x01, 0x05, 0x04, 0x00, 0x05, 'd', 0x69, 0x00}, none9, id12}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bus().ClearLog();
        bridge->ReplyWith(c.reply);
        uint8_t ids[3] = {kUntouched, kUntouched, kUntouched};
        EXPECT_EQ(first.Transfer(CM_CMD_GET_ID, nullptr, 0, &ids[0], 1, 0), 1);
        EXPECT_EQ(absent.Transfer(CM_CMD_GET_ID, nullptr, 0, &ids[1], 1, 0), 1);
        EXPECT_EQ(last.Transfer(CM_CMD_GET_ID, nullptr, 0, &ids[2], 1, 1), 1) << last.errorText;
        EXPECT_EQ(master.ReceivedLength(), static_cast<int>(c.reply.size()));
        ASSERT_EQ(master.GetModuleId(), 1) << master.errorText;
        EXPECT_EQ(master.id, 1);
        EXPECT_EQ(bus().LogOf("FT_Purge").size(), c.outOfStep ? 1u : 0u);
    }
}

// A forwarding request built by hand whose count names two sub-requests
// where it holds one: the reply cannot be judged against a sub-request that
// is not there, so a short one leaves the line out of step. The bytes past
// the request look like the missing sub-request's header, which would
// explain the shortfall if they were read as one.
TEST_F(ChildForwardingTest, ACountNamingASubRequestThatIsNotThereLeavesTheLineOutOfStep) {
    uint8_t request[32] = {0x02, 0x03, 0x09, 0x02, 0x00, 0x03, 0x00, 0x05, 0x05};
    const uint8_t beyond[] = {0x02, 0x05, 0x02, 0x00, 0x03, 0x00, 0x05, 0x05};
    std::copy(std::begin(beyond), std::end(beyond), request + 9);
    // Both sub-replies empty: 9 of the 15 bytes that two of 3 would take.
    bridge->ReplyWith({0x03, 0x09, 0x00, 0x00, 0x02, 0x05, 0x00, 0x00, 'd'});
    uint8_t reply[14] = {};
    EXPECT_EQ(master.Transfer(CM_CMD_FORWARD, request, 9, reply, sizeof reply, 1), 1)
        << master.errorText;
    EXPECT_EQ(master.ReceivedLength(), 9);
    ASSERT_EQ(master.GetModuleId(), 1) << master.errorText;
    EXPECT_EQ(bus().LogOf("FT_Purge"), (Lines{"FT_Purge(0,3)"}));
}

// A batch read that came to nothing leaves the line out of step as it is;
// the headers of a reply that never came are not walked (here the buffer
// still holds a length of 0xFFFF from the reply before, which would send a
// walk far past its 256 bytes: AddressSanitizer sees that).
TEST_F(ChildForwardingTest, TheHeadersOfAReplyThatDidNotComeAreNotWalked) {
    ControlModule& first = AddChild(2, 5);
    ControlModule& second = AddChild(2, 12);
    bridge->ReplyWith({0x02, 0x05, 0xFF, 0xFF, 0x05, 'd', 0x69, 'd'});
    EXPECT_EQ(first.GetModuleId(), 0);
    ASSERT_EQ(master.rxBuffer[2], 0xFF);
    PlatformSleepMs(100);
    bridge->ReplyWith({});
    uint8_t ids[2] = {kUntouched, kUntouched};
    EXPECT_EQ(first.Transfer(CM_CMD_GET_ID, nullptr, 0, &ids[0], 1, 0), 1);
    EXPECT_EQ(second.Transfer(CM_CMD_GET_ID, nullptr, 0, &ids[1], 1, 1), 0);
    EXPECT_EQ(master.ReceivedLength(), 0);
    EXPECT_EQ(ids[0], kUntouched);
    EXPECT_EQ(ids[1], kUntouched);
}

// A new handle starts with nothing on its line, whichever way it opens and
// whether the old one was closed first or not.
TEST_F(OpenMasterTest, OpeningAgainStartsInStep) {
    const struct {
        const char* name;
        std::function<int()> reopen;
    } cases[] = {
        {"close, then open", [&] { return master.Close() == 1 ? master.Open(CM_MASTER_ID) : 0; }},
        {"open", [&] { return master.Open(CM_MASTER_ID); }},
        {"open by ID", [&] { return master.Open(1); }},
        {"open by serial", [&] { return master.OpenBySerial(bridge->serialNumber.c_str()); }},
        {"open by location", [&] { return master.OpenByLocation(bridge->locationId); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bridge->ReplyWith({0x01});  // short: the line is out of step
        EXPECT_EQ(master.GetModuleId(), 0);
        ASSERT_EQ(c.reopen(), 1) << master.errorText;
        EXPECT_EQ(master.GetModuleId(), 1) << master.errorText;
        EXPECT_TRUE(bus().LogOf("FT_Purge").empty());
    }
}

}  // namespace
}  // namespace morlix::test
