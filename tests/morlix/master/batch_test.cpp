// The forwarding queue as a program that drives a tree of modules uses it:
// filling the batch, sending it on demand, children that go away while their
// request waits, and the master closed, reopened or destroyed under a queue.
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/morlix/master/master_fixture.h"

namespace morlix::test {
namespace {

constexpr uint8_t kUntouched = 0xAA;

// Records every reply handed to it, so a delivery to the wrong object shows.
class RecordingModule : public ControlModule {
  public:
    int ParseResponse(const uint8_t* reply, uint16_t length) override {
        ++parsed;
        return ControlModule::ParseResponse(reply, length);
    }
    int parsed = 0;
};

// 31 GetModuleId requests fill the batch: 1 command byte + 1 count byte +
// 31 x 8 bytes = 250, and the 32nd would make 258.
constexpr int kGetIdCapacity = 31;

TEST_F(ChildForwardingTest, FullQueueRefusesTheNextRequestAndSendQueuedClearsIt) {
    std::vector<ControlModule*> queued;
    std::vector<uint8_t> ids(kGetIdCapacity + 1, kUntouched);
    for (int i = 0; i <= kGetIdCapacity; ++i) {
        queued.push_back(&AddChild(static_cast<uint8_t>(1 + i % 4), static_cast<uint8_t>(10 + i)));
    }
    ControlModule& last = *queued.back();
    const uint16_t frame = last.RequestFrameLength(0);
    const uint16_t reply = last.ReplyFrameLength(1);
    EXPECT_EQ(frame, 2);
    EXPECT_EQ(reply, 3);

    int admitted = 0;
    while (master.HasRoomFor(frame, reply)) {
        ControlModule& child = *queued.at(static_cast<std::size_t>(admitted));
        ASSERT_EQ(child.Transfer(CM_CMD_GET_ID, nullptr, 0, &ids[admitted], 1, 0), 1);
        ++admitted;
    }
    EXPECT_EQ(admitted, kGetIdCapacity);
    EXPECT_TRUE(bus().Log().empty());  // queueing writes nothing

    // The refusal stays as it was: its result, its message, the queue kept.
    EXPECT_EQ(last.Transfer(CM_CMD_GET_ID, nullptr, 0, &ids.back(), 1, 1), 0);
    EXPECT_STREQ(master.errorText, "TX size exceeded by ID 41 module");
    EXPECT_STREQ(last.errorText, "ParentModule transfer error!\r\n");
    EXPECT_EQ(master.queuedCount, kGetIdCapacity);
    EXPECT_TRUE(bus().Log().empty());

    // The way out: one write for the whole batch, its reply read as each
    // sub-reply's header announces the next piece: a read per sub-reply and
    // the first header.
    EXPECT_EQ(master.SendQueued(), 1);
    EXPECT_EQ(bus().LogOf("FT_Write").size(), 1u);
    EXPECT_EQ(bus().LogOf("FT_Read").size(), kGetIdCapacity + 1u);
    EXPECT_EQ(master.ReceivedLength(), 1 + 7 * kGetIdCapacity);
    EXPECT_EQ(WrittenBytes(bus().LogOf("FT_Write")[0]).size(), 250u);
    for (int i = 0; i < kGetIdCapacity; ++i) {
        EXPECT_EQ(ids[i], 10 + i);
        EXPECT_EQ(queued[i]->status, CM_STATUS_OK);
    }
    EXPECT_EQ(master.queuedCount, 0);
    EXPECT_EQ(master.batchTxLength, 0);

    // And the master carries requests again.
    EXPECT_EQ(master.HasRoomFor(frame, reply), 1);
    EXPECT_EQ(last.GetModuleId(), 1);
    EXPECT_EQ(last.id, 41);
}

// A refused request must not take over where the child's queued one lands:
// the refused call's destination (often a local of the command) is gone by
// the time the batch goes out.
TEST_F(ChildForwardingTest, ARefusedRequestLeavesTheQueuedOneItsDestination) {
    std::vector<ControlModule*> queued;
    std::vector<uint8_t> ids(kGetIdCapacity, kUntouched);
    for (int i = 0; i < kGetIdCapacity; ++i) {
        queued.push_back(&AddChild(static_cast<uint8_t>(1 + i % 4), static_cast<uint8_t>(10 + i)));
    }
    for (int i = 0; i < kGetIdCapacity; ++i) {
        ASSERT_EQ(queued[i]->Transfer(CM_CMD_GET_ID, nullptr, 0, &ids[i], 1, 0), 1);
    }
    ControlModule& first = *queued.front();
    uint8_t refused = kUntouched;
    EXPECT_EQ(first.Transfer(CM_CMD_READ_AUX, nullptr, 0, &refused, 1, 0), 0);
    EXPECT_EQ(first.Command3(), 0);
    EXPECT_EQ(first.expectedReplyLength, 3);

    ASSERT_EQ(master.SendQueued(), 1);
    EXPECT_EQ(ids.front(), 10);
    EXPECT_EQ(first.status, CM_STATUS_OK);
    EXPECT_EQ(refused, kUntouched);
}

TEST_F(ChildForwardingTest, SendQueuedWithNothingWaitingSendsNothing) {
    EXPECT_EQ(master.SendQueued(), 1);
    // A batch opened by a refused first request holds nothing either.
    ControlModule& child = AddChild(2, 5);
    std::vector<uint8_t> space(256, 0);
    EXPECT_EQ(child.Transfer(CM_CMD_READ_SETTINGS, nullptr, 0, space.data(), 250, 0), 0);
    EXPECT_EQ(master.SendQueued(), 1);
    EXPECT_TRUE(bus().Log().empty());
    EXPECT_EQ(master.batchTxLength, 0);
}

// Child frames of every short length, and a long one, land in the batch whole
// and in order, each behind its header: short frames are copied by hand, and
// each length takes its own way.
TEST_F(ChildForwardingTest, FramesOfEveryShortLengthAreQueuedWhole) {
    ControlModule requester;
    requester.port = 9;
    requester.id = 7;
    Bytes expected{0};
    uint8_t count = 0;
    for (const uint16_t n : {1, 2, 3, 4, 5, 6, 9, 40}) {
        Bytes frame;
        for (uint16_t i = 0; i < n; ++i) frame.push_back(uint8_t(0x30 + 0x10 * count + i));
        ASSERT_EQ(master.TransferForChild(&requester, frame.data(), n, 2, 0), 1) << n;
        const Bytes header{9, 7, uint8_t(n), 0, 2, 0};
        expected.insert(expected.end(), header.begin(), header.end());
        expected.insert(expected.end(), frame.begin(), frame.end());
        expected[0] = ++count;
    }
    ASSERT_EQ(master.batchTxLength, static_cast<int32_t>(expected.size()));
    // The count byte is written when the batch goes out.
    EXPECT_EQ(Bytes(master.batchTx + 1, master.batchTx + expected.size()),
              Bytes(expected.begin() + 1, expected.end()));
    EXPECT_EQ(master.batchTx[expected.size()], 0);
    EXPECT_TRUE(bus().Log().empty());
    master.Close();  // drops what waits
}

// HasRoomFor admits exactly what TransferForChild admits, batch by batch.
TEST_F(ChildForwardingTest, HasRoomForAgreesWithTheQueue) {
    ControlModule requester;
    requester.port = 9;
    requester.id = 7;
    std::vector<uint8_t> frame(300, 0);
    const struct {
        uint16_t frameLength;
        uint16_t replyLength;
    } offers[] = {{100, 3}, {140, 60}, {3, 200}, {2, 3}, {10, 120}, {0, 0},
                  {8, 8},   {40, 40},  {1, 1},   {2, 2}, {249, 0},  {65535, 65535}};
    for (const auto& offer : offers) {
        SCOPED_TRACE(std::to_string(offer.frameLength) + "/" + std::to_string(offer.replyLength));
        const int room = master.HasRoomFor(offer.frameLength, offer.replyLength);
        const uint8_t before = master.queuedCount;
        const int taken = offer.frameLength <= frame.size()
                              ? master.TransferForChild(&requester, frame.data(), offer.frameLength,
                                                        offer.replyLength, 0)
                              : 0;
        EXPECT_EQ(room, taken);
        EXPECT_EQ(master.queuedCount, before + taken);
    }
    EXPECT_TRUE(bus().Log().empty());
    master.Close();  // drops what waits
}

TEST(ControlModuleFrameLengths, FollowTheChecksumSwitch) {
    ControlModule module;
    EXPECT_EQ(module.RequestFrameLength(0), 2);
    EXPECT_EQ(module.RequestFrameLength(12), 14);
    EXPECT_EQ(module.ReplyFrameLength(1), 3);
    EXPECT_EQ(module.ReplyFrameLength(0), 2);
    EXPECT_EQ(module.ReplyFrameLength(UINT16_MAX), UINT16_MAX);
    module.checksumEnabled = 0;
    EXPECT_EQ(module.RequestFrameLength(0), 1);
    EXPECT_EQ(module.ReplyFrameLength(12), 13);
    EXPECT_EQ(module.RequestFrameLength(UINT16_MAX), UINT16_MAX);
}

// The lengths a child announces are the ones its Transfer hands its parent.
TEST_F(ChildForwardingTest, AnnouncedLengthsMatchWhatTransferSends) {
    ControlModule& child = AddChild(2, 5);
    for (const int checksum : {1, 0}) {
        SCOPED_TRACE(checksum);
        child.checksumEnabled = checksum;
        uint8_t data[3] = {1, 2, 3};
        uint8_t reply[12];
        ASSERT_EQ(child.Transfer(CM_CMD_WRITE_SETTINGS, data, 3, reply, 12, 0), 1);
        const uint8_t* sub = master.batchTx + 1;
        EXPECT_EQ(sub[2] | sub[3] << 8, child.RequestFrameLength(3));
        EXPECT_EQ(sub[4] | sub[5] << 8, child.ReplyFrameLength(12));
        EXPECT_EQ(child.expectedReplyLength, child.ReplyFrameLength(12));
        master.Close();
    }
}

// A child destroyed while its request waits: its sub-request still travels,
// its sub-reply goes to nobody, and the others still get theirs. A module of
// another kind built in the freed place shows any delivery to the dead one.
TEST_F(ChildForwardingTest, ChildDestroyedWhileQueuedGetsNothing) {
    ControlModule& sender = AddChild(3, 13);
    bridge->module.AddChild(2, 12);
    alignas(RecordingModule) unsigned char place[sizeof(RecordingModule)];
    auto* doomed = new (place) ControlModule;
    ASSERT_EQ(doomed->Open(&master, 2, 12), 1);
    bus().ClearLog();

    uint8_t toDoomed = kUntouched;
    ASSERT_EQ(doomed->Transfer(CM_CMD_GET_ID, nullptr, 0, &toDoomed, 1, 0), 1);
    doomed->~ControlModule();
    auto* successor = new (place) RecordingModule;

    EXPECT_EQ(sender.GetModuleId(), 1);
    EXPECT_EQ(sender.id, 13);
    const Lines writes = bus().LogOf("FT_Write");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(WrittenBytes(writes[0])[1], 2);  // the orphaned sub-request travelled
    EXPECT_EQ(successor->parsed, 0);
    EXPECT_EQ(toDoomed, kUntouched);
    successor->~RecordingModule();
}

// Detached or attached to another parent while its request waits: the old
// batch hands it nothing.
TEST_F(ChildForwardingTest, ChildDetachedOrMovedWhileQueuedGetsNothing) {
    ControlModule& sender = AddChild(3, 13);
    ControlModule& detached = AddChild(1, 11);
    ControlModule& moved = AddChild(2, 12);
    ControlModule elsewhere;  // a plain parent, carrying nothing
    uint8_t toDetached = kUntouched;
    uint8_t toMoved = kUntouched;
    ASSERT_EQ(detached.Transfer(CM_CMD_GET_ID, nullptr, 0, &toDetached, 1, 0), 1);
    ASSERT_EQ(moved.Transfer(CM_CMD_GET_ID, nullptr, 0, &toMoved, 1, 0), 1);
    ASSERT_EQ(detached.Open(11), 1);
    moved.Open(&elsewhere, 2, 12);  // fails: nothing carries it
    detached.status = 'x';
    moved.status = 'x';
    FormatError(detached.errorText, "earlier");
    FormatError(moved.errorText, "earlier");

    EXPECT_EQ(sender.GetModuleId(), 1);
    EXPECT_EQ(WrittenBytes(bus().LogOf("FT_Write").at(0))[1], 3);
    for (ControlModule* gone : {&detached, &moved}) {
        EXPECT_EQ(gone->status, 'x');
        EXPECT_STREQ(gone->errorText, "earlier");
    }
    EXPECT_EQ(toDetached, kUntouched);
    EXPECT_EQ(toMoved, kUntouched);
}

// Close and Open drop what waits: it never travels to whatever device is
// opened next, and its children fail visibly.
TEST_F(ChildForwardingTest, CloseAndOpenEmptyTheQueue) {
    enum class Then { Close, Open, OpenBySerial, OpenByLocation };
    const struct {
        const char* name;
        Then then;
        const char* message;
    } cases[] = {
        {"close", Then::Close, "Queued request dropped: master closed\r\n"},
        {"open", Then::Open, "Queued request dropped: master reopened\r\n"},
        {"open by serial", Then::OpenBySerial, "Queued request dropped: master reopened\r\n"},
        {"open by location", Then::OpenByLocation, "Queued request dropped: master reopened\r\n"},
    };
    ControlModule& a = AddChild(1, 11);
    ControlModule& b = AddChild(2, 12);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t toA = kUntouched, toB = kUntouched;
        ASSERT_EQ(a.Transfer(CM_CMD_GET_ID, nullptr, 0, &toA, 1, 0), 1);
        ASSERT_EQ(b.Transfer(CM_CMD_GET_ID, nullptr, 0, &toB, 1, 0), 1);
        switch (c.then) {
            case Then::Close:
                EXPECT_EQ(master.Close(), 1);
                ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
                break;
            case Then::Open:
                ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
                break;
            case Then::OpenBySerial:
                ASSERT_EQ(master.OpenBySerial(bridge->serialNumber.c_str()), 1);
                break;
            case Then::OpenByLocation:
                ASSERT_EQ(master.OpenByLocation(bridge->locationId), 1);
                break;
        }
        EXPECT_EQ(master.queuedCount, 0);
        EXPECT_EQ(master.batchTxLength, 0);
        EXPECT_EQ(master.batchRxLength, 0);
        for (ControlModule* child : {&a, &b}) {
            EXPECT_EQ(child->status, CM_STATUS_NO_REPLY);
            EXPECT_STREQ(child->errorText, c.message);
        }

        bus().ClearLog();
        EXPECT_EQ(b.GetModuleId(), 1);
        EXPECT_EQ(bus().LogOf("FT_Write"), (Lines{"FT_Write(0,08 01 02 0C 02 00 03 00 05 05)"}));
        EXPECT_EQ(toA, kUntouched);
        EXPECT_EQ(toB, kUntouched);
        bus().ClearLog();
    }
}

TEST_F(BusTest, DestroyedMasterFailsItsQueuedChildren) {
    morlix::emu::Bridge& bridge = bus().Attach(1);
    bridge.module.AddChild(1, 11);
    ControlModule child;
    {
        Morlix master;
        ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
        ASSERT_EQ(child.Open(&master, 1, 11), 1);
        uint8_t id = 0;
        ASSERT_EQ(child.Transfer(CM_CMD_GET_ID, nullptr, 0, &id, 1, 0), 1);
        bus().ClearLog();
    }
    EXPECT_EQ(bus().LogOf("FT_Write").size(), 0u);
    EXPECT_EQ(child.status, CM_STATUS_NO_REPLY);
    EXPECT_STREQ(child.errorText, "Queued request dropped: master destroyed\r\n");
    child.Open(7);  // detached before the child goes: nothing refers to the dead master
}

// However its request was dropped, a child keeps no pointer to the master:
// once the master is gone, that would point at whatever is built where it
// was. Here that is a module that counts the calls it gets.
TEST_F(BusTest, AChildWhoseRequestWasDroppedKeepsNoPointerToTheMaster) {
    struct Counting : ControlModule {
        int calls = 0;
        void ForgetChild(ControlModule*) override { ++calls; }
    };
    morlix::emu::Bridge& bridge = bus().Attach(1);
    bridge.module.AddChild(1, 11);
    const struct {
        const char* name;
        std::function<void(Morlix&)> drop;  // nothing: the master's end drops it
    } cases[] = {
        {"the master destroyed", [](Morlix&) {}},
        {"closed", [](Morlix& master) { master.Close(); }},
        {"reopened", [](Morlix& master) { master.Open(CM_MASTER_ID); }},
        {"sent, and the send failed",
         [](Morlix& master) {
             bus().FailCall("FT_Write", FT_IO_ERROR);
             master.SendQueued();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::aligned_union_t<0, Morlix, Counting> place;
        Morlix* master = new (&place) Morlix;
        ASSERT_EQ(master->Open(CM_MASTER_ID), 1);
        ControlModule child;
        ASSERT_EQ(child.Open(master, 1, 11), 1);
        uint8_t id = 0;
        ASSERT_EQ(child.Transfer(CM_CMD_GET_ID, nullptr, 0, &id, 1, 0), 1);
        c.drop(*master);
        master->~Morlix();
        EXPECT_EQ(child.status, CM_STATUS_NO_REPLY);
        auto* successor = new (&place) Counting;
        child.Open(7);  // a parent it may still point at is told to forget it
        EXPECT_EQ(successor->calls, 0);
        successor->~Counting();
    }
}

// The reply: 02 05, a length of 259 (03 01), then three bytes that
// happen to form a sound frame for ID 9, then the master's status. The length
// runs past what came, so the child fails whatever those bytes say, and the
// children after it get the empty reply.
TEST_F(ChildForwardingTest, SubReplyRunningPastTheBytesReceivedFailsItsChild) {
    const struct {
        const char* name;
        Bytes reply;
        const char* message;
    } cases[] = {
        {"259 declared, 3 came",
         {0x02, 0x05, 0x03, 0x01, 0x09, 0x64, 0x6D, 0x64},
         "Sub-reply of 259 bytes cut short at 3\r\n"},
        {"256 declared, 3 came",
         {0x02, 0x05, 0x00, 0x01, 0x09, 0x64, 0x6D, 0x64},
         "Sub-reply of 256 bytes cut short at 3\r\n"},
        {"4 declared, 3 came",
         {0x02, 0x05, 0x04, 0x00, 0x09, 0x64, 0x6D, 0x64},
         "Sub-reply of 4 bytes cut short at 3\r\n"},
    };
    ControlModule& child = AddChild(2, 5);
    ControlModule& after = AddChild(3, 6);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        child.id = 5;
        uint8_t toAfter = kUntouched;
        Bytes reply = c.reply;
        bridge->ReplyWith(reply);
        ASSERT_EQ(child.Transfer(CM_CMD_GET_ID, nullptr, 0, &child.id, 1, 0), 1);
        EXPECT_EQ(after.Transfer(CM_CMD_GET_ID, nullptr, 0, &toAfter, 1, 1), 0);
        EXPECT_EQ(child.id, 5);
        EXPECT_EQ(child.status, CM_STATUS_NO_REPLY);
        EXPECT_EQ(child.ReplyMalformed(), 1);
        EXPECT_STREQ(child.errorText, c.message);
        EXPECT_EQ(after.status, CM_STATUS_NO_REPLY);
        EXPECT_STREQ(after.errorText, "Rx data size mismatch 3 0\r\n");
        EXPECT_EQ(toAfter, kUntouched);
    }

    // Alone in its batch, the same reply fails the command that sent it.
    bridge->ReplyWith(cases[0].reply);
    child.id = 5;
    EXPECT_EQ(child.GetModuleId(), 0);
    EXPECT_EQ(child.id, 5);
}

// A request queued after a malformed reply starts clean: the flag belongs to
// the reply, not to the module.
TEST_F(ChildForwardingTest, RequestQueuedAfterAMalformedReplyIsJudgedAfresh) {
    ControlModule& child = AddChild(2, 5);
    // A 2-byte sub-reply where 3 are due, with 'd' where its status would stand.
    bridge->ReplyWith({0x00, 0x00, 0x02, 0x00, 0x64, 0x64, 0x64});
    EXPECT_EQ(child.GetModuleId(), 0);
    ASSERT_EQ(child.ReplyMalformed(), 1);
    uint8_t id = kUntouched;
    EXPECT_EQ(child.Transfer(CM_CMD_GET_ID, nullptr, 0, &id, 1, 0), 1);
    EXPECT_EQ(child.ReplyMalformed(), 0);
    EXPECT_EQ(master.SendQueued(), 1);
    EXPECT_EQ(id, 5);
    EXPECT_EQ(child.status, CM_STATUS_OK);
    EXPECT_EQ(child.ReplyMalformed(), 0);
}

// A send that fails on a closed master: every child of the batch says why.
TEST_F(ChildForwardingTest, SendQueuedOnAClosedMasterFailsEveryChild) {
    ControlModule& a = AddChild(1, 11);
    ControlModule& b = AddChild(2, 12);
    ASSERT_EQ(a.Transfer(CM_CMD_GET_ID, nullptr, 0, &a.id, 1, 0), 1);
    ASSERT_EQ(b.Transfer(CM_CMD_GET_ID, nullptr, 0, &b.id, 1, 0), 1);
    const FT_HANDLE handle = master.ftHandle;
    master.ftHandle = nullptr;  // closed under the queue, without Close dropping it
    EXPECT_EQ(master.SendQueued(), 0);
    master.ftHandle = handle;
    EXPECT_STREQ(master.errorText, "No FT device open\r\n");
    for (ControlModule* child : {&a, &b}) {
        EXPECT_EQ(child->status, CM_STATUS_NO_REPLY);
        EXPECT_STREQ(child->errorText, "Forwarding request failed: No FT device open\r\n");
    }
    EXPECT_EQ(master.queuedCount, 0);
    EXPECT_TRUE(bus().LogOf("FT_Write").empty());
}

}  // namespace
}  // namespace morlix::test
