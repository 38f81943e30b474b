// What FT_GetDeviceInfoDetail hands out, the same for every hardware backend
// whatever it found the device through.
#ifndef MORLIX_PLATFORM_COMMON_DEVICE_INFO_H
#define MORLIX_PLATFORM_COMMON_DEVICE_INFO_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "morlix/platform/d2xx.h"

namespace morlix::platform {

// One device's entry, its strings borrowed from the backend's snapshot for
// the length of the call.
struct DeviceInfoView {
    uint32_t flags;
    FT_DEVICE type;
    uint32_t id;
    uint32_t locationId;
    const std::string& serialNumber;
    const std::string& description;
    FT_HANDLE handle;
};

// The location ID of d2xx.h: the bus number, then the port path from the
// root hub, a nibble each. A path that is empty, deeper than
// FT_LOCATION_MAX_DEPTH, on a bus above 255 or through a port outside 1..15
// cannot be written so; it gets 0, which names no device.
template <typename PortNumber>
uint32_t LocationId(uint32_t bus, const PortNumber* ports, std::size_t depth) {
    if (bus > 0xff || depth < 1 || depth > FT_LOCATION_MAX_DEPTH) {
        return 0;
    }
    uint32_t location = bus << FT_LOCATION_BUS_SHIFT;
    int shift = FT_LOCATION_BUS_SHIFT;
    for (std::size_t i = 0; i < depth; ++i) {
        if (ports[i] < 1 || ports[i] > 15) {
            return 0;
        }
        shift -= FT_LOCATION_PORT_BITS;
        location |= static_cast<uint32_t>(ports[i]) << shift;
    }
    return location;
}

// Copies `text` into a D2XX string field of `size` bytes, cut short to fit
// between two UTF-8 characters (TextCutLength) and always NUL-terminated;
// nothing when `destination` is null.
void CopyInfoText(void* destination, const std::string& text, std::size_t size);

// Whether a device's serial number or description `actual` is the one asked
// for: both compared as FT_GetDeviceInfoDetail shows them, cut to `size` - 1
// bytes as CopyInfoText cuts, so that a text copied from the list opens its
// device.
bool InfoTextMatches(const std::string& actual, const char* wanted, std::size_t size);

// Writes `info` to each of FT_GetDeviceInfoDetail's outputs that the caller
// passed (null ones are skipped); the strings as CopyInfoText writes them,
// into FT_SERIAL_NUMBER_SIZE and FT_DESCRIPTION_SIZE bytes.
void ReportDeviceInfo(const DeviceInfoView& info, uint32_t* flags, uint32_t* type, uint32_t* id,
                      uint32_t* locationId, void* serialNumber, void* description,
                      FT_HANDLE* handle);

}  // namespace morlix::platform

#endif  // MORLIX_PLATFORM_COMMON_DEVICE_INFO_H
