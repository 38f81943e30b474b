// The D2XX-shaped calls on real FTDI bridges, through libftdi1 and libusb-1.0.
//
// Each open device has a libftdi context of its own in a slot of the handle
// table (platform/common/handle_table.h), whose mutex also guards the
// device-info snapshot.
#include <errno.h>
#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "morlix/platform/common/deadline_io.h"
#include "morlix/platform/common/device_info.h"
#include "morlix/platform/common/handle_table.h"
#include "morlix/platform/d2xx.h"

namespace {

using morlix::platform::ByteChannel;

// What a fresh D2XX open leaves on the line.
constexpr int kDefaultBaudRate = 9600;
constexpr uint8_t kDefaultLatencyMs = 16;

struct ContextDeleter {
    void operator()(ftdi_context* ctx) const {
        ftdi_deinit(ctx);
        delete ctx;
    }
};
using Context = std::unique_ptr<ftdi_context, ContextDeleter>;

struct DeviceListDeleter {
    void operator()(ftdi_device_list* list) const { ftdi_list_free(&list); }
};
using DeviceList = std::unique_ptr<ftdi_device_list, DeviceListDeleter>;

struct Device {
    Context ctx;
    uint32_t readTimeoutMs = 0;
    uint32_t writeTimeoutMs = 0;
    uint8_t latencyMs = kDefaultLatencyMs;
    uint32_t locationId = 0;  // where it was found, to tell it in a device list
};

morlix::platform::HandleTable<Device> g_table;

// What FT_GetDeviceInfoDetail reports of one device.
struct DeviceInfo {
    uint32_t flags = 0;
    FT_DEVICE type = FT_DEVICE_UNKNOWN;
    uint32_t id = 0;
    uint32_t locationId = 0;
    std::string serialNumber;
    std::string description;
    FT_HANDLE handle = nullptr;
    bool stringsRead = false;  // the device opened for its strings
};

std::vector<DeviceInfo> g_deviceInfo;  // guarded by g_table's mutex
bool g_deviceInfoTaken = false;        // guarded by g_table's mutex

// The chip, from its product ID and device release, as D2XX names it.
FT_DEVICE ChipType(uint16_t product, uint16_t release) {
    switch (product) {
        case 0x6001:
            if (release == 0x0200) return FT_DEVICE_AM;
            if (release == 0x0400) return FT_DEVICE_BM;
            if (release == 0x0600) return FT_DEVICE_232R;
            return FT_DEVICE_UNKNOWN;
        case 0x6010:
            if (release == 0x0500) return FT_DEVICE_2232C;
            if (release == 0x0700) return FT_DEVICE_2232H;
            return FT_DEVICE_UNKNOWN;
        case 0x6011:
            return FT_DEVICE_4232H;
        case 0x6014:
            return FT_DEVICE_232H;
        case 0x6015:
            return FT_DEVICE_X_SERIES;
        default:
            return FT_DEVICE_UNKNOWN;
    }
}

// Where the device sits, as d2xx.h's location ID; 0 when libusb cannot tell.
uint32_t LocationOf(libusb_device* dev) {
    uint8_t ports[8] = {};
    const int depth = libusb_get_port_numbers(dev, ports, static_cast<int>(sizeof ports));
    if (depth < 1) {
        return 0;
    }
    return morlix::platform::LocationId(libusb_get_bus_number(dev), ports,
                                        static_cast<std::size_t>(depth));
}

// One string descriptor through an open libusb handle; empty when absent or
// unreadable.
std::string StringDescriptor(libusb_device_handle* usb, uint8_t index) {
    if (index == 0) {
        return std::string();
    }
    unsigned char text[256] = {};
    const int n = libusb_get_string_descriptor_ascii(usb, index, text, sizeof text - 1);
    if (n <= 0) {
        return std::string();
    }
    const auto length = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1);
    return std::string(reinterpret_cast<const char*>(text),
                       strnlen(reinterpret_cast<const char*>(text), length));
}

