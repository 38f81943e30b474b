// The D2XX calls of the emulated bus: what morlix/platform/d2xx.h promises,
// kept on the bridges of morlix::emu::Bus, whose line model says how long each takes.
// The device list's texts are cut and matched by the same rules as on the
// hardware backends (morlix/platform/common/device_info.h).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "morlix/emulator/bus_access.h"
#include "morlix/platform/common/device_info.h"
#include "morlix/platform/d2xx.h"

using morlix::emu::BusAccess;
using morlix::platform::InfoTextMatches;

namespace {

// A call on a handle, with the bus locked: the fault armed for `function`,
// else FT_INVALID_HANDLE for a handle that is not live, else what `act` does
// to its bridge (which may add to the line); logged as `line`.
template <typename Act>
FT_STATUS OnHandle(const char* function, FT_HANDLE handle, std::string line, Act act) {
    FT_STATUS status = FT_OK;
    // The armed fault is asked for first, so it also answers for a dead handle, and the bridge is
    // then left untouched.
    if (!BusAccess::Injected(function, status)) {
        morlix::emu::Bridge* bridge = BusAccess::Lookup(handle, nullptr);
        // act gets the line by reference, so a result it appends, such as "=>3" for three bytes
        // read, is in the text that Log then takes. After a fault or for a dead handle the line
        // stays as the caller built it.
        status = bridge == nullptr ? FT_INVALID_HANDLE : act(*bridge, line);
    }
    return BusAccess::Log(std::move(line), status);
}

}  // namespace

extern "C" {

FT_STATUS FT_ListDevices(void* arg1, void* arg2, uint32_t flags) {
    const auto lock = BusAccess::Enter();
    (void)arg2;  // unused with FT_LIST_NUMBER_ONLY, as in D2XX
    FT_STATUS status = FT_OK;
    if (!BusAccess::Injected("FT_ListDevices", status)) {
        if (arg1 == nullptr || flags != FT_LIST_NUMBER_ONLY) {
            status = FT_INVALID_PARAMETER;
        } else {
            const uint32_t count = static_cast<uint32_t>(BusAccess::BridgeCount());
            // arg1 is an untyped pointer, so the count goes out as the four bytes of a uint32_t;
            // memcpy asks no alignment of the target, but the caller must have room for all four.
            std::memcpy(arg1, &count, sizeof count);
        }
    }
    return BusAccess::Log("FT_ListDevices", status);
}

FT_STATUS FT_Open(int index, FT_HANDLE* handle) {
    const auto lock = BusAccess::Enter();
    FT_STATUS status = FT_OK;
    if (!BusAccess::Injected("FT_Open", status)) {
        // A null handle is refused before the index is looked at, so index -1 with a null handle
        // gives FT_INVALID_PARAMETER, not FT_DEVICE_NOT_FOUND. The sign is tested ahead of the
        // cast, which would turn -1 into a huge size_t.
        if (handle == nullptr) {
            status = FT_INVALID_PARAMETER;
        } else if (index < 0 || static_cast<std::size_t>(index) >= BusAccess::BridgeCount()) {
            status = FT_DEVICE_NOT_FOUND;
        } else {
            status = BusAccess::OpenAt(static_cast<std::size_t>(index), handle);
        }
    }
    return BusAccess::Log("FT_Open(" + std::to_string(index) + ")", status);
}

FT_STATUS FT_CreateDeviceInfoList(uint32_t* count) {
    const auto lock = BusAccess::Enter();
    FT_STATUS status = FT_OK;
    std::string line = "FT_CreateDeviceInfoList";
    if (!BusAccess::Injected("FT_CreateDeviceInfoList", status)) {
        if (count == nullptr) {
            status = FT_INVALID_PARAMETER;
        } else {
            // FT_GetDeviceInfoDetail reads the list taken here, so a caller that wants current
            // entries has to come back to this call first. For two bridges the log shows
            // "FT_CreateDeviceInfoList=>2".
            const std::size_t listed = BusAccess::TakeDeviceList();
            *count = static_cast<uint32_t>(listed);
            line += "=>" + std::to_string(listed);
        }
    }
    return BusAccess::Log(line, status);
}

FT_STATUS FT_GetDeviceInfoDetail(uint32_t index, uint32_t* flags, uint32_t* type, uint32_t* id,
                                 uint32_t* locationId, void* serialNumber, void* description,
                                 FT_HANDLE* handle) {
    const auto lock = BusAccess::Enter();
    FT_STATUS status = FT_OK;
    if (!BusAccess::Injected("FT_GetDeviceInfoDetail", status)) {
        const auto* info = BusAccess::Listed(index);
        // Tested ahead of the null entry, because both hold when no list has been taken: index 0
        // then gives FT_DEVICE_LIST_NOT_READY, while index 2 of a list with two entries gives
        // FT_DEVICE_NOT_FOUND.
        if (!BusAccess::DeviceListTaken()) {
            status = FT_DEVICE_LIST_NOT_READY;
        } else if (info == nullptr) {
            status = FT_DEVICE_NOT_FOUND;
        } else {
            morlix::platform::ReportDeviceInfo(
                {info->flags, info->type, info->id, info->locationId, info->serialNumber,
                 info->description, info->handle},
                flags, type, id, locationId, serialNumber, description, handle);
        }
    }
    return BusAccess::Log("FT_GetDeviceInfoDetail(" + std::to_string(index) + ")", status);
}

FT_STATUS FT_OpenEx(void* arg, uint32_t how, FT_HANDLE* handle) {
    const auto lock = BusAccess::Enter();
    std::string line = "FT_OpenEx(";
    // arg carries either a pointer to text or a location number, as `how` decides. Both readings
    // are formed here without touching memory, and text is followed only in the two text modes. A
    // location is the low 32 bits of the pointer value.
    const char* text = static_cast<const char*>(arg);
    const uint32_t location = static_cast<uint32_t>(reinterpret_cast<std::uintptr_t>(arg));
    if (how == FT_OPEN_BY_SERIAL_NUMBER || how == FT_OPEN_BY_DESCRIPTION) {
        line += how == FT_OPEN_BY_SERIAL_NUMBER ? "serial:" : "description:";
        line += text != nullptr ? text : "(null)";
    } else if (how == FT_OPEN_BY_LOCATION) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(location));
        line += std::string("location:") + hex;
    } else {
        line += "how:" + std::to_string(how);
    }
    // The line is complete before the fault is asked for, so a faulted or refused open still shows
    // what was wanted; location 0x11 appears as "location:0x00000011".
    line += ")";
    FT_STATUS status = FT_OK;
    if (!BusAccess::Injected("FT_OpenEx", status)) {
        const bool byText = how == FT_OPEN_BY_SERIAL_NUMBER || how == FT_OPEN_BY_DESCRIPTION;
        if (handle == nullptr || (byText && text == nullptr) ||
            (!byText && how != FT_OPEN_BY_LOCATION)) {
            status = FT_INVALID_PARAMETER;
        } else {
            // Remains the answer when the loop finds no match, which includes a bus without
            // bridges.
            status = FT_DEVICE_NOT_FOUND;
            for (std::size_t i = 0; i < BusAccess::BridgeCount(); ++i) {
                const morlix::emu::Bridge& bridge = BusAccess::At(i);
                const bool match =
                    how == FT_OPEN_BY_SERIAL_NUMBER
                        ? InfoTextMatches(bridge.serialNumber, text, FT_SERIAL_NUMBER_SIZE)
                    : how == FT_OPEN_BY_DESCRIPTION
                        ? InfoTextMatches(bridge.description, text, FT_DESCRIPTION_SIZE)
                        : bridge.locationId == location;
                if (!match) continue;
                // The first match in index order decides: the loop ends whether or not that bridge
                // opens, and its status is the result. On the default bus both bridges share one
                // description, so opening by it goes to bridge 0 and bridge 1 is not tried.
                status = BusAccess::OpenAt(i, handle);
                if (status == FT_OK) line += "=>" + std::to_string(i);
                break;
            }
        }
    }
    return BusAccess::Log(line, status);
}

