// The tap itself: the library's calls of the bridge, routed here by the
// linker's --wrap (see CMakeLists.txt), passed on to the backend unchanged
// and told to the observer that --verbose sets.
#include "programs/morlix/exchange_tap.h"

// The backend's own calls, as --wrap names them.
extern "C" {
FT_STATUS __real_FT_Write(FT_HANDLE handle, void* buffer, uint32_t length, uint32_t* written);
FT_STATUS __real_FT_Read(FT_HANDLE handle, void* buffer, uint32_t length, uint32_t* received);
FT_STATUS __real_FT_Purge(FT_HANDLE handle, uint32_t mask);
FT_STATUS __real_FT_ResetPort(FT_HANDLE handle);
}

namespace {

using morlix::cli::Exchange;
using Clock = std::chrono::steady_clock;

const morlix::cli::ExchangeObserver& Observer() { return morlix::cli::CurrentExchangeObserver(); }

void Tell(Exchange::Call call, FT_HANDLE handle, const void* bytes, uint32_t asked, uint32_t done,
          FT_STATUS status, Clock::time_point started) {
    Observer()(Exchange{call, handle, static_cast<const uint8_t*>(bytes), asked, done, status,
                        started, Clock::now()});
}

}  // namespace

// The symbol that -u names (CMakeLists.txt), so that the link takes this
// file in before the library's wrapped calls need it.
extern "C" {

int morlix_exchange_tap = 0;

FT_STATUS __wrap_FT_Write(FT_HANDLE handle, void* buffer, uint32_t length, uint32_t* written) {
    if (!Observer()) return __real_FT_Write(handle, buffer, length, written);
    const auto started = Clock::now();
    const FT_STATUS status = __real_FT_Write(handle, buffer, length, written);
    // The count the backend gave, never more than the buffer holds.
    const uint32_t done = written != nullptr && *written <= length ? *written : 0;
    Tell(Exchange::Call::Write, handle, buffer, length, buffer != nullptr ? done : 0, status,
         started);
    return status;
}

FT_STATUS __wrap_FT_Read(FT_HANDLE handle, void* buffer, uint32_t length, uint32_t* received) {
    if (!Observer()) return __real_FT_Read(handle, buffer, length, received);
    const auto started = Clock::now();
    const FT_STATUS status = __real_FT_Read(handle, buffer, length, received);
    const uint32_t done = received != nullptr && *received <= length ? *received : 0;
    Tell(Exchange::Call::Read, handle, buffer, length, buffer != nullptr ? done : 0, status,
         started);
    return status;
}

FT_STATUS __wrap_FT_Purge(FT_HANDLE handle, uint32_t mask) {
    if (!Observer()) return __real_FT_Purge(handle, mask);
    const auto started = Clock::now();
    const FT_STATUS status = __real_FT_Purge(handle, mask);
    Tell(Exchange::Call::Purge, handle, nullptr, mask, 0, status, started);
    return status;
}

FT_STATUS __wrap_FT_ResetPort(FT_HANDLE handle) {
    if (!Observer()) return __real_FT_ResetPort(handle);
    const auto started = Clock::now();
    const FT_STATUS status = __real_FT_ResetPort(handle);
    Tell(Exchange::Call::ResetPort, handle, nullptr, 0, 0, status, started);
    return status;
}

}  // extern "C"
