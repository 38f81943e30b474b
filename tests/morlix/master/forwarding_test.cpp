// Children's requests carried by the master in batched forwarding requests.
#include <string>
#include <vector>

#include "tests/morlix/master/master_fixture.h"

namespace morlix::test {
namespace {

constexpr uint8_t kUntouched = 0xAA;

TEST_F(ChildForwardingTest, ChildRequestGoesOutWrappedInOneForwardingRequest) {
    ControlModule& child = AddChild(2, 5);
    const morlix::emu::ModelNs start = bus().NowNs();

    EXPECT_EQ(child.GetModuleId(), 1);

    // Two skipped bytes, the length 03 00, then the child's 3-byte frame and
    // the master's status: the header tells how much more comes.
    EXPECT_EQ(bus().Log(), (Lines{"FT_Write(0,08 01 02 05 02 00 03 00 05 05)", "FT_Read(0,4)=>4",
                                  "FT_Read(0,4)=>4"}));
    EXPECT_EQ(child.id, 5);
    EXPECT_EQ(child.status, CM_STATUS_OK);
    EXPECT_EQ(master.status, CM_STATUS_OK);
    // A full reply waits for no timeout: only for the line.
    EXPECT_NEAR(MsSince(start), ExchangeMs(10, 8), kModelSlackMs);
}

TEST_F(ChildForwardingTest, RequestsQueuedWithoutSendNowTravelTogetherInQueueOrder) {
    ControlModule& a = AddChild(1, 11);
    ControlModule& b = AddChild(2, 12);
    ControlModule& c = AddChild(3, 13);
    Firmware(1, 11).auxByte = 0xA1;
    Firmware(2, 12).auxByte = 0xB2;
    Firmware(3, 13).auxByte = 0xC3;
    uint8_t toA = kUntouched, toB = kUntouched, toC = kUntouched;

    EXPECT_EQ(a.Transfer(CM_CMD_READ_AUX, nullptr, 0, &toA, 1, 0), 1);
    EXPECT_EQ(b.Transfer(CM_CMD_READ_AUX, nullptr, 0, &toB, 1, 0), 1);
    EXPECT_TRUE(bus().Log().empty());
    EXPECT_EQ(toA, kUntouched);
    EXPECT_EQ(toB, kUntouched);
    EXPECT_EQ(master.queuedCount, 2);

    EXPECT_EQ(c.Transfer(CM_CMD_READ_AUX, nullptr, 0, &toC, 1, 1), 1);

    EXPECT_EQ(bus().Log(),
              (Lines{"FT_Write(0,08 03 01 0B 02 00 03 00 06 06 02 0C 02 00 03 00 06 06 "
                     "03 0D 02 00 03 00 06 06)",
                     "FT_Read(0,4)=>4", "FT_Read(0,7)=>7", "FT_Read(0,7)=>7", "FT_Read(0,4)=>4"}));
    EXPECT_EQ(toA, 0xA1);
    EXPECT_EQ(toB, 0xB2);
    EXPECT_EQ(toC, 0xC3);
    for (ControlModule* child : {&a, &b, &c}) EXPECT_EQ(child->status, CM_STATUS_OK);
    EXPECT_EQ(master.queuedCount, 0);
    EXPECT_EQ(master.batchTxLength, 0);
    EXPECT_EQ(master.batchRxLength, 0);

    // After a send the next request opens a batch of its own.
    bus().ClearLog();
    EXPECT_EQ(a.ReadAuxByte(), 1);
    EXPECT_EQ(bus().LogOf("FT_Write"), (Lines{"FT_Write(0,08 01 01 0B 02 00 03 00 06 06)"}));
}

// A module that is not there answers an empty frame, shorter than the one
// asked for: the reply says so in its header, and the read ends with the
// master's status byte instead of waiting out the timeout. Only bytes that
// the reply announces and that never come (a sub-reply lost on the line) are
// waited for.
TEST_F(ChildForwardingTest, ShortSubRepliesEndTheReadWithoutWaitingForTheTimeout) {
    ControlModule& stranger = AddStranger(3, 9);
    ControlModule& child = AddChild(2, 5);
    struct Case {
        const char* name;
        morlix::emu::ChildFault fault;
        double waitedMs;
    };
    // 2 + 8 + 8 bytes out; 4 (the stranger's empty sub-reply) + 7 + 1 back.
    const Case cases[] = {
        {"stranger answers empty", morlix::emu::ChildFault::None, ExchangeMs(18, 12)},
        // The child's sub-reply never comes: once the stranger's has, the
        // read waits the whole timeout for its header.
        {"child's sub-reply lost", morlix::emu::ChildFault::Missing, ExchangeMs(18, 4) + 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Firmware(2, 5).fault = c.fault;
        bus().ClearLog();
        const morlix::emu::ModelNs start = bus().NowNs();
        uint8_t toStranger = kUntouched, toChild = kUntouched;
        stranger.Transfer(CM_CMD_GET_ID, nullptr, 0, &toStranger, 1, 0);
        const int result = child.Transfer(CM_CMD_GET_ID, nullptr, 0, &toChild, 1, 1);
        EXPECT_NEAR(MsSince(start), c.waitedMs, kModelSlackMs);
        EXPECT_EQ(stranger.status, CM_STATUS_NO_REPLY);
        EXPECT_EQ(toStranger, kUntouched);
        if (c.fault == morlix::emu::ChildFault::None) {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(toChild, 5);
            EXPECT_EQ(child.status, CM_STATUS_OK);
            EXPECT_EQ(bus().LogOf("FT_Read"),
                      (Lines{"FT_Read(0,4)=>4", "FT_Read(0,4)=>4", "FT_Read(0,4)=>4"}));
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(child.status, CM_STATUS_NO_REPLY);
        }
        EXPECT_EQ(master.status, CM_STATUS_OK);
    }
}

// The lengths in the sub-reply headers come from the device: however long
// they claim to be, the reads together never ask for more than the reply the
// batch expects.
TEST_F(ChildForwardingTest, SubReplyLengthsNeverStretchTheReadPastTheExpectedReply) {
    ControlModule& child = AddChild(2, 5);
    struct Case {
        const char* name;
        Bytes reply;
    };
    const Case cases[] = {
        {"length 0xFFFF", {0x02, 0x05, 0xFF, 0xFF, 0x05, 'd', 0x69, 'd', 0x11, 0x22, 0x33}},
        {"one byte too long", {0x02, 0x05, 0x04, 0x00, 0x05, 'd', 0x69, 'd', 0x11}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bridge->pendingReply.clear();
        bridge->ReplyWith(c.reply);
        bus().ClearLog();
        child.GetModuleId();
        std::size_t asked = 0;
        for (const std::string& line : bus().LogOf("FT_Read")) {
            asked += std::stoul(line.substr(line.find(',') + 1));
        }
        EXPECT_EQ(asked, 8u) << "the expected reply: 4 + 3 + 1";
        EXPECT_EQ(master.ReceivedLength(), 8);
        EXPECT_EQ(bridge->pendingReply.size(), c.reply.size() - 8) << "the rest is not read";
    }
}

TEST_F(ChildForwardingTest, ChildQueuedTwiceParsesBothRepliesAgainstItsLatestRequest) {
    ControlModule& child = AddChild(2, 5);
    Firmware(2, 5).auxByte = 0x42;
    uint8_t first = kUntouched, second = kUntouched;

    EXPECT_EQ(child.Transfer(CM_CMD_GET_ID, nullptr, 0, &first, 1, 0), 1);
    EXPECT_EQ(child.Transfer(CM_CMD_READ_AUX, nullptr, 0, &second, 1, 1), 1);

    EXPECT_EQ(bus().LogOf("FT_Write"),
              (Lines{"FT_Write(0,08 02 02 05 02 00 03 00 05 05 02 05 02 00 03 00 06 06)"}));
    EXPECT_EQ(first, kUntouched);
    EXPECT_EQ(second, 0x42);  // the ID came first, then the aux byte over it
    EXPECT_EQ(child.status, CM_STATUS_OK);
}

TEST_F(ChildForwardingTest, ChildQueuedTwiceIsJudgedByItsLatestReply) {
    ControlModule& child = AddChild(2, 5);
    uint8_t first = kUntouched, second = kUntouched;
    // A cut first sub-reply, then a sound one carrying 0x42 (42 + 64 = A6).
    bridge->ReplyWith(
        {0x02, 0x05, 0x02, 0x00, 'd', 0x37, 0x02, 0x05, 0x03, 0x00, 0x42, 'd', 0xA6, 'd'});

    EXPECT_EQ(child.Transfer(CM_CMD_GET_ID, nullptr, 0, &first, 1, 0), 1);
    EXPECT_EQ(child.Transfer(CM_CMD_READ_AUX, nullptr, 0, &second, 1, 1), 1);

    EXPECT_STREQ(child.errorText, "Rx data size mismatch 3 2\r\n");
    EXPECT_EQ(first, kUntouched);
    EXPECT_EQ(second, 0x42);
    EXPECT_EQ(child.status, CM_STATUS_OK);
}

TEST_F(ChildForwardingTest, WalkStepsByTheLengthTheReplyGives) {
    ControlModule& longer = AddChild(2, 5);
    ControlModule& next = AddChild(3, 6);
    Firmware(2, 5).fault = morlix::emu::ChildFault::WrongLength;
    Firmware(3, 6).auxByte = 0x66;
    uint8_t toLonger = kUntouched;

    // The child expects 3 bytes; the master is told 4 so that the extra byte
    // of the faulty answer fits into the forwarding reply.
    longer.expectedReplyLength = 3;
    longer.replyDestination = &toLonger;
    const uint8_t getId[] = {CM_CMD_GET_ID, CM_CMD_GET_ID};
    ASSERT_EQ(master.TransferForChild(&longer, getId, 2, 4, 0), 1);
    EXPECT_EQ(next.ReadAuxByte(), 1);

    EXPECT_EQ(bus().LogOf("FT_Read"),
              (Lines{"FT_Read(0,4)=>4", "FT_Read(0,8)=>8", "FT_Read(0,4)=>4"}));
    EXPECT_STREQ(longer.errorText, "Rx data size mismatch 3 4\r\n");
    EXPECT_EQ(longer.ReplyMalformed(), 1);
    EXPECT_EQ(toLonger, kUntouched);
    EXPECT_EQ(next.auxByte, 0x66);
    EXPECT_EQ(next.status, CM_STATUS_OK);
}

TEST_F(ChildForwardingTest, MalformedReplyFailsEvenWithOkInTheStatusPosition) {
    ControlModule& child = AddChild(2, 5);
    // A 2-byte frame where 3 are expected: the byte in the status position is 'd'.
    bridge->ReplyWith({0x02, 0x05, 0x02, 0x00, 'd', 0x37, 'd'});

    EXPECT_EQ(child.GetModuleId(), 0);

    EXPECT_STREQ(child.errorText, "Rx data size mismatch 3 2\r\n");
    EXPECT_EQ(child.status, 'd');
    EXPECT_EQ(child.id, 5);
    EXPECT_EQ(master.ReceivedLength(), 7);
}

// A header that ends exactly at the status byte: its frame is not there at
// all, which is not the empty frame of an absent child.
TEST_F(ChildForwardingTest, HeaderEndingAtTheStatusByteIsCutShortAtZero) {
    ControlModule& child = AddChild(2, 5);
    bridge->ReplyWith({0x02, 0x05, 0x03, 0x00, 'd'});

    EXPECT_EQ(child.GetModuleId(), 0);

    EXPECT_STREQ(child.errorText, "Sub-reply of 3 bytes cut short at 0\r\n");
    EXPECT_EQ(child.status, CM_STATUS_NO_REPLY);
    EXPECT_EQ(child.id, 5);
    EXPECT_EQ(master.ReceivedLength(), 5);
}

// A faulty child F beside a sound one G. F answers ReadAuxByte, whose aux byte
// 0x55 must reach F only from a well-formed reply.
struct FaultCase {
    const char* name;
    bool emulated;  // false: no child answers at F's port and ID
    morlix::emu::ChildFault fault;
    uint8_t status;
    uint8_t auxByte;
    const char* message;  // null: F's errorText unchanged
    int laterResult;      // G's result when it comes after F; -1: not run
};

// Shown in the test list instead of the case's raw bytes.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class ChildFaultTest : public ChildForwardingTest,
                       public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ChildFaultTest, OnlyTheFaultyChildFails) {
    const FaultCase& c = GetParam();
    ControlModule& sound = AddChild(3, 6);
    Firmware(3, 6).auxByte = 0x66;
    ControlModule& faulty = c.emulated ? AddChild(2, 5) : AddStranger(2, 5);
    if (c.emulated) {
        Firmware(2, 5).fault = c.fault;
        Firmware(2, 5).auxByte = 0x55;
    }

    // F asks last and sends the batch.
    FormatError(faulty.errorText, "earlier");
    uint8_t toSound = kUntouched;
    EXPECT_EQ(sound.Transfer(CM_CMD_READ_AUX, nullptr, 0, &toSound, 1, 0), 1);
    EXPECT_EQ(faulty.ReadAuxByte(), 0);
    EXPECT_EQ(faulty.status, c.status);
    EXPECT_EQ(faulty.auxByte, c.auxByte);
    EXPECT_STREQ(faulty.errorText, c.message != nullptr ? c.message : "earlier");
    EXPECT_EQ(toSound, 0x66);
    EXPECT_EQ(sound.status, CM_STATUS_OK);
    EXPECT_EQ(master.queuedCount, 0);

    if (c.laterResult < 0) return;
    // F asks first and G sends: what F's answer leaves of the reply reaches G.
    bus().ClearLog();
    faulty.auxByte = 0;
    uint8_t toFaulty = kUntouched;
    faulty.Transfer(CM_CMD_READ_AUX, nullptr, 0, &toFaulty, 1, 0);
    sound.auxByte = 0;
    EXPECT_EQ(sound.ReadAuxByte(), c.laterResult);
    if (c.laterResult == 1) {
        EXPECT_EQ(sound.auxByte, 0x66);
    } else {
        EXPECT_EQ(sound.auxByte, 0);
        EXPECT_EQ(sound.status, CM_STATUS_NO_REPLY);
        EXPECT_STREQ(sound.errorText, "Rx data size mismatch 3 0\r\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ChildFaultTest,
    ::testing::Values(FaultCase{"BadChecksum", true, morlix::emu::ChildFault::BadChecksum,
                                CM_STATUS_CHECKSUM_ERROR, 0,
                                "Checksum error in the reply to ID=5 module\r\n", 1},
                      // Well formed: the data arrive, the status tells the failure.
                      FaultCase{"BadStatus", true, morlix::emu::ChildFault::BadStatus, 'e', 0x55,
                                "ID=5 module replied with status 101\r\n", 1},
                      FaultCase{"Missing", true, morlix::emu::ChildFault::Missing,
                                CM_STATUS_NO_REPLY, 0, "Rx data size mismatch 3 0\r\n", -1},
                      // One byte of F's frame came before the line was cut: its sub-reply
                      // declares more than came, so it fails whatever that byte is.
                      FaultCase{"CutShort", true, morlix::emu::ChildFault::CutShort,
                                CM_STATUS_NO_REPLY, 0, "Sub-reply of 3 bytes cut short at 1\r\n",
                                0},
                      FaultCase{"UnknownChild", false, morlix::emu::ChildFault::None,
                                CM_STATUS_NO_REPLY, 0, "Rx data size mismatch 3 0\r\n", 1}),
    CaseName());

// A send that fails, in the master's own exchange.
struct SendFailure {
    const char* name;
    const char* function;  // failed through Bus::FailCall; null: scripted reply
    Bytes reply;
    const char* message;  // the master's; "\r\n": some message ending so
};

void PrintTo(const SendFailure& c, std::ostream* out) { *out << c.name; }

class FailedSendTest : public ChildForwardingTest,
                       public ::testing::WithParamInterface<SendFailure> {};

// Every child of the failed batch fails visibly, the one that waited as well
// as the one that sent.
TEST_P(FailedSendTest, FailsEveryChildOfTheBatchAndEmptiesTheQueue) {
    const SendFailure& c = GetParam();
    ControlModule& waiting = AddChild(1, 11);
    ControlModule& sender = AddChild(2, 12);
    Firmware(1, 11).auxByte = 0xA1;
    Firmware(2, 12).auxByte = 0xB2;
    if (c.function != nullptr) {
        bus().FailCall(c.function, FT_IO_ERROR);
    } else {
        bridge->ReplyWith(c.reply);
    }
    uint8_t toWaiting = kUntouched;
    EXPECT_EQ(waiting.Transfer(CM_CMD_READ_AUX, nullptr, 0, &toWaiting, 1, 0), 1);
    waiting.status = 'x';

    EXPECT_EQ(sender.ReadAuxByte(), 0);

    EXPECT_STREQ(sender.errorText, "ParentModule transfer error!\r\n");
    if (std::string(c.message) == "\r\n") {
        EXPECT_TRUE(EndsWith(master.errorText, "\r\n")) << master.errorText;
    } else {
        EXPECT_STREQ(master.errorText, c.message);
    }
    EXPECT_EQ(toWaiting, kUntouched);
    EXPECT_EQ(waiting.status, CM_STATUS_NO_REPLY);
    EXPECT_EQ(waiting.errorText, "Forwarding request failed: " + std::string(master.errorText));
    EXPECT_EQ(sender.auxByte, 0);
    EXPECT_EQ(sender.status, CM_STATUS_NO_REPLY);
    EXPECT_EQ(master.queuedCount, 0);
    EXPECT_EQ(master.batchTxLength, 0);
    EXPECT_EQ(master.batchRxLength, 0);

    // The failed batch never travels with a later one. A failed read left
    // the firmware's answer on the line; drop it as a port reset would.
    bridge->pendingReply.clear();
    bus().ClearLog();
    EXPECT_EQ(sender.ReadAuxByte(), 1);
    EXPECT_EQ(sender.auxByte, 0xB2);
    EXPECT_EQ(bus().LogOf("FT_Write"), (Lines{"FT_Write(0,08 01 02 0C 02 00 03 00 06 06)"}));
    EXPECT_EQ(toWaiting, kUntouched);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedSendTest,
    ::testing::Values(SendFailure{"WriteFails", "FT_Write", {}, "Fail in FT_Write 4\r\n"},
                      SendFailure{"ReadFails", "FT_Read", {}, "Fail in FT_Read 4\r\n"},
                      SendFailure{"ShortReplyNotEndingInOk",
                                  nullptr,
                                  {0x01, 0x0B},
                                  "Read size missmatch: required 15  actual 2  Status 11\r\n"},
                      SendFailure{"NoReply", nullptr, {}, "\r\n"}),
    CaseName());

// The two 256-byte limits, offered straight to TransferForChild by a child
// with ID 7 at a port where nobody answers.
struct LimitCase {
    const char* name;
    uint16_t queuedFrame;  // a request already queued by another child; 0: none
    uint16_t frameLength;
    uint16_t replyLength;
    const char* refusal;  // null: admitted
};

void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

class LimitTest : public ChildForwardingTest, public ::testing::WithParamInterface<LimitCase> {
  protected:
    ControlModule requester;
    ControlModule other;
    std::vector<uint8_t> frame = std::vector<uint8_t>(300, 0);
};

TEST_P(LimitTest, ForwardingRequestAndReplyStayWithin256Bytes) {
    const LimitCase& c = GetParam();
    requester.port = 9;
    requester.id = 7;
    other.port = 9;
    other.id = 8;
    const bool queued = c.queuedFrame > 0;
    // Nobody answers at port 9; a scripted reply of the expected length,
    // every sub-reply as long as its request announced, stands in.
    Bytes reply;
    if (queued) reply = {9, 8, 3, 0, 0, 'd', 0};
    reply.insert(reply.end(), {9, 7, static_cast<uint8_t>(c.replyLength & 0xFF),
                               static_cast<uint8_t>(c.replyLength >> 8)});
    reply.resize(reply.size() + c.replyLength, 0);
    reply.push_back('d');
    if (c.refusal == nullptr) bridge->ReplyWith(reply);
    if (queued) {
        ASSERT_EQ(master.TransferForChild(&other, frame.data(), c.queuedFrame, 3, 0), 1);
    }
    FormatError(master.errorText, "earlier");
    // Asked first, HasRoomFor gives the answer that TransferForChild then acts on.
    EXPECT_EQ(master.HasRoomFor(c.frameLength, c.replyLength), c.refusal == nullptr ? 1 : 0);

    const int result =
        master.TransferForChild(&requester, frame.data(), c.frameLength, c.replyLength, 1);

    const std::size_t queuedOut = queued ? 6u + c.queuedFrame : 0u;
    const std::size_t queuedBack = queued ? 4u + 3u : 0u;
    if (c.refusal == nullptr) {
        EXPECT_EQ(result, 1) << master.errorText;
        const Lines writes = bus().LogOf("FT_Write");
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(WrittenBytes(writes[0]).size(), 2 + queuedOut + 6 + c.frameLength);
        // The reads together ask for the whole reply, and get it.
        std::size_t asked = 0;
        for (const std::string& line : bus().LogOf("FT_Read")) {
            const std::size_t comma = line.find(',');
            const std::size_t arrow = line.find("=>");
            ASSERT_NE(arrow, std::string::npos) << line;
            EXPECT_EQ(line.substr(comma + 1, line.find(')') - comma - 1), line.substr(arrow + 2));
            asked += std::stoul(line.substr(comma + 1));
        }
        EXPECT_EQ(asked, 1 + queuedBack + 4 + c.replyLength);
        EXPECT_EQ(master.ReceivedLength(), asked);
        return;
    }
    EXPECT_EQ(result, 0);
    EXPECT_STREQ(master.errorText, c.refusal);
    EXPECT_TRUE(bus().Log().empty());
    EXPECT_EQ(master.queuedCount, queued ? 1 : 0);

    // The refused request leaves no trace; what was queued before goes with the next send.
    ASSERT_EQ(master.TransferForChild(&requester, frame.data(), 2, 3, 1), 1);
    const Lines writes = bus().LogOf("FT_Write");
    ASSERT_EQ(writes.size(), 1u);
    const Bytes sent = WrittenBytes(writes[0]);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.size(), 2 + queuedOut + 6 + 2);
    EXPECT_EQ(sent[1], queued ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, LimitTest,
    ::testing::Values(LimitCase{"Frame248", 0, 248, 3, nullptr},
                      LimitCase{"Frame249", 0, 249, 3, "TX size exceeded by ID 7 module"},
                      LimitCase{"Frame142AfterQueued100", 100, 142, 3, nullptr},
                      LimitCase{"Frame143AfterQueued100", 100, 143, 3,
                                "TX size exceeded by ID 7 module"},
                      LimitCase{"Reply251", 0, 2, 251, nullptr},
                      LimitCase{"Reply252", 0, 2, 252, "RX size size exceeded by ID 7 module"}),
    CaseName());

TEST_F(ChildForwardingTest, RefusedChildReportsItsOwnTransferError) {
    ControlModule& child = AddChild(2, 7);
    std::vector<uint8_t> space(256, kUntouched);

    // A reply of 250 data bytes makes a 252-byte reply frame.
    EXPECT_EQ(child.Transfer(CM_CMD_READ_SETTINGS, nullptr, 0, space.data(), 250, 1), 0);
    EXPECT_STREQ(master.errorText, "RX size size exceeded by ID 7 module");
    EXPECT_STREQ(child.errorText, "ParentModule transfer error!\r\n");

    // 200 bytes of another child's frame leave room for 42 more; 41 data bytes make 43.
    ControlModule other;
    other.port = 9;
    other.id = 8;
    ASSERT_EQ(master.TransferForChild(&other, space.data(), 200, 3, 0), 1);
    child.status = 'x';
    FormatError(child.errorText, "earlier");
    EXPECT_EQ(child.Transfer(CM_CMD_WRITE_SETTINGS, space.data(), 41, nullptr, 0, 1), 0);
    EXPECT_STREQ(master.errorText, "TX size exceeded by ID 7 module");
    EXPECT_STREQ(child.errorText, "ParentModule transfer error!\r\n");
    EXPECT_EQ(child.status, 'x');
    EXPECT_TRUE(bus().Log().empty());
    EXPECT_EQ(space[0], kUntouched);
}

}  // namespace
}  // namespace morlix::test
