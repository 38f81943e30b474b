// The state store's locks on Windows: a byte-range lock on a lock file in
// the state directory for saves (a directory handle cannot be locked as
// flock locks one), and one on each bridge's lock file for the program that
// holds the bridge.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "state_files.h"
#include "state_windows.h"

namespace morlix::emu::state {
namespace {

// Never removed: removing it while another program waits on it would let a
// third one lock a new file of the same name beside the first.
constexpr const char* kLockName = "emulated-bus.lock";

}  // namespace

// LockFileEx on a handle opened for synchronous use waits until it is
// granted; a bounded wait asks again and again instead. Ctrl-C meanwhile
// ends the program: the save mutex, the only thing our control handler
// waits for, is not held during this wait.
DirectoryLock::DirectoryLock(const std::string& directory, uint32_t waitMs) {
    std::wstring wide;
    if (!Widen(InDirectory(directory, kLockName), wide)) {
        error_ = LastErrorText();
        return;
    }
    const HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error_ = LastErrorText();
        return;
    }
    const ULONGLONG start = ::GetTickCount64();
    for (;;) {
        OVERLAPPED whole{};
        const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (waitMs > 0 ? LOCKFILE_FAIL_IMMEDIATELY : 0);
        if (::LockFileEx(file, flags, 0, 1, 0, &whole)) break;
        const DWORD failure = ::GetLastError();
        if (waitMs > 0 && failure == ERROR_LOCK_VIOLATION) {
            if (::GetTickCount64() - start >= waitMs) {
                timedOut_ = true;
                error_ = "another program held the lock of the emulated bus for " +
                         std::to_string(waitMs) + " ms";
                ::CloseHandle(file);
                return;
            }
            ::Sleep(2);
            continue;
        }
        error_ = ErrorText(failure);
        ::CloseHandle(file);
        return;
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
}

DirectoryLock::~DirectoryLock() {
    if (handle_ == kNone) return;
    const HANDLE file = reinterpret_cast<HANDLE>(handle_);
    // Closing releases it too, but only "when resources allow"; the next
    // program should not wait for that.
    OVERLAPPED whole{};
    ::UnlockFileEx(file, 0, 1, 0, &whole);
    ::CloseHandle(file);
}

// The lock goes with the handle: a killed program's handles are closed by
// the system, and with them its locks.
FileLock::Result FileLock::TryLock(const std::string& path, bool create, std::string& error) {
    Release();
    std::wstring wide;
    if (!Widen(path, wide)) {
        error = LastErrorText();
        return Result::Failed;
    }
    // A link there is opened as itself, never followed, and then refused.
    const HANDLE file =
        ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      create ? OPEN_ALWAYS : OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD failure = ::GetLastError();
        if (failure == ERROR_FILE_NOT_FOUND || failure == ERROR_PATH_NOT_FOUND ||
            failure == ERROR_DIRECTORY) {
            return Result::Missing;
        }
        error = ErrorText(failure);
        return Result::Failed;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        ::CloseHandle(file);
        error = path + " is a link or a directory, which is never followed; remove it";
        return Result::Failed;
    }
    OVERLAPPED whole{};
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
        const DWORD failure = ::GetLastError();
        ::CloseHandle(file);
        if (failure == ERROR_LOCK_VIOLATION) return Result::Busy;
        error = ErrorText(failure);
        return Result::Failed;
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
    return Result::Held;
}

void FileLock::Release() {
    if (handle_ == kNone) return;
    const HANDLE file = reinterpret_cast<HANDLE>(handle_);
    OVERLAPPED whole{};
    ::UnlockFileEx(file, 0, 1, 0, &whole);
    ::CloseHandle(file);
    handle_ = kNone;
}

}  // namespace morlix::emu::state
