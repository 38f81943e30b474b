// The D2XX calls of the libftdi backend over the real libftdi1, on a fake USB
// bus (fake_libusb.h). Idle reads come back as LIBUSB_ERROR_TIMEOUT at once,
// as QEMU's chip gives them after its timeout, so no test waits for a clock.
#include <ftdi.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fake_libusb.h"
#include "morlix/platform/common/deadline_io.h"
#include "morlix/platform/d2xx.h"

namespace {

using morlix::test::usb::bus;
using morlix::test::usb::Data;
using morlix::test::usb::Fails;
using morlix::test::usb::Idle;

// The first two are bridges the backend counts. The mouse has another vendor number, and the last
// one shares the bridges' vendor number but has a product number the backend does not list, so
// matching by vendor alone would count it.
const morlix::test::usb::Device kFt232r{0x0403, 0x6001};
const morlix::test::usb::Device kFt2232{0x0403, 0x6010, 0x0500};
const morlix::test::usb::Device kMouse{0x046d, 0xc52b};
const morlix::test::usb::Device kFtdiUnknownProduct{0x0403, 0x1234};

// Each test starts from a cleared bus with one bridge. Handles taken through Open() are closed in
// TearDown, and then the bus counters must all be back at 0, so every test here also checks for
// leaks. A handle taken from FT_Open or FT_OpenEx directly must be closed by the test itself.
class Backend : public ::testing::Test {
  protected:
    void SetUp() override {
        bus().Clear();
        bus().devices = {kFt232r};
    }

    void TearDown() override {
        // Closing has to come before the counters are compared, since an open handle still holds
        // its libusb resources.
        for (FT_HANDLE h : open_) {
            FT_Close(h);
        }
        EXPECT_EQ(bus().contexts, 0) << "libusb contexts left";
        EXPECT_EQ(bus().handles, 0) << "device handles left";
        EXPECT_EQ(bus().lists, 0) << "device lists left";
        EXPECT_EQ(bus().configs, 0) << "config descriptors left";
        EXPECT_EQ(bus().refs, 0) << "device references left";
    }

    FT_HANDLE Open(int index = 0) {
        FT_HANDLE h = nullptr;
        EXPECT_EQ(FT_Open(index, &h), FT_OK);
        if (h != nullptr) {
            open_.push_back(h);
        }
        return h;
    }
    FT_STATUS Close(FT_HANDLE h) {
        // Taken off the list first, so that TearDown does not close the same handle a second time.
        open_.erase(std::remove(open_.begin(), open_.end(), h), open_.end());
        return FT_Close(h);
    }

    std::string Read(FT_HANDLE h, uint32_t length, FT_STATUS expected = FT_OK) {
        std::string buffer(length, '\0');
        uint32_t received = 0;
        EXPECT_EQ(FT_Read(h, buffer.data(), length, &received), expected);
        EXPECT_LE(received, length);
        // The limit keeps a wrong, too large count from growing the string; EXPECT_LE has already
        // reported it, but does not stop the test.
        buffer.resize(std::min(received, length));
        return buffer;
    }

    // The latest vendor request of a kind, or none.
    static const morlix::test::usb::Control* LastControl(uint8_t request) {
        // Searches from the back, so a setting sent twice shows its final value. The pointer leads
        // into `controls` and is good only until the next request or ClearTraffic().
        const auto& c = bus().controls;
        auto it = std::find_if(c.rbegin(), c.rend(), [&](const morlix::test::usb::Control& x) {
            return x.request == request;
        });
        return it == c.rend() ? nullptr : &*it;
    }
    static bool Flushed() {
        const auto& c = bus().controls;
        // A purge travels as a reset request whose value names the direction. Both directions must
        // have been sent; their order is not checked.
        auto flush = [&](uint16_t which) {
            return std::any_of(c.begin(), c.end(), [&](const morlix::test::usb::Control& x) {
                return x.request == SIO_RESET_REQUEST && x.value == which;
            });
        };
        return flush(SIO_TCIFLUSH) && flush(SIO_TCOFLUSH);
    }
    // 8 data bits, no parity, 1 stop bit, no flow control, and the latency.
    static void ExpectLineSetUp(uint16_t latencyMs) {
        const morlix::test::usb::Control* data = LastControl(SIO_SET_DATA_REQUEST);
        // ASSERT leaves only this helper, which must return void for that; the calling test goes
        // on afterwards.
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->value, 0x0008);
        const morlix::test::usb::Control* flow = LastControl(SIO_SET_FLOW_CTRL_REQUEST);
        ASSERT_NE(flow, nullptr);
        // The mask leaves out the low byte of the index, where libftdi puts the number of the
        // chip's interface.
        EXPECT_EQ(flow->index & 0xff00, SIO_DISABLE_FLOW_CTRL);
        EXPECT_NE(LastControl(SIO_SET_BAUDRATE_REQUEST), nullptr);
        const morlix::test::usb::Control* latency = LastControl(SIO_SET_LATENCY_TIMER_REQUEST);
        ASSERT_NE(latency, nullptr);
        EXPECT_EQ(latency->value, latencyMs);
        EXPECT_TRUE(Flushed());
    }

