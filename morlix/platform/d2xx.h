/// \file
/// The platform layer: the small D2XX-shaped C interface that the module
/// library talks to, plus the one other service it needs from the platform, a
/// sleep. Included as "morlix/platform/d2xx.h".
///
/// Nothing here is a vendor header. The names, status values and call shapes
/// follow the publicly documented D2XX interface so that code written against
/// D2XX reads the same, but only the calls below exist. Each executable links
/// exactly one backend that defines them: for real bridges the libftdi1
/// backend (target d2xx-libftdi), the one on the kernel's ftdi_sio ttys
/// (d2xx-tty) or the one that loads the vendor's own D2XX library at run time
/// (d2xx-vendor), or else the emulated bus (target morlix-emulator). Because
/// the C names are the vendor's, a program cannot link the vendor's library
/// as well; d2xx-vendor reaches it through dlopen/LoadLibrary instead.
///
/// Threads: calls on different handles may run at the same time on different
/// threads (a program asks several bridges at once); calls on one handle come
/// from one thread at a time. Listing and opening may run beside them.
///
/// Every call returns FT_OK on success or another FT_STATUS; none prints.
#ifndef MORLIX_PLATFORM_D2XX_H
#define MORLIX_PLATFORM_D2XX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// An open device, from FT_Open or FT_OpenEx until FT_Close. Null never names a device.
typedef void* FT_HANDLE;

/// Result of every D2XX call; FT_OK is success. The master shows a failing
/// one in decimal in its messages ("Fail in FT_Read 4\r\n").
typedef uint32_t FT_STATUS;

enum {
    FT_OK = 0,                 ///< Success.
    FT_INVALID_HANDLE = 1,     ///< Null, closed or unknown handle.
    FT_DEVICE_NOT_FOUND = 2,   ///< No device at that index, or none that matches.
    FT_DEVICE_NOT_OPENED = 3,  ///< The device exists but cannot be opened (in use, no permission).
    FT_IO_ERROR = 4,           ///< A USB transfer failed.
    FT_INSUFFICIENT_RESOURCES = 5,   ///< Out of memory or USB resources.
    FT_INVALID_PARAMETER = 6,        ///< A null pointer or an out-of-range value.
    FT_INVALID_BAUD_RATE = 7,        ///< Not used by the calls here; kept for its D2XX value.
    FT_FAILED_TO_WRITE_DEVICE = 10,  ///< A write did not go out whole.
    FT_INVALID_ARGS = 16,            ///< Arguments that contradict each other.
    FT_NOT_SUPPORTED = 17,           ///< The backend does not offer the call or option.
    FT_OTHER_ERROR = 18,             ///< Any other failure.
    FT_DEVICE_LIST_NOT_READY = 19    ///< FT_GetDeviceInfoDetail before FT_CreateDeviceInfoList.
};

/// Flag of FT_ListDevices: write the number of attached devices into *arg1.
#define FT_LIST_NUMBER_ONLY 0x80000000u

/// FT_OpenEx: its first argument is a NUL-terminated serial number.
#define FT_OPEN_BY_SERIAL_NUMBER 1u
/// FT_OpenEx: its first argument is a NUL-terminated description (product string).
#define FT_OPEN_BY_DESCRIPTION 2u
/// FT_OpenEx: its first argument is a location ID, passed as the pointer's value.
#define FT_OPEN_BY_LOCATION 4u

/// FT_GetDeviceInfoDetail flag: the device is open, by this program or another
/// (the libftdi backend knows only of its own program's opens).
#define FT_FLAGS_OPENED 1u
/// FT_GetDeviceInfoDetail flag: the device is on a high-speed USB port.
#define FT_FLAGS_HISPEED 2u

