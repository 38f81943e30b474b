// A stand-in for a vendor library that holds to the latency timer's
// documented range, 2 to 255 ms: FT_SetLatencyTimer refuses less with
// FT_INVALID_PARAMETER, before the chip hears of it, and the timer keeps
// what it had. Every other call goes on unchanged to the emulator stand-in
// (MORLIX_STRICT_INNER), loaded by its path at the first call, so the
// emulated bus behind it times the line with the timer that was taken.
#include <cstring>
#include <type_traits>

#include "morlix/platform/vendor/vendor_api.h"
#include "tests/morlix/platform/standin/standin.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace vendor = morlix::platform::vendor;
using vendor::Dword;
using vendor::Handle;
using vendor::Status;
using vendor::Uchar;

namespace {

// What PASS_ON answers in place of a call's own status; the caller's output arguments are left
// unwritten then.
constexpr Status kOtherError = 18;

// The inner library's entry points under the types the backend declares for them. After a failed
// lookup some pointers may be set and others null, so `complete` is the field to test, not a
// single pointer.
struct Inner {
    vendor::ListDevicesFn listDevices = nullptr;
    vendor::OpenFn open = nullptr;
    vendor::OpenExFn openEx = nullptr;
    vendor::CloseFn close = nullptr;
    vendor::SetTimeoutsFn setTimeouts = nullptr;
    vendor::SetLatencyTimerFn setLatencyTimer = nullptr;
    vendor::GetLatencyTimerFn getLatencyTimer = nullptr;
    vendor::WriteFn write = nullptr;
    vendor::ReadFn read = nullptr;
    vendor::ResetPortFn resetPort = nullptr;
    vendor::PurgeFn purge = nullptr;
    vendor::CreateDeviceInfoListFn createDeviceInfoList = nullptr;
    vendor::GetDeviceInfoDetailFn getDeviceInfoDetail = nullptr;
    bool complete = false;
};

// Finds one export by name and stores its address in `function`, false when the library has no
// such name. The signature comes from the field passed in; the lookup itself cannot check it.
template <typename Function>
bool Take(void* library, const char* name, Function& function) {
#ifdef _WIN32
    const FARPROC found = GetProcAddress(static_cast<HMODULE>(library), name);
#else
    void* found = dlsym(library, name);
#endif
    static_assert(sizeof found == sizeof function, "a function's address fits a pointer");
    // Copies the address bit for bit, so the same line serves both the FARPROC and the void* that
    // the two platforms return. The assertion above keeps the copy from running past either
    // object.
    std::memcpy(&function, &found, sizeof function);
    return function != nullptr;
}

// Fills the table from the inner library. The library is not unloaded afterwards, since the
// pointers would then dangle.
Inner Load() {
    Inner inner;
#ifdef _WIN32
    void* library = LoadLibraryA(MORLIX_STRICT_INNER);
#else
    // RTLD_LOCAL keeps the inner library's FT_ names, the same as those exported here, out of the
    // lookups of libraries loaded later. RTLD_NOW makes an unresolved function fail here, not in
    // the middle of a test.
    void* library = dlopen(MORLIX_STRICT_INNER, RTLD_NOW | RTLD_LOCAL);
#endif
    if (library == nullptr) return inner;
    // The chain stops at the first missing name, so one absent export makes the whole table count
    // as missing.
    inner.complete =
        Take(library, "FT_ListDevices", inner.listDevices) &&
        Take(library, "FT_Open", inner.open) && Take(library, "FT_OpenEx", inner.openEx) &&
        Take(library, "FT_Close", inner.close) &&
        Take(library, "FT_SetTimeouts", inner.setTimeouts) &&
        Take(library, "FT_SetLatencyTimer", inner.setLatencyTimer) &&
        Take(library, "FT_GetLatencyTimer", inner.getLatencyTimer) &&
        Take(library, "FT_Write", inner.write) && Take(library, "FT_Read", inner.read) &&
        Take(library, "FT_ResetPort", inner.resetPort) && Take(library, "FT_Purge", inner.purge) &&
        Take(library, "FT_CreateDeviceInfoList", inner.createDeviceInfoList) &&
        Take(library, "FT_GetDeviceInfoDetail", inner.getDeviceInfoDetail);
    return inner;
}

// The local static runs Load once, even when several threads arrive together, and keeps a failure
// too: a library that did not load is not tried again. PASS_ON calls this twice per use, which
// costs no second load.
const Inner* Calls() {
    static const Inner inner = Load();
    return inner.complete ? &inner : nullptr;
}

// One limit for the whole library, not one per handle.
Uchar lowest = vendor::kLowestDocumentedLatencyMs;

}  // namespace

