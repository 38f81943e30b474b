// A stand-in for the vendor's D2XX library, for tests only: the emulated bus
// exported under the D2XX names, plus three control calls of its own. Its
// exports are checked against the backend's declarations, so the stand-in
// cannot drift from what the backend calls, though both could differ from
// the vendor's real library together.
#include "tests/morlix/platform/standin/standin.h"

#include <cstring>
#include <string>
#include <type_traits>

#include "morlix/emulator/emulator.h"
#include "morlix/platform/vendor/vendor_api.h"

namespace vendor = morlix::platform::vendor;

static_assert(std::is_same_v<decltype(&FT_ListDevices), vendor::ListDevicesFn>);
static_assert(std::is_same_v<decltype(&FT_Open), vendor::OpenFn>);
static_assert(std::is_same_v<decltype(&FT_OpenEx), vendor::OpenExFn>);
static_assert(std::is_same_v<decltype(&FT_Close), vendor::CloseFn>);
static_assert(std::is_same_v<decltype(&FT_SetTimeouts), vendor::SetTimeoutsFn>);
static_assert(std::is_same_v<decltype(&FT_SetLatencyTimer), vendor::SetLatencyTimerFn>);
static_assert(std::is_same_v<decltype(&FT_GetLatencyTimer), vendor::GetLatencyTimerFn>);
static_assert(std::is_same_v<decltype(&FT_Write), vendor::WriteFn>);
static_assert(std::is_same_v<decltype(&FT_Read), vendor::ReadFn>);
static_assert(std::is_same_v<decltype(&FT_ResetPort), vendor::ResetPortFn>);
static_assert(std::is_same_v<decltype(&FT_Purge), vendor::PurgeFn>);
static_assert(std::is_same_v<decltype(&FT_CreateDeviceInfoList), vendor::CreateDeviceInfoListFn>);
static_assert(std::is_same_v<decltype(&FT_GetDeviceInfoDetail), vendor::GetDeviceInfoDetailFn>);

extern "C" {

__attribute__((visibility("default"))) void morlix_standin_fail_call(const char* function,
                                                                     uint32_t status, int times) {
    morlix::emu::Bus::Get().FailCall(function, status, times);
}

__attribute__((visibility("default"))) std::size_t morlix_standin_log(char* text,
                                                                      std::size_t size) {
    std::string joined;
    for (const std::string& line : morlix::emu::Bus::Get().Log()) joined += line + "\n";
    if (size > 0) {
        const std::size_t copied = joined.size() < size ? joined.size() : size - 1;
        std::memcpy(text, joined.data(), copied);
        text[copied] = '\0';
    }
    return joined.size();
}

__attribute__((visibility("default"))) uint64_t morlix_standin_now_ms() {
    return morlix::emu::Bus::Get().NowMs();
}

static_assert(std::is_same_v<decltype(&morlix_standin_fail_call), morlix::test::StandinFailCallFn>);
static_assert(std::is_same_v<decltype(&morlix_standin_log), morlix::test::StandinLogFn>);
static_assert(std::is_same_v<decltype(&morlix_standin_now_ms), morlix::test::StandinNowMsFn>);

}  // extern "C"
