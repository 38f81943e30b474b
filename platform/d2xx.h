// The platform layer: the small D2XX-shaped C interface that the module library
// talks to, plus the one other service it needs from the platform, a sleep.
//
// Nothing here is a vendor header. The names, status values and call shapes
// follow the publicly documented D2XX interface so that code written against
// D2XX reads the same, but only the calls below exist. Each executable links
// exactly one backend that defines them: the libftdi1 backend for real USB
// hardware (target d2xx-libftdi) or the emulated bus (target morlix-emulator).
//
// Threads: calls on different handles may run at the same time on different
// threads (a program asks several bridges at once); calls on one handle come
// from one thread at a time. Listing and opening may run beside them.
#ifndef MORLIX_PLATFORM_D2XX_H
#define MORLIX_PLATFORM_D2XX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An open device. Null never names a device. */
typedef void* FT_HANDLE;

/* Result of every D2XX call; FT_OK is success. */
typedef uint32_t FT_STATUS;

enum {
    FT_OK = 0,
    FT_INVALID_HANDLE = 1,
    FT_DEVICE_NOT_FOUND = 2,
    FT_DEVICE_NOT_OPENED = 3,
    FT_IO_ERROR = 4,
    FT_INSUFFICIENT_RESOURCES = 5,
    FT_INVALID_PARAMETER = 6,
    FT_INVALID_BAUD_RATE = 7,
    FT_FAILED_TO_WRITE_DEVICE = 10,
    FT_INVALID_ARGS = 16,
    FT_NOT_SUPPORTED = 17,
    FT_OTHER_ERROR = 18,
    FT_DEVICE_LIST_NOT_READY = 19
};

/* Flag of FT_ListDevices: write the number of attached devices into *arg1. */
#define FT_LIST_NUMBER_ONLY 0x80000000u

/* What FT_OpenEx's first argument names. */
#define FT_OPEN_BY_SERIAL_NUMBER 1u /* a NUL-terminated serial number */
#define FT_OPEN_BY_DESCRIPTION 2u   /* a NUL-terminated description (product string) */
#define FT_OPEN_BY_LOCATION 4u      /* a location ID, passed as the pointer's value */

/* Bits of the flags that FT_GetDeviceInfoDetail reports. The libftdi backend
 * knows only of the opens of its own program. */
#define FT_FLAGS_OPENED 1u  /* the device is open, by this program or another */
#define FT_FLAGS_HISPEED 2u /* the device is on a high-speed USB port */

/* Chip types that FT_GetDeviceInfoDetail reports. */
typedef uint32_t FT_DEVICE;
enum {
    FT_DEVICE_BM = 0,
    FT_DEVICE_AM = 1,
    FT_DEVICE_100AX = 2,
    FT_DEVICE_UNKNOWN = 3,
    FT_DEVICE_2232C = 4,
    FT_DEVICE_232R = 5,
    FT_DEVICE_2232H = 6,
    FT_DEVICE_4232H = 7,
    FT_DEVICE_232H = 8,
    FT_DEVICE_X_SERIES = 9
};

/* Sizes of the buffers that FT_GetDeviceInfoDetail fills, the NUL included. */
#define FT_SERIAL_NUMBER_SIZE 16
#define FT_DESCRIPTION_SIZE 64

/* A location ID names the USB port a device is plugged into, the same in every
 * backend: the bus number in bits 24 to 31, then the port path from the root
 * hub down, one port number (1 to 15) per 4 bits from bit 20 downwards, up to
 * six levels, the unused nibbles 0. Bus 1, ports 2 then 3 (sysfs "1-2.3") is
 * 0x01230000. A place this cannot hold (deeper than six levels, a port above
 * 15) is reported as location 0, which names no device. */
#define FT_LOCATION_BUS_SHIFT 24
#define FT_LOCATION_PORT_BITS 4
#define FT_LOCATION_MAX_DEPTH 6

/* Counts the attached devices: FT_ListDevices(&count, NULL, FT_LIST_NUMBER_ONLY). */
FT_STATUS FT_ListDevices(void* arg1, void* arg2, uint32_t flags);

/* Opens the device at `index` (0 up to count - 1) into *handle. */
FT_STATUS FT_Open(int index, FT_HANDLE* handle);

/* Takes a snapshot of the attached devices for FT_GetDeviceInfoDetail and
 * writes their number into *count. Indices follow the same order as FT_Open's
 * and stay stable from one call to the next while nothing is plugged. */
FT_STATUS FT_CreateDeviceInfoList(uint32_t* count);

/* Describes device `index` of the latest FT_CreateDeviceInfoList snapshot:
 * FT_FLAGS_* bits, FT_DEVICE type, ID as vendor << 16 | product, location ID,
 * serial number (FT_SERIAL_NUMBER_SIZE bytes) and description
 * (FT_DESCRIPTION_SIZE bytes), both NUL-terminated and cut short to fit, and
 * the handle when this program has it open (else null). Any pointer may be
 * null to skip that item. FT_DEVICE_NOT_FOUND for an index outside the
 * snapshot. */
FT_STATUS FT_GetDeviceInfoDetail(uint32_t index, uint32_t* flags, uint32_t* type, uint32_t* id,
                                 uint32_t* locationId, void* serialNumber, void* description,
                                 FT_HANDLE* handle);

/* Opens the first device that matches `arg` as `how` (FT_OPEN_BY_*) says:
 * a serial number or description compared whole, or a location ID passed as
 * (void*)(uintptr_t)id. FT_DEVICE_NOT_FOUND when none matches. */
FT_STATUS FT_OpenEx(void* arg, uint32_t how, FT_HANDLE* handle);

/* Closes an open device; the handle is invalid afterwards. */
FT_STATUS FT_Close(FT_HANDLE handle);

/* Read and write timeouts in milliseconds; 0 means no limit. */
FT_STATUS FT_SetTimeouts(FT_HANDLE handle, uint32_t readTimeoutMs, uint32_t writeTimeoutMs);

/* Latency timer in milliseconds; 0 asks for the lowest value the chip accepts. */
FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, uint8_t milliseconds);

/* Writes the whole buffer or fails; *written receives the count that went out. */
FT_STATUS FT_Write(FT_HANDLE handle, void* buffer, uint32_t length, uint32_t* written);

/* Blocks until `length` bytes have come or the read timeout has run out, then
 * returns FT_OK with the count received in *received (fewer on a timeout). */
FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, uint32_t length, uint32_t* received);

/* Resets the device's USB port; the handle stays open. */
FT_STATUS FT_ResetPort(FT_HANDLE handle);

/* Sleeps the calling thread. It belongs to the backend so that the emulated
 * bus can account for a wait without spending it. */
void PlatformSleepMs(uint32_t milliseconds);

#ifdef __cplusplus
}
#endif

#endif /* MORLIX_PLATFORM_D2XX_H */
