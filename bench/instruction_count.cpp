// The library's own work per exchange, in instructions, for callgrind: the
// master's GetModuleId and a batch of 31 child GetModuleId requests against
// an instant D2XX layer of this file, which answers from a prepared reply at
// once. scripts/bench-instructions runs it under callgrind, collecting only
// inside RunMasterExchanges and RunBatches and leaving out the time spent in
// FT_Write and FT_Read, so that the count is the library's alone and the same
// on every run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "morlix/master/morlix.h"

namespace {

constexpr int kChildren = 31;
int token;  // the one handle, by its address
// What the next FT_Read hands out, from `replyAt` on.
uint8_t reply[MORLIX_BUFFER_SIZE];
uint32_t replyLength = 0;
uint32_t replyAt = 0;

void Prepare(const uint8_t* bytes, uint32_t length) {
    std::memcpy(reply, bytes, length);
    replyLength = length;
    replyAt = 0;
}

}  // namespace

extern "C" {

// This file is the program's one D2XX backend.
extern const char
    morlix_link_exactly_one_backend_d2xx_libftdi_or_d2xx_tty_or_d2xx_vendor_or_morlix_emulator;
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
__attribute__((noinline)) FT_STATUS FT_Write(FT_HANDLE, void*, uint32_t length, uint32_t* written) {
    replyAt = 0;
    *written = length;
    return FT_OK;
}
__attribute__((noinline)) FT_STATUS FT_Read(FT_HANDLE, void* buffer, uint32_t length,
                                            uint32_t* received) {
    const uint32_t left = replyLength - replyAt;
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
FT_STATUS FT_OpenEx(void*, uint32_t, FT_HANDLE*) { return FT_DEVICE_NOT_FOUND; }

}  // extern "C"

// Not static, and never inlined: callgrind finds them by name.
__attribute__((noinline)) int RunMasterExchanges(Morlix& master, int times) {
    int ok = 0;
    for (int i = 0; i < times; ++i) ok += master.GetModuleId();
    return ok;
}

__attribute__((noinline)) int RunBatches(ControlModule* children, uint8_t* ids, int times) {
    int ok = 0;
    for (int i = 0; i < times; ++i) {
        for (int c = 0; c < kChildren; ++c) {
            ok += children[c].Transfer(CM_CMD_GET_ID, nullptr, 0, &ids[c], 1, c + 1 == kChildren);
        }
    }
    return ok;
}

// instruction_count master|batch N: N master exchanges, or N batches.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s master|batch count\n", argv[0]);
        return 2;
    }
    const bool batch = std::strcmp(argv[1], "batch") == 0;
    const int times = std::atoi(argv[2]);
    Morlix master;
    if (!master.Open(CM_MASTER_ID)) return 1;
    if (!batch) {
        const uint8_t masterReply[] = {0x01, 'd'};
        Prepare(masterReply, sizeof masterReply);
        return RunMasterExchanges(master, times) == times ? 0 : 1;
    }

    static ControlModule children[kChildren];
    uint8_t ids[kChildren] = {};
    uint8_t batchReply[MORLIX_BUFFER_SIZE];
    uint32_t at = 0;
    for (int c = 0; c < kChildren; ++c) {
        children[c].parent = &master;
        children[c].port = 1;
        children[c].id = 5;
        const uint8_t subReply[] = {0x01, 0x05, 0x03, 0x00, 0x05, 'd', 0x69};
        std::memcpy(batchReply + at, subReply, sizeof subReply);
        at += sizeof subReply;
    }
    batchReply[at++] = 'd';
    Prepare(batchReply, at);
    return RunBatches(children, ids, times) == times * kChildren ? 0 : 1;
}
