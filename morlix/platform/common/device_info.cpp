#include "morlix/platform/common/device_info.h"

#include <algorithm>
#include <cstring>

namespace morlix::platform {

void CopyInfoText(void* destination, const std::string& text, std::size_t size) {
    if (destination == nullptr) {
        return;
    }
    const std::size_t length = std::min(text.size(), size - 1);
    std::memcpy(destination, text.data(), length);
    static_cast<char*>(destination)[length] = '\0';
}

bool InfoTextMatches(const std::string& actual, const char* wanted, std::size_t size) {
    const std::size_t shown = size - 1;
    const std::size_t wantedLength = ::strnlen(wanted, shown + 1);
    return actual.compare(0, shown, wanted, std::min(wantedLength, shown)) == 0;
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
