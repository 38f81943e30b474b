// The emulated bus seen from the host: only D2XX calls and the bus's own
// inspection API, so a fault here is a fault in the stand-in for hardware.
#include "morlix/emulator/emulator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "tests/morlix/emulator/bus_fixture.h"

namespace {

using morlix::emu::Bridge;
using morlix::emu::Bus;
using morlix::emu::ChildFault;
using morlix::test::Bytes;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sends raw request bytes through the D2XX calls and compares reply bytes, the call log, the
// emulated clock and the bridges' inner state with exact values. A test attaches bridges, opens
// one by index, and then mostly goes through Exchange, which writes a request and drains the whole
// reply. Tables of steps run in order on one module, so stored values carry over from row to row.
// Further tests cover children behind a bridge, injected faults, timing, scripted replies and the
// refusal of bad calls.
constexpr uint8_t kOk = morlix::emu::kStatusOk;

class EmulatorTest : public morlix::test::BusTest {
  protected:
    // Everything the module has sent so far (timeouts are 0 after FT_Open, so
    // the clock stays put).
    Bytes Drain(FT_HANDLE handle) {
        // Larger than any reply in these tests, so one read empties the queue. Such a read is
        // always short, which costs nothing at timeout 0 but the full wait once a test has set
        // one.
        uint8_t buffer[1024];
        uint32_t got = 0;
        EXPECT_EQ(FT_Read(handle, buffer, sizeof buffer, &got), FT_OK);
        return Bytes(buffer, buffer + got);
    }
    // The reply is whatever is queued after the write, so bytes left unread from an earlier
    // request would come in front of it.
    Bytes Exchange(FT_HANDLE handle, const Bytes& request) {
        Send(handle, request);
        return Drain(handle);
    }
};

// One request with the complete reply expected for it; the first field only labels the failure
// message.
struct Step {
    const char* what;
    Bytes request;
    Bytes reply;
};

Bytes Settings() { return {1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x00, 0xC0, 0x3F}; }
// The first argument is taken by value and grows, so the caller's own bytes stay as they were.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Run in order on one module: later steps see what earlier ones stored.
const std::vector<Step>& MasterSteps() {
    // Built once and handed out by reference; a test that wants to add steps has to copy the list
    // first.
    static const std::vector<Step> steps = {
        {"open", {0x00}, {0x00, kOk}},
        {"close", {0x01}, {0x01, kOk}},
        {"reset", {0x02}, {kOk}},
        {"command 3", {0x03}, {0x03, kOk}},
        {"get id", {0x05}, {0x07, kOk}},
        {"set id", {0x04, 0x09}, {kOk}},
        {"get id after set", {0x05}, {0x09, kOk}},
        {"set id 255 refused", {0x04, 0xFF}, {morlix::emu::kStatusRefused}},
        {"id kept after refusal", {0x05}, {0x09, kOk}},
        {"read aux", {0x06}, {0x00, kOk}},
        {"write aux", {0x07, 0x2A}, {kOk}},
        {"read aux after write", {0x06}, {0x2A, kOk}},
        {"write settings", Cat({0x09}, Settings()), {kOk}},
        {"read settings", {0x0A}, Cat(Settings(), {kOk})},
        {"empty forwarding request", {0x08, 0x00}, {kOk}},
    };
    return steps;
}

TEST_F(EmulatorTest, EachCommandAnswersItsDataAndStatus) {
    Bridge& bridge = bus.Attach(7);
    FT_HANDLE h = OpenAt(0);
    for (const Step& step : MasterSteps()) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(Exchange(h, step.request), step.reply);
    }
    // The table stores 9 and then tries 255, so 9 here shows that the refused ID left no trace in
    // the module.
    EXPECT_EQ(bridge.module.id, 9);
    EXPECT_EQ(bridge.module.auxByte, 0x2A);
    EXPECT_EQ(Bytes(bridge.module.settings, bridge.module.settings + 12), Settings());
}

TEST_F(EmulatorTest, RequestSplitAcrossWritesIsAnsweredWhenComplete) {
    Bridge& bridge = bus.Attach(7);
    bridge.module.AddChild(2, 5);
    // A copy, because the shared list is const and must not gain the forwarding step for other
    // tests.
    std::vector<Step> steps = MasterSteps();
    steps.push_back({"forwarding",
                     {0x08, 0x01, 0x02, 0x05, 0x02, 0x00, 0x03, 0x00, 0x05, 0x05},
                     {0x02, 0x05, 0x03, 0x00, 0x05, kOk, 0x69, kOk}});
    FT_HANDLE h = OpenAt(0);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Sends all bytes but the last, one per write. A request of a single byte skips this loop
        // and goes out whole below.
        for (std::size_t i = 0; i + 1 < step.request.size(); ++i) {
            Send(h, {step.request[i]});
            // The reply queue is looked at directly: a read would also be empty if the module had
            // answered and the bytes were merely still on their way.
            ASSERT_THAT(bridge.pendingReply, IsEmpty()) << "answered after byte " << i;
        }
        EXPECT_EQ(Exchange(h, {step.request.back()}), step.reply);
    }
}

