/*
 * Replaces the global operator new and delete and wraps the D2XX calls and the platform sleep, so
 * that a test can tell the library's own heap use from its backend's. Each allocation passes
 * through Note, which picks a counter by whether a wrapper is on the call stack at that moment.
 * Start and Stop bracket the measured stretch; outside it memory is handed out as usual,
 * uncounted. The state is unsynchronised, so the allocations and calls being measured must stay on
 * one thread.
 */
#include "tests/alloc/alloc_probe.h"

#ifdef _WIN32
#include <malloc.h>
#endif

#include <cstdlib>
#include <new>

#include "morlix/platform/d2xx.h"

namespace morlix::test::alloc {
namespace {

// Plain globals: the probe runs on one thread, and a thread_local could
// itself allocate on first use inside operator new.
bool counting = false;
// A depth and not a flag: should one wrapped call run inside another, it goes 0, 1, 2, 1, 0, and
// the end of the inner call does not end the outer one's scope.
int backendDepth = 0;
Counts counts;

// Runs before the memory is requested, so an attempt that fails is counted too.
void Note() {
    if (!counting) return;
    if (backendDepth > 0) {
        ++counts.backend;
    } else {
        ++counts.library;
    }
}

// malloc(0) may return null, which would pass for exhausted memory here, while operator new must
// give a non-null pointer even for size 0; hence the 1 byte.
void* Allocate(std::size_t size) {
    Note();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

// With size 20 and alignment 16, rounded is (20 + 15) / 16 * 16 = 32. Size 0 rounds to 0, so one
// whole alignment unit is requested instead.
void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
    Note();
    const std::size_t align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = (size + align - 1) / align * align;
#ifdef _WIN32
    // Windows has no aligned_alloc; what _aligned_malloc gives back must go
    // to _aligned_free (FreeAligned).
    if (void* p = ::_aligned_malloc(rounded == 0 ? align : rounded, align)) return p;
#else
    if (void* p = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return p;
#endif
    throw std::bad_alloc();
}

void FreeAligned(void* p) {
#ifdef _WIN32
    ::_aligned_free(p);
#else
    std::free(p);
#endif
}

// Marks the time spent inside the backend.
struct InBackend {
    InBackend() { ++backendDepth; }
    ~InBackend() { --backendDepth; }
    // A copy would lower the depth a second time for a single increment.
    InBackend(const InBackend&) = delete;
    InBackend& operator=(const InBackend&) = delete;
};

}  // namespace

// Call it outside the wrapped calls: it sets the depth to 0, and a scope still open would then
// take it to -1 on leaving.
void Start() {
    counts = Counts{};
    backendDepth = 0;
    counting = true;
}

// The totals stay as they are until the next Start clears them.
Counts Stop() {
    counting = false;
    return counts;
}

}  // namespace morlix::test::alloc

// Every form of the global operator new ends in one of the two counters above.
void* operator new(std::size_t size) { return morlix::test::alloc::Allocate(size); }
void* operator new[](std::size_t size) { return morlix::test::alloc::Allocate(size); }
// The exception has to be caught here, since one leaving a noexcept function ends the program; the
// caller gets null instead.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return morlix::test::alloc::Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return morlix::test::alloc::Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return morlix::test::alloc::AllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return morlix::test::alloc::AllocateAligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return morlix::test::alloc::AllocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return morlix::test::alloc::AllocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}
// Memory from Allocate comes from malloc and goes back through free; the align_val_t forms below
// must use FreeAligned to match AllocateAligned. Releases are not counted.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { morlix::test::alloc::FreeAligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { morlix::test::alloc::FreeAligned(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    morlix::test::alloc::FreeAligned(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    morlix::test::alloc::FreeAligned(p);
}

// The linker sends every call of FT_x to __wrap_FT_x and names the backend's
// own definition __real_FT_x.
extern "C" {

FT_STATUS __real_FT_ListDevices(void* arg1, void* arg2, uint32_t flags);
FT_STATUS __real_FT_Open(int index, FT_HANDLE* handle);
FT_STATUS __real_FT_Close(FT_HANDLE handle);
FT_STATUS __real_FT_SetTimeouts(FT_HANDLE handle, uint32_t readTimeoutMs, uint32_t writeTimeoutMs);
FT_STATUS __real_FT_SetLatencyTimer(FT_HANDLE handle, uint8_t milliseconds);
FT_STATUS __real_FT_Write(FT_HANDLE handle, void* buffer, uint32_t length, uint32_t* written);
FT_STATUS __real_FT_Read(FT_HANDLE handle, void* buffer, uint32_t length, uint32_t* received);
FT_STATUS __real_FT_ResetPort(FT_HANDLE handle);
FT_STATUS __real_FT_Purge(FT_HANDLE handle, uint32_t mask);
void __real_PlatformSleepMs(uint32_t milliseconds);

// The scope object lives until the real call has returned, so whatever that call allocates counts
// as backend. The other wrappers work the same way.
FT_STATUS __wrap_FT_ListDevices(void* arg1, void* arg2, uint32_t flags) {
    morlix::test::alloc::InBackend scope;
    return __real_FT_ListDevices(arg1, arg2, flags);
}
FT_STATUS __wrap_FT_Open(int index, FT_HANDLE* handle) {
    morlix::test::alloc::InBackend scope;
    return __real_FT_Open(index, handle);
}
FT_STATUS __wrap_FT_Close(FT_HANDLE handle) {
    morlix::test::alloc::InBackend scope;
    return __real_FT_Close(handle);
}
FT_STATUS __wrap_FT_SetTimeouts(FT_HANDLE handle, uint32_t readTimeoutMs, uint32_t writeTimeoutMs) {
    morlix::test::alloc::InBackend scope;
    return __real_FT_SetTimeouts(handle, readTimeoutMs, writeTimeoutMs);
}
FT_STATUS __wrap_FT_SetLatencyTimer(FT_HANDLE handle, uint8_t milliseconds) {
    morlix::test::alloc::InBackend scope;
    return __real_FT_SetLatencyTimer(handle, milliseconds);
}
FT_STATUS __wrap_FT_Write(FT_HANDLE handle, void* buffer, uint32_t length, uint32_t* written) {
    morlix::test::alloc::InBackend scope;
    // Counted before the call and whatever its status, so a write that fails is still a round trip
    // in the tests' figures.
    if (morlix::test::alloc::counting) ++morlix::test::alloc::counts.writes;
    return __real_FT_Write(handle, buffer, length, written);
}
FT_STATUS __wrap_FT_Read(FT_HANDLE handle, void* buffer, uint32_t length, uint32_t* received) {
    morlix::test::alloc::InBackend scope;
    return __real_FT_Read(handle, buffer, length, received);
}
FT_STATUS __wrap_FT_ResetPort(FT_HANDLE handle) {
    morlix::test::alloc::InBackend scope;
    return __real_FT_ResetPort(handle);
}
FT_STATUS __wrap_FT_Purge(FT_HANDLE handle, uint32_t mask) {
    morlix::test::alloc::InBackend scope;
    return __real_FT_Purge(handle, mask);
}
void __wrap_PlatformSleepMs(uint32_t milliseconds) {
    morlix::test::alloc::InBackend scope;
    __real_PlatformSleepMs(milliseconds);
}

}  // extern "C"
