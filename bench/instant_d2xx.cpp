/*
 * Stands in for the D2XX driver with one static reply buffer that PrepareInstantReply fills,
 * FT_Write rewinds and FT_Read drains. The handle arguments are ignored, so every open handle
 * shares that one read position, and nothing locks it.
 */
#include "bench/instant_d2xx.h"

#include <cstring>

#include "morlix/master/morlix.h"

namespace {

int token;  // the one handle, by its address
// What the next FT_Read hands out, from `replyAt` on.
uint8_t reply[MORLIX_BUFFER_SIZE];
uint32_t replyLength = 0;
// Stays at or below replyLength, so the subtraction in FT_Read cannot wrap.
uint32_t replyAt = 0;

}  // namespace

namespace morlix::bench {

void PrepareInstantReply(const uint8_t* bytes, uint32_t length) {
    // A longer reply is cut to the buffer without notice.
    if (length > sizeof reply) length = sizeof reply;
    std::memcpy(reply, bytes, length);
    replyLength = length;
    replyAt = 0;
}

}  // namespace morlix::bench

extern "C" {

// This file is the program's one D2XX backend.
extern const char
    morlix_link_exactly_one_backend_d2xx_libftdi_or_d2xx_tty_or_d2xx_vendor_or_morlix_emulator;
// The extern declaration above gives this const external linkage; in C++ it would otherwise be
// local to this file.
const char
    morlix_link_exactly_one_backend_d2xx_libftdi_or_d2xx_tty_or_d2xx_vendor_or_morlix_emulator = 1;

FT_STATUS FT_ListDevices(void* count, void*, uint32_t) {
    const uint32_t one = 1;
    std::memcpy(count, &one, sizeof one);
    return FT_OK;
}
FT_STATUS FT_Open(int, FT_HANDLE* handle) {
    *handle = &token;
    return FT_OK;
}
FT_STATUS FT_Close(FT_HANDLE) { return FT_OK; }
FT_STATUS FT_SetTimeouts(FT_HANDLE, uint32_t, uint32_t) { return FT_OK; }
FT_STATUS FT_SetLatencyTimer(FT_HANDLE, uint8_t) { return FT_OK; }
// An instant line has no timer to tell of.
FT_STATUS FT_GetLatencyTimer(FT_HANDLE, uint8_t*) { return FT_NOT_SUPPORTED; }
// Kept out of line so that callgrind can leave its cost out by name; the request bytes are never
// read.
__attribute__((noinline)) FT_STATUS FT_Write(FT_HANDLE, void*, uint32_t length, uint32_t* written) {
    replyAt = 0;
    *written = length;
    return FT_OK;
}
__attribute__((noinline)) FT_STATUS FT_Read(FT_HANDLE, void* buffer, uint32_t length,
                                            uint32_t* received) {
    const uint32_t left = replyLength - replyAt;
    // With a 2-byte reply, a read of 5 takes 2, and the next takes 0, still with FT_OK and no
    // wait.
    const uint32_t take = length < left ? length : left;
    std::memcpy(buffer, reply + replyAt, take);
    replyAt += take;
    *received = take;
    return FT_OK;
}
FT_STATUS FT_ResetPort(FT_HANDLE) { return FT_OK; }
FT_STATUS FT_Purge(FT_HANDLE, uint32_t) { return FT_OK; }
void PlatformSleepMs(uint32_t) {}
const char* PlatformBackendError(void) { return nullptr; }
FT_STATUS FT_CreateDeviceInfoList(uint32_t* count) {
    *count = 1;
    return FT_OK;
}
FT_STATUS FT_GetDeviceInfoDetail(uint32_t, uint32_t*, uint32_t*, uint32_t*, uint32_t*, void*, void*,
                                 FT_HANDLE*) {
    return FT_DEVICE_NOT_FOUND;
}
// Opening succeeds only through FT_Open.
FT_STATUS FT_OpenEx(void*, uint32_t, FT_HANDLE*) { return FT_DEVICE_NOT_FOUND; }

}  // extern "C"
