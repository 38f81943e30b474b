/*
 * Answers libusb's calls from the fields of one process-wide Bus and records there what was asked.
 * Device pointers lead straight into Bus::devices, and a handle is a small heap object holding
 * such a pointer, so that vector must not change while a list, reference or handle is in use.
 * Calls that hand out a resource raise a counter and their counterparts lower it, which is how a
 * test sees leaks. Bulk reads use up the scripted packets in order; bulk writes use up scripted
 * errors first and then append to the output.
 */
#include "fake_libusb.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace morlix::test::usb {

// Empty bytes with error 0 are still a successful transfer, one that carries just the two status
// bytes.
InPacket Data(std::string bytes) { return {std::move(bytes), 0}; }
InPacket Idle() { return {"", LIBUSB_ERROR_TIMEOUT}; }
InPacket Fails(int error) { return {"", error}; }

// Clears the script and the records only. The devices, the result fields, the latency timer and
// the counts of held resources stay, so a handle opened earlier is still accounted for when it is
// closed.
void Bus::ClearTraffic() {
    in.clear();
    outErrors.clear();
    inLengths.clear();
    inTimeouts.clear();
    outTimeouts.clear();
    out.clear();
    controls.clear();
    resets = 0;
    detaches = 0;
    autoDetaches = 0;
    opened.clear();
}

// Built on first use, and the same object afterwards, so references to it and its fields stay
// valid through Clear().
Bus& bus() {
    static Bus b;
    return b;
}

}  // namespace morlix::test::usb

namespace {

using morlix::test::usb::bus;

// One lock around every fake call: libftdi contexts on several threads share
// this one bus. Recursive, since nothing here calls another, but may.
std::recursive_mutex g_fakeMutex;
struct FakeLock {
    FakeLock() { g_fakeMutex.lock(); }
    ~FakeLock() { g_fakeMutex.unlock(); }
    FakeLock(const FakeLock&) = delete;
    FakeLock& operator=(const FakeLock&) = delete;
};

struct Handle {
    const morlix::test::usb::Device* device;
};

int g_context;  // only its address is handed out

// Undoes the cast made in libusb_get_device_list. The libusb_device type is opaque to callers, so
// the pointer can carry the address of a fake Device.
const morlix::test::usb::Device* AsDevice(libusb_device* dev) {
    return reinterpret_cast<const morlix::test::usb::Device*>(dev);
}
Handle* AsHandle(libusb_device_handle* h) { return reinterpret_cast<Handle*>(h); }

}  // namespace

extern "C" {

int libusb_init(libusb_context** ctx) {
    const FakeLock lock;
    // A failed init leaves `*ctx` unset and counts no context, so the caller must not call
    // libusb_exit for it.
    if (bus().initResult < 0) {
        return bus().initResult;
    }
    *ctx = reinterpret_cast<libusb_context*>(&g_context);
    ++bus().contexts;
    return 0;
}

void libusb_exit(libusb_context*) {
    const FakeLock lock;
    --bus().contexts;
}

ssize_t libusb_get_device_list(libusb_context*, libusb_device*** list) {
    const FakeLock lock;
    if (bus().listResult < 0) {
        return bus().listResult;
    }
    auto& devices = bus().devices;
    // One entry more than there are devices, for the null that ends a libusb list. The returned
    // count leaves it out: two devices give an array of 3 and a result of 2.
    auto** out = new libusb_device*[devices.size() + 1];
    for (std::size_t i = 0; i < devices.size(); ++i) {
        out[i] = reinterpret_cast<libusb_device*>(&devices[i]);
    }
    out[devices.size()] = nullptr;
    *list = out;
    ++bus().lists;
    return static_cast<ssize_t>(devices.size());
}

// The second argument, which asks for the devices to be unreferenced, is ignored. Building the
// list took no references here, so lowering `refs` would upset the balance kept by
// libusb_ref_device.
void libusb_free_device_list(libusb_device** list, int) {
    const FakeLock lock;
    delete[] list;
    --bus().lists;
}

libusb_device* libusb_ref_device(libusb_device* dev) {
    const FakeLock lock;
    ++bus().refs;
    return dev;
}

void libusb_unref_device(libusb_device*) {
    const FakeLock lock;
    --bus().refs;
}

int libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
    const FakeLock lock;
    const morlix::test::usb::Device* d = AsDevice(dev);
    std::memset(desc, 0, sizeof *desc);
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->idVendor = d->vendor;
    desc->idProduct = d->product;
    desc->bcdDevice = d->bcdDevice;
    // Index 0 means "no such string" in USB. The indexes 2 and 3 must agree with those that
    // libusb_get_string_descriptor_ascii looks up.
    desc->iProduct = d->description.empty() ? 0 : 2;
    desc->iSerialNumber = d->serial.empty() ? 0 : 3;
    desc->bNumConfigurations = 1;
    return 0;
}

// No interfaces listed: libftdi then assumes 64-byte packets.
int libusb_get_config_descriptor(libusb_device*, uint8_t, libusb_config_descriptor** config) {
    const FakeLock lock;
    *config = new libusb_config_descriptor{};
    (*config)->bConfigurationValue = 1;
    ++bus().configs;
    return 0;
}

void libusb_free_config_descriptor(libusb_config_descriptor* config) {
    const FakeLock lock;
    delete config;
    --bus().configs;
}

