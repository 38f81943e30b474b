// A USB bus without hardware: this test program's own definitions of the
// libusb-1.0 calls that libftdi1 and the backend make, which the dynamic
// linker prefers to the real library's. libftdi itself runs unchanged on top,
// so the backend is tested together with the libftdi it ships with.
//
// Every fake call takes one lock, so threads may use the bus at once; the
// test itself reads and sets the Bus fields only while no other thread runs.
#ifndef TESTS_MORLIX_PLATFORM_FAKE_LIBUSB_H
#define TESTS_MORLIX_PLATFORM_FAKE_LIBUSB_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace morlix::test::usb {

struct Device {
    Device(uint16_t vendorId, uint16_t productId, uint16_t release = 0x0600)
        : vendor(vendorId), product(productId), bcdDevice(release) {}

    uint16_t vendor;
    uint16_t product;
    uint16_t bcdDevice;
    // USB strings; an empty one has no descriptor (index 0).
    std::string serial;
    std::string description;
    uint8_t busNumber = 1;
    std::vector<uint8_t> ports = {1};  // from the root hub down
    int speed = 2;                     // LIBUSB_SPEED_FULL
    bool openable = true;              // libusb_open fails with ACCESS when false
};

struct Control {
    uint8_t request;
    uint16_t value;
    uint16_t index;
    unsigned timeout = 0;
};

// What one bulk IN transfer brings: `data` after the chip's two modem-status
// bytes (empty: a status-only packet), or a libusb error instead.
struct InPacket {
    std::string data;
    int error = 0;
};
InPacket Data(std::string bytes);
InPacket Idle();  // the transfer runs out of time, as QEMU's chip does
InPacket Fails(int error);

struct Bus {
    // Attached devices, in enumeration order; set before any call.
    std::vector<Device> devices;

    int initResult = 0;
    int listResult = 0;  // < 0: enumeration fails with it
    int claimResult = 0;
    int controlResult = 0;  // < 0: every control transfer fails with it
    int resetResult = 0;
    uint8_t latencyTimer = 16;  // the chip's, as the latency requests set and read it

    std::deque<InPacket> in;     // when empty, a read fails with LIBUSB_ERROR_IO
    std::deque<int> outErrors;   // failures for the next bulk OUT transfers
    std::vector<int> inLengths;  // buffer size of each bulk IN transfer
    std::vector<unsigned> inTimeouts;
    std::vector<unsigned> outTimeouts;
    std::string out;                // every byte written, in order
    std::vector<Control> controls;  // vendor requests, in order
    int resets = 0;
    int detaches = 0;
    int autoDetaches = 0;               // libusb_set_auto_detach_kernel_driver(..., 1) calls
    std::vector<const Device*> opened;  // the device of each libusb_open

    // Resources still held; all 0 when everything handed out came back.
    int contexts = 0;
    int handles = 0;
    int lists = 0;
    int configs = 0;
    int refs = 0;

    void Clear() { *this = Bus{}; }
    void ClearTraffic();
};

Bus& bus();

}  // namespace morlix::test::usb

#endif  // TESTS_MORLIX_PLATFORM_FAKE_LIBUSB_H