FT_STATUS FT_Close(FT_HANDLE handle) {
    const auto lock = BusAccess::Enter();
    // The name goes into the line before the action runs, since a closed handle no longer names a
    // bridge and would be logged as "?". With a fault armed the action does not run, so the
    // session stays open.
    return OnHandle("FT_Close", handle, "FT_Close(" + BusAccess::Name(handle) + ")",
                    [handle](morlix::emu::Bridge&, std::string&) {
                        BusAccess::Close(handle);
                        return FT_OK;
                    });
}

FT_STATUS FT_SetTimeouts(FT_HANDLE handle, uint32_t readTimeoutMs, uint32_t writeTimeoutMs) {
    const auto lock = BusAccess::Enter();
    std::string line = "FT_SetTimeouts(" + BusAccess::Name(handle) + "," +
                       std::to_string(readTimeoutMs) + "," + std::to_string(writeTimeoutMs) + ")";
    return OnHandle("FT_SetTimeouts", handle, std::move(line),
                    [&](morlix::emu::Bridge& bridge, std::string&) {
                        // Both values are stored as given, with no range check, and apply to the
                        // calls that follow on this bridge.
                        bridge.readTimeoutMs = readTimeoutMs;
                        bridge.writeTimeoutMs = writeTimeoutMs;
                        return FT_OK;
                    });
}

FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, uint8_t milliseconds) {
    const auto lock = BusAccess::Enter();
    std::string line =
        "FT_SetLatencyTimer(" + BusAccess::Name(handle) + "," + std::to_string(milliseconds) + ")";
    return OnHandle("FT_SetLatencyTimer", handle, std::move(line),
                    [&](morlix::emu::Bridge& bridge, std::string&) {
                        BusAccess::SetLatencyTimer(bridge, milliseconds);
                        return FT_OK;
                    });
}

