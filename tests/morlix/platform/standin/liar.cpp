// A stand-in for the vendor's D2XX library whose answers a test sets by
// hand: one device, reads and writes that report what they are told to,
// strings that fill their buffers. It shows that the backend trusts none of
// what a library reports.
#include <cstring>
#include <type_traits>

#include "morlix/platform/vendor/vendor_api.h"
#include "tests/morlix/platform/standin/standin.h"

namespace vendor = morlix::platform::vendor;
using vendor::Dword;
using vendor::Handle;
using vendor::Status;

namespace {

morlix::test::LiarAnswers answers = {0, 0, 0, "", "", 0};
int device;  // the one device's handle, by its address
int closes = 0;
Handle lastClosed = nullptr;

Status OpenDevice(Handle* handle) {
    *handle = answers.nullHandle != 0 ? nullptr : &device;
    return vendor::kOk;
}

}  // namespace

#define LIAR_EXPORT extern "C" __attribute__((visibility("default")))

LIAR_EXPORT Status MORLIX_VENDOR_CALL FT_ListDevices(void* arg1, void*, Dword) {
    const Dword one = 1;
    std::memcpy(arg1, &one, sizeof one);
    return vendor::kOk;
}
LIAR_EXPORT Status MORLIX_VENDOR_CALL FT_Open(int, Handle* handle) { return OpenDevice(handle); }
LIAR_EXPORT Status MORLIX_VENDOR_CALL FT_OpenEx(void*, Dword, Handle* handle) {
    return OpenDevice(handle);
}
LIAR_EXPORT Status MORLIX_VENDOR_CALL FT_Close(Handle handle) {
    ++closes;
    lastClosed = handle;
    return vendor::kOk;
}
LIAR_EXPORT Status MORLIX_VENDOR_CALL FT_SetTimeouts(Handle, Dword, Dword) { return vendor::kOk; }
LIAR_EXPORT Status MORLIX_VENDOR_CALL FT_SetLatencyTimer(Handle, vendor::Uchar) {
    return vendor::kOk;
}
LIAR_EXPORT Status MORLIX_VENDOR_CALL FT_Write(Handle, void*, Dword, Dword* written) {
    *written = answers.writeCount;
    return answers.status;
}
LIAR_EXPORT Status MORLIX_VENDOR_CALL FT_Read(Handle, void* buffer, Dword length, Dword* received) {
    // Fills what it was given, never more, whatever count it then claims.
    std::memset(buffer, 'd', length);
    *received = answers.readCount;
    return answers.status;
}
LIAR_EXPORT Status MORLIX_VENDOR_CALL FT_ResetPort(Handle) { return vendor::kOk; }
LIAR_EXPORT Status MORLIX_VENDOR_CALL FT_Purge(Handle, Dword) { return vendor::kOk; }
LIAR_EXPORT Status MORLIX_VENDOR_CALL FT_CreateDeviceInfoList(Dword* count) {
    *count = 1;
    return vendor::kOk;
}
LIAR_EXPORT Status MORLIX_VENDOR_CALL FT_GetDeviceInfoDetail(Dword, Dword* flags, Dword* type,
                                                             Dword* id, Dword* locationId,
                                                             void* serialNumber, void* description,
                                                             Handle* handle) {
    // Every item is written, as a library may; the strings fill their
    // buffers to the last byte.
    *flags = 1;
    *type = 5;
    *id = 0x04036001;
    *locationId = 0x2211;
    std::memcpy(serialNumber, answers.serialNumber, sizeof answers.serialNumber);
    std::memcpy(description, answers.description, sizeof answers.description);
    *handle = &device;
    return vendor::kOk;
}

LIAR_EXPORT void morlix_liar_set(const morlix::test::LiarAnswers* set) { answers = *set; }
LIAR_EXPORT int morlix_liar_closes(void** lastHandle) {
    *lastHandle = lastClosed;
    return closes;
}

static_assert(std::is_same_v<decltype(&FT_Read), vendor::ReadFn>);
static_assert(std::is_same_v<decltype(&FT_Write), vendor::WriteFn>);
static_assert(std::is_same_v<decltype(&FT_GetDeviceInfoDetail), vendor::GetDeviceInfoDetailFn>);
static_assert(std::is_same_v<decltype(&morlix_liar_set), morlix::test::LiarSetFn>);
static_assert(std::is_same_v<decltype(&morlix_liar_closes), morlix::test::LiarClosesFn>);