// Describes an enumerated device. Its strings need a libusb open of their
// own (which claims nothing); a device that does not open has none.
DeviceInfo Describe(libusb_device* dev) {
    DeviceInfo info;
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(dev, &descriptor) == 0) {
        info.id = static_cast<uint32_t>(descriptor.idVendor) << 16 | descriptor.idProduct;
        info.type = ChipType(descriptor.idProduct, descriptor.bcdDevice);
    }
    info.locationId = LocationOf(dev);
    if (libusb_get_device_speed(dev) >= LIBUSB_SPEED_HIGH) {
        info.flags |= FT_FLAGS_HISPEED;
    }
    libusb_device_handle* usb = nullptr;
    if (libusb_open(dev, &usb) == 0) {
        info.stringsRead = true;
        info.serialNumber = StringDescriptor(usb, descriptor.iSerialNumber);
        info.description = StringDescriptor(usb, descriptor.iProduct);
        libusb_close(usb);
    }
    return info;
}

// What ftdi_init reports when libusb cannot start, as in a container without
// USB; the callers decide what that means.
constexpr int kNoUsb = -3;

// The context is value-initialised so that ftdi_deinit is safe after a
// partial init.
int NewContext(Context* out) {
    Context ctx(new (std::nothrow) ftdi_context{});
    if (!ctx) {
        return -1;
    }
    const int rc = ftdi_init(ctx.get());
    if (rc == 0) {
        *out = std::move(ctx);
    }
    return rc;
}

FT_STATUS InitStatus(int rc) {
    return rc == kNoUsb ? FT_DEVICE_NOT_FOUND : FT_INSUFFICIENT_RESOURCES;
}

// Also used after a port reset, which returns the chip to its power-on state.
bool ApplyLineSetup(ftdi_context* ctx, uint8_t latencyMs) {
    if (ftdi_set_baudrate(ctx, kDefaultBaudRate) < 0 ||
        ftdi_set_line_property(ctx, BITS_8, STOP_BIT_1, NONE) < 0 ||
        ftdi_setflowctrl(ctx, SIO_DISABLE_FLOW_CTRL) < 0 ||
        ftdi_set_latency_timer(ctx, latencyMs) < 0 || ftdi_tcioflush(ctx) < 0) {
        return false;
    }
    // One packet per transfer: libusb hands back no bytes of a bulk read that
    // times out part way, so a transfer must never wait with data in hand.
    // Setting the size also drops whatever libftdi still buffered.
    const unsigned int packet = ctx->max_packet_size != 0 ? ctx->max_packet_size : 64;
    return ftdi_read_data_set_chunksize(ctx, packet) == 0;
}

class FtdiChannel final : public ByteChannel {
  public:
    explicit FtdiChannel(ftdi_context* ctx) : ctx_(ctx) {}

    int ReadSome(uint8_t* buffer, uint32_t length, uint32_t waitMs) override {
        // When a bulk transfer fails, libftdi 1.5 returns the error and drops
        // the bytes it had already copied in the same call, both from its own
        // buffer and from earlier transfers. So no call may need more than
        // one transfer: take what the buffer holds, or else a single byte,
        // which the first transfer with data answers; the rest of that packet
        // stays buffered for the next call.
        const unsigned int held = ctx_->readbuffer_remaining;
        const uint32_t ask = held != 0 ? std::min<uint32_t>(length, held) : 1;
        ctx_->usb_read_timeout = static_cast<int>(waitMs);
        const int n = ftdi_read_data(ctx_, buffer, static_cast<int>(ask));
        // A transfer that ran its whole wait brought nothing, like an empty one.
        return n == LIBUSB_ERROR_TIMEOUT ? 0 : n;
    }

    int WriteSome(const uint8_t* buffer, uint32_t length, uint32_t waitMs) override {
        // One transfer per call, so that a failure costs no count of what went
        // out before it.
        const uint32_t chunk = std::max(1u, ctx_->writebuffer_chunksize);
        const uint32_t piece = std::min({length, chunk, static_cast<uint32_t>(INT_MAX)});
        // libftdi takes the same field as the timeout of every control
        // request (line setup, latency, flush), so it goes back to libftdi's
        // own value at once: a write's "no limit" must not make them unbounded.
        const int controlTimeout = ctx_->usb_write_timeout;
        ctx_->usb_write_timeout = static_cast<int>(waitMs);
        const int n = ftdi_write_data(ctx_, buffer, static_cast<int>(piece));
        ctx_->usb_write_timeout = controlTimeout;
        return n;
    }

