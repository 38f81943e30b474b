// The state store's files on Windows: %LOCALAPPDATA%\morlix and MoveFileExW
// over the state file; the locks are in state_locks_windows.cpp. Paths
// arrive in UTF-8 and go to the wide calls in UTF-16, so a user name of any
// script works.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cwchar>
#include <string>

#include "state_files.h"
#include "state_windows.h"

namespace morlix::emu::state {

std::string Narrow(const wchar_t* text, int length) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return std::string();
    std::string narrow(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, length, &narrow[0], size, nullptr, nullptr);
    return narrow;
}

bool Widen(const std::string& text, std::wstring& wide) {
    wide.clear();
    if (text.empty()) return true;
    if (text.size() > 32767) {
        ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    const int length = static_cast<int>(text.size());
    const int size =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (size <= 0) return false;
    wide.resize(static_cast<std::size_t>(size));
    return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, &wide[0],
                                 size) == size;
}

std::string ErrorText(DWORD error) {
    wchar_t* message = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text;
    if (length > 0 && message != nullptr) text = Narrow(message, static_cast<int>(length));
    if (message != nullptr) ::LocalFree(message);
    // The system's texts end in a full stop and a line end; ours go inside a
    // sentence.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    if (text.empty()) text = "error " + std::to_string(error);
    return text;
}

std::string LastErrorText() { return ErrorText(::GetLastError()); }

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// C:\... or \\server\share\...; a path relative to the current directory or
// drive names no fixed place.
bool IsAbsolute(const std::wstring& path) {
    if (path.size() >= 3 && path[1] == L':' && IsSeparator(path[2])) {
        return (path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z');
    }
    return path.size() >= 3 && IsSeparator(path[0]) && IsSeparator(path[1]) &&
           !IsSeparator(path[2]);
}

// Where the directories that may need creating begin: after C:\ or after
// \\server\share\, which exist if anything does.
std::size_t RootLength(const std::wstring& path) {
    if (path.size() >= 2 && path[1] == L':') return path.size() >= 3 ? 3 : 2;
    std::size_t i = 2;
    for (int part = 0; part < 2 && i < path.size(); ++part) {
        while (i < path.size() && !IsSeparator(path[i])) ++i;
        if (i < path.size()) ++i;
    }
    return i;
}

// --- Holding off Ctrl-C ------------------------------------------------------
//
// Windows has no signal mask. A console's Ctrl-C, Ctrl-Break or closing runs
// the control handlers in a thread of their own, and the last one, the
// system's, ends the program. Ours runs first: it waits for the save that is
// writing and renaming, then passes the event on while it still owns the
// mutex, so no further save begins before the program ends. If a later
// handler keeps the program running instead, the handler's thread ends, the
// mutex is abandoned, and the next save takes it over.

HANDLE SaveMutex() {
    static const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, nullptr);
    return mutex;
}

BOOL WINAPI WaitForTheSave(DWORD /*event*/) {
    ::WaitForSingleObject(SaveMutex(), INFINITE);
    return FALSE;
}

class InterruptsHeld {
  public:
    InterruptsHeld() : mutex_(SaveMutex()) {
        // Installed at the first save, not before: the wait for the lock
        // file stays open to Ctrl-C, as it has no mutex to wait for.
        static const bool installed = ::SetConsoleCtrlHandler(WaitForTheSave, TRUE) != 0;
        (void)installed;
        const DWORD waited = mutex_ != nullptr ? ::WaitForSingleObject(mutex_, INFINITE) : 0;
        owned_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    }
    ~InterruptsHeld() {
        if (owned_) ::ReleaseMutex(mutex_);
    }
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;

  private:
    HANDLE mutex_;
    bool owned_ = false;
};

bool WriteAll(HANDLE file, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1 << 20));
        DWORD written = 0;
        if (!::WriteFile(file, text.data() + done, chunk, &written, nullptr)) return false;
        if (written == 0) {
            ::SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        done += written;
    }
    return true;
}

// A name no other save uses now: the lock is held, and the process ID and a
// count keep two stores in one process apart too.
std::wstring TemporaryName(const std::wstring& path, const std::wstring& infix) {
    static std::atomic<unsigned> count{0};
    wchar_t ending[40];
    std::swprintf(ending, sizeof ending / sizeof ending[0], L"%lx%x",
                  static_cast<unsigned long>(::GetCurrentProcessId()), count++);
    return path + infix + ending;
}

// Windows replaces no file that a program holds open, whatever that program
// shares. Another store holds the state file only while it reads it at its
// start, outside the lock, and a virus scanner a new file for a moment: a
// second is long enough for either, and short enough to hold Ctrl-C off.
bool ReplaceWhenLetGo(const std::wstring& temporary, const std::wstring& target) {
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(temporary.c_str(), target.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return true;
        }
        const DWORD failure = ::GetLastError();
        if ((failure != ERROR_ACCESS_DENIED && failure != ERROR_SHARING_VIOLATION) ||
            attempt == 50) {
            ::SetLastError(failure);
            return false;
        }
        ::Sleep(20);
    }
}

}  // namespace