/// Chip type that FT_GetDeviceInfoDetail reports, one of the FT_DEVICE_* values.
typedef uint32_t FT_DEVICE;
enum {
    FT_DEVICE_BM = 0,       ///< FT232BM, FT245BM
    FT_DEVICE_AM = 1,       ///< FT8U232AM, FT8U245AM
    FT_DEVICE_100AX = 2,    ///< FT8U100AX
    FT_DEVICE_UNKNOWN = 3,  ///< a chip this layer does not know
    FT_DEVICE_2232C = 4,    ///< FT2232C and its kin
    FT_DEVICE_232R = 5,     ///< FT232R, FT245R
    FT_DEVICE_2232H = 6,    ///< FT2232H
    FT_DEVICE_4232H = 7,    ///< FT4232H
    FT_DEVICE_232H = 8,     ///< FT232H
    FT_DEVICE_X_SERIES = 9  ///< FT-X series (FT230X, FT231X, ...)
};

/// Size of the serial number buffer that FT_GetDeviceInfoDetail fills, the NUL included.
#define FT_SERIAL_NUMBER_SIZE 16
/// Size of the description buffer that FT_GetDeviceInfoDetail fills, the NUL included.
#define FT_DESCRIPTION_SIZE 64

/// \name Location IDs
/// A location ID names the USB port a device is plugged into. The emulator,
/// libftdi and tty backends write it alike: the bus number in bits 24 to 31,
/// then the port path from the
/// root hub down, one port number (1 to 15) per 4 bits from bit 20 downwards,
/// up to six levels, the unused nibbles 0. Bus 1, ports 2 then 3 (sysfs
/// "1-2.3") is 0x01230000. A place this cannot hold (deeper than six levels,
/// a port above 15) is reported as location 0, which names no device.
///
/// The d2xx-vendor backend passes on the location IDs the vendor's library
/// reports, and hands them back to it for FT_OPEN_BY_LOCATION, unchanged:
/// their encoding is the vendor's own, not the one above, so a program should
/// take a location only from the same backend's device list.
/// @{

/// Bit position of the bus number.
#define FT_LOCATION_BUS_SHIFT 24
/// Bits per port number in the path.
#define FT_LOCATION_PORT_BITS 4
/// Most port levels a location ID holds.
#define FT_LOCATION_MAX_DEPTH 6

/// @}

/// Counts the attached devices: FT_ListDevices(&count, NULL, FT_LIST_NUMBER_ONLY)
/// writes their number into the uint32_t count. Other flags give
/// FT_NOT_SUPPORTED or FT_INVALID_PARAMETER; a failed USB enumeration a
/// failure status, and the master's Open then reports "No FT device found\r\n"
/// (or "No FT device found: " and PlatformBackendError's text, when it has one).
FT_STATUS FT_ListDevices(void* arg1, void* arg2, uint32_t flags);

/// Opens the device at `index` (0 up to count - 1) into *handle; nothing goes
/// to the module. A failure status, such as FT_DEVICE_NOT_FOUND for an index
/// past the list or FT_DEVICE_NOT_OPENED for a device in use or not
/// permitted, leaves no handle to close.
FT_STATUS FT_Open(int index, FT_HANDLE* handle);

/// Takes a snapshot of the attached devices for FT_GetDeviceInfoDetail and
/// writes their number into *count. Indices follow the same order as FT_Open's
/// and stay stable from one call to the next while nothing is plugged.
FT_STATUS FT_CreateDeviceInfoList(uint32_t* count);

/// Describes device `index` of the latest FT_CreateDeviceInfoList snapshot:
/// FT_FLAGS_* bits, FT_DEVICE type, ID as vendor << 16 | product, location ID,
/// serial number (FT_SERIAL_NUMBER_SIZE bytes) and description
/// (FT_DESCRIPTION_SIZE bytes), both NUL-terminated and cut short to fit, and
/// the handle when this program has it open (else null). Any pointer may be
/// null to skip that item. FT_DEVICE_NOT_FOUND for an index outside the
/// snapshot, FT_DEVICE_LIST_NOT_READY when no snapshot has been taken.
FT_STATUS FT_GetDeviceInfoDetail(uint32_t index, uint32_t* flags, uint32_t* type, uint32_t* id,
                                 uint32_t* locationId, void* serialNumber, void* description,
                                 FT_HANDLE* handle);