TEST_F(EmulatorTest, SeveralRequestsInOneWriteAreAnsweredInOrder) {
    bus.Attach(7);
    FT_HANDLE h = OpenAt(0);
    // The module has to find the borders itself: 05 reads the ID, 07 2A writes the aux byte, and
    // 06 reads it back. The replies are 07 with its status, a lone status, and 2A with its status.
    EXPECT_EQ(Exchange(h, {0x05, 0x07, 0x2A, 0x06}), (Bytes{0x07, kOk, kOk, 0x2A, kOk}));
}

TEST_F(EmulatorTest, UnknownCommandDropsWhatCameWithItAndTheNextWriteIsInStep) {
    Bridge& bridge = bus.Attach(7);
    FT_HANDLE h = OpenAt(0);
    EXPECT_EQ(Exchange(h, {0x05, 0x42, 0x04, 0x09}),
              (Bytes{0x07, kOk, morlix::emu::kStatusUnknownCommand}));
    EXPECT_EQ(bridge.module.id, 7) << "the set-id after the unknown code must be dropped";
    // The unknown code is not recorded as a command, nor is the 04 that was dropped with it.
    EXPECT_THAT(bridge.module.commands, ElementsAre(0x05));
    // Were 04 09 still waiting in the module, this reply would be shifted or would show ID 9.
    EXPECT_EQ(Exchange(h, {0x05}), (Bytes{0x07, kOk}));
}

TEST_F(EmulatorTest, ForwardingRequestLongerThanAFrameIsDroppedAtOnce) {
    Bridge& bridge = bus.Attach(7);
    FT_HANDLE h = OpenAt(0);
    // One sub-request claiming a frame of 0xFFFF bytes: a module cannot hold
    // it, and must not wait for it either.
    EXPECT_EQ(Exchange(h, {0x08, 0x01, 0x02, 0x05, 0xFF, 0xFF, 0x03, 0x00}),
              (Bytes{morlix::emu::kStatusUnknownCommand}));
    // Answered at once and in step, so the module is not still collecting the 65535 bytes that the
    // refused request announced.
    EXPECT_EQ(Exchange(h, {0x05}), (Bytes{0x07, kOk}));
    EXPECT_THAT(bridge.module.commands, ElementsAre(0x05));
}

TEST_F(EmulatorTest, ChildFramesAnswerWithTheirOwnSum) {
    // Frames as a child sees them, without the forwarding around them.
    morlix::emu::ModuleFirmware child(7);
    // The last byte of a frame is the sum of those before it, cut to 8 bits: 04 + FE = 102 hex, so
    // 02. Replies follow the same rule, and a reply that is a status alone therefore shows it
    // twice. In the row with needless data the sum is right, 05 + 00 = 05, so the length is what
    // gets refused.
    const std::vector<Step> steps = {
        {"get id", {0x05, 0x05}, {0x07, kOk, 0x6B}},
        {"set id, sum past 255", {0x04, 0xFE, 0x02}, {kOk, kOk}},
        {"get id after set", {0x05, 0x05}, {0xFE, kOk, 0x62}},
        {"bad sum",
         {0x05, 0x06},
         {morlix::emu::kStatusBadChecksum, morlix::emu::kStatusBadChecksum}},
        {"no sum at all",
         {0x05},
         {morlix::emu::kStatusBadChecksum, morlix::emu::kStatusBadChecksum}},
        {"empty frame", {}, {morlix::emu::kStatusBadChecksum, morlix::emu::kStatusBadChecksum}},
        {"data where none belong",
         {0x05, 0x00, 0x05},
         {morlix::emu::kStatusBadLength, morlix::emu::kStatusBadLength}},
        {"set id 255",
         {0x04, 0xFF, 0x03},
         {morlix::emu::kStatusRefused, morlix::emu::kStatusRefused}},
        {"unknown code",
         {0x42, 0x42},
         {morlix::emu::kStatusUnknownCommand, morlix::emu::kStatusUnknownCommand}},
        {"no nested forwarding",
         {0x08, 0x00, 0x08},
         {morlix::emu::kStatusUnknownCommand, morlix::emu::kStatusUnknownCommand}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // The frame goes straight to the child's parser, which also has to take a length of zero,
        // for the empty frame.
        EXPECT_EQ(child.AnswerChildFrame(step.request.data(), step.request.size()), step.reply);
    }
    // The last accepted ID stays: neither the later refusal of 255 nor any of the malformed frames
    // changed it.
    EXPECT_EQ(child.id, 0xFE);
}

class ForwardingTest : public EmulatorTest {
  protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        // The pointers are kept for the whole test, so adding the second child must leave the
        // first where it is in memory.
        bridge = &bus.Attach(1);
        childA = &bridge->module.AddChild(2, 5);
        childB = &bridge->module.AddChild(3, 6);
        h = OpenAt(0);
    }
    Bridge* bridge = nullptr;
    morlix::emu::ModuleFirmware* childA = nullptr;
    morlix::emu::ModuleFirmware* childB = nullptr;
    FT_HANDLE h = nullptr;
};