int libusb_open(libusb_device* dev, libusb_device_handle** handle) {
    const FakeLock lock;
    // A refused open is not recorded in `opened` and creates no handle, so there is nothing to
    // close.
    if (!AsDevice(dev)->openable) {
        return LIBUSB_ERROR_ACCESS;
    }
    *handle = reinterpret_cast<libusb_device_handle*>(new Handle{AsDevice(dev)});
    bus().opened.push_back(AsDevice(dev));
    ++bus().handles;
    return 0;
}

void libusb_close(libusb_device_handle* handle) {
    const FakeLock lock;
    delete AsHandle(handle);
    --bus().handles;
}

int libusb_detach_kernel_driver(libusb_device_handle*, int) {
    const FakeLock lock;
    ++bus().detaches;
    return LIBUSB_ERROR_NOT_FOUND;  // as when ftdi_sio is not bound
}

int libusb_set_auto_detach_kernel_driver(libusb_device_handle*, int enable) {
    const FakeLock lock;
    bus().autoDetaches += enable != 0 ? 1 : 0;
    return 0;
}

int libusb_get_configuration(libusb_device_handle*, int* config) {
    const FakeLock lock;
    *config = 1;
    return 0;
}

int libusb_set_configuration(libusb_device_handle*, int) { return 0; }

int libusb_claim_interface(libusb_device_handle*, int) {
    const FakeLock lock;
    return bus().claimResult;
}

int libusb_release_interface(libusb_device_handle*, int) { return 0; }

int libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t index,
                                       unsigned char* data, int length) {
    const FakeLock lock;
    const morlix::test::usb::Device* d = AsHandle(handle)->device;
    const std::string* text = index == 2 ? &d->description : index == 3 ? &d->serial : nullptr;
    if (text == nullptr || text->empty() || length <= 0) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    // As libusb does: cut short to the buffer, NUL-terminated.
    const int n = std::min(static_cast<int>(text->size()), length - 1);
    // A 40-character string read into 32 bytes gives 31 characters and the NUL, and the result is
    // 31. The empty string and a length of 0 were turned away above, so `n` is not negative.
    std::memcpy(data, text->data(), static_cast<std::size_t>(n));
    data[n] = 0;
    return n;
}

uint8_t libusb_get_bus_number(libusb_device* dev) { return AsDevice(dev)->busNumber; }

int libusb_get_port_numbers(libusb_device* dev, uint8_t* ports, int length) {
    const FakeLock lock;
    const auto& path = AsDevice(dev)->ports;
    if (static_cast<int>(path.size()) > length) {
        return LIBUSB_ERROR_OVERFLOW;
    }
    std::copy(path.begin(), path.end(), ports);
    return static_cast<int>(path.size());
}

int libusb_get_device_speed(libusb_device* dev) { return AsDevice(dev)->speed; }

int libusb_control_transfer(libusb_device_handle*, uint8_t requestType, uint8_t request,
                            uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                            unsigned int timeout) {
    const FakeLock lock;
    // Recorded before the failure check, so a request that is made to fail still shows up among
    // the controls.
    bus().controls.push_back({request, value, index, timeout});
    if (bus().controlResult < 0) {
        return bus().controlResult;
    }
    // The chip's vendor requests for its latency timer: set takes the value,
    // get answers it in one byte.
    constexpr uint8_t kSetLatencyTimer = 0x09;
    constexpr uint8_t kGetLatencyTimer = 0x0a;
    if (request == kSetLatencyTimer) {
        bus().latencyTimer = static_cast<uint8_t>(value);
    } else if (request == kGetLatencyTimer && (requestType & LIBUSB_ENDPOINT_IN) != 0 &&
               length >= 1) {
        data[0] = bus().latencyTimer;
        return 1;
    }
    // Other requests succeed as if all their bytes had moved; `data` is left as it was.
    return length;
}

int libusb_bulk_transfer(libusb_device_handle*, unsigned char endpoint, unsigned char* data,
                         int length, int* transferred, unsigned int timeout) {
    const FakeLock lock;
    *transferred = 0;
    if ((endpoint & LIBUSB_ENDPOINT_IN) == 0) {
        // The timeout is recorded for failing transfers too. Each scripted error is used up by one
        // transfer, and after the last one writes succeed again.
        bus().outTimeouts.push_back(timeout);
        if (!bus().outErrors.empty()) {
            const int error = bus().outErrors.front();
            bus().outErrors.pop_front();
            return error;
        }
        bus().out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
        *transferred = length;
        return 0;
    }
    bus().inLengths.push_back(length);
    bus().inTimeouts.push_back(timeout);
    if (bus().in.empty()) {
        return LIBUSB_ERROR_IO;  // ends a read that the test did not script
    }
    const morlix::test::usb::InPacket packet = bus().in.front();
    bus().in.pop_front();
    if (packet.error != 0) {
        return packet.error;
    }
    // The status bytes count towards the transfer: "ab" arrives as 4 bytes, and 62 data bytes fill
    // a 64-byte packet exactly.
    const std::string wire = std::string("\x01\x60", 2) + packet.data;
    if (static_cast<int>(wire.size()) > length) {
        ADD_FAILURE() << "a packet of " << wire.size() << " bytes into a " << length
                      << "-byte transfer";
        return LIBUSB_ERROR_OVERFLOW;
    }
    std::copy(wire.begin(), wire.end(), data);
    *transferred = static_cast<int>(wire.size());
    return 0;
}

int libusb_reset_device(libusb_device_handle*) {
    const FakeLock lock;
    // Attempts are counted, whether or not the reset is set to fail.
    ++bus().resets;
    return bus().resetResult;
}

}  // extern "C"