#define STRICT_EXPORT extern "C" __attribute__((visibility("default")))
// A call passed on, or FT_OTHER_ERROR when the stand-in behind is missing.
#define PASS_ON(call, ...) (Calls() != nullptr ? Calls()->call(__VA_ARGS__) : kOtherError)

STRICT_EXPORT Status MORLIX_VENDOR_CALL FT_SetLatencyTimer(Handle handle, Uchar milliseconds) {
    // Decided before PASS_ON, so a low value is refused whatever the handle and even with no inner
    // library. With the limit at 2, 1 is refused and 2 goes on; the upper end, 255, needs no test
    // because a Uchar holds no more.
    if (milliseconds < lowest) return vendor::kInvalidParameter;
    return PASS_ON(setLatencyTimer, handle, milliseconds);
}

STRICT_EXPORT Status MORLIX_VENDOR_CALL FT_ListDevices(void* arg1, void* arg2, Dword flags) {
    return PASS_ON(listDevices, arg1, arg2, flags);
}
// The handle stored is the inner library's own, unwrapped, so later calls can hand it back as it
// is.
STRICT_EXPORT Status MORLIX_VENDOR_CALL FT_Open(int deviceNumber, Handle* handle) {
    return PASS_ON(open, deviceNumber, handle);
}
STRICT_EXPORT Status MORLIX_VENDOR_CALL FT_OpenEx(void* arg, Dword flags, Handle* handle) {
    return PASS_ON(openEx, arg, flags, handle);
}
STRICT_EXPORT Status MORLIX_VENDOR_CALL FT_Close(Handle handle) { return PASS_ON(close, handle); }
STRICT_EXPORT Status MORLIX_VENDOR_CALL FT_SetTimeouts(Handle handle, Dword readMs, Dword writeMs) {
    return PASS_ON(setTimeouts, handle, readMs, writeMs);
}
// Asks the inner library, which never hears of a refused value, so none shows up here.
STRICT_EXPORT Status MORLIX_VENDOR_CALL FT_GetLatencyTimer(Handle handle, Uchar* milliseconds) {
    return PASS_ON(getLatencyTimer, handle, milliseconds);
}
STRICT_EXPORT Status MORLIX_VENDOR_CALL FT_Write(Handle handle, void* buffer, Dword length,
                                                 Dword* written) {
    return PASS_ON(write, handle, buffer, length, written);
}
STRICT_EXPORT Status MORLIX_VENDOR_CALL FT_Read(Handle handle, void* buffer, Dword length,
                                                Dword* received) {
    return PASS_ON(read, handle, buffer, length, received);
}
STRICT_EXPORT Status MORLIX_VENDOR_CALL FT_ResetPort(Handle handle) {
    return PASS_ON(resetPort, handle);
}
STRICT_EXPORT Status MORLIX_VENDOR_CALL FT_Purge(Handle handle, Dword mask) {
    return PASS_ON(purge, handle, mask);
}
STRICT_EXPORT Status MORLIX_VENDOR_CALL FT_CreateDeviceInfoList(Dword* count) {
    return PASS_ON(createDeviceInfoList, count);
}
STRICT_EXPORT Status MORLIX_VENDOR_CALL FT_GetDeviceInfoDetail(Dword index, Dword* flags,
                                                               Dword* type, Dword* id,
                                                               Dword* locationId,
                                                               void* serialNumber,
                                                               void* description, Handle* handle) {
    return PASS_ON(getDeviceInfoDetail, index, flags, type, id, locationId, serialNumber,
                   description, handle);
}

// Affects later FT_SetLatencyTimer calls only; timers already set stay. 0 lets every value
// through, and 255 refuses all but 255.
STRICT_EXPORT void morlix_strict_lowest_latency(unsigned char milliseconds) {
    lowest = milliseconds;
}

// Symbols found by name carry no types, so a signature that differs from the backend's has to stop
// the build here.
static_assert(std::is_same_v<decltype(&FT_SetLatencyTimer), vendor::SetLatencyTimerFn>);
static_assert(std::is_same_v<decltype(&FT_GetLatencyTimer), vendor::GetLatencyTimerFn>);
static_assert(std::is_same_v<decltype(&FT_GetDeviceInfoDetail), vendor::GetDeviceInfoDetailFn>);
static_assert(
    std::is_same_v<decltype(&morlix_strict_lowest_latency), morlix::test::StrictLowestLatencyFn>);