TEST_F(ForwardingTest, SubRepliesFollowTheSubRequests) {
    // A sub-request is port, ID, frame length and wanted reply length, both low byte first, then
    // the frame. In the worked example 02 05 02 00 03 00 asks port 2 ID 5 with two bytes for
    // three. The sub-reply repeats port and ID, then gives its length and bytes, and the bridge's
    // own status closes the whole. A missing child gets length 0 and no bytes. The last row
    // depends on the one before it, which changed the ID from 5 to 8.
    const std::vector<Step> steps = {
        {"worked example",
         {0x08, 0x01, 0x02, 0x05, 0x02, 0x00, 0x03, 0x00, 0x05, 0x05},
         {0x02, 0x05, 0x03, 0x00, 0x05, kOk, 0x69, kOk}},
        {"no child with that id on that port",
         {0x08, 0x01, 0x02, 0x06, 0x02, 0x00, 0x03, 0x00, 0x05, 0x05},
         {0x02, 0x06, 0x00, 0x00, kOk}},
        {"bad request sum",
         {0x08, 0x01, 0x02, 0x05, 0x02, 0x00, 0x03, 0x00, 0x05, 0x06},
         {0x02, 0x05, 0x02, 0x00, 0x63, 0x63, kOk}},
        {"two children, set id on the second",
         {0x08, 0x02, 0x03, 0x06, 0x02, 0x00, 0x03, 0x00, 0x05, 0x05,  //
          0x02, 0x05, 0x03, 0x00, 0x02, 0x00, 0x04, 0x08, 0x0C},
         {0x03, 0x06, 0x03, 0x00, 0x06, kOk, 0x6A,  //
          0x02, 0x05, 0x02, 0x00, kOk, kOk, kOk}},
        {"the child answers to its new id",
         {0x08, 0x01, 0x02, 0x08, 0x02, 0x00, 0x03, 0x00, 0x05, 0x05},
         {0x02, 0x08, 0x03, 0x00, 0x08, kOk, 0x6C, kOk}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(Exchange(h, step.request), step.reply);
    }
    EXPECT_EQ(childA->id, 8);
    EXPECT_EQ(childB->id, 6);
    EXPECT_EQ(bridge->module.id, 1) << "a child's state is its own";
    // A lookup goes by the child's present ID, so the old one finds nothing, and the new one must
    // find the same object, not a copy.
    EXPECT_EQ(bridge->module.FindChild(2, 5), nullptr);
    EXPECT_EQ(bridge->module.FindChild(2, 8), childA);
}

TEST_F(ForwardingTest, ChildFaultsShapeTheReply) {
    // Child A (port 2, id 5) misbehaves; child B's sub-reply comes after it.
    const Bytes request = {0x08, 0x02, 0x02, 0x05, 0x02, 0x00, 0x03, 0x00, 0x05,
                           0x05, 0x03, 0x06, 0x02, 0x00, 0x03, 0x00, 0x05, 0x05};
    const Bytes replyB = {0x03, 0x06, 0x03, 0x00, 0x06, kOk, 0x6A};
    // WrongLength announces four bytes and slips in a zero, while BadChecksum ends in 6A, one
    // above the right 69. Missing leaves out even the port and ID. CutShort ends the whole
    // transmission: neither child B's part nor the bridge's closing status follows, which is what
    // restFollows false stands for.
    const struct {
        ChildFault fault;
        Bytes replyA;
        bool restFollows;
    } cases[] = {
        {ChildFault::None, {0x02, 0x05, 0x03, 0x00, 0x05, kOk, 0x69}, true},
        {ChildFault::WrongLength, {0x02, 0x05, 0x04, 0x00, 0x05, 0x00, kOk, 0x69}, true},
        {ChildFault::BadChecksum, {0x02, 0x05, 0x03, 0x00, 0x05, kOk, 0x6A}, true},
        {ChildFault::BadStatus,
         {0x02, 0x05, 0x03, 0x00, 0x05, morlix::emu::kStatusFailed, 0x6A},
         true},
        {ChildFault::Missing, {}, true},
        {ChildFault::CutShort, {0x02, 0x05, 0x03, 0x00, 0x05, kOk}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        // A fault stays set until it is replaced, so each row overwrites the one before.
        childA->fault = c.fault;
        Bytes expected = c.replyA;
        if (c.restFollows) expected = Cat(Cat(expected, replyB), {kOk});
        EXPECT_EQ(Exchange(h, request), expected);
    }
}

TEST_F(ForwardingTest, FaultyChildKeepsOrChangesItsIdAsDocumented) {
    // The child's frame is 04 09 with the sum 0D, sent to ID 5 on port 2.
    const Bytes setId9 = {0x08, 0x01, 0x02, 0x05, 0x03, 0x00, 0x02, 0x00, 0x04, 0x09, 0x0D};
    const struct {
        ChildFault fault;
        uint8_t idAfter;
    } cases[] = {
        {ChildFault::BadStatus, 5},  // says it failed, so it did
        {ChildFault::Missing, 5},    // never saw the request
        {ChildFault::CutShort, 9},   // answered; the line lost the end
        {ChildFault::WrongLength, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        // Put back by hand, since a row that ends with ID 9 would leave no child for the next
        // request to ID 5.
        childA->id = 5;
        childA->fault = c.fault;
        Exchange(h, setId9);
        EXPECT_EQ(childA->id, c.idAfter);
    }
}

TEST_F(EmulatorTest, LogShowsEveryCallWithItsArguments) {
    // Attached but not openable. It still takes index 0 and counts in the list, so the count is 3
    // and the first open fails.
    bus.Attach(3, false);
    Bridge& chosen = bus.Attach(7);
    bus.Attach(9);

    uint32_t count = 0;
    ASSERT_EQ(FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
    EXPECT_EQ(count, 3u);
    FT_HANDLE h = nullptr;
    EXPECT_EQ(FT_Open(0, &h), FT_DEVICE_NOT_OPENED);
    h = OpenAt(1);
    EXPECT_EQ(FT_SetTimeouts(h, 2000, 2000), FT_OK);
    EXPECT_EQ(FT_SetLatencyTimer(h, 0), FT_OK);
    Send(h, {0x04, 0xFE});
    uint8_t buffer[2];
    uint32_t got = 0;
    // Setting an ID is answered with one status byte, so asking for two comes up short and waits
    // out the 2000 ms. The log shows the one byte received as =>1.
    EXPECT_EQ(FT_Read(h, buffer, 2, &got), FT_OK);
    EXPECT_EQ(FT_ResetPort(h), FT_OK);
    PlatformSleepMs(300);
    EXPECT_EQ(bus.OpenHandles(), 1);
    EXPECT_EQ(FT_Close(h), FT_OK);

    // Calls name the bridge by its index, here 1, and not by module ID 7. Failed calls end in
    // their status, as with the refused open's 3.
    EXPECT_THAT(bus.Log(), ElementsAre("FT_ListDevices", "FT_Open(0)=3", "FT_Open(1)",
                                       "FT_SetTimeouts(1,2000,2000)", "FT_SetLatencyTimer(1,0)",
                                       "FT_Write(1,04 FE)", "FT_Read(1,2)=>1", "FT_ResetPort(1)",
                                       "Sleep(300)", "FT_Close(1)"));
    EXPECT_THAT(bus.LogOf("FT_Open"), ElementsAre("FT_Open(0)=3", "FT_Open(1)"));
    EXPECT_THAT(bus.LogOf("FT_Close(0)"), IsEmpty());
    EXPECT_EQ(bus.OpenHandles(), 0);
    EXPECT_EQ(chosen.readTimeoutMs, 2000u);
    EXPECT_EQ(chosen.writeTimeoutMs, 2000u);
    EXPECT_EQ(chosen.latencyMs, 1) << "0 is below the chip's range";
    EXPECT_EQ(chosen.portResets, 1);
    EXPECT_FALSE(chosen.open);
    // The write's USB frame, the short read's 2000 ms, then the sleep.
    EXPECT_EQ(bus.NowMs(), 2301u);
}

TEST_F(EmulatorTest, BadHandlesAreRefusedAndTouchNothing) {
    Bridge& bridge = bus.Attach(7);
    FT_HANDLE closed = OpenAt(0);
    ASSERT_EQ(FT_Close(closed), FT_OK);
    FT_HANDLE live = OpenAt(0);  // the same bridge again: the old handle must stay dead
    ASSERT_NE(live, closed);
    // Unlike the 1 and 1 that the bad calls ask for, so a timeout that slipped through to the
    // bridge would be seen.
    ASSERT_EQ(FT_SetTimeouts(live, 50, 60), FT_OK);
    // Its address is a pointer that the bus never handed out, the third kind of bad handle after
    // null and closed.
    int notAHandle = 0;

    uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    uint32_t count = 12345;
    // The calls share one buffer: the write takes its byte from index 0, the read would fill 1 to
    // 3, and the latency call would write index 2.
    const struct {
        const char* line;
        std::function<FT_STATUS(FT_HANDLE)> call;
    } calls[] = {
        {"FT_SetTimeouts(?,1,1)", [](FT_HANDLE x) { return FT_SetTimeouts(x, 1, 1); }},
        {"FT_SetLatencyTimer(?,2)", [](FT_HANDLE x) { return FT_SetLatencyTimer(x, 2); }},
        {"FT_GetLatencyTimer(?)", [&](FT_HANDLE x) { return FT_GetLatencyTimer(x, buffer + 2); }},
        {"FT_Write(?,05)",
         [&](FT_HANDLE x) {
             // Set on each call because the log prints the bytes to be written, even for a refused
             // handle. This is why index 0 ends as 05 while the rest must keep 0xEE.
             buffer[0] = 0x05;
             return FT_Write(x, buffer, 1, &count);
         }},
        {"FT_Read(?,3)", [&](FT_HANDLE x) { return FT_Read(x, buffer + 1, 3, &count); }},
        {"FT_ResetPort(?)", [](FT_HANDLE x) { return FT_ResetPort(x); }},
        {"FT_Purge(?,3)", [](FT_HANDLE x) { return FT_Purge(x, FT_PURGE_RX | FT_PURGE_TX); }},
        {"FT_Close(?)", [](FT_HANDLE x) { return FT_Close(x); }},
    };
    // Gives a read, purge or reset that wrongly got through something to take away.
    bridge.pendingReply = {0xAB};
    for (FT_HANDLE bad : {FT_HANDLE{nullptr}, closed, FT_HANDLE{&notAHandle}}) {
        for (const auto& c : calls) {
            SCOPED_TRACE(c.line);
            bus.ClearLog();
            EXPECT_EQ(c.call(bad), FT_INVALID_HANDLE);
            // A handle that belongs to no open bridge is logged as a question mark, and 1 is the
            // status for an invalid handle.
            EXPECT_THAT(bus.Log(), ElementsAre(std::string(c.line) + "=1"));
        }
    }
    EXPECT_EQ(count, 12345u);
    EXPECT_THAT(buffer, ElementsAre(0x05, 0xEE, 0xEE, 0xEE));
    EXPECT_THAT(bridge.module.received, IsEmpty());
    EXPECT_THAT(bridge.pendingReply, ElementsAre(0xAB));
    EXPECT_EQ(bridge.readTimeoutMs, 50u);
    EXPECT_EQ(bridge.latencyMs, 16);
    EXPECT_EQ(bridge.portResets, 0);
    EXPECT_TRUE(bridge.open);
    EXPECT_EQ(bus.OpenHandles(), 1);
    // The clock has not moved at all, so a refused read does not wait out a timeout either.
    EXPECT_EQ(bus.NowMs(), 0u);
}

// A purge drops what the module has begun to send by the time it runs; what
// it sends later still comes. It takes no time.
TEST_F(EmulatorTest, PurgeDropsWhatTheModuleHasSentAndKeepsWhatItSendsLater) {
    Bridge& bridge = bus.Attach(7);
    FT_HANDLE h = OpenAt(0);
    ASSERT_EQ(FT_SetTimeouts(h, 100, 100), FT_OK);
    uint8_t request = 0x05;
    uint8_t reply[2] = {};
    uint32_t count = 0;

    // Straight after the write the request is still on its way to the module.
    ASSERT_EQ(FT_Write(h, &request, 1, &count), FT_OK);
    // Kept in nanoseconds, so that even a delay of less than a millisecond caused by the purge
    // would show.
    const uint64_t afterWrite = bus.NowNs();
    EXPECT_EQ(FT_Purge(h, FT_PURGE_RX), FT_OK);
    EXPECT_EQ(bus.NowNs(), afterWrite);
    // The reply is queued as soon as the write is taken, each byte with its own time of sending.
    // The queue's size alone therefore does not say what has left the module, and a purge must go
    // by the clock.
    EXPECT_EQ(bridge.pendingReply.size(), 2u);
    // Once it has answered, the answer goes; a transmit purge drops nothing.
    PlatformSleepMs(10);
    EXPECT_EQ(FT_Purge(h, FT_PURGE_TX), FT_OK);
    EXPECT_EQ(bridge.pendingReply.size(), 2u);
    EXPECT_EQ(FT_Purge(h, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
    EXPECT_THAT(bridge.pendingReply, IsEmpty());
    ASSERT_EQ(FT_Read(h, reply, 2, &count), FT_OK);
    // The read waits out its 100 ms and finds nothing, so the purged reply does not turn up late.
    EXPECT_EQ(count, 0u);

    // A module still working on its answer when the purge runs answers after it.
    bridge.line.processingNs = 50000000;
    ASSERT_EQ(FT_Write(h, &request, 1, &count), FT_OK);
    // Sleeps for 10 of the 50 ms that the module now needs, so no byte has left when the purge
    // runs. The read's 100 ms then cover the 40 or so that remain and the trip to the host.
    PlatformSleepMs(10);
    EXPECT_EQ(FT_Purge(h, FT_PURGE_RX), FT_OK);
    ASSERT_EQ(FT_Read(h, reply, 2, &count), FT_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_THAT(reply, ElementsAre(7, morlix::emu::kStatusOk));

    // Bytes put there by hand are at the host already; a mask with no known
    // bit, or none, is refused and drops nothing.
    bridge.pendingReply = {0xAB};
    bus.ClearLog();
    EXPECT_EQ(FT_Purge(h, 0), FT_INVALID_PARAMETER);
    // The receive and transmit bits are 1 and 2, as the logged masks show, so 4 contains neither.
    EXPECT_EQ(FT_Purge(h, 4), FT_INVALID_PARAMETER);
    EXPECT_THAT(bridge.pendingReply, ElementsAre(0xAB));
    EXPECT_EQ(FT_Purge(h, FT_PURGE_RX), FT_OK);
    EXPECT_THAT(bridge.pendingReply, IsEmpty());
    EXPECT_THAT(bus.Log(), ElementsAre("FT_Purge(0,0)=6", "FT_Purge(0,4)=6", "FT_Purge(0,1)"));
}

TEST_F(EmulatorTest, ReadTakesWhatIsThereAndWaitsOutTheTimeoutWhenShort) {
    // A read that gets all it asked for takes no time, even with more bytes queued. One that falls
    // short takes the whole timeout, whether two bytes came or none. Timeout 0 returns at once
    // with what is there, and asking for 0 bytes is already complete.
    const struct {
        uint32_t timeoutMs;
        Bytes pending;
        uint32_t asked;
        uint32_t expectedGot;
        uint64_t expectedWaitMs;
    } cases[] = {
        {2000, {0x07, kOk}, 2, 2, 0},
        {2000, {0x07, kOk}, 5, 2, 2000},
        {2000, {}, 1, 0, 2000},
        {0, {0x07, kOk}, 5, 2, 0},
        {2000, {0x07, kOk, 0xAA}, 2, 2, 0},
        {2000, {0x07, kOk}, 0, 0, 0},
    };
    Bridge& bridge = bus.Attach(7);
    FT_HANDLE h = OpenAt(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.timeoutMs << " ms, asked " << c.asked);
        ASSERT_EQ(FT_SetTimeouts(h, c.timeoutMs, c.timeoutMs), FT_OK);
        // Replaces the queue, so a byte left unread by an earlier row is gone. Bytes put in this
        // way need no travel time, which is why the full reads can be expected to take 0 ms.
        bridge.pendingReply.assign(c.pending.begin(), c.pending.end());
        uint8_t buffer[8];
        std::fill(std::begin(buffer), std::end(buffer), 0xEE);
        uint32_t got = 99;
        // The clock runs on from row to row, so a row is measured by the difference.
        const uint64_t before = bus.NowMs();
        ASSERT_EQ(FT_Read(h, buffer, c.asked, &got), FT_OK);
        EXPECT_EQ(got, c.expectedGot);
        EXPECT_EQ(bus.NowMs() - before, c.expectedWaitMs);
        EXPECT_EQ(Bytes(buffer, buffer + got), Bytes(c.pending.begin(), c.pending.begin() + got));
        // Starts at the number asked for, not the number received: it is the end of what the
        // caller allowed to be written.
        for (std::size_t i = c.asked; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xEE) << i;
        EXPECT_EQ(bridge.pendingReply.size(), c.pending.size() - got) << "unread bytes stay";
    }
}

TEST_F(EmulatorTest, ScriptedRepliesStandInForTheFirmware) {
    Bridge& bridge = bus.Attach(7);
    FT_HANDLE h = OpenAt(0);
    // Needed because a timeout of 0 would return before the scripted bytes have travelled to the
    // host.
    ASSERT_EQ(FT_SetTimeouts(h, 2000, 2000), FT_OK);
    bridge.ReplyWith({0x07, kOk, 0xAA});  // long: its tail waits for the next read
    bridge.ReplyWith({'e'});              // short, and not 'd'
    // An empty script entry still uses up one request: it means no answer, not that the firmware
    // should take over.
    bridge.ReplyWith({});                 // silence

    uint8_t buffer[2];
    uint32_t got = 0;
    Send(h, {0x04, 0x09});
    ASSERT_EQ(FT_Read(h, buffer, 2, &got), FT_OK);
    EXPECT_THAT(Bytes(buffer, buffer + got), ElementsAre(0x07, kOk));
    Send(h, {0x05});
    ASSERT_EQ(FT_Read(h, buffer, 2, &got), FT_OK);
    // One read joins two replies: the unread third byte of the first and the single byte of the
    // second.
    EXPECT_THAT(Bytes(buffer, buffer + got), ElementsAre(0xAA, 'e'));
    Send(h, {0x05});
    ASSERT_EQ(FT_Read(h, buffer, 2, &got), FT_OK);
    EXPECT_EQ(got, 0u);
    // The 16 ms latency timer beats from the opening: the first reply leaves
    // at 16 ms and is at the host a frame later; the second, written then,
    // leaves at 32 ms; the third write's frame, then the silent one's 2000 ms.
    EXPECT_EQ(bus.NowMs(), 16 + 1 + 16 + 1 + 2000u);

    EXPECT_EQ(bridge.module.id, 7) << "the firmware never saw the set-id";
    EXPECT_THAT(bridge.module.commands, IsEmpty());
    // The bytes were received and kept in order, though none was carried out as a command.
    EXPECT_THAT(bridge.module.received, ElementsAre(0x04, 0x09, 0x05, 0x05));
    // Comes after the clock check because Exchange asks for more than it gets, and with the
    // timeout set here that adds another wait.
    EXPECT_EQ(Exchange(h, {0x05}), (Bytes{0x07, kOk})) << "the script is used up";
}

// What a test can observe of the bus, to show a failed call changed nothing.
struct Snapshot {
    bool open;
    uint32_t readTimeoutMs, writeTimeoutMs;
    uint8_t latencyMs;
    int portResets;
    std::deque<uint8_t> pendingReply;
    Bytes received;
    // Counted over the whole bus, unlike the other members, so an open or close on any bridge
    // makes two snapshots differ.
    int openHandles;
    // Each member is listed by hand. A member added later has to be added here too, or a change in
    // it would go unnoticed.
    bool operator==(const Snapshot& o) const {
        return open == o.open && readTimeoutMs == o.readTimeoutMs &&
               writeTimeoutMs == o.writeTimeoutMs && latencyMs == o.latencyMs &&
               portResets == o.portResets && pendingReply == o.pendingReply &&
               received == o.received && openHandles == o.openHandles;
    }
};
Snapshot Take(const Bridge& b) {
    // Filled in the order of the declarations above, so the two lists must be kept in step.
    return {b.open,       b.readTimeoutMs, b.writeTimeoutMs,  b.latencyMs,
            b.portResets, b.pendingReply,  b.module.received, Bus::Get().OpenHandles()};
}

TEST_F(EmulatorTest, FailCallMakesTheNextCallsFailAndDoNothing) {
    Bridge& used = bus.Attach(7);
    // Stays closed so that the rows for opening have a free bridge, index 1 or serial MLX00002, to
    // succeed on in the end.
    Bridge& spare = bus.Attach(8);
    FT_HANDLE h = OpenAt(0);
    used.pendingReply = {0x01};
    uint8_t buffer[4] = {};
    uint32_t count = 777;
    FT_HANDLE opened = nullptr;
    // Rows share the handles, buffer and counter, so each puts back what its last, successful call
    // changed. Order counts as well: the detail row needs the list that the row before it took
    // when it succeeded.
    const struct {
        const char* function;
        std::function<FT_STATUS()> call;
        std::function<void()> undo;  // puts back what a successful call changed
    } cases[] = {
        {"FT_ListDevices", [&] { return FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY); },
         [&] { count = 777; }},
        {"FT_Open", [&] { return FT_Open(1, &opened); },
         [&] {
             FT_Close(opened);
             opened = nullptr;
         }},
        {"FT_CreateDeviceInfoList", [&] { return FT_CreateDeviceInfoList(&count); },
         [&] { count = 777; }},
        {"FT_GetDeviceInfoDetail",
         [&] {
             return FT_GetDeviceInfoDetail(1, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr);
         },
         [&] { count = 777; }},
        {"FT_OpenEx",
         [&] {
             return FT_OpenEx(const_cast<char*>("MLX00002"), FT_OPEN_BY_SERIAL_NUMBER, &opened);
         },
         [&] {
             FT_Close(opened);
             opened = nullptr;
         }},
        {"FT_SetTimeouts", [&] { return FT_SetTimeouts(h, 5, 5); },
         [&] { FT_SetTimeouts(h, 0, 0); }},
        {"FT_SetLatencyTimer", [&] { return FT_SetLatencyTimer(h, 2); },
         [&] { FT_SetLatencyTimer(h, 16); }},
        {"FT_GetLatencyTimer",
         [&] {
             uint8_t timer = 77;
             const FT_STATUS status = FT_GetLatencyTimer(h, &timer);
             // The timer is local to this call, so a stray write is passed on by spoiling count,
             // which the loop then finds different from 777.
             if (status != FT_OK && timer != 77) count = 0;  // a failure wrote
             return status;
         },
         [] {}},
        {"FT_Write", [&] { return FT_Write(h, buffer, 0, &count); }, [&] { count = 777; }},
        {"FT_Read", [&] { return FT_Read(h, buffer, 1, &count); },
         [&] {
             // The successful read took the byte away; later rows need it queued again so that
             // their failures have something to leave alone.
             used.pendingReply = {0x01};
             count = 777;
         }},
        {"FT_ResetPort", [&] { return FT_ResetPort(h); },
         [&] {
             used.portResets = 0;
             used.pendingReply = {0x01};
         }},
        {"FT_Purge", [&] { return FT_Purge(h, FT_PURGE_RX); }, [&] { used.pendingReply = {0x01}; }},
        {"FT_Close", [&] { return FT_Close(h); },
         [&] {
             // Closing made the old handle useless, so a new one is taken. The queue is filled
             // afterwards because an open empties it.
             h = OpenAt(0);
             used.pendingReply = {0x01};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        bus.FailCall(c.function, FT_IO_ERROR, 2);
        // Taken for both bridges, as some rows aim at the spare one and a failed open must not
        // mark it open.
        const Snapshot before[] = {Take(used), Take(spare)};
        for (int i = 0; i < 2; ++i) {
            bus.ClearLog();
            EXPECT_EQ(c.call(), FT_IO_ERROR);
            ASSERT_EQ(bus.Log().size(), 1u);
            // The status asked for, 4 for the I/O error, is also what the log shows, so a forced
            // failure looks like a real one there.
            EXPECT_THAT(bus.Log()[0], ::testing::EndsWith("=4"));
        }
        EXPECT_TRUE(Take(used) == before[0]);
        EXPECT_TRUE(Take(spare) == before[1]);
        EXPECT_EQ(count, 777u);
        // The same call now works, which uses the exact number of failures and proves that the
        // row's call was valid in the first place.
        EXPECT_EQ(c.call(), FT_OK) << "two failures were asked for, not three";
        c.undo();
    }

    // A count of -1 does not run out: the five calls below all fail, until a count of 0 ends it.
    bus.FailCall("FT_Write", FT_FAILED_TO_WRITE_DEVICE, -1);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(FT_Write(h, buffer, 1, &count), FT_FAILED_TO_WRITE_DEVICE);
    bus.FailCall("FT_Write", FT_OK, 0);  // disarm
    EXPECT_EQ(FT_Write(h, buffer, 1, &count), FT_OK);
}

// What the chip holds: 16 from an open, 1 for the 0 it cannot take, the
// value set otherwise.
TEST_F(EmulatorTest, TheLatencyTimerReadsBackAsTheChipHoldsIt) {
    bus.Attach(7);
    FT_HANDLE h = OpenAt(0);
    uint8_t timer = 0;
    // The first row must stay first, since it reads the value before anything has set it. The
    // field is an int because -1 has to be told apart from 255, the highest value that can be set.
    const struct {
        int set;  // -1: none since the open
        uint8_t read;
    } cases[] = {{-1, 16}, {0, 1}, {1, 1}, {2, 2}, {40, 40}, {255, 255}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        if (c.set >= 0) {
            ASSERT_EQ(FT_SetLatencyTimer(h, static_cast<uint8_t>(c.set)), FT_OK);
        }
        // Changed before each read, since rows 0 and 1 both read back as 1 and a call that wrote
        // nothing would otherwise pass.
        timer = 99;
        EXPECT_EQ(FT_GetLatencyTimer(h, &timer), FT_OK);
        EXPECT_EQ(timer, c.read);
    }
    EXPECT_THAT(bus.LogOf("FT_GetLatencyTimer"), Contains("FT_GetLatencyTimer(0)=>40"));
    EXPECT_EQ(FT_GetLatencyTimer(h, nullptr), FT_INVALID_PARAMETER);
    ASSERT_EQ(FT_Close(h), FT_OK);
    // The last row left 255 in the bridge, so the 16 below can only come from the new open.
    h = OpenAt(0);
    EXPECT_EQ(FT_GetLatencyTimer(h, &timer), FT_OK);
    EXPECT_EQ(timer, 16) << "an open starts from the chip's default";
}

TEST_F(EmulatorTest, OpenRefusesWhatAnOpenWouldRefuseAndStartsFromDefaults) {
    bus.Attach(1, false);
    Bridge& second = bus.Attach(2);
    bus.Attach(3);
    FT_HANDLE first = OpenAt(1);
    // These settings and the queued byte below are leftovers that differ from the defaults, so the
    // second open has something to reset.
    ASSERT_EQ(FT_SetTimeouts(first, 2000, 2000), FT_OK);
    ASSERT_EQ(FT_SetLatencyTimer(first, 0), FT_OK);
    second.pendingReply = {0x01};

    const struct {
        int index;
        FT_STATUS status;
    } cases[] = {
        {-1, FT_DEVICE_NOT_FOUND},
        {3, FT_DEVICE_NOT_FOUND},
        {0, FT_DEVICE_NOT_OPENED},  // not openable
        {1, FT_DEVICE_NOT_OPENED},  // already open
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        FT_HANDLE handle = nullptr;
        EXPECT_EQ(FT_Open(c.index, &handle), c.status);
        // A refused open must not write a handle, so the caller's null remains.
        EXPECT_EQ(handle, nullptr);
    }
    EXPECT_EQ(FT_Open(2, nullptr), FT_INVALID_PARAMETER);
    // None of the refusals disturbed the open handle or added one, not even the null output
    // pointer on bridge 2, which could have been opened.
    EXPECT_EQ(bus.OpenHandles(), 1);

    ASSERT_EQ(FT_Close(first), FT_OK);
    OpenAt(1);
    EXPECT_EQ(second.readTimeoutMs, 0u);
    EXPECT_EQ(second.writeTimeoutMs, 0u);
    EXPECT_EQ(second.latencyMs, 16);
    // The byte queued before the close must not reach the next user of the bridge as if it were an
    // answer.
    EXPECT_THAT(second.pendingReply, IsEmpty());

    uint32_t count = 0;
    EXPECT_EQ(FT_ListDevices(nullptr, nullptr, FT_LIST_NUMBER_ONLY), FT_INVALID_PARAMETER);
    // Counting is the only listing tried here; flags of 0 ask for nothing known and must leave
    // count alone.
    EXPECT_EQ(FT_ListDevices(&count, nullptr, 0), FT_INVALID_PARAMETER);
    EXPECT_EQ(count, 0u);
    // Removes the bridges, so the reference second must not be used from here on.
    bus.Clear();
    count = 99;
    // An empty bus is a valid answer of 0 and not an error; count starts at 99 so that the 0 has
    // to be written.
    EXPECT_EQ(FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
    EXPECT_EQ(count, 0u);
}

}  // namespace