  private:
    ftdi_context* ctx_;
};

// FT_Read's and FT_Write's loop on the device's libftdi context.
constexpr auto WithChannel = [](Device& device, auto run) -> FT_STATUS {
    FtdiChannel channel(device.ctx.get());
    return run(channel);
};

// Opens the first enumerated FTDI device for which `matches(position, dev)`
// holds, with the line set up as a fresh D2XX open leaves it. FT_Open counts
// positions, FT_OpenEx looks at each device; FT_DEVICE_NOT_FOUND when none
// matches.
template <typename Match>
FT_STATUS OpenMatching(FT_HANDLE* handle, Match matches) {
    Device* slot = g_table.Reserve();
    if (slot == nullptr) {
        return FT_INSUFFICIENT_RESOURCES;
    }
    Context ctx;
    const int rc = NewContext(&ctx);
    if (rc != 0) {
        g_table.Release(slot);
        return InitStatus(rc);
    }
    ftdi_device_list* raw = nullptr;
    const int found = ftdi_usb_find_all(ctx.get(), &raw, 0, 0);
    DeviceList list(raw);
    if (found < 0) {
        g_table.Release(slot);
        return FT_IO_ERROR;
    }
    ftdi_device_list* entry = list.get();
    for (int position = 0; entry != nullptr && !matches(position, entry->dev); ++position) {
        entry = entry->next;
    }
    if (entry == nullptr) {
        g_table.Release(slot);
        return FT_DEVICE_NOT_FOUND;
    }
    // ftdi_sio lets go of the interface while it is open and takes it back on
    // close, so that /dev/ttyUSB* returns for other programs without a replug.
    ctx->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
    if (ftdi_usb_open_dev(ctx.get(), entry->dev) < 0) {
        g_table.Release(slot);
        return FT_DEVICE_NOT_OPENED;
    }
    if (!ApplyLineSetup(ctx.get(), kDefaultLatencyMs)) {
        ftdi_usb_close(ctx.get());
        g_table.Release(slot);
        return FT_DEVICE_NOT_OPENED;
    }
    const uint32_t locationId = LocationOf(entry->dev);
    *handle = g_table.Fill(slot, [&](Device& device) {
        device.ctx = std::move(ctx);
        device.readTimeoutMs = 0;
        device.writeTimeoutMs = 0;
        device.latencyMs = kDefaultLatencyMs;
        device.locationId = locationId;
    });
    return FT_OK;
}

}  // namespace

