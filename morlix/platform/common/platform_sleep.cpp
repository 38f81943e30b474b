// PlatformSleepMs for the hardware backends, which really wait.
#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#include <time.h>
#endif

#include "morlix/platform/d2xx.h"

#ifdef _WIN32

// Sleep is not cut short by Ctrl-C, whose handler runs in a thread of its own.
extern "C" void PlatformSleepMs(uint32_t milliseconds) { ::Sleep(milliseconds); }

#else

extern "C" void PlatformSleepMs(uint32_t milliseconds) {
    // An absolute wake-up time, so that a signal restarts the sleep without
    // stretching it.
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(milliseconds / 1000);
    until.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

#endif