FT_STATUS FT_GetLatencyTimer(FT_HANDLE handle, uint8_t* milliseconds) {
    const auto lock = BusAccess::Enter();
    return OnHandle("FT_GetLatencyTimer", handle,
                    "FT_GetLatencyTimer(" + BusAccess::Name(handle) + ")",
                    [milliseconds](morlix::emu::Bridge& bridge, std::string& shown) {
                        // This check sits inside the action, so a dead handle is reported ahead of
                        // a null pointer.
                        if (milliseconds == nullptr) return FT_INVALID_PARAMETER;
                        *milliseconds = bridge.latencyMs;
                        shown += "=>" + std::to_string(bridge.latencyMs);
                        return FT_OK;
                    });
}

FT_STATUS FT_Write(FT_HANDLE handle, void* buffer, uint32_t length, uint32_t* written) {
    const auto lock = BusAccess::Enter();
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    std::string line = "FT_Write(" + BusAccess::Name(handle) + ",";
    if (bytes != nullptr) {
        // Every byte a scan sends is logged: a full bus's is half a megabyte.
        static const char kDigits[] = "0123456789ABCDEF";
        // Three characters per byte, two digits and a separator, plus one for the closing bracket.
        // The bytes 0A FF add "0A FF)", 6 characters within the 7 reserved.
        line.reserve(line.size() + 3 * length + 1);
        for (uint32_t i = 0; i < length; ++i) {
            if (i > 0) line += ' ';
            // The high half comes first: 0xA5 >> 4 is 10, digit 'A', and 0xA5 & 0xF is 5.
            line += kDigits[bytes[i] >> 4];
            line += kDigits[bytes[i] & 0xF];
        }
    }
    line += ")";
    return OnHandle("FT_Write", handle, std::move(line),
                    [&](morlix::emu::Bridge& bridge, std::string&) {
                        // A null buffer is accepted with length 0, where nothing is read from it.
                        // On a refusal or a fault *written is left alone, so a caller has to look
                        // at the status before using it.
                        if (written == nullptr || (bytes == nullptr && length > 0))
                            return FT_INVALID_PARAMETER;
                        BusAccess::Write(bridge, bytes, length);
                        *written = length;
                        return FT_OK;
                    });
}

FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, uint32_t length, uint32_t* received) {
    const auto lock = BusAccess::Enter();
    std::string line = "FT_Read(" + BusAccess::Name(handle) + "," + std::to_string(length) + ")";
    return OnHandle(
        "FT_Read", handle, std::move(line), [&](morlix::emu::Bridge& bridge, std::string& shown) {
            if (received == nullptr || (buffer == nullptr && length > 0)) {
                return FT_INVALID_PARAMETER;
            }
            // A short count is still FT_OK: asking for 10 bytes when 3 come in time sets *received
            // to 3. A caller notices a timeout by comparing the count with what it asked for.
            const uint32_t take = BusAccess::Read(bridge, static_cast<uint8_t*>(buffer), length);
            *received = take;
            shown += "=>" + std::to_string(take);
            return FT_OK;
        });
}

FT_STATUS FT_ResetPort(FT_HANDLE handle) {
    const auto lock = BusAccess::Enter();
    return OnHandle("FT_ResetPort", handle, "FT_ResetPort(" + BusAccess::Name(handle) + ")",
                    [](morlix::emu::Bridge& bridge, std::string&) {
                        BusAccess::ResetPort(bridge);
                        return FT_OK;
                    });
}

FT_STATUS FT_Purge(FT_HANDLE handle, uint32_t mask) {
    const auto lock = BusAccess::Enter();
    std::string line = "FT_Purge(" + BusAccess::Name(handle) + "," + std::to_string(mask) + ")";
    return OnHandle("FT_Purge", handle, std::move(line),
                    [mask](morlix::emu::Bridge& bridge, std::string&) {
                        // At least one of the two bits must be set and no others. The complement
                        // keeps only foreign bits, so a mask that has one of these is refused even
                        // when it also names a valid side.
                        if (mask == 0 || (mask & ~(FT_PURGE_RX | FT_PURGE_TX)) != 0)
                            return FT_INVALID_PARAMETER;
                        // A write's bytes reach the firmware at once, so FT_PURGE_TX has
                        // nothing to drop.
                        if ((mask & FT_PURGE_RX) != 0) BusAccess::PurgeReceived(bridge);
                        return FT_OK;
                    });
}

// The emulated bus is always there.
const char* PlatformBackendError(void) { return nullptr; }

void PlatformSleepMs(uint32_t milliseconds) {
    const auto lock = BusAccess::Enter();
    // A sleep has no status to return, so no armed fault is asked for here. The lock is still
    // needed, because the clocks are part of the shared bus.
    BusAccess::Sleep(milliseconds);
}

}  // extern "C"
