// The D2XX-shaped calls on real FTDI bridges, through libftdi1 and libusb-1.0.
//
// Each open device has a libftdi context of its own in a fixed table. A handle
// is an opaque token naming a table slot and the open that filled it, so a
// closed handle stays refused even after its slot has been reused, and no
// handle is ever dereferenced before the table has recognised it. The table
// is not locked: like the callers it serves, it is used from one thread.
#include <errno.h>
#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>

#include "morlix/platform/d2xx.h"
#include "platform/common/deadline_io.h"

namespace {

using morlix::platform::ByteChannel;
using morlix::platform::SteadyClock;

// What a fresh D2XX open leaves on the line.
constexpr int kDefaultBaudRate = 9600;
constexpr uint8_t kDefaultLatencyMs = 16;

constexpr std::size_t kSlotCount = 16;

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
    uintptr_t token = 0;  // 0 while the slot is free
    Context ctx;
    uint32_t readTimeoutMs = 0;
    uint32_t writeTimeoutMs = 0;
    uint8_t latencyMs = kDefaultLatencyMs;
};

Device g_devices[kSlotCount];
uintptr_t g_opens = 0;

Device* Find(FT_HANDLE handle) {
    const auto token = reinterpret_cast<uintptr_t>(handle);
    if (token == 0) {
        return nullptr;
    }
    Device& device = g_devices[token % kSlotCount];
    return device.token == token ? &device : nullptr;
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
    Device* slot = std::find_if(std::begin(g_devices), std::end(g_devices),
                                [](const Device& d) { return d.token == 0; });
    if (slot == std::end(g_devices)) {
        return FT_INSUFFICIENT_RESOURCES;
    }

    Context ctx;
    const int rc = NewContext(&ctx);
    if (rc != 0) {
        return InitStatus(rc);
    }
    ftdi_device_list* raw = nullptr;
    const int found = ftdi_usb_find_all(ctx.get(), &raw, 0, 0);
    DeviceList list(raw);
    if (found < 0) {
        return FT_IO_ERROR;
    }
    if (index >= found) {
        return FT_DEVICE_NOT_FOUND;
    }
    ftdi_device_list* entry = list.get();
    for (int i = 0; i < index && entry != nullptr; ++i) {
        entry = entry->next;
    }
    if (entry == nullptr) {
        return FT_DEVICE_NOT_FOUND;
    }
    // ftdi_sio lets go of the interface while it is open and takes it back on
    // close, so that /dev/ttyUSB* returns for other programs without a replug.
    ctx->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
    if (ftdi_usb_open_dev(ctx.get(), entry->dev) < 0) {
        return FT_DEVICE_NOT_OPENED;
    }
    if (!ApplyLineSetup(ctx.get(), kDefaultLatencyMs)) {
        ftdi_usb_close(ctx.get());
        return FT_DEVICE_NOT_OPENED;
    }

    const auto slotIndex = static_cast<uintptr_t>(slot - std::begin(g_devices));
    ++g_opens;
    slot->token = g_opens * kSlotCount + slotIndex;
    slot->ctx = std::move(ctx);
    slot->readTimeoutMs = 0;
    slot->writeTimeoutMs = 0;
    slot->latencyMs = kDefaultLatencyMs;
    *handle = reinterpret_cast<FT_HANDLE>(slot->token);
    return FT_OK;
}

FT_STATUS FT_Close(FT_HANDLE handle) {
    Device* device = Find(handle);
    if (device == nullptr) {
        return FT_INVALID_HANDLE;
    }
    // The handle is gone whatever the device says; a failure still shows.
    const int rc = ftdi_usb_close(device->ctx.get());
    device->ctx.reset();
    device->token = 0;
    return rc < 0 ? FT_IO_ERROR : FT_OK;
}

FT_STATUS FT_SetTimeouts(FT_HANDLE handle, uint32_t readTimeoutMs, uint32_t writeTimeoutMs) {
    Device* device = Find(handle);
    if (device == nullptr) {
        return FT_INVALID_HANDLE;
    }
    // Applied to libftdi's USB timeouts call by call, as the time left.
    device->readTimeoutMs = readTimeoutMs;
    device->writeTimeoutMs = writeTimeoutMs;
    return FT_OK;
}

FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, uint8_t milliseconds) {
    Device* device = Find(handle);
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

FT_STATUS FT_Write(FT_HANDLE handle, void* buffer, uint32_t length, uint32_t* written) {
    Device* device = Find(handle);
    if (device == nullptr) {
        return FT_INVALID_HANDLE;
    }
    if (written == nullptr || (buffer == nullptr && length != 0)) {
        return FT_INVALID_PARAMETER;
    }
    FtdiChannel channel(device->ctx.get());
    SteadyClock clock;
    return morlix::platform::WriteWithDeadline(channel, clock, static_cast<const uint8_t*>(buffer),
                                               length, device->writeTimeoutMs, written);
}

FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, uint32_t length, uint32_t* received) {
    Device* device = Find(handle);
    if (device == nullptr) {
        return FT_INVALID_HANDLE;
    }
    if (received == nullptr || (buffer == nullptr && length != 0)) {
        return FT_INVALID_PARAMETER;
    }
    FtdiChannel channel(device->ctx.get());
    SteadyClock clock;
    return morlix::platform::ReadWithDeadline(channel, clock, static_cast<uint8_t*>(buffer), length,
                                              device->readTimeoutMs, received);
}

FT_STATUS FT_ResetPort(FT_HANDLE handle) {
    Device* device = Find(handle);
    if (device == nullptr) {
        return FT_INVALID_HANDLE;
    }
    // libusb restores the configuration and the claimed interface when the
    // device comes back as it was; LIBUSB_ERROR_NOT_FOUND says it did not and
    // must be found afresh, which only a new open can do.
    if (libusb_reset_device(device->ctx->usb_dev) != 0) {
        return FT_IO_ERROR;
    }
    if (!ApplyLineSetup(device->ctx.get(), device->latencyMs)) {
        return FT_IO_ERROR;
    }
    return FT_OK;
}

}  // extern "C"
