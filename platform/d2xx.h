// The platform layer: the small D2XX-shaped C interface that the module library
// talks to, plus the one other service it needs from the platform, a sleep.
//
// Nothing here is a vendor header. The names, status values and call shapes
// follow the publicly documented D2XX interface so that code written against
// D2XX reads the same, but only the calls below exist. Each executable links
// exactly one backend that defines them: the libftdi1 backend for real USB
// hardware (target d2xx-libftdi) or the emulated bus (target morlix-emulator).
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
    FT_OTHER_ERROR = 18
};

/* Flag of FT_ListDevices: write the number of attached devices into *arg1. */
#define FT_LIST_NUMBER_ONLY 0x80000000u

/* Counts the attached devices: FT_ListDevices(&count, NULL, FT_LIST_NUMBER_ONLY). */
FT_STATUS FT_ListDevices(void* arg1, void* arg2, uint32_t flags);

/* Opens the device at `index` (0 up to count - 1) into *handle. */
FT_STATUS FT_Open(int index, FT_HANDLE* handle);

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
