/*
 * Cuts device strings to the D2XX field sizes for reporting, and cuts both sides the same way when
 * a device is looked up by such a string.
 */
#include "morlix/platform/common/device_info.h"

#include <algorithm>
#include <cstring>

#include "morlix/platform/common/text_cut.h"

namespace morlix::platform {

void CopyInfoText(void* destination, const std::string& text, std::size_t size) {
    if (destination == nullptr) {
        return;
    }
    // One byte is kept for the NUL, so `size` must be at least 1; a 20-byte ASCII serial number in
    // a 16-byte field keeps 15 bytes.
    const std::size_t length = TextCutLength(text.data(), text.size(), size - 1);
    std::memcpy(destination, text.data(), length);
    static_cast<char*>(destination)[length] = '\0';
}

bool InfoTextMatches(const std::string& actual, const char* wanted, std::size_t size) {
    // Both cut by one rule, the one CopyInfoText follows: the text the list
    // showed matches, and so does the whole text it was cut from.
    const std::size_t shown = TextCutLength(actual.data(), actual.size(), size - 1);
    // Counting up to `size`, not `size` - 1, lets a longer text exceed the limit and so lose a
    // split character, as `actual` does.
    const std::size_t wantedLength = TextCutLength(wanted, ::strnlen(wanted, size), size - 1);
    // The lengths must agree too, so a mere prefix does not match.
    return actual.compare(0, shown, wanted, wantedLength) == 0;
}

void ReportDeviceInfo(const DeviceInfoView& info, uint32_t* flags, uint32_t* type, uint32_t* id,
                      uint32_t* locationId, void* serialNumber, void* description,
                      FT_HANDLE* handle) {
    if (flags != nullptr) {
        *flags = info.flags;
    }
    if (type != nullptr) {
        *type = info.type;
    }
    if (id != nullptr) {
        *id = info.id;
    }
    if (locationId != nullptr) {
        *locationId = info.locationId;
    }
    CopyInfoText(serialNumber, info.serialNumber, FT_SERIAL_NUMBER_SIZE);
    CopyInfoText(description, info.description, FT_DESCRIPTION_SIZE);
    if (handle != nullptr) {
        *handle = info.handle;
    }
}

}  // namespace morlix::platform
