// The master opened by its bridge's serial number.
#include <string>

#include "tests/morlix/master/master_fixture.h"

namespace morlix::test {
namespace {

TEST_F(BusTest, OpenBySerialTakesThatBridgeAndSetsItUpAsOpenDoes) {
    bus().Attach(1);
    bus().Attach(2);
    Morlix master;
    // No attached module has ID 42, so an open that asked the module for its ID would replace it
    // with 2.
    master.id = 42;

    ASSERT_EQ(master.OpenBySerial("MLX00002"), 1) << master.errorText;

    // Nothing is asked of the module; only that bridge is opened.
    EXPECT_EQ(bus().Log(), (Lines{"FT_OpenEx(serial:MLX00002)=>1", "FT_SetTimeouts(1,2000,2000)",
                                  "FT_SetLatencyTimer(1,0)"}));
    EXPECT_EQ(master.id, 42);
    // The call logged above asks for 0, yet the emulated bridge ends up at 1 ms.
    EXPECT_EQ(bus().bridge(1).latencyMs, 1);
    EXPECT_FALSE(bus().bridge(0).open);
    ASSERT_EQ(master.GetModuleId(), 1);
    EXPECT_EQ(master.id, 2);
}

TEST_F(BusTest, OpenBySerialSaysWhyNothingOpened) {
    struct Case {
        const char* name;
        int bridges;  // attached, all openable but the one named "BUSY"
        const char* serial;
        const char* message;
    };
    // Both strings must outlive `cases`, which keeps only their c_str() pointers. Of the 300
    // characters, the message repeats the first 64.
    const std::string longSerial(300, 'S');
    const std::string longMessage =
        "No FT device with serial number " + std::string(64, 'S') + " found\r\n";
    const Case cases[] = {
        {"empty bus", 0, "MLX00001", "No FT device found\r\n"},
        {"no such serial", 2, "MLX00009", "No FT device with serial number MLX00009 found\r\n"},
        {"compared whole", 2, "MLX0000", "No FT device with serial number MLX0000 found\r\n"},
        {"in use", 2, "BUSY", "Cannot open FT device with serial number BUSY: FT_OpenEx 3\r\n"},
        {"null", 2, nullptr, "No serial number given\r\n"},
        {"empty", 2, "", "No serial number given\r\n"},
        {"far too long", 2, longSerial.c_str(), longMessage.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bus().Clear();
        for (int i = 0; i < c.bridges; ++i) bus().Attach(static_cast<uint8_t>(i + 1));
        // Bridge 1 gives up MLX00002 for this name, while bridge 0 keeps MLX00001. That makes
        // "MLX0000" a mere prefix of an attached serial, which a partial comparison would accept.
        if (c.bridges > 0) bus().bridge(1).serialNumber = "BUSY";
        FT_HANDLE other = nullptr;
        if (c.bridges > 0) {
            // Holding bridge 1 open outside the master makes "BUSY" a serial that is found but
            // refused with status 3.
            ASSERT_EQ(FT_Open(1, &other), FT_OK);
        }
        {
            // The master is destroyed before handles are counted, so the one expected afterwards
            // is `other`.
            Morlix master;
            EXPECT_EQ(master.OpenBySerial(c.serial), 0);
            EXPECT_STREQ(master.errorText, c.message);
            EXPECT_EQ(master.ftHandle, nullptr);
        }
        EXPECT_EQ(bus().OpenHandles(), c.bridges > 0 ? 1 : 0) << "nothing left open";
        if (other != nullptr) FT_Close(other);
    }
}

TEST_F(BusTest, OpenBySerialClosesAnOpenDeviceFirstAndGoesOnWithoutTimeouts) {
    bus().Attach(1);
    bus().Attach(2);
    Morlix master;
    ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
    bus().ClearLog();
    // Status 4 from this call must not stop the open: the latency timer is still set and the
    // result is 1.
    bus().FailCall("FT_SetTimeouts", FT_IO_ERROR);

    EXPECT_EQ(master.OpenBySerial("MLX00001"), 1);

    EXPECT_EQ(bus().Log(), (Lines{"FT_Close(0)", "FT_OpenEx(serial:MLX00001)=>0",
                                  "FT_SetTimeouts(0,2000,2000)=4", "FT_SetLatencyTimer(0,0)"}));
    EXPECT_STREQ(master.errorText, "FT_SetTimeouts failed\n");
    // The latency call that succeeds afterwards does not overwrite the failed status.
    EXPECT_EQ(master.lastFtStatus, static_cast<FT_STATUS>(FT_IO_ERROR));
    EXPECT_EQ(bus().OpenHandles(), 1);
    master.Close();
    EXPECT_EQ(bus().OpenHandles(), 0);
}

}  // namespace
}  // namespace morlix::test