extern "C" {

FT_STATUS FT_ListDevices(void* arg1, void* /*arg2*/, uint32_t flags) {
    if (arg1 == nullptr || flags != FT_LIST_NUMBER_ONLY) {
        return FT_INVALID_PARAMETER;
    }
    auto* count = static_cast<uint32_t*>(arg1);
    *count = 0;
    Context ctx;
    const int rc = NewContext(&ctx);
    if (rc == kNoUsb) {
        // No USB subsystem means no bridge attached, which the caller can say.
        return FT_OK;
    }
    if (rc != 0) {
        return FT_INSUFFICIENT_RESOURCES;
    }
    ftdi_device_list* raw = nullptr;
    const int found = ftdi_usb_find_all(ctx.get(), &raw, 0, 0);
    DeviceList list(raw);
    if (found < 0) {
        return FT_IO_ERROR;
    }
    *count = static_cast<uint32_t>(found);
    return FT_OK;
}

FT_STATUS FT_Open(int index, FT_HANDLE* handle) {
    if (handle == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    if (index < 0) {
        return FT_DEVICE_NOT_FOUND;
    }
    return OpenMatching(handle,
                        [index](int position, libusb_device*) { return position == index; });
}

FT_STATUS FT_CreateDeviceInfoList(uint32_t* count) {
    if (count == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    *count = 0;
    std::vector<DeviceInfo> list;
    Context ctx;
    const int rc = NewContext(&ctx);
    if (rc != 0 && rc != kNoUsb) {
        return FT_INSUFFICIENT_RESOURCES;
    }
    if (rc == 0) {
        ftdi_device_list* raw = nullptr;
        const int found = ftdi_usb_find_all(ctx.get(), &raw, 0, 0);
        DeviceList devices(raw);
        if (found < 0) {
            return FT_IO_ERROR;
        }
        for (ftdi_device_list* entry = devices.get(); entry != nullptr; entry = entry->next) {
            list.push_back(Describe(entry->dev));
        }
    }
    const std::lock_guard<std::mutex> lock(g_table.Mutex());
    // A device this program has open is known by where it sits.
    for (DeviceInfo& info : list) {
        g_table.ForEachOpenLocked([&info](const Device& device, FT_HANDLE open) {
            if (info.locationId != 0 && device.locationId == info.locationId) {
                info.flags |= FT_FLAGS_OPENED;
                info.handle = open;
            }
        });
    }
    g_deviceInfo = std::move(list);
    g_deviceInfoTaken = true;
    *count = static_cast<uint32_t>(g_deviceInfo.size());
    return FT_OK;
}

FT_STATUS FT_GetDeviceInfoDetail(uint32_t index, uint32_t* flags, uint32_t* type, uint32_t* id,
                                 uint32_t* locationId, void* serialNumber, void* description,
                                 FT_HANDLE* handle) {
    const std::lock_guard<std::mutex> lock(g_table.Mutex());
    if (!g_deviceInfoTaken) {
        return FT_DEVICE_LIST_NOT_READY;
    }
    if (index >= g_deviceInfo.size()) {
        return FT_DEVICE_NOT_FOUND;
    }
    const DeviceInfo& info = g_deviceInfo[index];
    morlix::platform::ReportDeviceInfo({info.flags, info.type, info.id, info.locationId,
                                        info.serialNumber, info.description, info.handle},
                                       flags, type, id, locationId, serialNumber, description,
                                       handle);
    return FT_OK;
}

FT_STATUS FT_OpenEx(void* arg, uint32_t how, FT_HANDLE* handle) {
    if (handle == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    if (how == FT_OPEN_BY_LOCATION) {
        const auto wanted = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
        return OpenMatching(handle, [wanted](int, libusb_device* dev) {
            return wanted != 0 && LocationOf(dev) == wanted;
        });
    }
    if ((how != FT_OPEN_BY_SERIAL_NUMBER && how != FT_OPEN_BY_DESCRIPTION) || arg == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    const char* wanted = static_cast<const char*>(arg);
    const bool bySerial = how == FT_OPEN_BY_SERIAL_NUMBER;
    bool unreadable = false;
    const FT_STATUS status = OpenMatching(handle, [&](int, libusb_device* dev) {
        const DeviceInfo info = Describe(dev);
        unreadable = unreadable || !info.stringsRead;
        return bySerial ? morlix::platform::InfoTextMatches(info.serialNumber, wanted,
                                                            FT_SERIAL_NUMBER_SIZE)
                        : morlix::platform::InfoTextMatches(info.description, wanted,
                                                            FT_DESCRIPTION_SIZE);
    });
    // A bridge whose strings could not be read (no permission, as a missing
    // udev rule leaves it) may be the one asked for: say it did not open
    // rather than that it is not there.
    if (status == FT_DEVICE_NOT_FOUND && unreadable) {
        return FT_DEVICE_NOT_OPENED;
    }
    return status;
}

FT_STATUS FT_Close(FT_HANDLE handle) {
    Context ctx;
    {
        const std::lock_guard<std::mutex> lock(g_table.Mutex());
        Device* device = g_table.FindLocked(handle);
        if (device == nullptr) {
            return FT_INVALID_HANDLE;
        }
        ctx = std::move(device->ctx);
        g_table.FreeLocked(device);
    }
    // The handle is gone whatever the device says; a failure still shows.
    const int rc = ftdi_usb_close(ctx.get());
    return rc < 0 ? FT_IO_ERROR : FT_OK;
}

FT_STATUS FT_SetTimeouts(FT_HANDLE handle, uint32_t readTimeoutMs, uint32_t writeTimeoutMs) {
    // Applied to libftdi's USB timeouts call by call, as the time left.
    return morlix::platform::SetTimeouts(g_table, handle, readTimeoutMs, writeTimeoutMs);
}

FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, uint8_t milliseconds) {
    Device* device = g_table.Find(handle);
    if (device == nullptr) {
        return FT_INVALID_HANDLE;
    }
    // libftdi refuses 0; 1 is the lowest it passes to the chip.
    const uint8_t latency = milliseconds == 0 ? 1 : milliseconds;
    if (ftdi_set_latency_timer(device->ctx.get(), latency) < 0) {
        return FT_IO_ERROR;
    }
    device->latencyMs = latency;
    return FT_OK;
}

FT_STATUS FT_GetLatencyTimer(FT_HANDLE handle, uint8_t* milliseconds) {
    Device* device = g_table.Find(handle);
    if (device == nullptr) {
        return FT_INVALID_HANDLE;
    }
    if (milliseconds == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    // The chip's own answer, not what was last asked of it: a chip that
    // came back from a reset of its own shows here.
    unsigned char latency = 0;
    if (ftdi_get_latency_timer(device->ctx.get(), &latency) < 0) {
        return FT_IO_ERROR;
    }
    *milliseconds = latency;
    return FT_OK;
}

FT_STATUS FT_Write(FT_HANDLE handle, void* buffer, uint32_t length, uint32_t* written) {
    return morlix::platform::WriteHandle(g_table, handle, buffer, length, written, WithChannel);
}

FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, uint32_t length, uint32_t* received) {
    return morlix::platform::ReadHandle(g_table, handle, buffer, length, received, WithChannel);
}

FT_STATUS FT_ResetPort(FT_HANDLE handle) {
    Device* device = g_table.Find(handle);
    if (device == nullptr) {
        return FT_INVALID_HANDLE;
    }
    // libusb restores the configuration and the claimed interface when the
    // device comes back as it was; LIBUSB_ERROR_NOT_FOUND says it did not and
    // must be found afresh, which only a new open can do. A bridge pulled
    // during the reset keeps the kernel in it, waiting out its timeouts on a
    // device that no longer answers (about 16 s under QEMU), with the device
    // locked and no way to interrupt it; only then does this return.
    if (libusb_reset_device(device->ctx->usb_dev) != 0) {
        return FT_IO_ERROR;
    }
    if (!ApplyLineSetup(device->ctx.get(), device->latencyMs)) {
        return FT_IO_ERROR;
    }
    return FT_OK;
}

FT_STATUS FT_Purge(FT_HANDLE handle, uint32_t mask) {
    Device* device = g_table.Find(handle);
    if (device == nullptr) {
        return FT_INVALID_HANDLE;
    }
    if (mask == 0 || (mask & ~(FT_PURGE_RX | FT_PURGE_TX)) != 0) {
        return FT_INVALID_PARAMETER;
    }
    ftdi_context* ctx = device->ctx.get();
    if ((mask & FT_PURGE_RX) != 0) {
        if (ftdi_tciflush(ctx) < 0) {
            return FT_IO_ERROR;
        }
        // Bytes libftdi already fetched from USB are as stale as the chip's.
        ctx->readbuffer_offset = 0;
        ctx->readbuffer_remaining = 0;
    }
    if ((mask & FT_PURGE_TX) != 0 && ftdi_tcoflush(ctx) < 0) {
        return FT_IO_ERROR;
    }
    return FT_OK;
}

// Its USB or tty access is part of the program, so there is nothing to be
// missing: a bridge that cannot be reached shows in the call that tries it.
const char* PlatformBackendError(void) { return nullptr; }

}  // extern "C"