std::string StateDirectory() {
    const DWORD size = ::GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
    if (size <= 1) return std::string();
    std::wstring directory(size, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(L"LOCALAPPDATA", &directory[0], size);
    if (length == 0 || length >= size) return std::string();
    directory.resize(length);
    if (!IsAbsolute(directory)) return std::string();
    std::string narrow = Narrow(directory.data(), static_cast<int>(directory.size()));
    if (narrow.empty()) return std::string();
    if (narrow.back() != '\\' && narrow.back() != '/') narrow += '\\';
    return narrow + "morlix";
}

const char* NoStateDirectoryReason() { return "LOCALAPPDATA names no absolute directory"; }

std::string InDirectory(const std::string& directory, const std::string& name) {
    return directory + "\\" + name;
}

ReadResult ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string& text,
                           std::string& error) {
    std::wstring wide;
    if (!Widen(path, wide)) {
        error = LastErrorText();
        return ReadResult::Unreadable;
    }
    // Shared for deleting too, so that another program's save can replace
    // the file while it is read here. Backup semantics open a directory,
    // which is then refused as POSIX refuses one.
    const HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD failure = ::GetLastError();
        error = ErrorText(failure);
        // A state directory that is a file holds no state; saving says so.
        return failure == ERROR_FILE_NOT_FOUND || failure == ERROR_PATH_NOT_FOUND ||
                       failure == ERROR_DIRECTORY
                   ? ReadResult::Missing
                   : ReadResult::Unreadable;
    }
    struct Closer {
        HANDLE handle;
        ~Closer() { ::CloseHandle(handle); }
    } closer{file};
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(file) != FILE_TYPE_DISK) return ReadResult::NotRegular;
    if (!::GetFileInformationByHandle(file, &info)) {
        error = LastErrorText();
        return ReadResult::Unreadable;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return ReadResult::NotRegular;
    const unsigned long long size =
        (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > maxBytes) {
        error = ErrorText(ERROR_FILE_TOO_LARGE);
        return ReadResult::Unreadable;
    }
    text.clear();
    char chunk[4096];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file, chunk, sizeof chunk, &n, nullptr)) {
            error = LastErrorText();
            return ReadResult::Unreadable;
        }
        if (n == 0) break;
        text.append(chunk, n);
        if (text.size() > maxBytes) {
            error = ErrorText(ERROR_FILE_TOO_LARGE);
            return ReadResult::Unreadable;
        }
    }
    return ReadResult::Ok;
}

// Who may write where is the directory's access list, which %LOCALAPPDATA%
// gives to this user alone; there are no owner and mode bits to check.
bool SafeDirectory(const std::string&, std::string&) { return true; }

// New directories take the parent's access rights: under %LOCALAPPDATA%
// those of this user alone.
bool MakeDirectories(const std::string& directory, std::string& error) {
    std::wstring wide;
    if (!Widen(directory, wide)) {
        error = LastErrorText();
        return false;
    }
    for (std::size_t end = RootLength(wide); end <= wide.size(); ++end) {
        if (end < wide.size() && !IsSeparator(wide[end])) continue;
        if (end > 0 && IsSeparator(wide[end - 1])) continue;  // doubled separator
        const std::wstring part = wide.substr(0, end);
        if (!::CreateDirectoryW(part.c_str(), nullptr) &&
            ::GetLastError() != ERROR_ALREADY_EXISTS) {
            error = LastErrorText();
            return false;
        }
    }
    return true;
}

void RemoveFilesStartingWith(const std::string& directory, const std::string& prefix) {
    std::wstring pattern;
    if (!Widen(InDirectory(directory, "*"), pattern)) return;
    WIN32_FIND_DATAW found{};
    // Every name, matched here: a wildcard would match short 8.3 names too.
    const HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::string plain =
            Narrow(found.cFileName, static_cast<int>(std::wcslen(found.cFileName)));
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
            plain.compare(0, prefix.size(), prefix) == 0) {
            std::wstring stale;
            if (Widen(InDirectory(directory, plain), stale)) ::DeleteFileW(stale.c_str());
        }
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
}

bool WriteAndReplace(const std::string& path, const char* infix, const std::string& text,
                     std::string& error) {
    std::wstring target;
    std::wstring wideInfix;
    if (!Widen(path, target) || !Widen(infix, wideInfix)) {
        error = LastErrorText();
        return false;
    }
    const InterruptsHeld held;
    std::wstring temporary;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = TemporaryName(target, wideInfix);
        file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (file == INVALID_HANDLE_VALUE) {
        error = LastErrorText();
        return false;
    }
    bool ok = WriteAll(file, text) && ::FlushFileBuffers(file);
    DWORD failure = ::GetLastError();
    if (!::CloseHandle(file) && ok) {
        ok = false;
        failure = ::GetLastError();
    }
    if (ok && !ReplaceWhenLetGo(temporary, target)) {
        ok = false;
        failure = ::GetLastError();
    }
    if (!ok) {
        ::DeleteFileW(temporary.c_str());
        error = ErrorText(failure);
    }
    return ok;
}

bool Exists(const std::string& path) {
    std::wstring wide;
    return Widen(path, wide) && ::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool RenameWithoutReplacing(const std::string& from, const std::string& to) {
    std::wstring wideFrom;
    std::wstring wideTo;
    return Widen(from, wideFrom) && Widen(to, wideTo) &&
           ::MoveFileExW(wideFrom.c_str(), wideTo.c_str(), MOVEFILE_WRITE_THROUGH);
}

}  // namespace morlix::emu::state
