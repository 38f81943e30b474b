// Listing and opening emulated bridges by what they report: serial number,
// description and location, through the D2XX calls alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "morlix/emulator/emulator.h"

namespace {

using morlix::emu::Bridge;
using morlix::emu::Bus;
using ::testing::ElementsAre;

// Checks how bridges are found, listed and opened, and what the bus tells its two kinds of
// observer. Each test starts from an emptied shared bus, attaches bridges or loads a whole state,
// makes D2XX calls and compares outputs, log lines and module memory. FT_CreateDeviceInfoList
// takes a snapshot and FT_GetDeviceInfoDetail reads from it, so their order matters. The later
// fixtures record what a change listener hears on writes and what bridge holds are asked on open,
// close and listing.
class DeviceInfoTest : public ::testing::Test {
  protected:
    void SetUp() override { bus.Clear(); }
    void TearDown() override { bus.Clear(); }
    Bus& bus = Bus::Get();
};

// FT_OpenEx takes its argument as a plain void pointer whatever the way of opening, so constness
// has to be cast away for literals; the text may only be read.
void* Text(const char* text) { return const_cast<char*>(text); }
// For opening by location the number itself travels in the pointer argument, so the result must
// not be dereferenced. It is widened to pointer size first, as a 32-bit value cannot be cast
// directly without a size mismatch on 64-bit hosts.
void* Location(uint32_t id) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)); }