/// Opens the first device that matches `arg` as `how` (FT_OPEN_BY_*) says:
/// a serial number or description compared whole, or a location ID passed as
/// (void*)(uintptr_t)id. FT_DEVICE_NOT_FOUND when none matches;
/// FT_DEVICE_NOT_OPENED when the match does not open, and (libftdi backend)
/// when none matches by serial number or description but a bridge's strings
/// could not be read, since that one may be it.
FT_STATUS FT_OpenEx(void* arg, uint32_t how, FT_HANDLE* handle);

/// Closes an open device; the handle is invalid afterwards, even when the call
/// fails. FT_INVALID_HANDLE for null or an unknown handle.
FT_STATUS FT_Close(FT_HANDLE handle);

/// Sets the read and write timeouts in milliseconds; 0 means no limit. Nothing
/// goes to the module. FT_INVALID_HANDLE for null or an unknown handle.
FT_STATUS FT_SetTimeouts(FT_HANDLE handle, uint32_t readTimeoutMs, uint32_t writeTimeoutMs);

/// Sets the chip's latency timer in milliseconds, how long it holds a short
/// reply before passing it to USB; 0 asks for the lowest value the chip
/// accepts. The emulated bus, libftdi and tty backends take 0 as 1;
/// d2xx-vendor asks the vendor's library for 0, then 1, then 2, and keeps
/// the first it accepts, since a library that holds to its documented range
/// (2 to 255 ms) refuses the others and would leave the chip at 16 ms.
/// FT_INVALID_HANDLE, FT_IO_ERROR when the chip refuses, FT_NOT_SUPPORTED
/// where the backend has no way to set it for this user, or (d2xx-vendor)
/// the library's status for the last value it refused.
FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, uint8_t milliseconds);

/// Reads the latency timer back into *milliseconds: the value the chip holds
/// now, which after FT_SetLatencyTimer(h, 0) is the lowest it took, and 16
/// on a bridge just opened where nothing set it. Each backend asks where it
/// can: the emulated bus gives what was set (0 as the 1 the chip makes of
/// it), libftdi asks the chip, the tty backend reads ftdi_sio's sysfs
/// attribute latency_timer (1 while the low-latency flag is set), and
/// d2xx-vendor asks the vendor's library. FT_NOT_SUPPORTED where the backend
/// cannot tell: the tty has no such attribute, or the vendor's library
/// lacks FT_GetLatencyTimer; *milliseconds is then left as it was, as on
/// every failure. FT_INVALID_HANDLE, FT_INVALID_PARAMETER for a null
/// pointer, FT_IO_ERROR when the chip does not answer.
FT_STATUS FT_GetLatencyTimer(FT_HANDLE handle, uint8_t* milliseconds);

/// Sends `length` bytes of `buffer` to the module, waiting at most the write
/// timeout. Writes the whole buffer or fails; *written receives the count
/// that went out. FT_INVALID_HANDLE, FT_INVALID_PARAMETER for null pointers,
/// FT_IO_ERROR or FT_FAILED_TO_WRITE_DEVICE when it did not all go out.
FT_STATUS FT_Write(FT_HANDLE handle, void* buffer, uint32_t length, uint32_t* written);

/// Blocks until `length` bytes have come from the module or the read timeout
/// has run out, then returns FT_OK with the count received in *received
/// (fewer on a timeout, never more than `length`). FT_INVALID_HANDLE,
/// FT_INVALID_PARAMETER for null pointers, FT_IO_ERROR when USB fails.
FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, uint32_t length, uint32_t* received);