  private:
    std::vector<FT_HANDLE> open_;
};

TEST_F(Backend, ListDevicesCountsTheFtdiBridgesAttached) {
    struct Case {
        const char* name;
        std::vector<morlix::test::usb::Device> devices;
        uint32_t count;
    };
    // In the last row four devices are attached and two count: the mouse and the unknown product
    // are left out.
    const Case cases[] = {
        {"none", {}, 0},
        {"one", {kFt232r}, 1},
        {"among others", {kFt232r, kMouse, kFt2232, kFtdiUnknownProduct}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bus().devices = c.devices;
        uint32_t count = 0xdeadbeef;
        EXPECT_EQ(FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
        EXPECT_EQ(count, c.count);
    }
    // Counting must work from the device descriptors alone, so it does not need permission to open
    // a device.
    EXPECT_TRUE(bus().opened.empty());
}

TEST_F(Backend, ListDevicesRefusesWhatItDoesNotDo) {
    uint32_t count = 7;
    EXPECT_EQ(FT_ListDevices(nullptr, nullptr, FT_LIST_NUMBER_ONLY), FT_INVALID_PARAMETER);
    // The flag has to stand alone: the number-only request with a further bit set is refused like
    // the others, and the count keeps its old value.
    for (uint32_t flags : {0u, 0x40000000u, 0x20000000u, FT_LIST_NUMBER_ONLY | 0x40000000u}) {
        EXPECT_EQ(FT_ListDevices(&count, nullptr, flags), FT_INVALID_PARAMETER) << flags;
    }
    EXPECT_EQ(count, 7u);
}

// Two failures with different answers. When libusb cannot start there is no USB, which is the same
// as no devices: FT_OK and 0. When it starts but cannot list the devices, the number is unknown,
// so the call is an error, though the count is still set to 0.
TEST_F(Backend, ListDevicesWithoutUsbCountsNoneAndAFailedEnumerationIsAnError) {
    uint32_t count = 7;
    bus().initResult = LIBUSB_ERROR_OTHER;  // no USB subsystem, as in a container
    EXPECT_EQ(FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
    EXPECT_EQ(count, 0u);

    bus().initResult = 0;
    bus().listResult = LIBUSB_ERROR_NO_MEM;
    count = 7;
    EXPECT_EQ(FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_IO_ERROR);
    EXPECT_EQ(count, 0u);
}

TEST_F(Backend, OpenTakesTheBridgeAtThatIndexOfTheCount) {
    bus().devices = {kFt232r, kMouse, kFt2232};
    // The index runs over bridges, not over USB devices. The mouse between them is skipped, so
    // index 1 is the device at position 2.
    Open(1);
    ASSERT_EQ(bus().opened.size(), 1u);
    EXPECT_EQ(bus().opened[0], &bus().devices[2]);
    // ftdi_sio gives up the interface through libusb's automatic detach, which
    // binds it again when the interface is released on close.
    EXPECT_EQ(bus().autoDetaches, 1);
    EXPECT_EQ(bus().detaches, 0);

    bus().ClearTraffic();
    FT_HANDLE h = nullptr;
    // Two bridges are attached, so index 2 is the first one past the end. The refused calls must
    // leave both `h` and the bus untouched.
    EXPECT_EQ(FT_Open(2, &h), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_Open(-1, &h), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_Open(0, nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(bus().opened.empty());
}

TEST_F(Backend, OpenLeavesTheLineAsD2xxDoesWithNoTimeouts) {
    FT_HANDLE h = Open();
    ExpectLineSetUp(16);

    // No limit on either side until FT_SetTimeouts: reads wait in slices,
    // writes hand libusb 0, its "no timeout".
    bus().in = {Idle(), Data("x")};
    // The idle transfer must not end the read, since there is no deadline. It takes a second
    // transfer to bring "x", and both must have waited for the same slice.
    EXPECT_EQ(Read(h, 1), "x");
    for (unsigned t : bus().inTimeouts) {
        EXPECT_EQ(t, morlix::platform::kUnlimitedReadSliceMs);
    }
    uint8_t byte = 5;
    uint32_t written = 0;
    EXPECT_EQ(FT_Write(h, &byte, 1, &written), FT_OK);
    EXPECT_EQ(bus().outTimeouts, std::vector<unsigned>{0});
}

// Each case makes one later stage of opening fail: starting libusb, listing, claiming the
// interface, setting up the chip. Whatever the earlier stages took must be given back, which the
// two counters show.
TEST_F(Backend, OpenFailuresLeaveNothingOpen) {
    struct Case {
        const char* name;
        int morlix::test::usb::Bus::*knob;
        int value;
        FT_STATUS status;
    };
    const Case cases[] = {
        {"no USB subsystem", &morlix::test::usb::Bus::initResult, LIBUSB_ERROR_OTHER,
         FT_DEVICE_NOT_FOUND},
        {"enumeration fails", &morlix::test::usb::Bus::listResult, LIBUSB_ERROR_NO_MEM,
         FT_IO_ERROR},
        {"interface busy", &morlix::test::usb::Bus::claimResult, LIBUSB_ERROR_BUSY,
         FT_DEVICE_NOT_OPENED},
        {"chip refuses setup", &morlix::test::usb::Bus::controlResult, LIBUSB_ERROR_PIPE,
         FT_DEVICE_NOT_OPENED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bus().*c.knob = c.value;
        // A recognisable value, to show that a failed open does not write to the caller's handle,
        // not even a null.
        FT_HANDLE h = reinterpret_cast<FT_HANDLE>(0x1234);
        EXPECT_EQ(FT_Open(0, &h), c.status);
        EXPECT_EQ(h, reinterpret_cast<FT_HANDLE>(0x1234));
        EXPECT_EQ(bus().handles, 0);
        EXPECT_EQ(bus().contexts, 0);
        // Put back so that this failure does not carry over into the next case.
        bus().*c.knob = 0;
    }
}

TEST_F(Backend, OpenWhenTheTableIsFullRunsOutOfResources) {
    std::vector<FT_HANDLE> handles;
    FT_STATUS status = FT_OK;
    // The bound only keeps the test finite if the backend had no limit of its own; the status
    // check below fails in that case.
    while (handles.size() < 1000) {
        FT_HANDLE h = nullptr;
        status = FT_Open(0, &h);
        if (status != FT_OK) {
            break;
        }
        handles.push_back(h);
    }
    EXPECT_EQ(status, FT_INSUFFICIENT_RESOURCES);
    EXPECT_GE(handles.size(), 2u);
    for (FT_HANDLE h : handles) {
        EXPECT_EQ(FT_Close(h), FT_OK);
    }
    // With the table emptied again an open must succeed, so closing has really freed the slots.
    Open();
}

TEST_F(Backend, UnknownAndClosedHandlesAreRefusedAndTouchNothing) {
    FT_HANDLE closed = Open();
    ASSERT_EQ(Close(closed), FT_OK);
    EXPECT_EQ(bus().handles, 0);
    FT_HANDLE stale = Open();  // may take the same slot again
    ASSERT_EQ(Close(stale), FT_OK);
    FT_HANDLE live = Open();
    // A handle value must not come back into use with its slot. If it did, a caller still holding
    // the closed handle would reach someone else's device.
    EXPECT_NE(live, closed);
    EXPECT_NE(live, stale);
    bus().ClearTraffic();

    int local = 0;
    // Besides the closed handles, the list has values that were never handed out: null, a pointer
    // to an ordinary variable, a neighbour of the live handle, a small number and the largest one.
    // The backend must recognise them without following them as pointers.
    const FT_HANDLE bad[] = {nullptr,
                             &local,
                             closed,
                             stale,
                             reinterpret_cast<FT_HANDLE>(reinterpret_cast<uintptr_t>(live) + 1),
                             reinterpret_cast<FT_HANDLE>(uintptr_t{16}),
                             reinterpret_cast<FT_HANDLE>(~uintptr_t{0})};
    for (FT_HANDLE h : bad) {
        SCOPED_TRACE(reinterpret_cast<uintptr_t>(h));
        uint8_t buffer[4] = {1, 2, 3, 4};
        uint32_t count = 77;
        EXPECT_EQ(FT_SetTimeouts(h, 10, 10), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_SetLatencyTimer(h, 2), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_Write(h, buffer, 4, &count), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_Read(h, buffer, 4, &count), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_ResetPort(h), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_Purge(h, FT_PURGE_RX), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_Close(h), FT_INVALID_HANDLE);
        // A refused call must not write through the caller's pointers either, so the count and the
        // buffer keep their values.
        EXPECT_EQ(count, 77u);
        EXPECT_EQ(buffer[0], 1);
    }
    EXPECT_TRUE(bus().controls.empty());
    EXPECT_TRUE(bus().inLengths.empty());
    EXPECT_TRUE(bus().out.empty());
    EXPECT_EQ(bus().resets, 0);

    // The live handle is still the only one that works.
    bus().in = {Data("ok")};
    EXPECT_EQ(Read(live, 2), "ok");
}

// A null buffer is fine when the length is 0, and the call then stores a count of 0 without a
// transfer. With a length of 1, a null buffer or a null count is refused before anything is
// stored.
TEST_F(Backend, MissingBuffersAreRefusedUnlessNothingIsAsked) {
    FT_HANDLE h = Open();
    bus().ClearTraffic();
    uint8_t buffer[1] = {};
    uint32_t count = 77;
    EXPECT_EQ(FT_Read(h, nullptr, 1, &count), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_Read(h, buffer, 1, nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_Write(h, nullptr, 1, &count), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_Write(h, buffer, 1, nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(count, 77u);
    EXPECT_EQ(FT_Read(h, nullptr, 0, &count), FT_OK);
    EXPECT_EQ(count, 0u);
    // Set again so that the 0 below is known to come from the write and not from the read before
    // it.
    count = 77;
    EXPECT_EQ(FT_Write(h, nullptr, 0, &count), FT_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(bus().inLengths.empty());
    EXPECT_TRUE(bus().outTimeouts.empty());
}

TEST_F(Backend, ReadGathersPiecesAcrossIdleTransfersWithoutLosingBytes) {
    FT_HANDLE h = Open();
    ASSERT_EQ(FT_SetTimeouts(h, 2000, 2000), FT_OK);
    // libftdi 1.5 throws away what one call had gathered when a later
    // transfer in that call times out, so "ab" is only safe if no call
    // waits for more transfers after it.
    bus().in = {Idle(), Data("ab"), Idle(), Data(""), Idle(), Data("cde")};
    // Timeouts and a status-only packet may come before, between and after the pieces; none of
    // them ends the read while time is left. "ab" and "cde" make up the five bytes, so all six
    // scripted transfers are needed and no seventh.
    EXPECT_EQ(Read(h, 5), "abcde");
    EXPECT_TRUE(bus().in.empty()) << "stopped early";
    EXPECT_EQ(bus().inTimeouts.size(), 6u) << "read on after the last byte";
    for (int length : bus().inLengths) {
        // The fake configuration lists no interfaces, so libftdi takes 64 bytes as the packet
        // size. A longer transfer would fetch several packets in one call.
        EXPECT_EQ(length, 64) << "a transfer of more than one packet";
    }
    for (unsigned t : bus().inTimeouts) {
        // 0 would mean "no timeout" to libusb, so even the last wait before the deadline has to be
        // at least 1 ms.
        EXPECT_GE(t, 1u);
        EXPECT_LE(t, 2000u);
    }
}

TEST_F(Backend, ReadKeepsForLaterWhatCameBeyondTheRequest) {
    FT_HANDLE h = Open();
    ASSERT_EQ(FT_SetTimeouts(h, 2000, 2000), FT_OK);
    bus().in = {Data("abcdef")};
    // Six bytes arrive and four are asked for, so "ef" has to wait for the next read.
    EXPECT_EQ(Read(h, 4), "abcd");
    // libftdi 1.5 also drops its own buffered bytes when the transfer after
    // them times out.
    bus().in = {Idle(), Data("gh")};
    // "ef" must be taken before the idle transfer can cost it, and then joined with "gh" from the
    // transfer after that.
    EXPECT_EQ(Read(h, 4), "efgh");
    bus().in = {Data(std::string(62, 'z'))};
    // 62 is the most that fits one packet, as 64 bytes less the two status bytes. The read must be
    // satisfied by that single transfer.
    EXPECT_EQ(Read(h, 62), std::string(62, 'z'));
}

TEST_F(Backend, ReadFromADeviceThatFailsIsAnIoError) {
    FT_HANDLE h = Open();
    ASSERT_EQ(FT_SetTimeouts(h, 2000, 2000), FT_OK);
    for (int error : {LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_IO, LIBUSB_ERROR_PIPE}) {
        SCOPED_TRACE(error);
        // The byte before the failure is still handed over, with the error as the status, so the
        // caller can tell what came. The timeout between them is not an error.
        bus().in = {Data("a"), Idle(), Fails(error)};
        EXPECT_EQ(Read(h, 3, FT_IO_ERROR), "a");
    }
}

TEST_F(Backend, WriteSendsTheWholeFrameWithinTheWriteTimeout) {
    FT_HANDLE h = Open();
    ASSERT_EQ(FT_SetTimeouts(h, 2000, 300), FT_OK);
    bus().ClearTraffic();
    std::string frame(256, '\0');
    for (std::size_t i = 0; i < frame.size(); ++i) {
        // The frame holds each byte value once, zero included, so a write that treated the data as
        // text would stop short at the first byte.
        frame[i] = static_cast<char>(i);
    }
    uint32_t written = 0;
    EXPECT_EQ(FT_Write(h, frame.data(), 256, &written), FT_OK);
    EXPECT_EQ(written, 256u);
    EXPECT_EQ(bus().out, frame);
    ASSERT_FALSE(bus().outTimeouts.empty());
    for (unsigned t : bus().outTimeouts) {
        // The timeout passed on is the time left of 300 ms. The lower bound leaves 50 ms for a
        // slow machine between the start of the call and the transfer.
        EXPECT_GE(t, 250u);
        EXPECT_LE(t, 300u);
    }
}

TEST_F(Backend, WriteWithoutLimitLeavesControlRequestsBounded) {
    FT_HANDLE h = Open();
    ASSERT_EQ(FT_SetTimeouts(h, 0, 0), FT_OK);
    uint8_t frame[1] = {5};
    uint32_t written = 0;
    // libftdi uses one timeout field for both bulk writes and control requests. A write without a
    // limit needs 0 there, and if that stayed, a later control request to a dead chip would wait
    // forever. This write comes first so that such a leftover would show.
    ASSERT_EQ(FT_Write(h, frame, 1, &written), FT_OK);
    bus().ClearTraffic();

    EXPECT_EQ(FT_SetLatencyTimer(h, 0), FT_OK);
    EXPECT_EQ(FT_ResetPort(h), FT_OK);

    ASSERT_FALSE(bus().controls.empty());
    for (const morlix::test::usb::Control& control : bus().controls) {
        // 5000 ms is libftdi's own default for that field.
        EXPECT_EQ(control.timeout, 5000u) << "request " << static_cast<int>(control.request);
    }
}

// A libusb timeout counts as an error on a write, unlike on a read, where it only means that
// nothing came. Each round scripts one error, and the count must go from 77 to 0.
TEST_F(Backend, WriteThatFailsIsAnError) {
    FT_HANDLE h = Open();
    ASSERT_EQ(FT_SetTimeouts(h, 2000, 300), FT_OK);
    for (int error : {LIBUSB_ERROR_TIMEOUT, LIBUSB_ERROR_NO_DEVICE}) {
        SCOPED_TRACE(error);
        bus().outErrors = {error};
        uint8_t frame[3] = {1, 2, 3};
        uint32_t written = 77;
        EXPECT_EQ(FT_Write(h, frame, 3, &written), FT_IO_ERROR);
        EXPECT_EQ(written, 0u);
    }
}

TEST_F(Backend, LatencyTimerZeroAsksForTheLowestTheChipTakes) {
    FT_HANDLE h = Open();
    // Only 0 is changed on the way to the chip: it is sent as 1, while 1 to 255 go out as they
    // are.
    const std::pair<uint8_t, uint16_t> cases[] = {{0, 1}, {1, 1}, {2, 2}, {16, 16}, {255, 255}};
    for (const auto& [asked, sent] : cases) {
        SCOPED_TRACE(static_cast<int>(asked));
        bus().ClearTraffic();
        EXPECT_EQ(FT_SetLatencyTimer(h, asked), FT_OK);
        // Exactly one request, so the setting is neither repeated nor accompanied by other setup.
        ASSERT_EQ(bus().controls.size(), 1u);
        EXPECT_EQ(bus().controls[0].request, SIO_SET_LATENCY_TIMER_REQUEST);
        EXPECT_EQ(bus().controls[0].value, sent);
    }
    bus().controlResult = LIBUSB_ERROR_NO_DEVICE;
    EXPECT_EQ(FT_SetLatencyTimer(h, 0), FT_IO_ERROR);
}

// The chip is asked, not the backend's memory: a chip that lost its setting
// (or never took it) shows as it is.
TEST_F(Backend, TheLatencyTimerIsReadFromTheChip) {
    FT_HANDLE h = Open();
    uint8_t timer = 0;
    EXPECT_EQ(FT_GetLatencyTimer(h, &timer), FT_OK);
    EXPECT_EQ(timer, 16);
    ASSERT_EQ(FT_SetLatencyTimer(h, 0), FT_OK);
    bus().ClearTraffic();
    EXPECT_EQ(FT_GetLatencyTimer(h, &timer), FT_OK);
    // The 0 asked for was sent as 1, and the chip's value is what is reported.
    EXPECT_EQ(timer, 1);
    ASSERT_EQ(bus().controls.size(), 1u);
    EXPECT_EQ(bus().controls[0].request, SIO_GET_LATENCY_TIMER_REQUEST);
    // Changes the chip's setting behind the backend's back. An answer from a remembered value
    // would still be 1.
    bus().latencyTimer = 40;
    EXPECT_EQ(FT_GetLatencyTimer(h, &timer), FT_OK);
    EXPECT_EQ(timer, 40);

    EXPECT_EQ(FT_GetLatencyTimer(h, nullptr), FT_INVALID_PARAMETER);
    bus().controlResult = LIBUSB_ERROR_NO_DEVICE;
    timer = 99;
    EXPECT_EQ(FT_GetLatencyTimer(h, &timer), FT_IO_ERROR);
    // A failed request leaves the caller's variable alone, so 99 is still there.
    EXPECT_EQ(timer, 99);
    bus().controlResult = 0;
    ASSERT_EQ(Close(h), FT_OK);
    EXPECT_EQ(FT_GetLatencyTimer(h, &timer), FT_INVALID_HANDLE);
}

TEST_F(Backend, ResetPortKeepsTheHandleAndItsSetup) {
    FT_HANDLE h = Open();
    // A latency other than the 16 set at opening, so that the check after the reset can tell the
    // handle's own setting from the default.
    ASSERT_EQ(FT_SetLatencyTimer(h, 0), FT_OK);
    ASSERT_EQ(FT_SetTimeouts(h, 50, 50), FT_OK);
    bus().ClearTraffic();

    EXPECT_EQ(FT_ResetPort(h), FT_OK);
    EXPECT_EQ(bus().resets, 1);
    // The chip comes back from a port reset with its power-on settings.
    ExpectLineSetUp(1);
    EXPECT_EQ(bus().handles, 1);

    bus().in = {Idle(), Data("up")};
    EXPECT_EQ(Read(h, 2), "up");
    for (unsigned t : bus().inTimeouts) {
        // The timeouts live with the handle and not in the chip, so they must outlast the reset:
        // waits stay within 50 ms and do not return to the unlimited slice.
        EXPECT_LE(t, 50u);
    }
}

// A receive purge flushes the chip and drops what libftdi already fetched
// from USB, so the next read starts with what comes after it.
TEST_F(Backend, PurgeFlushesTheChipAndLibftdisOwnBuffer) {
    FT_HANDLE h = Open();
    ASSERT_EQ(FT_SetTimeouts(h, 50, 50), FT_OK);
    bus().in = {Data("abcd")};
    EXPECT_EQ(Read(h, 2), "ab");  // "cd" waits in libftdi's buffer
    bus().ClearTraffic();

    EXPECT_EQ(FT_Purge(h, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
    EXPECT_TRUE(Flushed());
    bus().in = {Data("xy")};
    // Had the purge reached only the chip, this read would return "cd", left in libftdi's buffer
    // from the packet before.
    EXPECT_EQ(Read(h, 2), "xy");

    bus().ClearTraffic();
    EXPECT_EQ(FT_Purge(h, FT_PURGE_TX), FT_OK);
    // A transmit purge must send its own flush and nothing else, so that received bytes are not
    // lost with it.
    ASSERT_EQ(bus().controls.size(), 1u);
    EXPECT_EQ(bus().controls[0].value, SIO_TCOFLUSH);
    // Neither 0 nor 4 names a direction to purge. Both are refused before a request is sent, so
    // the count of requests stays at the one from the transmit purge.
    EXPECT_EQ(FT_Purge(h, 0), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_Purge(h, 4), FT_INVALID_PARAMETER);
    EXPECT_EQ(bus().controls.size(), 1u);
    bus().controlResult = LIBUSB_ERROR_IO;
    EXPECT_EQ(FT_Purge(h, FT_PURGE_RX), FT_IO_ERROR);
    bus().controlResult = 0;
    EXPECT_EQ(Close(h), FT_OK);
}

TEST_F(Backend, ResetPortFailureIsAnIoErrorAndTheHandleStillCloses) {
    // libusb reports NOT_FOUND when the device has to be enumerated again after the reset, so the
    // old handle is of no more use for transfers. It must still close properly, or its libusb
    // resources would show up as left over in TearDown.
    for (int error : {LIBUSB_ERROR_NOT_FOUND, LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_IO}) {
        SCOPED_TRACE(error);
        FT_HANDLE h = Open();
        bus().resetResult = error;
        EXPECT_EQ(FT_ResetPort(h), FT_IO_ERROR);
        bus().resetResult = 0;
        EXPECT_EQ(Close(h), FT_OK);
    }
}

}  // namespace

// --- Device information and FT_OpenEx ----------------------------------------

namespace {

// Builds a device with the bridges' vendor number. The speed and whether it can be opened keep
// their defaults, for the test to change before it puts the device on the bus.
morlix::test::usb::Device Bridge(std::string serial, std::string description, uint8_t busNumber,
                                 std::vector<uint8_t> ports, uint16_t product = 0x6001,
                                 uint16_t release = 0x0600) {
    morlix::test::usb::Device device{0x0403, product, release};
    device.serial = std::move(serial);
    device.description = std::move(description);
    device.busNumber = busNumber;
    device.ports = std::move(ports);
    return device;
}

struct Detail {
    FT_STATUS status;
    uint32_t flags = 0, type = 0, id = 0, location = 0;
    std::string serial, description;
    FT_HANDLE handle = nullptr;
};

Detail DetailOf(uint32_t index) {
    Detail d{};
    // Filled beforehand, so that a text the call did not write shows as "junk" and is not mistaken
    // for an empty string.
    char serial[FT_SERIAL_NUMBER_SIZE] = "junk";
    char description[FT_DESCRIPTION_SIZE] = "junk";
    d.status = FT_GetDeviceInfoDetail(index, &d.flags, &d.type, &d.id, &d.location, serial,
                                      description, &d.handle);
    d.serial = serial;
    d.description = description;
    return d;
}

}  // namespace

TEST_F(Backend, DeviceInfoListDescribesEachBridgeFromItsUsbStringsAndPlace) {
    morlix::test::usb::Device fast = Bridge("MLX1", "Morlix rack A", 3, {2, 3});
    fast.speed = LIBUSB_SPEED_HIGH;
    morlix::test::usb::Device locked = Bridge("HIDDEN", "Locked", 1, {4});
    // Without opening a device its strings cannot be read, but its numbers and its place can, so
    // it must stay in the list with empty texts.
    locked.openable = false;
    bus().devices = {fast, kMouse, Bridge("", "", 1, {1}, 0x6010, 0x0500), locked,
                     Bridge("X", "Y", 2, {15, 1, 1, 1, 1, 1}, 0x6015, 0x1000)};
    uint32_t count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(count, 4u);
    // The mouse is left out, so four rows stand for five devices. The id is vendor and product in
    // one number. A location has the bus number in its top byte and then one hex digit for each
    // port from the root hub down: bus 3 with ports 2 and 3 gives 0x03230000. Six ports fill all
    // the digits, as in 0x02F11111.
    const struct {
        uint32_t flags, type, id, location;
        const char* serial;
        const char* description;
    } expected[] = {
        {FT_FLAGS_HISPEED, FT_DEVICE_232R, 0x04036001, 0x03230000, "MLX1", "Morlix rack A"},
        {0, FT_DEVICE_2232C, 0x04036010, 0x01100000, "", ""},       // no strings
        {0, FT_DEVICE_232R, 0x04036001, 0x01400000, "", ""},        // cannot be opened
        {0, FT_DEVICE_X_SERIES, 0x04036015, 0x02F11111, "X", "Y"},  // six levels deep
    };
    for (uint32_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        const Detail d = DetailOf(i);
        ASSERT_EQ(d.status, FT_OK);
        EXPECT_EQ(d.flags, expected[i].flags);
        EXPECT_EQ(d.type, expected[i].type);
        EXPECT_EQ(d.id, expected[i].id);
        EXPECT_EQ(d.location, expected[i].location);
        EXPECT_EQ(d.serial, expected[i].serial);
        EXPECT_EQ(d.description, expected[i].description);
        EXPECT_EQ(d.handle, nullptr);
    }
    // The valid indexes are 0 to 3, so 4 is the first beyond the list.
    EXPECT_EQ(DetailOf(4).status, FT_DEVICE_NOT_FOUND);
    // Every output is optional: a caller may pass null for what it does not want.
    EXPECT_EQ(
        FT_GetDeviceInfoDetail(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        FT_OK);
    EXPECT_EQ(FT_CreateDeviceInfoList(nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(bus().handles, 0) << "every handle opened for the strings is closed";
}

TEST_F(Backend, LocationsThatTheEncodingCannotHoldAreZero) {
    // There are six digits for ports, each up to 15, so a seventh level or port 16 does not fit,
    // and the whole location becomes 0 instead of a cut one that might name another device. Bus
    // 255 still fits in its byte.
    bus().devices = {Bridge("A", "a", 1, {1, 2, 3, 4, 5, 6, 7}),  // seven levels
                     Bridge("B", "b", 1, {16}),                   // port above 15
                     Bridge("C", "c", 255, {1})};
    uint32_t count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(DetailOf(0).location, 0u);
    EXPECT_EQ(DetailOf(1).location, 0u);
    EXPECT_EQ(DetailOf(2).location, 0xFF100000u);
    // Location 0 names no device, even one whose place cannot be written.
    FT_HANDLE h = nullptr;
    EXPECT_EQ(FT_OpenEx(nullptr, FT_OPEN_BY_LOCATION, &h), FT_DEVICE_NOT_FOUND);
    // One open for each of the three devices while the list was made. The search for location 0
    // must add none, although two devices show 0 as their location.
    EXPECT_TRUE(bus().opened.size() == 3u) << "only the opens that read the strings";
}

TEST_F(Backend, DeviceInfoShowsWhatThisProgramHasOpen) {
    bus().devices = {Bridge("A", "a", 1, {1}), Bridge("B", "b", 1, {2})};
    // The second bridge is opened, so that a flag or handle put on the wrong entry would show.
    FT_HANDLE h = Open(1);
    uint32_t count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    EXPECT_EQ(DetailOf(0).flags, 0u);
    EXPECT_EQ(DetailOf(1).flags, FT_FLAGS_OPENED);
    EXPECT_EQ(DetailOf(1).handle, h);
    // A snapshot: closing changes nothing until the next list.
    ASSERT_EQ(Close(h), FT_OK);
    // The details come from the list as it was last made, so the entry still says "opened" here,
    // and its handle may already be closed.
    EXPECT_EQ(DetailOf(1).flags, FT_FLAGS_OPENED);
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    EXPECT_EQ(DetailOf(1).flags, 0u);
}

TEST_F(Backend, LongUsbStringsAreCutShortToTheirFields) {
    // Both texts are longer than their fields. One place in each field is needed for the closing
    // NUL, so the text is cut to the size less one.
    bus().devices = {Bridge(std::string(40, 'S'), std::string(100, 'D'), 1, {1})};
    uint32_t count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    const Detail d = DetailOf(0);
    EXPECT_EQ(d.serial, std::string(FT_SERIAL_NUMBER_SIZE - 1, 'S'));
    EXPECT_EQ(d.description, std::string(FT_DESCRIPTION_SIZE - 1, 'D'));
    // What the list shows opens the bridge.
    for (const auto& [what, how] :
         {std::pair<std::string, uint32_t>{d.serial, FT_OPEN_BY_SERIAL_NUMBER},
          {d.description, FT_OPEN_BY_DESCRIPTION}}) {
        FT_HANDLE h = nullptr;
        // The search has to compare with the shortened text. Compared with the full 40-character
        // serial number, the one shown in the list would find nothing.
        EXPECT_EQ(FT_OpenEx(const_cast<char*>(what.c_str()), how, &h), FT_OK) << what;
        EXPECT_EQ(FT_Close(h), FT_OK);
    }
}

TEST_F(Backend, OpenExOpensTheFirstBridgeThatMatches) {
    bus().devices = {kMouse, Bridge("A1", "Rack", 1, {1}), Bridge("B2", "Rack", 1, {2, 4}),
                     Bridge("C3", "Other", 2, {1})};
    // Serial numbers match only as a whole, so "B" does not find "B2". Two bridges are called
    // "Rack" and the first in bus order is taken. Location 0x01240000 reads as bus 1, ports 2 and
    // 4, which is the bridge at position 2. A null text is a wrong argument, not a device that is
    // missing.
    const struct {
        const char* name;
        void* arg;
        uint32_t how;
        FT_STATUS status;
        int device;  // index into bus().devices, -1 for none
    } cases[] = {
        {"serial", const_cast<char*>("B2"), FT_OPEN_BY_SERIAL_NUMBER, FT_OK, 2},
        {"serial compared whole", const_cast<char*>("B"), FT_OPEN_BY_SERIAL_NUMBER,
         FT_DEVICE_NOT_FOUND, -1},
        {"description, first of two", const_cast<char*>("Rack"), FT_OPEN_BY_DESCRIPTION, FT_OK, 1},
        {"location", reinterpret_cast<void*>(uintptr_t{0x01240000}), FT_OPEN_BY_LOCATION, FT_OK, 2},
        {"location of nothing", reinterpret_cast<void*>(uintptr_t{0x01500000}), FT_OPEN_BY_LOCATION,
         FT_DEVICE_NOT_FOUND, -1},
        {"null serial", nullptr, FT_OPEN_BY_SERIAL_NUMBER, FT_INVALID_PARAMETER, -1},
        {"unknown way", const_cast<char*>("A1"), 8, FT_INVALID_PARAMETER, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A search by text may open several bridges to read their strings, so the record is
        // emptied for each case; its last entry then belongs to this case.
        bus().ClearTraffic();
        FT_HANDLE h = nullptr;
        EXPECT_EQ(FT_OpenEx(c.arg, c.how, &h), c.status);
        if (c.device < 0) {
            EXPECT_EQ(h, nullptr);
            continue;
        }
        ASSERT_NE(h, nullptr);
        // The last libusb open is the one that stays: the device chosen.
        ASSERT_FALSE(bus().opened.empty());
        EXPECT_EQ(bus().opened.back(), &bus().devices[static_cast<std::size_t>(c.device)]);
        ExpectLineSetUp(16);
        uint8_t byte = 5;
        uint32_t written = 0;
        // A write shows that the handle can be used for transfers, not just that one was returned.
        EXPECT_EQ(FT_Write(h, &byte, 1, &written), FT_OK);
        EXPECT_EQ(FT_Close(h), FT_OK);
    }
    EXPECT_EQ(FT_OpenEx(const_cast<char*>("A1"), FT_OPEN_BY_SERIAL_NUMBER, nullptr),
              FT_INVALID_PARAMETER);
}

// A bridge that cannot be opened keeps its strings to itself and might be the one looked for. The
// answer is therefore "not opened", which points to permissions, and "not found" is kept for when
// every bridge could be read.
TEST_F(Backend, OpenExByTextSaysNotOpenedWhenABridgeCouldNotBeRead) {
    morlix::test::usb::Device locked = Bridge("HIDDEN", "Locked", 1, {2});
    locked.openable = false;  // as without the udev rule
    bus().devices = {Bridge("A1", "Rack", 1, {1}), locked};
    FT_HANDLE h = nullptr;
    EXPECT_EQ(FT_OpenEx(const_cast<char*>("HIDDEN"), FT_OPEN_BY_SERIAL_NUMBER, &h),
              FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(FT_OpenEx(const_cast<char*>("Locked"), FT_OPEN_BY_DESCRIPTION, &h),
              FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(h, nullptr);
    // Its place is known without opening it.
    EXPECT_EQ(FT_OpenEx(reinterpret_cast<void*>(uintptr_t{0x01200000}), FT_OPEN_BY_LOCATION, &h),
              FT_DEVICE_NOT_OPENED);
    // Replacing the devices is possible here because no open has succeeded, so no handle still
    // points into the old vector.
    bus().devices = {Bridge("A1", "Rack", 1, {1})};
    EXPECT_EQ(FT_OpenEx(const_cast<char*>("HIDDEN"), FT_OPEN_BY_SERIAL_NUMBER, &h),
              FT_DEVICE_NOT_FOUND)
        << "with every bridge read, not found is certain";
}

// That nothing stays open is checked by the counters in TearDown.
TEST_F(Backend, OpenExFailuresLeaveNothingOpen) {
    bus().devices = {Bridge("A1", "Rack", 1, {1})};
    // The bridge is found, but claiming its interface fails, so the device exists and the status
    // must be "not opened".
    bus().claimResult = LIBUSB_ERROR_BUSY;
    FT_HANDLE h = nullptr;
    EXPECT_EQ(FT_OpenEx(const_cast<char*>("A1"), FT_OPEN_BY_SERIAL_NUMBER, &h),
              FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(h, nullptr);
    bus().claimResult = 0;
    bus().initResult = LIBUSB_ERROR_OTHER;
    // The same split as for counting: if libusb cannot start there are no devices, so the search
    // finds nothing, while a failed listing is an I/O error.
    EXPECT_EQ(FT_OpenEx(const_cast<char*>("A1"), FT_OPEN_BY_SERIAL_NUMBER, &h),
              FT_DEVICE_NOT_FOUND);
    uint32_t count = 7;
    EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_OK) << "no USB: no device";
    EXPECT_EQ(count, 0u);
    bus().initResult = 0;
    bus().listResult = LIBUSB_ERROR_NO_MEM;
    EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_IO_ERROR);
    EXPECT_EQ(FT_OpenEx(const_cast<char*>("A1"), FT_OPEN_BY_SERIAL_NUMBER, &h), FT_IO_ERROR);
}
