// The vendor's D2XX library as d2xx-vendor calls it: the widths, calling
// convention, constants and function types, written here from the vendor's
// public D2XX Programmer's Guide. No header of the vendor is used.
//
// Assumptions, none of which can be checked on a machine without the
// vendor's library:
//   - DWORD and ULONG are 4-byte unsigned integers, UCHAR one byte, and
//     FT_STATUS is a ULONG, as the guide's type table gives them. On Linux a
//     4-byte DWORD is taken to be `unsigned int` (what uint32_t is there), not
//     `unsigned long`, which is 8 bytes on 64-bit Linux. On Windows the
//     vendor's DWORD is `unsigned long`, which has the same size and passing
//     as uint32_t, so uint32_t stands for both.
//   - FT_HANDLE is a pointer-sized opaque handle (PVOID). The guide's table
//     still shows a DWORD from 32-bit days; a 64-bit program must keep the
//     full pointer.
//   - The calls use WINAPI (__stdcall) on Windows, which on x64 is the one
//     convention there is, and the C convention elsewhere.
//   - The status values are the guide's, the same numbers as d2xx.h's, so a
//     status is passed on unchanged.
//   - FT_SetLatencyTimer is documented for 2 to 255 ms (1 to 255 in some
//     documents) and 0 not at all, so a library may refuse 0 and 1; which
//     status it then gives, the guide does not say.
//   - FT_GetLatencyTimer(FT_HANDLE, PUCHAR) reads the timer back; the
//     backend does without it where a library lacks it.
//
// The test stand-in (tests/morlix/platform/standin/) is built against these
// same declarations, so a difference between them and the vendor's real ABI
// would not show in the tests.
#ifndef MORLIX_PLATFORM_VENDOR_VENDOR_API_H
#define MORLIX_PLATFORM_VENDOR_VENDOR_API_H

#include <cstdint>
#include <type_traits>

#ifdef _WIN32
#define MORLIX_VENDOR_CALL __stdcall
#else
#define MORLIX_VENDOR_CALL
#endif

namespace morlix::platform::vendor {

using Dword = std::uint32_t;  // DWORD and ULONG
using Uchar = unsigned char;  // UCHAR
using Status = Dword;         // FT_STATUS
using Handle = void*;         // FT_HANDLE

static_assert(sizeof(Dword) == 4, "the guide's DWORD is 4 bytes");
static_assert(sizeof(Handle) == sizeof(std::uintptr_t), "FT_HANDLE is pointer-sized");

// The library's file name when MORLIX_D2XX_LIBRARY does not give one.
#ifdef _WIN32
constexpr const char* kDefaultLibrary = "ftd2xx.dll";
constexpr const wchar_t* kDefaultLibraryWide = L"ftd2xx.dll";  // as LoadLibraryExW takes it
#else
constexpr const char* kDefaultLibrary = "libftd2xx.so";
#endif

// FT_ListDevices: write the count to the DWORD at arg1.
constexpr Dword kListNumberOnly = 0x80000000u;
// FT_OpenEx: how its first argument names the device.
constexpr Dword kOpenBySerialNumber = 1;
constexpr Dword kOpenByDescription = 2;
constexpr Dword kOpenByLocation = 4;  // the location DWORD in place of the pointer
// FT_Purge mask bits.
constexpr Dword kPurgeRx = 1;
constexpr Dword kPurgeTx = 2;
// FT_GetDeviceInfoDetail's string buffers, NUL included.
constexpr unsigned kSerialNumberSize = 16;
constexpr unsigned kDescriptionSize = 64;
// The statuses the backend gives or tests for itself.
constexpr Status kOk = 0;
constexpr Status kInvalidParameter = 6;
// The lowest latency timer in every document of the guide's.
constexpr Uchar kLowestDocumentedLatencyMs = 2;

using ListDevicesFn = Status(MORLIX_VENDOR_CALL*)(void* arg1, void* arg2, Dword flags);
using OpenFn = Status(MORLIX_VENDOR_CALL*)(int deviceNumber, Handle* handle);
using OpenExFn = Status(MORLIX_VENDOR_CALL*)(void* arg, Dword flags, Handle* handle);
using CloseFn = Status(MORLIX_VENDOR_CALL*)(Handle handle);
using SetTimeoutsFn = Status(MORLIX_VENDOR_CALL*)(Handle handle, Dword readMs, Dword writeMs);
using SetLatencyTimerFn = Status(MORLIX_VENDOR_CALL*)(Handle handle, Uchar milliseconds);
using GetLatencyTimerFn = Status(MORLIX_VENDOR_CALL*)(Handle handle, Uchar* milliseconds);
using WriteFn = Status(MORLIX_VENDOR_CALL*)(Handle handle, void* buffer, Dword length,
                                            Dword* written);
using ReadFn = Status(MORLIX_VENDOR_CALL*)(Handle handle, void* buffer, Dword length,
                                           Dword* received);
using ResetPortFn = Status(MORLIX_VENDOR_CALL*)(Handle handle);
using PurgeFn = Status(MORLIX_VENDOR_CALL*)(Handle handle, Dword mask);
using CreateDeviceInfoListFn = Status(MORLIX_VENDOR_CALL*)(Dword* count);
using GetDeviceInfoDetailFn = Status(MORLIX_VENDOR_CALL*)(Dword index, Dword* flags, Dword* type,
                                                          Dword* id, Dword* locationId,
                                                          void* serialNumber, void* description,
                                                          Handle* handle);

// Whether a function pointer type has the library's convention. On 32-bit
// Windows the convention is part of the type, and a call through a pointer
// of the other one leaves the stack off by its arguments' size; there the
// guide's WINAPI is __stdcall, and only a pointer declared with it passes.
// Elsewhere every function pointer does.
template <typename Function>
struct IsVendorCall : std::false_type {};
#if defined(_WIN32) && !defined(_WIN64)
template <typename Result, typename... Arguments>
struct IsVendorCall<Result(__stdcall*)(Arguments...)> : std::true_type {};
#else
template <typename Result, typename... Arguments>
struct IsVendorCall<Result (*)(Arguments...)> : std::true_type {};
#endif

}  // namespace morlix::platform::vendor

#endif  // MORLIX_PLATFORM_VENDOR_VENDOR_API_H
