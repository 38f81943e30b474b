// ChildBatch: requests to many children through one master, each with its
// own result, as a program that walks a tree uses it.
#include "morlix/master/child_batch.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/morlix/master/master_fixture.h"

namespace morlix::test {
namespace {

// The sub-reply a child at port 2 sends: the two bytes the master skips, the
// frame's length, the frame.
// Sized once and filled in place: appending to a four-byte vector makes GCC
// 12 at -O3 see a copy past it, a false -Warray-bounds in the vector's code.
Bytes SubReply(uint8_t id, const Bytes& frame) {
    Bytes bytes(4 + frame.size());
    bytes[0] = 2;
    bytes[1] = id;
    bytes[2] = static_cast<uint8_t>(frame.size());
    std::copy(frame.begin(), frame.end(), bytes.begin() + 4);
    return bytes;
}
// A sound reply frame of one data byte and status 'd'.
Bytes Frame(uint8_t value) { return {value, 'd', static_cast<uint8_t>(value + 'd')}; }
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes bytes;
    for (const Bytes& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

ChildResult ResultOf(const ChildBatch& batch, int handle) {
    ChildResult result{};
    EXPECT_EQ(batch.Result(handle, &result), 1) << handle;
    return result;
}

// What a result must say.
struct Expected {
    uint8_t outcome;
    uint8_t failure;
    uint8_t value;
    const char* errorText;
};
constexpr Expected Done(uint8_t value) {
    return {CHILD_BATCH_DONE, CHILD_BATCH_NO_FAILURE, value, ""};
}
constexpr Expected Failed(uint8_t failure, const char* errorText) {
    return {CHILD_BATCH_FAILED, failure, 0, errorText};
}

void ExpectResult(const ChildBatch& batch, int handle, const Expected& e) {
    SCOPED_TRACE("handle " + std::to_string(handle));
    const ChildResult r = ResultOf(batch, handle);
    EXPECT_EQ(r.outcome, e.outcome);
    EXPECT_EQ(r.failure, e.failure) << ChildBatchFailureName(r.failure);
    EXPECT_EQ(r.value, e.value);
    if (e.outcome == CHILD_BATCH_DONE) {
        EXPECT_EQ(r.status, CM_STATUS_OK);
    }
    EXPECT_STREQ(r.errorText, e.errorText);
}

class ChildBatchTest : public OpenMasterTest {
  protected:
    morlix::emu::ModuleFirmware& Child(uint8_t port, uint8_t id) {
        return bridge->module.AddChild(port, id);
    }
};

// --- one batch, three children, every way a sub-reply can go wrong --------

struct BadReplyCase {
    const char* name;
    // Sets up the bus for three GetModuleId requests, at 2:5, 2:6 and 2:7.
    void (*arrange)(morlix::emu::Bridge& bridge);
    int sent;  // what Send returns
    Expected results[3];
};

void AllThere(morlix::emu::Bridge& b) {
    for (uint8_t id : {5, 6, 7}) b.module.AddChild(2, id);
}
void SixFaulty(morlix::emu::Bridge& b, morlix::emu::ChildFault fault) {
    AllThere(b);
    b.module.FindChild(2, 6)->fault = fault;
}

const BadReplyCase kBadReplies[] = {
    {"AllAnswer", AllThere, 1, {Done(5), Done(6), Done(7)}},
    {"AbsentChildAnswersAnEmptyFrame",
     [](morlix::emu::Bridge& b) {
         b.module.AddChild(2, 5);
         b.module.AddChild(2, 7);
     },
     1,
     {Done(5), Failed(CHILD_BATCH_ABSENT, "Rx data size mismatch 3 0\r\n"), Done(7)}},
    {"BadChecksum",
     [](morlix::emu::Bridge& b) { SixFaulty(b, morlix::emu::ChildFault::BadChecksum); },
     1,
     {Done(5), Failed(CHILD_BATCH_BAD_FRAME, "Checksum error in the reply to ID=6 module\r\n"),
      Done(7)}},
    {"ShortFrame",
     [](morlix::emu::Bridge& b) {
         AllThere(b);
         b.ReplyWith(
             Join({SubReply(5, Frame(5)), SubReply(6, {6, 'd'}), SubReply(7, Frame(7)), {'d'}}));
     },
     1,
     {Done(5), Failed(CHILD_BATCH_BAD_FRAME, "Rx data size mismatch 3 2\r\n"), Done(7)}},
    // One byte too many: the master reads no more than the batch expects,
    // so the last sub-reply comes short of what its header announces.
    {"LongFrame",
     [](morlix::emu::Bridge& b) { SixFaulty(b, morlix::emu::ChildFault::WrongLength); },
     1,
     {Done(5), Failed(CHILD_BATCH_BAD_FRAME, "Rx data size mismatch 3 4\r\n"),
      Failed(CHILD_BATCH_CUT_SHORT, "Sub-reply of 3 bytes cut short at 2\r\n")}},
    {"StatusOtherThanD",
     [](morlix::emu::Bridge& b) { SixFaulty(b, morlix::emu::ChildFault::BadStatus); },
     1,
     {Done(5),
      {CHILD_BATCH_FAILED, CHILD_BATCH_REFUSED, 6, "ID=6 module replied with status 101\r\n"},
      Done(7)}},
    // The line loses the frame's last byte and all after it: the reply ends
    // in 6's status byte, 'd', taken for the master's, so the batch is walked
    // and 6's frame has one byte.
    {"LineCutInASubReply",
     [](morlix::emu::Bridge& b) { SixFaulty(b, morlix::emu::ChildFault::CutShort); },
     1,
     {Done(5), Failed(CHILD_BATCH_CUT_SHORT, "Sub-reply of 3 bytes cut short at 1\r\n"),
      Failed(CHILD_BATCH_NO_REPLY, "Rx data size mismatch 3 0\r\n")}},
    // 6 never sees its request: 7's sub-reply comes in its place, and 7
    // gets none. The batch cannot tell; 6's value says so (7, not 6).
    {"MissingSubReplyShiftsTheRest",
     [](morlix::emu::Bridge& b) { SixFaulty(b, morlix::emu::ChildFault::Missing); },
     1,
     {Done(5), Done(7), Failed(CHILD_BATCH_NO_REPLY, "Rx data size mismatch 3 0\r\n")}},
    {"SubReplyOverrunsTheReply",
     [](morlix::emu::Bridge& b) {
         AllThere(b);
         b.ReplyWith(Join({SubReply(5, Frame(5)), {2, 6, 0x03, 0x01}, Frame(6), {'d'}}));
     },
     1,
     {Done(5), Failed(CHILD_BATCH_CUT_SHORT, "Sub-reply of 259 bytes cut short at 3\r\n"),
      Failed(CHILD_BATCH_NO_REPLY, "Rx data size mismatch 3 0\r\n")}},
    {"FewerWholeSubRepliesThanRequests",
     [](morlix::emu::Bridge& b) {
         AllThere(b);
         b.ReplyWith(Join({SubReply(5, Frame(5)), SubReply(6, Frame(6)), {'d'}}));
     },
     1,
     {Done(5), Done(6), Failed(CHILD_BATCH_NO_REPLY, "Rx data size mismatch 3 0\r\n")}},
    // The reply stops in the middle and does not end in 'd': the master
    // cannot trust any of it, so even 5, whose sub-reply came, was not sent.
    {"MasterStopsMidReply",
     [](morlix::emu::Bridge& b) {
         AllThere(b);
         b.ReplyWith(Join({SubReply(5, Frame(5)), {2, 6}}));
     },
     0,
     {Failed(CHILD_BATCH_NOT_SENT,
             "Forwarding request failed: Read size missmatch: required 22  "
             "actual 9  Status 6\r\n"),
      Failed(CHILD_BATCH_NOT_SENT,
             "Forwarding request failed: Read size missmatch: required 22  "
             "actual 9  Status 6\r\n"),
      Failed(CHILD_BATCH_NOT_SENT,
             "Forwarding request failed: Read size missmatch: required 22  "
             "actual 9  Status 6\r\n")}},
    {"MasterReadFails",
     [](morlix::emu::Bridge& b) {
         AllThere(b);
         bus().FailCall("FT_Read", FT_IO_ERROR);
     },
     0,
     {Failed(CHILD_BATCH_NOT_SENT, "Forwarding request failed: Fail in FT_Read 4\r\n"),
      Failed(CHILD_BATCH_NOT_SENT, "Forwarding request failed: Fail in FT_Read 4\r\n"),
      Failed(CHILD_BATCH_NOT_SENT, "Forwarding request failed: Fail in FT_Read 4\r\n")}},
    {"MasterSilent",
     [](morlix::emu::Bridge& b) {
         AllThere(b);
         b.silent = true;
     },
     0,
     {Failed(CHILD_BATCH_NOT_SENT, "Forwarding request failed: No reply from the module\r\n"),
      Failed(CHILD_BATCH_NOT_SENT, "Forwarding request failed: No reply from the module\r\n"),
      Failed(CHILD_BATCH_NOT_SENT, "Forwarding request failed: No reply from the module\r\n")}},
};

// Shown in the test list instead of the case's raw bytes.
void PrintTo(const BadReplyCase& c, std::ostream* out) { *out << c.name; }

class BadReplies : public ChildBatchTest, public ::testing::WithParamInterface<BadReplyCase> {};

TEST_P(BadReplies, EachRequestGetsItsOwnResult) {
    const BadReplyCase& c = GetParam();
    c.arrange(*bridge);
    ChildBatch batch(master, 3);
    for (uint8_t id : {5, 6, 7}) ASSERT_EQ(batch.GetModuleId(2, id), id - 5);
    for (int h = 0; h < 3; ++h) EXPECT_EQ(ResultOf(batch, h).outcome, CHILD_BATCH_PENDING);

    EXPECT_EQ(batch.Send(), c.sent) << batch.errorText;
    EXPECT_EQ(bus().LogOf("FT_Write").size(), 1u);
    EXPECT_EQ(batch.ForwardingRequests(), 1);
    for (int h = 0; h < 3; ++h) {
        ExpectResult(batch, h, c.results[h]);
        const ChildResult r = ResultOf(batch, h);
        EXPECT_EQ(r.port, 2);
        EXPECT_EQ(r.id, 5 + h);
        EXPECT_EQ(r.command, CM_CMD_GET_ID);
    }
    if (c.sent == 0) {
        EXPECT_STREQ(batch.errorText,
                     c.results[0].errorText + std::strlen("Forwarding request failed: "));
    }
}

INSTANTIATE_TEST_SUITE_P(ChildBatch, BadReplies, ::testing::ValuesIn(kBadReplies), CaseName());

// --- the commands -----------------------------------------------------------

// Every command in one forwarding request, each behind the one it depends on:
// a child answers them in order, so a write's read-back sees the write.
TEST_F(ChildBatchTest, EveryCommandInOneForwardingRequest) {
    morlix::emu::ModuleFirmware& child = Child(2, 5);
    ChildBatch batch(master, 9);
    ModuleSettings written{};
    for (int i = 0; i < 8; ++i) written.settingBytes[i] = static_cast<uint8_t>(0x10 + i);
    written.timeSeconds = 1.5f;

    const int open = batch.Open(2, 5);
    const int writeAux = batch.WriteAuxByte(2, 5, 0x5A);
    const int readAux = batch.ReadAuxByte(2, 5);
    const int writeSettings = batch.WriteSettings(2, 5, &written);
    const int readSettings = batch.ReadSettings(2, 5);
    const int command3 = batch.Command3(2, 5);
    const int setId = batch.SetModuleId(2, 5, 9);
    const int getId = batch.GetModuleId(2, 9);  // answers at its new ID
    const int close = batch.Close(2, 9);
    ASSERT_EQ(close, 8) << batch.errorText;
    written.timeSeconds = -1;  // copied when queued

    EXPECT_EQ(batch.Send(), 1);
    EXPECT_EQ(bus().LogOf("FT_Write").size(), 1u);
    const struct {
        int handle;
        uint8_t command;
        uint8_t value;
    } expected[] = {{open, CM_CMD_OPEN, 0},
                    {writeAux, CM_CMD_WRITE_AUX, 0x5A},
                    {readAux, CM_CMD_READ_AUX, 0x5A},
                    {writeSettings, CM_CMD_WRITE_SETTINGS, 0},
                    {readSettings, CM_CMD_READ_SETTINGS, 0},
                    {command3, CM_CMD_3, 3},
                    {setId, CM_CMD_SET_ID, 9},
                    {getId, CM_CMD_GET_ID, 9},
                    {close, CM_CMD_CLOSE, 1}};
    for (const auto& e : expected) {
        ExpectResult(batch, e.handle, Done(e.value));
        EXPECT_EQ(ResultOf(batch, e.handle).command, e.command);
    }
    const ChildResult read = ResultOf(batch, readSettings);
    EXPECT_EQ(Bytes(read.settings.settingBytes, read.settings.settingBytes + 8),
              Bytes(child.settings, child.settings + 8));
    EXPECT_EQ(read.settings.settingBytes[7], 0x17);
    EXPECT_EQ(read.settings.timeSeconds, 1.5f);
    EXPECT_EQ(ResultOf(batch, writeSettings).settings.timeSeconds, 1.5f);
    EXPECT_EQ(ResultOf(batch, getId).id, 9);
    EXPECT_EQ(child.id, 9);
    EXPECT_EQ(child.auxByte, 0x5A);
}

// Open, Close and Command3 are done only with the reply byte each expects.
TEST_F(ChildBatchTest, AReplyByteTheCommandDoesNotExpectIsRefused) {
    Child(2, 5);
    bridge->ReplyWith(
        Join({SubReply(5, Frame(1)), SubReply(5, Frame(0)), SubReply(5, Frame(1)), {'d'}}));
    ChildBatch batch(master, 3);
    batch.Open(2, 5);
    batch.Close(2, 5);
    batch.Command3(2, 5);
    ASSERT_EQ(batch.Send(), 1);
    const uint8_t bytes[] = {1, 0, 1};
    for (int h = 0; h < 3; ++h) {
        ExpectResult(
            batch, h,
            {CHILD_BATCH_FAILED, CHILD_BATCH_REFUSED, bytes[h], "Unexpected return value\r\n"});
        EXPECT_EQ(ResultOf(batch, h).status, CM_STATUS_OK);
    }
}

// The bytes on the wire are those a child's own Transfer queues: the worked
// forwarding request of one GetModuleId, and a write of ID 254 behind it.
TEST_F(ChildBatchTest, QueuesTheFramesAChildsTransferWould) {
    Child(2, 5);
    ChildBatch batch(master);
    batch.GetModuleId(2, 5);
    ASSERT_EQ(batch.Send(), 1);
    batch.SetModuleId(2, 5, 254);
    batch.GetModuleId(2, 254);
    ASSERT_EQ(batch.Send(), 1);

    ControlModule raw;
    raw.Attach(&master, 2, 254);
    const uint8_t back = 5;
    ASSERT_EQ(raw.Transfer(CM_CMD_SET_ID, &back, 1, nullptr, 0, 0), 1);
    raw.Attach(&master, 2, 5);
    uint8_t id = 0;
    ASSERT_EQ(raw.Transfer(CM_CMD_GET_ID, nullptr, 0, &id, 1, 1), 1);

    const Lines writes = bus().LogOf("FT_Write");
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0], "FT_Write(0,08 01 02 05 02 00 03 00 05 05)");
    EXPECT_EQ(writes[1], "FT_Write(0,08 02 02 05 03 00 02 00 04 FE 02 02 FE 02 00 03 00 05 05)");
    EXPECT_EQ(writes[2], "FT_Write(0,08 02 02 FE 03 00 02 00 04 05 09 02 05 02 00 03 00 05 05)");
    ExpectResult(batch, 0, Done(5));
    ExpectResult(batch, 1, Done(254));
    ExpectResult(batch, 2, Done(254));
    EXPECT_EQ(id, 5);
}

TEST_F(ChildBatchTest, RefusedRequestsQueueNothing) {
    Child(2, 5);
    ChildBatch batch(master, 2);
    EXPECT_EQ(batch.SetModuleId(2, 5, CM_MASTER_ID), -1);
    EXPECT_STREQ(batch.errorText, "ID=255(CM_MASTER_ID) isn't permitted\r\n");
    EXPECT_EQ(batch.WriteSettings(2, 5, nullptr), -1);
    EXPECT_STREQ(batch.errorText, "No settings record given\r\n");
    EXPECT_EQ(batch.Count(), 0);
    EXPECT_EQ(batch.HasRoomFor(CM_CMD_GET_ID), 1);
    EXPECT_EQ(batch.HasRoomFor(CM_CMD_RESET), 0);  // not a command the batch queues

    EXPECT_EQ(batch.GetModuleId(2, 5), 0);
    EXPECT_EQ(batch.ReadAuxByte(2, 5), 1);
    EXPECT_EQ(batch.HasRoomFor(CM_CMD_GET_ID), 0);
    EXPECT_EQ(batch.Command3(2, 5), -1);
    EXPECT_STREQ(batch.errorText, "Child batch is full: 2 requests\r\n");
    EXPECT_EQ(batch.Count(), 2);
    EXPECT_TRUE(bus().LogOf("FT_Write").empty());
    EXPECT_EQ(master.queuedCount, 2);

    ChildResult r{};
    EXPECT_EQ(batch.Result(2, &r), 0);
    EXPECT_EQ(batch.Result(-1, &r), 0);
    EXPECT_EQ(batch.Result(0, nullptr), 0);

    ASSERT_EQ(batch.Send(), 1);
    batch.Clear();
    EXPECT_EQ(batch.Count(), 0);
    EXPECT_EQ(batch.ForwardingRequests(), 0);
    EXPECT_STREQ(batch.errorText, "");
    EXPECT_EQ(batch.Result(0, &r), 0);
    EXPECT_EQ(batch.GetModuleId(2, 5), 0);
}

// A forwarding request holds 31 GetModuleId requests: the 32nd sends them
// first, so their results are there before Send, and a send that fails
// later fails only its own requests.
TEST_F(ChildBatchTest, SendsByItselfWhenTheForwardingRequestIsFull) {
    for (uint8_t id = 10; id < 50; ++id) Child(static_cast<uint8_t>(1 + id % 4), id);
    ChildBatch batch(master, 40);
    int handle = 0;
    for (uint8_t id = 10; id < 41; ++id) {
        handle = batch.GetModuleId(static_cast<uint8_t>(1 + id % 4), id);
    }
    EXPECT_EQ(handle, 30);
    EXPECT_EQ(batch.HasRoomFor(CM_CMD_GET_ID), 0);
    EXPECT_TRUE(bus().LogOf("FT_Write").empty());

    EXPECT_EQ(batch.GetModuleId(1 + 41 % 4, 41), 31);
    EXPECT_EQ(bus().LogOf("FT_Write").size(), 1u);
    EXPECT_EQ(batch.ForwardingRequests(), 1);
    for (int h = 0; h < 31; ++h) ExpectResult(batch, h, Done(static_cast<uint8_t>(10 + h)));
    EXPECT_EQ(ResultOf(batch, 31).outcome, CHILD_BATCH_PENDING);

    bus().FailCall("FT_Write", FT_IO_ERROR);
    for (uint8_t id = 42; id < 50; ++id) batch.GetModuleId(static_cast<uint8_t>(1 + id % 4), id);
    EXPECT_EQ(batch.Send(), 0);
    EXPECT_STREQ(batch.errorText, "Fail in FT_Write 4\r\n");
    EXPECT_EQ(batch.ForwardingRequests(), 2);
    for (int h = 0; h < 31; ++h) ExpectResult(batch, h, Done(static_cast<uint8_t>(10 + h)));
    for (int h = 31; h < 40; ++h) {
        ExpectResult(
            batch, h,
            Failed(CHILD_BATCH_NOT_SENT, "Forwarding request failed: Fail in FT_Write 4\r\n"));
    }
    EXPECT_EQ(batch.Send(), 1);  // nothing waits
    EXPECT_EQ(batch.ForwardingRequests(), 2);
}

// The master's queue is the batch's while its requests wait: closing the
// master drops them, another child's exchange takes them along.
TEST_F(ChildBatchTest, TheMasterDropsOrSendsWhatWaits) {
    Child(2, 5);
    Child(2, 6);
    ChildBatch batch(master, 4);
    batch.GetModuleId(2, 5);
    batch.ReadAuxByte(2, 6);
    master.Close();
    ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
    bus().ClearLog();
    for (int h = 0; h < 2; ++h) {
        ExpectResult(batch, h,
                     Failed(CHILD_BATCH_NOT_SENT, "Queued request dropped: master closed\r\n"));
    }
    EXPECT_EQ(batch.Send(), 1);
    EXPECT_TRUE(bus().LogOf("FT_Write").empty());
    EXPECT_EQ(batch.ForwardingRequests(), 0);

    batch.Clear();
    batch.GetModuleId(2, 5);
    ControlModule other;
    ASSERT_EQ(other.Attach(&master, 2, 6), 1);
    EXPECT_EQ(other.GetModuleId(), 1);  // sends the batch's request with its own
    ExpectResult(batch, 0, Done(5));
    EXPECT_EQ(batch.Send(), 1);
    EXPECT_EQ(bus().LogOf("FT_Write").size(), 1u);
}

// Clear gives up a request that waits: it still travels, answered to
// nobody, and the request queued at its place afterwards gets its own reply.
TEST_F(ChildBatchTest, ClearGivesUpWhatWaits) {
    Child(2, 5);
    Child(2, 7);
    ChildBatch batch(master, 1);
    batch.GetModuleId(2, 5);
    batch.Clear();
    EXPECT_EQ(batch.GetModuleId(2, 7), 0);
    EXPECT_EQ(master.queuedCount, 2);
    ASSERT_EQ(batch.Send(), 1);
    ExpectResult(batch, 0, Done(7));

    // So does a batch that goes: the master hands its reply to nobody.
    {
        ChildBatch gone(master, 1);
        gone.GetModuleId(2, 5);
    }
    EXPECT_EQ(master.SendQueued(), 1);
    EXPECT_EQ(bus().LogOf("FT_Write").size(), 2u);
}

// A place queued again after Clear keeps nothing of the request it held:
// a read that fails shows zeros, not the record or byte read before.
TEST_F(ChildBatchTest, APlaceQueuedAgainKeepsNothingOfItsEarlierRequest) {
    morlix::emu::ModuleFirmware& child = Child(2, 5);
    for (uint8_t i = 0; i < 12; ++i) child.settings[i] = static_cast<uint8_t>(0xA0 + i);
    child.auxByte = 0x5A;
    ChildBatch batch(master, 1);
    const auto readTwice = [&](int (ChildBatch::*read)(uint8_t, uint8_t), const char* text) {
        ASSERT_EQ((batch.*read)(2, 5), 0);
        ASSERT_EQ(batch.Send(), 1);
        ASSERT_EQ(ResultOf(batch, 0).outcome, CHILD_BATCH_DONE);
        batch.Clear();
        ASSERT_EQ((batch.*read)(2, 6), 0);  // no child there
        ASSERT_EQ(batch.Send(), 1);
        ExpectResult(batch, 0, Failed(CHILD_BATCH_ABSENT, text));
        const ChildResult r = ResultOf(batch, 0);
        EXPECT_EQ(Bytes(r.settings.settingBytes, r.settings.settingBytes + 8), Bytes(8, 0));
        EXPECT_EQ(r.settings.timeSeconds, 0.0f);
        EXPECT_EQ(r.status, CM_STATUS_NO_REPLY);
        batch.Clear();
    };
    readTwice(&ChildBatch::ReadSettings, "Rx data size mismatch 14 0\r\n");
    readTwice(&ChildBatch::ReadAuxByte, "Rx data size mismatch 3 0\r\n");
    // A write's record stays beside its result, and goes with the next read.
    ModuleSettings written{};
    written.timeSeconds = 2.5f;
    ASSERT_EQ(batch.WriteSettings(2, 6, &written), 0);
    ASSERT_EQ(batch.Send(), 1);
    EXPECT_EQ(ResultOf(batch, 0).settings.timeSeconds, 2.5f);
    batch.Clear();
    ASSERT_EQ(batch.ReadSettings(2, 6), 0);
    ASSERT_EQ(batch.Send(), 1);
    EXPECT_EQ(ResultOf(batch, 0).settings.timeSeconds, 0.0f);
    batch.Clear();
    // Nor does the reply to a read given up at Clear, which travels with the
    // read queued at its place after it.
    ASSERT_EQ(batch.ReadSettings(2, 5), 0);
    batch.Clear();
    ASSERT_EQ(batch.ReadSettings(2, 6), 0);
    ASSERT_EQ(batch.Send(), 1);
    EXPECT_EQ(bus().LogOf("FT_Write").size(), 7u);
    const ChildResult r = ResultOf(batch, 0);
    EXPECT_EQ(r.failure, CHILD_BATCH_ABSENT);
    EXPECT_EQ(Bytes(r.settings.settingBytes, r.settings.settingBytes + 8), Bytes(8, 0));
}

// Attach addresses a child without a word on the line, and takes a request
// that waits at another master out of that master's queue.
TEST_F(ChildBatchTest, AttachSendsNothing) {
    Child(2, 5);
    Morlix other;
    ControlModule child;
    uint8_t id = 0xAA;
    ASSERT_EQ(child.Attach(&master, 2, 5), 1);
    EXPECT_EQ(child.parent, &master);
    EXPECT_EQ(child.port, 2);
    EXPECT_EQ(child.id, 5);
    ASSERT_EQ(child.Transfer(CM_CMD_GET_ID, nullptr, 0, &id, 1, 0), 1);
    EXPECT_EQ(child.Attach(&master, 2, 5), 1);  // the same master: it stays queued
    EXPECT_EQ(master.queuedModules[0], &child);
    EXPECT_EQ(child.Attach(&other, 3, 6), 1);
    EXPECT_EQ(master.queuedModules[0], nullptr);
    EXPECT_EQ(master.SendQueued(), 1);
    EXPECT_EQ(id, 0xAA);
    EXPECT_EQ(child.ReplyArrival(), CM_ARRIVAL_NONE);
    EXPECT_EQ(bus().LogOf("FT_Write").size(), 1u);
}

TEST(ChildBatchFailureName, NamesEveryKind) {
    EXPECT_STREQ(ChildBatchFailureName(CHILD_BATCH_NO_FAILURE), "");
    EXPECT_STREQ(ChildBatchFailureName(CHILD_BATCH_ABSENT), "absent");
    EXPECT_STREQ(ChildBatchFailureName(CHILD_BATCH_NOT_SENT), "not sent");
    EXPECT_STREQ(ChildBatchFailureName(200), "unknown");
}

}  // namespace
}  // namespace morlix::test
