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

// Copies `text` into a D2XX string field of `size` bytes, cut short to fit
// and always NUL-terminated; nothing when `destination` is null.
void CopyInfoText(void* destination, const std::string& text, std::size_t size);

// Writes `info` to each of FT_GetDeviceInfoDetail's outputs that the caller
// passed (null ones are skipped); the strings as CopyInfoText writes them,
// into FT_SERIAL_NUMBER_SIZE and FT_DESCRIPTION_SIZE bytes.
void ReportDeviceInfo(const DeviceInfoView& info, uint32_t* flags, uint32_t* type, uint32_t* id,
                      uint32_t* locationId, void* serialNumber, void* description,
                      FT_HANDLE* handle);

}  // namespace morlix::platform

#endif  // MORLIX_PLATFORM_COMMON_DEVICE_INFO_H
