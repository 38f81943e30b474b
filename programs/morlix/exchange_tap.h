// What --verbose shows: every exchange between the library and the bridge,
// seen on its way through the D2XX calls. The library never prints; the
// programs of the command have the linker route the library's calls of
// FT_Write, FT_Read, FT_Purge and FT_ResetPort through a tap
// (exchange_wraps.cpp, GNU ld's --wrap, the target morlix-cli-tap), which
// passes each call on to the backend unchanged and tells the observer set
// here what went by. A program linked without the tap observes nothing.
#ifndef PROGRAMS_MORLIX_EXCHANGE_TAP_H
#define PROGRAMS_MORLIX_EXCHANGE_TAP_H

#include <chrono>
#include <cstdint>
#include <functional>

#include "morlix/platform/d2xx.h"

namespace morlix::cli {

/// One D2XX call that went by.
struct Exchange {
    enum class Call { Write, Read, Purge, ResetPort } call;  ///< which call
    FT_HANDLE handle;                                        ///< the device it went to
    const uint8_t* bytes;  ///< Write: the bytes given; Read: those received; else null
    uint32_t asked;        ///< Write and Read: the length asked for; Purge: the mask
    uint32_t done;         ///< Write: bytes written; Read: bytes received
    FT_STATUS status;      ///< what the backend returned
    std::chrono::steady_clock::time_point started;  ///< when the call began
    std::chrono::steady_clock::time_point ended;    ///< when it returned
};

/// Called after each call, from the thread that made it (list asks every
/// bridge from a thread of its own: the observer serialises what it needs).
using ExchangeObserver = std::function<void(const Exchange&)>;

/// Makes `observer` see every call from now on; an empty one stops the
/// observing. Not to be called while a call is in progress.
void ObserveExchanges(ExchangeObserver observer);

/// The observer now, empty when none; what the tap calls.
ExchangeObserver& CurrentExchangeObserver();

}  // namespace morlix::cli

#endif  // PROGRAMS_MORLIX_EXCHANGE_TAP_H