/// Resets the device's USB port; the handle stays open and nothing goes to
/// the module. FT_INVALID_HANDLE, FT_IO_ERROR when the reset fails, or
/// FT_NOT_SUPPORTED where this user may not reset the port (the handle then
/// stays open and usable). On Linux a device pulled during the reset keeps
/// the kernel in it until the kernel gives up on the device (about 16 s in
/// trials), which no backend can cut short.
FT_STATUS FT_ResetPort(FT_HANDLE handle);

/// FT_Purge mask bit: drop what the chip and the host side hold of bytes
/// received from the module and not yet read.
#define FT_PURGE_RX 1u
/// FT_Purge mask bit: drop bytes written but not yet sent on to the module.
#define FT_PURGE_TX 2u

/// Drops the buffered bytes that `mask` (FT_PURGE_RX, FT_PURGE_TX or both)
/// names, so that the next FT_Read starts with what the module sends after
/// it. Nothing goes to the module; bytes still on their way from it when the
/// call runs can arrive afterwards. FT_INVALID_HANDLE for null or an unknown
/// handle, FT_INVALID_PARAMETER for a mask with other bits or none,
/// FT_IO_ERROR when the chip refuses.
FT_STATUS FT_Purge(FT_HANDLE handle, uint32_t mask);

/// Why this backend cannot reach any bridge, or null when it can: a short
/// English text without a line end, such as "the D2XX library libftd2xx.so
/// could not be loaded (...)" or "the D2XX library ftd2xx.dll lacks
/// FT_Purge". The emulated bus, libftdi and tty backends always return null.
/// While it is not null every other D2XX call fails (d2xx-vendor: with
/// FT_OTHER_ERROR), and the master's Open adds the text to its "No FT device
/// found" message. The text stays valid and unchanged for the rest of the
/// run; the call may be made from any thread, and d2xx-vendor loads its
/// library here if no call has done so yet.
const char* PlatformBackendError(void);

/// Sleeps the calling thread for `milliseconds`. It belongs to the backend so
/// that the emulated bus can account for a wait without spending it.
void PlatformSleepMs(uint32_t milliseconds);

/// \name Linking a backend
/// Each backend defines the marker below once, in a tiny object of its own,
/// and the library refers to it. A program that links no backend then fails
/// with an "undefined reference to" it, and one that links two with a
/// "multiple definition of" it. Each backend's link flags carry
/// `-Wl,-u,morlix_backend_<target>` (`morlix_backend_d2xx_libftdi`,
/// `morlix_backend_morlix_emulator`, `morlix_backend_d2xx_tty`,
/// `morlix_backend_d2xx_vendor`), which pulls
/// its marker object in even when an earlier archive already defined every
/// D2XX call. CMake's `morlix_backend_marker(<target>)` generates that object
/// and adds the flag; morlix/platform/CMakeLists.txt calls it for each backend. A
/// backend's pkg-config file puts the same `-Wl,-u,...` into its Libs.
/// @{

/// Defined by every backend, exactly once per program; never read.
extern const char
    morlix_link_exactly_one_backend_d2xx_libftdi_or_d2xx_tty_or_d2xx_vendor_or_morlix_emulator;

/// @}

#ifdef __cplusplus
}

/// \cond
// Every C++ file that includes this header refers to the backend marker, the
// library's among them. The reference sits in a section that the linker lays
// out ahead of all ordinary code, where a program's own object, first on its
// link line, comes before the library's: a program with no backend reports
// this reference before any D2XX call or sleep of the library.
namespace morlix::platform {
[[gnu::used, gnu::section(".text.unlikely.morlix_link_check")]] inline void NameBackendMarker() {
    asm volatile(
        ""
        :
        : "r"(
            &morlix_link_exactly_one_backend_d2xx_libftdi_or_d2xx_tty_or_d2xx_vendor_or_morlix_emulator));
}
}  // namespace morlix::platform
/// \endcond
#endif

#endif /* MORLIX_PLATFORM_D2XX_H */
