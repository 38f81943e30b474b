// The table of open devices behind the hardware backends' D2XX handles.
//
// A handle is an opaque token naming a slot of a fixed table and the open
// that filled it (open counter * slots + slot index), so a closed handle
// stays refused even after its slot has been reused, and no handle is ever
// dereferenced before the table has recognised it.
//
// Threads: one mutex guards which slot holds which open. It is held only to
// look up, reserve, fill or free a slot, never for I/O, so calls on
// different handles run at the same time; the backends hold it too for what
// else they share between handles (the device-info snapshot). A slot's own
// fields belong to the thread using its handle.
#ifndef MORLIX_PLATFORM_COMMON_HANDLE_TABLE_H
#define MORLIX_PLATFORM_COMMON_HANDLE_TABLE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "morlix/platform/common/deadline_io.h"
#include "morlix/platform/d2xx.h"

namespace morlix::platform {

// An open is in a slot from Reserve until Release (the open failed) or
// FreeLocked (the close); it has a handle from Fill until FreeLocked.
template <typename Device, std::size_t kSlots = 16>
class HandleTable {
  public:
    // Guards the slots; held by the caller of each *Locked member.
    std::mutex& Mutex() { return mutex_; }

    // The device of a handle this table gave out and has not freed; null for
    // anything else.
    Device* Find(FT_HANDLE handle) {
        const std::lock_guard<std::mutex> lock(mutex_);
        return FindLocked(handle);
    }

    Device* FindLocked(FT_HANDLE handle) {
        const auto token = reinterpret_cast<uintptr_t>(handle);
        if (token == 0) {
            return nullptr;
        }
        const std::size_t index = token % kSlots;
        return tokens_[index] == token ? &devices_[index] : nullptr;
    }

    // A free slot, held for an open in progress until Fill or Release; null
    // when all are taken.
    Device* Reserve() {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t index = 0; index < kSlots; ++index) {
            if (!taken_[index]) {
                taken_[index] = true;
                return &devices_[index];
            }
        }
        return nullptr;
    }

    // Gives back a reserved slot whose open failed.
    void Release(Device* slot) {
        const std::lock_guard<std::mutex> lock(mutex_);
        taken_[IndexOf(slot)] = false;
    }

    // Ends the open in a reserved slot: `setup(*slot)` runs under the lock,
    // then the slot gets its new handle.
    template <typename Setup>
    FT_HANDLE Fill(Device* slot, Setup setup) {
        const std::lock_guard<std::mutex> lock(mutex_);
        setup(*slot);
        const std::size_t index = IndexOf(slot);
        ++opens_;
        tokens_[index] = opens_ * kSlots + index;
        return reinterpret_cast<FT_HANDLE>(tokens_[index]);
    }

    // Frees the slot of a closed handle, which the table refuses from now on.
    void FreeLocked(Device* slot) {
        const std::size_t index = IndexOf(slot);
        tokens_[index] = 0;
        taken_[index] = false;
    }

    // Calls `visit(device, handle)` for each device with a handle, in slot order.
    template <typename Visit>
    void ForEachOpenLocked(Visit visit) const {
        for (std::size_t index = 0; index < kSlots; ++index) {
            if (tokens_[index] != 0) {
                visit(devices_[index], reinterpret_cast<FT_HANDLE>(tokens_[index]));
            }
        }
    }

  private:
    std::size_t IndexOf(const Device* slot) const {
        return static_cast<std::size_t>(slot - devices_.data());
    }

    std::mutex mutex_;
    std::array<Device, kSlots> devices_{};
    std::array<uintptr_t, kSlots> tokens_{};  // 0 while a slot has no handle
    std::array<bool, kSlots> taken_{};
    uintptr_t opens_ = 0;
};

// FT_SetTimeouts on a backend's table: the timeouts go into the device's
// readTimeoutMs and writeTimeoutMs, applied by each FT_Read and FT_Write.
// FT_INVALID_HANDLE for a handle the table does not know.
template <typename Device, std::size_t kSlots>
FT_STATUS SetTimeouts(HandleTable<Device, kSlots>& table, FT_HANDLE handle, uint32_t readTimeoutMs,
                      uint32_t writeTimeoutMs) {
    Device* device = table.Find(handle);
    if (device == nullptr) {
        return FT_INVALID_HANDLE;
    }
    device->readTimeoutMs = readTimeoutMs;
    device->writeTimeoutMs = writeTimeoutMs;
    return FT_OK;
}

// FT_Read on a backend's table: FT_INVALID_HANDLE for a handle the table
// does not know, FT_INVALID_PARAMETER without `received` or without a buffer
// for a nonzero `length`; else *received starts at 0 and
// `withChannel(device, run)` hands run the device's ByteChannel, on which
// ReadWithDeadline runs with the device's readTimeoutMs. A backend whose
// device has no channel returns its own status from withChannel instead.
template <typename Device, std::size_t kSlots, typename WithChannel>
FT_STATUS ReadHandle(HandleTable<Device, kSlots>& table, FT_HANDLE handle, void* buffer,
                     uint32_t length, uint32_t* received, WithChannel withChannel) {
    Device* device = table.Find(handle);
    if (device == nullptr) {
        return FT_INVALID_HANDLE;
    }
    if (received == nullptr || (buffer == nullptr && length != 0)) {
        return FT_INVALID_PARAMETER;
    }
    *received = 0;
    return withChannel(*device, [&](ByteChannel& channel) {
        SteadyClock clock;
        return ReadWithDeadline(channel, clock, static_cast<uint8_t*>(buffer), length,
                                device->readTimeoutMs, received);
    });
}

// FT_Write on a backend's table, as ReadHandle with WriteWithDeadline and the
// device's writeTimeoutMs; the count goes to *written.
template <typename Device, std::size_t kSlots, typename WithChannel>
FT_STATUS WriteHandle(HandleTable<Device, kSlots>& table, FT_HANDLE handle, void* buffer,
                      uint32_t length, uint32_t* written, WithChannel withChannel) {
    Device* device = table.Find(handle);
    if (device == nullptr) {
        return FT_INVALID_HANDLE;
    }
    if (written == nullptr || (buffer == nullptr && length != 0)) {
        return FT_INVALID_PARAMETER;
    }
    *written = 0;
    return withChannel(*device, [&](ByteChannel& channel) {
        SteadyClock clock;
        return WriteWithDeadline(channel, clock, static_cast<const uint8_t*>(buffer), length,
                                 device->writeTimeoutMs, written);
    });
}

}  // namespace morlix::platform

#endif  // MORLIX_PLATFORM_COMMON_HANDLE_TABLE_H
