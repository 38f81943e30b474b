// The master over USB: choosing a device, the direct exchange, closing.
#include <cstring>
#include <string>
#include <vector>

#include "tests/morlix/master/master_fixture.h"

namespace morlix::test {
namespace {

TEST_F(BusTest, OpenReportsNoDeviceWhenNoneIsCounted) {
    struct Case {
        const char* name;
        bool listingFails;
        Lines log;
    };
    const Case cases[] = {
        {"empty bus", false, {"FT_ListDevices"}},
        // The count is undefined after a failed listing; a bridge is attached
        // so that trusting it would open something.
        {"listing fails", true, {"FT_ListDevices=4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bus().Clear();
        if (c.listingFails) {
            bus().Attach(1);
            bus().FailCall("FT_ListDevices", FT_IO_ERROR);
        }
        {
            Morlix master;
            EXPECT_EQ(master.Open(CM_MASTER_ID), 0);
            EXPECT_STREQ(master.errorText, "No FT device found\r\n");
            EXPECT_EQ(master.ftHandle, nullptr);
        }
        EXPECT_EQ(bus().Log(), c.log);
    }
}

TEST_F(BusTest, OpenMasterIdTakesFirstDeviceThatOpensWithoutAskingIt) {
    bus().Attach(1, /*openable=*/false);
    bus().Attach(2);
    bus().Attach(3);
    Morlix master;
    master.id = 42;

    EXPECT_EQ(master.Open(CM_MASTER_ID), 1);

    // Index 0 is never closed, index 2 never opened, and no frame goes out.
    EXPECT_EQ(bus().Log(), (Lines{"FT_ListDevices", "FT_Open(0)=3", "FT_Open(1)",
                                  "FT_SetTimeouts(1,2000,2000)", "FT_SetLatencyTimer(1,0)"}));
    EXPECT_EQ(master.id, 42);
    EXPECT_EQ(bus().bridge(1).readTimeoutMs, 2000u);
    EXPECT_EQ(bus().bridge(1).writeTimeoutMs, 2000u);
    EXPECT_EQ(bus().bridge(1).latencyMs, 1);
    EXPECT_TRUE(bus().bridge(1).module.received.empty());
    EXPECT_EQ(bus().OpenHandles(), 1);
}

TEST_F(BusTest, OpenByIdAsksEachDeviceUntilOneAnswersThatId) {
    bus().Attach(3);
    bus().Attach(7);
    bus().Attach(9);
    Morlix master;

    EXPECT_EQ(master.Open(7), 1);

    EXPECT_EQ(bus().Log(), (Lines{"FT_ListDevices", "FT_Open(0)", "FT_SetTimeouts(0,2000,2000)",
                                  "FT_Write(0,05)", "FT_Read(0,2)=>2", "FT_Close(0)", "FT_Open(1)",
                                  "FT_SetTimeouts(1,2000,2000)", "FT_Write(1,05)",
                                  "FT_Read(1,2)=>2", "FT_SetLatencyTimer(1,0)"}));
    EXPECT_EQ(master.id, 7);
    EXPECT_EQ(bus().OpenHandles(), 1);
    EXPECT_TRUE(bus().bridge(1).open);
}

TEST_F(BusTest, OpenByIdThatNoDeviceAnswersClosesEveryDeviceItTried) {
    bus().Attach(4).ReplyWith({});  // answers nothing at all
    bus().Attach(3);
    bus().Attach(9);
    {
        Morlix master;
        EXPECT_EQ(master.Open(7), 0);
        EXPECT_STREQ(master.errorText, "Target ID device not found\r\n");
        EXPECT_EQ(master.ftHandle, nullptr);
        EXPECT_EQ(master.id, 9);  // the last ID a device reported
        EXPECT_EQ(bus().LogOf("FT_Open"), (Lines{"FT_Open(0)", "FT_Open(1)", "FT_Open(2)"}));
        EXPECT_EQ(bus().LogOf("FT_Close"), (Lines{"FT_Close(0)", "FT_Close(1)", "FT_Close(2)"}));
        EXPECT_EQ(bus().OpenHandles(), 0);
        // The silent device took its write's USB frame and its read timeout.
        // The other two answered through the latency timer, still at its
        // 16 ms default while the ID is asked: it counts from the opening, so
        // both reply bytes leave at its first beat, 16 ms after it, and a USB
        // frame brings them over.
        const double answered = 16 + 1;
        EXPECT_NEAR(MsSince(0), 1 + 2000 + 2 * answered, kModelSlackMs);
        bus().ClearLog();
    }
    EXPECT_TRUE(bus().Log().empty());  // nothing left for the destructor to close
}

TEST_F(BusTest, OpenGoesOnWhenTheTimeoutsCannotBeSet) {
    for (const uint8_t target : {CM_MASTER_ID, uint8_t{7}}) {
        SCOPED_TRACE(static_cast<int>(target));
        bus().Clear();
        bus().Attach(7);
        bus().FailCall("FT_SetTimeouts", FT_IO_ERROR);
        Morlix master;
        EXPECT_EQ(master.Open(target), 1);
        EXPECT_STREQ(master.errorText, "FT_SetTimeouts failed\n");
        EXPECT_EQ(master.timeoutMs, 2000u);
        EXPECT_EQ(bus().LogOf("FT_SetTimeouts"), (Lines{"FT_SetTimeouts(0,2000,2000)=4"}));
        EXPECT_EQ(bus().LogOf("FT_SetLatencyTimer"), (Lines{"FT_SetLatencyTimer(0,0)"}));
    }
}

TEST_F(BusTest, OpenOnAnOpenMasterClosesTheDeviceFirst) {
    bus().Attach(1);
    bus().Attach(2);
    Morlix master;
    ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
    bus().ClearLog();

    // Were device 0 still open, FT_Open(0) would fail and device 1 be taken.
    EXPECT_EQ(master.Open(CM_MASTER_ID), 1);
    EXPECT_EQ(bus().Log(), (Lines{"FT_Close(0)", "FT_ListDevices", "FT_Open(0)",
                                  "FT_SetTimeouts(0,2000,2000)", "FT_SetLatencyTimer(0,0)"}));
    EXPECT_EQ(bus().OpenHandles(), 1);
}

// Nothing is sent, and the failure says why instead of leaving an earlier,
// unrelated message for the caller to print.
TEST_F(BusTest, TransferOnAClosedMasterSendsNothingAndSaysSo) {
    bus().Attach(1);
    Morlix master;
    for (const bool openedBefore : {false, true}) {
        SCOPED_TRACE(openedBefore ? "after Close" : "never opened");
        if (openedBefore) {
            ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
            master.Close();
        }
        bus().ClearLog();
        FormatError(master.errorText, "earlier");
        master.status = 'x';
        master.id = 42;
        uint8_t destination = 0xAA;

        EXPECT_EQ(master.Transfer(CM_CMD_GET_ID, nullptr, 0, &destination, 1, 1), 0);
        EXPECT_STREQ(master.errorText, "No FT device open\r\n");
        FormatError(master.errorText, "earlier");
        EXPECT_EQ(master.GetModuleId(), 0);
        EXPECT_STREQ(master.errorText, "No FT device open\r\n");
        FormatError(master.errorText, "earlier");
        EXPECT_EQ(master.SetModuleId(7), 0);

        EXPECT_TRUE(bus().Log().empty());
        EXPECT_STREQ(master.errorText, "No FT device open\r\n");
        EXPECT_EQ(master.status, 'x');
        EXPECT_EQ(master.id, 42);
        EXPECT_EQ(destination, 0xAA);
    }
}

// A marker for a new message of the master's own that ends in "\r\n".
constexpr const char* kSomeNewMessage = "\r\n";
constexpr uint8_t kStatusBefore = 0x55;

TEST_F(OpenMasterTest, GetModuleIdTakesOnlyAFullLengthReplyAsData) {
    struct Case {
        const char* name;
        Bytes reply;
        int result;
        uint8_t id;
        uint8_t status;
        const char* message;  // null: errorText unchanged
        uint16_t received;
        double waitedMs;
    };
    // A full reply comes after the exchange's line time; a short one leaves
    // the read waiting for its whole timeout after the write's USB frame.
    const double full = ExchangeMs(1, 2);
    const double timeout = 1 + 2000;
    const Case cases[] = {
        {"id and ok", {0x07, 'd'}, 1, 7, 'd', nullptr, 2, full},
        // A full-length reply succeeds whatever its status byte.
        {"id and failure status", {0x07, 'e'}, 1, 7, 'e', nullptr, 2, full},
        // A lone 'd' must never become ID 100.
        {"lone d",
         {'d'},
         0,
         42,
         'd',
         "Read size missmatch: required 2  actual 1  Status 100\r\n",
         1,
         timeout},
        {"lone e",
         {'e'},
         0,
         42,
         'e',
         "Read size missmatch: required 2  actual 1  Status 101\r\n",
         1,
         timeout},
        {"nothing", {}, 0, 42, kStatusBefore, kSomeNewMessage, 0, timeout},
        // The two extra bytes come behind the two asked for, which the read
        // has by then.
        {"longer than asked", {0x07, 'd', 0x33, 0x44}, 1, 7, 'd', nullptr, 2, full},
    };
    // A case whose reply came short leaves the line out of step: the next
    // case's exchange purges before it writes.
    bool purgeFirst = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bridge->pendingReply.clear();
        bridge->ReplyWith(c.reply);
        bus().ClearLog();
        const morlix::emu::ModelNs start = bus().NowNs();
        master.id = 42;
        master.status = kStatusBefore;
        FormatError(master.errorText, "earlier");

        EXPECT_EQ(master.GetModuleId(), c.result);

        EXPECT_EQ(master.id, c.id);
        EXPECT_EQ(master.status, c.status);
        EXPECT_EQ(master.ReceivedLength(), c.received);
        if (c.message == nullptr) {
            EXPECT_STREQ(master.errorText, "earlier");
        } else if (c.message == kSomeNewMessage) {
            EXPECT_TRUE(EndsWith(master.errorText, "\r\n")) << master.errorText;
        } else {
            EXPECT_STREQ(master.errorText, c.message);
        }
        Lines expected{"FT_Write(0,05)", "FT_Read(0,2)=>" + std::to_string(c.received)};
        if (purgeFirst) expected.insert(expected.begin(), "FT_Purge(0,3)");
        EXPECT_EQ(bus().Log(), expected);
        EXPECT_NEAR(MsSince(start), c.waitedMs, kModelSlackMs);
        purgeFirst = c.received < 2;
    }
}

// A caller that wants only the status may pass no destination: a good reply
// still succeeds, and its data go nowhere, the master's own as a child's.
TEST_F(ChildForwardingTest, NullDestinationTakesAGoodReply) {
    ControlModule& child = AddChild(2, 5);
    master.id = 42;
    const struct {
        const char* name;
        ControlModule* module;
        Bytes reply;  // the ID 7 where the module's is 42 or 5
    } cases[] = {
        {"the master", &master, {0x07, 'd'}},
        {"a child", &child, {0x02, 0x05, 0x03, 0x00, 0x07, 'd', 0x6B, 'd'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t before = c.module->id;
        bridge->ReplyWith(c.reply);
        EXPECT_EQ(c.module->Transfer(CM_CMD_GET_ID, nullptr, 0, nullptr, 1, 1), 1)
            << c.module->errorText;
        EXPECT_EQ(c.module->status, 'd');
        EXPECT_EQ(c.module->id, before);
        EXPECT_EQ(master.ReceivedLength(), static_cast<int>(c.reply.size()));
    }
}

// Open(parent, port, id) and Command3 test a reply byte of the call itself;
// on the master that byte must come from a full reply, never from a short one.
TEST_F(OpenMasterTest, ReplyByteCommandsPassOnlyOnTheExpectedByteOfAFullReply) {
    Morlix other;
    struct Case {
        const char* name;
        bool open;  // Open(&other, 3, 9), else Command3
        Bytes reply;
        int result;
        const char* message;  // null: errorText unchanged
    };
    const Case cases[] = {
        {"open answered 0", true, {0x00, 'd'}, 1, nullptr},
        {"open answered 1", true, {0x01, 'd'}, 0, "Unexpected return value\r\n"},
        {"open answered a lone d", true, {'d'}, 0, "Unable to open ID=9 module\r\n"},
        {"command 3 answered 3", false, {0x03, 'd'}, 1, nullptr},
        {"command 3 answered 1", false, {0x01, 'd'}, 0, "Unexpected return value\r\n"},
        {"command 3 answered a lone d",
         false,
         {'d'},
         0,
         "Read size missmatch: required 2  actual 1  Status 100\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bridge->pendingReply.clear();
        bridge->ReplyWith(c.reply);
        FormatError(master.errorText, "earlier");

        EXPECT_EQ(c.open ? master.Open(&other, 3, 9) : master.Command3(), c.result);

        EXPECT_STREQ(master.errorText, c.message == nullptr ? "earlier" : c.message);
    }
}

TEST_F(OpenMasterTest, SetModuleIdTakesItsOneReplyByteAsStatus) {
    struct Case {
        const char* name;
        Bytes reply;
        int result;
        uint8_t id;
        uint8_t status;
    };
    const Case cases[] = {
        {"ok", {'d'}, 1, 7, 'd'},
        {"failure status", {'e'}, 1, 7, 'e'},
        {"zero", {0x00}, 1, 7, 0x00},
        {"longer than asked", {'e', 'd'}, 1, 7, 'e'},
        {"nothing", {}, 0, 42, kStatusBefore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bridge->pendingReply.clear();
        bridge->ReplyWith(c.reply);
        bus().ClearLog();
        master.id = 42;
        master.status = kStatusBefore;

        EXPECT_EQ(master.SetModuleId(7), c.result);

        EXPECT_EQ(master.id, c.id);
        EXPECT_EQ(master.status, c.status);
        const std::string got = c.reply.empty() ? "0" : "1";
        EXPECT_EQ(bus().Log(), (Lines{"FT_Write(0,04 07)", "FT_Read(0,1)=>" + got}));
    }
}

TEST_F(OpenMasterTest, FrameLengthsAboveTheBuffersAreRefusedBeforeAnythingIsSent) {
    struct Case {
        uint16_t dataLength;
        uint16_t replyLength;
        bool sent;
    };
    const Case cases[] = {
        {255, 0, true}, {0, 255, true}, {256, 0, false}, {0, 256, false}, {300, 300, false},
    };
    std::vector<uint8_t> data(300, 0x5A);
    std::vector<uint8_t> destination(300, 0xAA);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.dataLength) + " out, " + std::to_string(c.replyLength) +
                     " back");
        bus().ClearLog();
        destination.assign(destination.size(), 0xAA);
        Bytes reply(c.replyLength, 0x11);
        reply.push_back('d');
        bridge->pendingReply.clear();
        bridge->scriptedReplies.clear();
        bridge->ReplyWith(reply);
        FormatError(master.errorText, "earlier");

        const int result = master.Transfer(CM_CMD_WRITE_AUX, data.data(), c.dataLength,
                                           destination.data(), c.replyLength, 1);

        if (c.sent) {
            EXPECT_EQ(result, 1);
            const Lines writes = bus().LogOf("FT_Write");
            ASSERT_EQ(writes.size(), 1u);
            EXPECT_EQ(WrittenBytes(writes[0]).size(), c.dataLength + 1u);
            const std::string count = std::to_string(c.replyLength + 1);
            EXPECT_EQ(bus().LogOf("FT_Read"), (Lines{"FT_Read(0," + count + ")=>" + count}));
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(bus().Log().empty());
            EXPECT_STRNE(master.errorText, "earlier");
            EXPECT_TRUE(EndsWith(master.errorText, "\r\n")) << master.errorText;
            EXPECT_EQ(destination[0], 0xAA);
        }
    }
}

TEST_F(OpenMasterTest, FailingWriteOrReadLeavesItsStatusAndTheDeviceOpen) {
    struct Case {
        const char* function;
        const char* message;
        Lines log;
    };
    const Case cases[] = {
        {"FT_Write", "Fail in FT_Write 4\r\n", {"FT_Write(0,05)=4"}},
        {"FT_Read", "Fail in FT_Read 4\r\n", {"FT_Write(0,05)", "FT_Read(0,2)=4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        bus().ClearLog();
        bridge->pendingReply.clear();
        bus().FailCall(c.function, FT_IO_ERROR);
        master.id = 42;
        master.status = kStatusBefore;

        EXPECT_EQ(master.GetModuleId(), 0);

        EXPECT_STREQ(master.errorText, c.message);
        EXPECT_EQ(master.lastFtStatus, static_cast<FT_STATUS>(FT_IO_ERROR));
        EXPECT_EQ(master.id, 42);
        EXPECT_EQ(master.status, kStatusBefore);
        EXPECT_EQ(bus().Log(), c.log);

        // Nothing is retried, and the next exchange works on the same device.
        bridge->pendingReply.clear();
        EXPECT_EQ(master.GetModuleId(), 1);
        EXPECT_EQ(master.id, 1);
        EXPECT_EQ(bus().OpenHandles(), 1);
    }
}

TEST_F(BusTest, CloseAlwaysSucceedsAndDestructionClosesOnlyAnOpenDevice) {
    bus().Attach(1);
    {
        Morlix master;
        ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
        bus().ClearLog();
        EXPECT_EQ(master.Close(), 1);
        EXPECT_EQ(master.Close(), 1);
        EXPECT_EQ(master.ftHandle, nullptr);
        // The second Close hands the null handle on, which the bus refuses.
        EXPECT_EQ(bus().Log(), (Lines{"FT_Close(0)", "FT_Close(?)=1"}));
        bus().ClearLog();
    }
    EXPECT_TRUE(bus().Log().empty());

    {
        Morlix master;
        ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
        bus().ClearLog();
    }
    EXPECT_EQ(bus().Log(), (Lines{"FT_Close(0)"}));
    EXPECT_EQ(bus().OpenHandles(), 0);
}

}  // namespace
}  // namespace morlix::test