TEST_F(DeviceInfoTest, DetailReportsEachBridgeAndWhetherItIsOpen) {
    bus.Attach(1);
    Bridge& second = bus.Attach(2);
    second.description = "Rack B";
    FT_HANDLE h = nullptr;
    // Opened before the list is taken, because the flags and the handle in the list are those of
    // that moment.
    ASSERT_EQ(FT_Open(1, &h), FT_OK);

    uint32_t count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    EXPECT_EQ(count, 2u);
    const struct {
        uint32_t index, flags, location;
        const char* serial;
        const char* description;
        FT_HANDLE handle;
    } cases[] = {
        {0, 0, 0x01100000, "MLX00001", "Morlix USB bridge", nullptr},
        {1, FT_FLAGS_OPENED, 0x01200000, "MLX00002", "Rack B", h},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        // Outputs start from values that no row expects, so one that the call leaves untouched
        // shows up as a mismatch.
        uint32_t flags = 99, type = 99, id = 0, location = 0;
        char serial[FT_SERIAL_NUMBER_SIZE] = "junk";
        char description[FT_DESCRIPTION_SIZE] = "junk";
        // Starts non-null so that the null expected for the closed bridge has to be written by the
        // call.
        FT_HANDLE handle = reinterpret_cast<FT_HANDLE>(1);
        ASSERT_EQ(FT_GetDeviceInfoDetail(c.index, &flags, &type, &id, &location, serial,
                                         description, &handle),
                  FT_OK);
        EXPECT_EQ(flags, c.flags);
        EXPECT_EQ(type, FT_DEVICE_232R);
        EXPECT_EQ(id, 0x04036001u);
        EXPECT_EQ(location, c.location);
        EXPECT_STREQ(serial, c.serial);
        EXPECT_STREQ(description, c.description);
        EXPECT_EQ(handle, c.handle);
    }
    // Every pointer may be left out.
    EXPECT_EQ(
        FT_GetDeviceInfoDetail(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        FT_OK);
    // Two bridges have the indexes 0 and 1, so 2 is the first one past the end.
    EXPECT_EQ(
        FT_GetDeviceInfoDetail(2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_CreateDeviceInfoList(nullptr), FT_INVALID_PARAMETER);
    // In the log a success may carry its result after =>, here the count 2, while a failure
    // carries its status after a plain =, here 6 for the invalid parameter.
    EXPECT_THAT(bus.LogOf("FT_CreateDeviceInfoList"),
                ElementsAre("FT_CreateDeviceInfoList=>2", "FT_CreateDeviceInfoList=6"));
    EXPECT_THAT(bus.LogOf("FT_GetDeviceInfoDetail"),
                ElementsAre("FT_GetDeviceInfoDetail(0)", "FT_GetDeviceInfoDetail(1)",
                            "FT_GetDeviceInfoDetail(0)", "FT_GetDeviceInfoDetail(2)=2"));
}

TEST_F(DeviceInfoTest, DetailDescribesTheSnapshotNotTheBusOfNow) {
    bus.Attach(1);
    uint32_t count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_Open(0, &h), FT_OK);
    // Both the open above and this attach come after the list was taken, so neither may show in
    // the details: flags stay 0 and index 1 does not exist.
    bus.Attach(2);
    uint32_t flags = 99;
    EXPECT_EQ(
        FT_GetDeviceInfoDetail(0, &flags, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        FT_OK);
    EXPECT_EQ(flags, 0u) << "the device was closed when the list was taken";
    EXPECT_EQ(
        FT_GetDeviceInfoDetail(1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        FT_DEVICE_NOT_FOUND);
    // Clearing throws the snapshot away too. Index 0 was good a moment ago, and the status now
    // says that no list exists, not that the device is missing.
    bus.Clear();
    EXPECT_EQ(
        FT_GetDeviceInfoDetail(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        FT_DEVICE_LIST_NOT_READY)
        << "a new bus has no snapshot";
}

TEST_F(DeviceInfoTest, LongStringsAreCutShortAndEndInNul) {
    Bridge& bridge = bus.Attach(1);
    // Both texts are longer than the fields they are reported in, so the list has to cut them.
    bridge.serialNumber = std::string(40, 'S');
    bridge.description = std::string(100, 'D');
    uint32_t count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    // Four bytes longer than the field and filled with 'x' below, so a write past the field's end
    // lands in memory the test can look at.
    char serial[FT_SERIAL_NUMBER_SIZE + 4];
    char description[FT_DESCRIPTION_SIZE + 4];
    std::memset(serial, 'x', sizeof serial);
    std::memset(description, 'x', sizeof description);
    ASSERT_EQ(
        FT_GetDeviceInfoDetail(0, nullptr, nullptr, nullptr, nullptr, serial, description, nullptr),
        FT_OK);
    // The field's last byte holds the NUL, which leaves one character fewer than its size for
    // text.
    EXPECT_EQ(std::string(serial), std::string(FT_SERIAL_NUMBER_SIZE - 1, 'S'));
    EXPECT_EQ(std::string(description), std::string(FT_DESCRIPTION_SIZE - 1, 'D'));
    EXPECT_EQ(serial[FT_SERIAL_NUMBER_SIZE], 'x') << "nothing written past the field";
    EXPECT_EQ(description[FT_DESCRIPTION_SIZE], 'x');

    // What the list shows opens the device, and so does the whole text.
    for (const auto& [what, how] :
         {std::pair<std::string, uint32_t>{serial, FT_OPEN_BY_SERIAL_NUMBER},
          {description, FT_OPEN_BY_DESCRIPTION},
          {bridge.serialNumber, FT_OPEN_BY_SERIAL_NUMBER}}) {
        FT_HANDLE h = nullptr;
        EXPECT_EQ(FT_OpenEx(const_cast<char*>(what.c_str()), how, &h), FT_OK) << what;
        // Closed in each turn, since all three texts name the same bridge and an open bridge
        // refuses a second open.
        EXPECT_EQ(FT_Close(h), FT_OK);
    }
    FT_HANDLE h = nullptr;
    // Matching the cut text does not mean matching any beginning: a shorter prefix than the one
    // the list shows finds nothing.
    EXPECT_EQ(FT_OpenEx(const_cast<char*>("SSS"), FT_OPEN_BY_SERIAL_NUMBER, &h),
              FT_DEVICE_NOT_FOUND);
}

TEST_F(DeviceInfoTest, OpenExFindsTheFirstMatchAndRefusesWhatOpenRefuses) {
    bus.Attach(1);
    // Bridges 1 and 2 share a description, so opening by it has to choose, and the table expects
    // the lower index.
    bus.Attach(2).description = "Rack B";
    bus.Attach(3).description = "Rack B";
    // The second argument makes the bridge one that is present and can be found but refuses to
    // open, which gives a status other than not found.
    bus.Attach(4, false).serialNumber = "LOCKED";

    const struct {
        const char* name;
        void* arg;
        uint32_t how;
        FT_STATUS status;
        int index;  // bridge opened, -1 for none
        const char* line;
    } cases[] = {
        {"serial", Text("MLX00002"), FT_OPEN_BY_SERIAL_NUMBER, FT_OK, 1,
         "FT_OpenEx(serial:MLX00002)=>1"},
        {"serial compared whole", Text("MLX0000"), FT_OPEN_BY_SERIAL_NUMBER, FT_DEVICE_NOT_FOUND,
         -1, "FT_OpenEx(serial:MLX0000)=2"},
        {"description, first of two", Text("Rack B"), FT_OPEN_BY_DESCRIPTION, FT_OK, 1,
         "FT_OpenEx(description:Rack B)=>1"},
        {"location", Location(0x01300000), FT_OPEN_BY_LOCATION, FT_OK, 2,
         "FT_OpenEx(location:0x01300000)=>2"},
        {"location of nothing", Location(0x01F00000), FT_OPEN_BY_LOCATION, FT_DEVICE_NOT_FOUND, -1,
         "FT_OpenEx(location:0x01F00000)=2"},
        {"not openable", Text("LOCKED"), FT_OPEN_BY_SERIAL_NUMBER, FT_DEVICE_NOT_OPENED, -1,
         "FT_OpenEx(serial:LOCKED)=3"},
        {"null text", nullptr, FT_OPEN_BY_SERIAL_NUMBER, FT_INVALID_PARAMETER, -1,
         "FT_OpenEx(serial:(null))=6"},
        {"unknown way", Text("MLX00001"), 8, FT_INVALID_PARAMETER, -1, "FT_OpenEx(how:8)=6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is compared as a whole below, so it must hold this call's line alone.
        bus.ClearLog();
        FT_HANDLE h = nullptr;
        EXPECT_EQ(FT_OpenEx(c.arg, c.how, &h), c.status);
        EXPECT_THAT(bus.Log(), ElementsAre(c.line));
        if (c.index < 0) {
            // A refused open must leave the caller's handle as it was, still null from its
            // initialisation.
            EXPECT_EQ(h, nullptr);
            continue;
        }
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(bus.bridge(static_cast<std::size_t>(c.index)).open);
        // The handle works like FT_Open's, and the bridge cannot be opened twice.
        FT_HANDLE again = nullptr;
        // The same way of opening is tried again, and then the index. With two bridges named Rack
        // B this also shows that the search does not go on from an open first match to the free
        // second one.
        EXPECT_EQ(FT_OpenEx(c.arg, c.how, &again), FT_DEVICE_NOT_OPENED);
        EXPECT_EQ(FT_Open(c.index, &again), FT_DEVICE_NOT_OPENED);
        // Several rows open bridge 1, so each has to hand it back for the next.
        EXPECT_EQ(FT_Close(h), FT_OK);
    }
    EXPECT_EQ(FT_OpenEx(Text("MLX00001"), FT_OPEN_BY_SERIAL_NUMBER, nullptr), FT_INVALID_PARAMETER);
    // Refused opens must not leave a handle behind either.
    EXPECT_EQ(bus.OpenHandles(), 0);
}

TEST_F(DeviceInfoTest, LoadAndSnapshotCarryTheWholeBus) {
    // This is a value of its own: the changes below reach the bus only through Load.
    morlix::emu::BusState state = morlix::emu::DefaultBusState();
    ASSERT_EQ(state.bridges.size(), 2u);
    state.bridges[1].serialNumber = "OTHER";
    state.bridges[1].master.auxByte = 0x5A;
    state.bridges[1].children[0].module.settings[11] = 0x3F;
    bus.Load(state);
    EXPECT_EQ(bus.BridgeCount(), 2u);
    EXPECT_EQ(bus.bridge(1).serialNumber, "OTHER");
    EXPECT_EQ(bus.bridge(1).locationId, 0x01200000u);
    EXPECT_EQ(bus.bridge(1).module.auxByte, 0x5A);
    // Children are looked up by port and then ID. These two exist on different bridges of the
    // default bus, so finding both shows that the children stayed with their bridge.
    ASSERT_NE(bus.bridge(0).module.FindChild(2, 12), nullptr);
    ASSERT_NE(bus.bridge(1).module.FindChild(1, 3), nullptr);
    EXPECT_EQ(bus.bridge(1).module.FindChild(1, 3)->settings[11], 0x3F);

    // Taken back out of the live bus, so the changed values have now gone through both directions,
    // into the modules and out again.
    const morlix::emu::BusState back = bus.Snapshot();
    ASSERT_EQ(back.bridges.size(), 2u);
    EXPECT_EQ(back.bridges[1].serialNumber, "OTHER");
    EXPECT_EQ(back.bridges[1].master.auxByte, 0x5A);
    EXPECT_EQ(back.bridges[1].children[0].module.settings[11], 0x3F);
    EXPECT_EQ(back.bridges[0].children.size(), 3u);
}

// A write that the module takes reaches the change listener before the
// reply can be read; refused and failed writes do not.
class ChangeListenerTest : public DeviceInfoTest {
  protected:
    // The bus is filled before the listener is set and the bridge opened, so heard starts empty
    // and h belongs to bridge 0 of the default bus.
    void SetUp() override {
        DeviceInfoTest::SetUp();
        bus.LoadDefault();
        bus.SetChangeListener(
            [this](const morlix::emu::BusState& state, const morlix::emu::ChangedModule& which) {
                // The state arrives by reference and is copied here, so each entry keeps the bus
                // as it was at that write even after later ones.
                heard.push_back({state, which});
                return true;
            });
        ASSERT_EQ(FT_Open(0, &h), FT_OK);
    }
    void TearDown() override {
        // The listener captures this fixture, which is gone after the test while the bus stays, so
        // it is removed before the base class clears the bus.
        bus.SetChangeListener(nullptr);
        DeviceInfoTest::TearDown();
    }
    void Send(std::vector<uint8_t> bytes) {
        uint32_t written = 0;
        // A failed assertion here leaves only this helper; the test that called it goes on.
        ASSERT_EQ(FT_Write(h, bytes.data(), static_cast<uint32_t>(bytes.size()), &written), FT_OK);
    }
    struct Heard {
        morlix::emu::BusState state;
        morlix::emu::ChangedModule which;
    };
    std::vector<Heard> heard;
    FT_HANDLE h = nullptr;
};

TEST_F(ChangeListenerTest, MasterWritesAreHeardWithTheNewState) {
    Send({0x04, 0x09});                                            // set ID 9
    Send({0x07, 0x42});                                            // aux byte
    Send({0x09, 1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x00, 0x80, 0x3F});  // settings
    Send({0x04, 0xFF});                                            // refused
    Send({0x05});                                                  // a read
    // Five requests went out, but the refused ID and the read changed nothing, so three are heard.
    ASSERT_EQ(heard.size(), 3u);
    for (const Heard& h0 : heard) {
        EXPECT_EQ(h0.which.bridge, 0u);
        // Child -1 means the bridge's own module; children count from 0.
        EXPECT_EQ(h0.which.child, -1);
    }
    EXPECT_EQ(heard[0].state.bridges[0].master.id, 9);
    EXPECT_EQ(heard[1].state.bridges[0].master.auxByte, 0x42);
    // The 12 settings bytes follow the command byte: 1 to 8 fill indexes 0 to 7, two zeros 8 and
    // 9, so 0x80 is at 10.
    EXPECT_EQ(heard[2].state.bridges[0].master.settings[10], 0x80);
    EXPECT_EQ(heard[2].state.bridges[1].master.id, 2) << "the whole bus comes along";
}

TEST_F(ChangeListenerTest, ChildWritesNameTheChildAndFailedOnesAreNotHeard) {
    // Forwarding to port 2 ID 5 (the default bus's second child): set ID 9.
    const std::vector<uint8_t> setId9 = {0x08, 0x01, 0x02, 0x05, 0x03, 0x00,
                                         0x02, 0x00, 0x04, 0x09, 0x0D};
    // The last request byte is the sum of the child's frame, 0x04 + 0x09 = 0x0D. The request is
    // therefore valid, and only the fault can make it fail.
    bus.bridge(0).module.FindChild(2, 5)->fault = morlix::emu::ChildFault::BadStatus;
    Send(setId9);
    EXPECT_TRUE(heard.empty()) << "a module that says it failed has kept nothing";
    bus.bridge(0).module.FindChild(2, 5)->fault = morlix::emu::ChildFault::None;
    Send(setId9);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].which.bridge, 0u);
    // An index into the bridge's children, not a port or an ID: port 2 ID 5 is the second entry.
    EXPECT_EQ(heard[0].which.child, 1);
    EXPECT_EQ(heard[0].state.bridges[0].children[1].port, 2);
    // The request addressed ID 5, yet the state already holds 9: the listener is called with the
    // write applied.
    EXPECT_EQ(heard[0].state.bridges[0].children[1].module.id, 9);
}

// Each write names its command and how long the host waits for the answer.
// A listener that keeps a write from being answered at all leaves the host
// nothing to read, as a module that does not answer.
TEST_F(ChangeListenerTest, AWriteNamesItsCommandAndMayGoUnanswered) {
    ASSERT_EQ(FT_SetTimeouts(h, 700, 700), FT_OK);
    Send({0x07, 0x42});
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].which.command, 7);
    // Taken from the read timeout set above, not from a constant: 700 ms is how long this host
    // would wait.
    EXPECT_EQ(heard[0].which.answerWithinMs, 700u);
    uint8_t reply[2] = {};
    uint32_t got = 0;
    // The first answer has to be read off here, or the read after the second write would find it
    // instead of silence.
    ASSERT_EQ(FT_Read(h, reply, 1, &got), FT_OK);
    ASSERT_EQ(got, 1u);
    EXPECT_EQ(reply[0], morlix::emu::kStatusOk);

    // This listener takes the change by non-const reference, which is how it can tell the bus to
    // stay silent. Returning false is the separate answer that the write does not stand.
    bus.SetChangeListener([](const morlix::emu::BusState&, morlix::emu::ChangedModule& which) {
        which.answers = false;
        return false;
    });
    Send({0x04, 0x09});
    // Starts at a wrong value so that the 0 below has to come from FT_Read, which reports success
    // even when nothing arrives.
    got = 9;
    ASSERT_EQ(FT_Read(h, reply, 2, &got), FT_OK);
    EXPECT_EQ(got, 0u) << "no answer";
    EXPECT_EQ(bus.bridge(0).module.id, 1) << "and the write undone";
}

// Bridge holds as another program's: the bus asks them at each open and
// close, and for the device list's flags, and takes the modules' memory
// that the hold hands it.
class Holds : public morlix::emu::BridgeHolds {
  public:
    bool Hold(std::size_t index, morlix::emu::BridgeState& state) override {
        calls.push_back("hold " + std::to_string(index));
        // A refused hold makes the open fail with FT_DEVICE_NOT_OPENED. The call is recorded
        // before this, so refusals appear in calls as well.
        if (index == elsewhere) return false;
        state.master.auxByte = 0x77;  // written by another program meanwhile
        return true;
    }
    void Release(std::size_t index) override {
        calls.push_back("release " + std::to_string(index));
    }
    // Asked when the device list is built, for a bridge that is not open in this program; the
    // answer sets its opened flag.
    bool HeldElsewhere(std::size_t index, const std::string& serial) override {
        calls.push_back("asked " + serial);
        return index == elsewhere;
    }
    std::size_t elsewhere = 1;
    std::vector<std::string> calls;
};

TEST_F(DeviceInfoTest, BridgeHoldsDecideOpensAcrossPrograms) {
    bus.LoadDefault();
    // The test keeps its own share of the object to read the recorded calls after the bus has used
    // it.
    const auto holds = std::make_shared<Holds>();
    bus.SetBridgeHolds(holds);
    FT_HANDLE h = nullptr;
    EXPECT_EQ(FT_Open(1, &h), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(FT_OpenEx(Text("MLX00002"), FT_OPEN_BY_SERIAL_NUMBER, &h), FT_DEVICE_NOT_OPENED);
    ASSERT_EQ(FT_Open(0, &h), FT_OK);
    // The value that Hold put into the state must have reached the live module by the time the
    // open returns.
    EXPECT_EQ(bus.bridge(0).module.auxByte, 0x77);

    uint32_t count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    uint32_t flags[2] = {};
    for (uint32_t i = 0; i < 2; ++i) {
        ASSERT_EQ(FT_GetDeviceInfoDetail(i, &flags[i], nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr),
                  FT_OK);
    }
    EXPECT_EQ(flags[0], FT_FLAGS_OPENED) << "open here";
    EXPECT_EQ(flags[1], FT_FLAGS_OPENED) << "held elsewhere";
    ASSERT_EQ(FT_Close(h), FT_OK);
    ASSERT_EQ(FT_Open(0, &h), FT_OK);
    bus.Clear();  // drops the open handle, and lets go of its bridge
    // Two refused opens give two holds on bridge 1. Listing asks about bridge 1 alone, as bridge 0
    // is open here. The close releases bridge 0, the second open holds it again, and Clear
    // releases it without an FT_Close.
    EXPECT_THAT(holds->calls, ElementsAre("hold 1", "hold 1", "hold 0", "asked MLX00002",
                                          "release 0", "hold 0", "release 0"));
    // The bus is shared by the tests of this program, so the holds are taken off by hand before
    // the next one opens anything.
    bus.SetBridgeHolds(nullptr);
}

}  // namespace
