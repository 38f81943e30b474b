// Files for the state store's tests on POSIX systems and on Windows alike: a
// scratch directory, whole files, a directory's names and the variable that
// names the state directory. Paths are UTF-8, as the store takes them.
#ifndef TESTS_MORLIX_EMULATOR_STATE_STATE_TEST_FILES_H
#define TESTS_MORLIX_EMULATOR_STATE_STATE_TEST_FILES_H

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace morlix::test {

#ifdef _WIN32
// Apart from Wide and Narrow, both branches of this #ifdef define the same names with the same
// signatures, so the code below them is written once. A helper added to one branch and used there
// needs its twin in the other.
constexpr char kSeparator = '\\';
// The variable the store takes its directory from, and what it adds to it.
constexpr const char* kStateVariable = "LOCALAPPDATA";
constexpr const char* kBelowVariable = "\\morlix";

// The first conversion call has no output buffer and only returns the length, the second fills a
// string of that length. Because the byte count is passed, no terminator is counted: "é", two
// bytes, gives a size of 1. Empty text returns early, since the call fails on a length of 0.
inline std::wstring Wide(const std::string& text) {
    if (text.empty()) return std::wstring();
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], size);
    return wide;
}

inline std::string Narrow(const std::wstring& wide) {
    if (wide.empty()) return std::string();
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &text[0], size,
                          nullptr, nullptr);
    return text;
}

// A null value removes the variable. This changes the process environment but not the C runtime's
// own copy, so getenv does not see it.
inline void SetVariable(const char* name, const char* value) {
    ::SetEnvironmentVariableW(Wide(name).c_str(), value ? Wide(value).c_str() : nullptr);
}

inline bool Exists(const std::string& path) {
    return ::GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

inline bool MakeDirectory(const std::string& path) {
    return ::CreateDirectoryW(Wide(path).c_str(), nullptr) != 0;
}

inline std::vector<std::string> Names(const std::string& directory) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileW(Wide(directory + "\\*").c_str(), &found);
    // A directory that is missing or cannot be read gives an empty list, the same as an empty one.
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        const std::string name = Narrow(found.cFileName);
        if (name != "." && name != "..") names.push_back(name);
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return names;
}

inline void RemoveTree(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesW(Wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        ::DeleteFileW(Wide(path).c_str());
        return;
    }
    // Names has closed its search and returned a full list before the first entry goes, so nothing
    // is deleted under an open enumeration. The children must go first, because RemoveDirectoryW
    // only takes an empty directory.
    for (const std::string& name : Names(path)) RemoveTree(path + "\\" + name);
    ::RemoveDirectoryW(Wide(path).c_str());
}

inline std::string MakeScratch() {
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
    // On success the length leaves out the terminator; when the buffer is too small it is the size
    // needed, and temp holds no usable path.
    if (length == 0 || length > MAX_PATH) return std::string();
    const std::string base = Narrow(std::wstring(temp, length)) + "morlix-state-test.";
    // The process ID keeps programs running at once apart, and n the directories within one
    // program. Creating the directory is also the test for a free name, as it fails on one that
    // exists, so no other process can slip in between.
    for (unsigned n = 0; n < 1000; ++n) {
        const std::string path =
            base + std::to_string(::GetCurrentProcessId()) + "." + std::to_string(n);
        if (MakeDirectory(path)) return path;
    }
    return std::string();
}

inline FILE* Open(const std::string& path, const char* mode) {
    return ::_wfopen(Wide(path).c_str(), Wide(mode).c_str());
}
#else
constexpr char kSeparator = '/';
constexpr const char* kStateVariable = "XDG_STATE_HOME";
constexpr const char* kBelowVariable = "/morlix";

inline void SetVariable(const char* name, const char* value) {
    if (value != nullptr) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
}

inline bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Only the last part of the path is created: the parent must exist, and a directory already there
// gives false.
inline bool MakeDirectory(const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; }

inline std::vector<std::string> Names(const std::string& directory) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

inline void RemoveTree(const std::string& path) {
    struct stat info {};
    // With lstat a symbolic link counts as itself, so it is unlinked and the tree it points to is
    // left alone.
    if (::lstat(path.c_str(), &info) != 0) return;
    if (S_ISDIR(info.st_mode)) {
        for (const std::string& name : Names(path)) RemoveTree(path + "/" + name);
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

inline std::string MakeScratch() {
    // This must be a writable array and not a pointer to a literal, because mkdtemp replaces the
    // X's in place.
    char name[] = "/tmp/morlix-state-test.XXXXXX";
    const char* made = ::mkdtemp(name);
    return made != nullptr ? std::string(made) : std::string();
}

inline FILE* Open(const std::string& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}
#endif

// A file that cannot be opened reads as an empty string, so a caller cannot tell it from an empty
// file. Binary mode keeps CRLF as it stands on Windows.
inline std::string ReadFile(const std::string& path) {
    std::string text;
    if (FILE* file = Open(path, "rb")) {
        char chunk[4096];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
        std::fclose(file);
    }
    return text;
}

inline bool WriteFile(const std::string& path, const std::string& text) {
    FILE* file = Open(path, "wb");
    if (file == nullptr) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // The close comes first in the condition so that it happens even after a short write. Its
    // result counts too, since buffered bytes may only fail to reach the file when they are
    // flushed here.
    return std::fclose(file) == 0 && ok;
}

// A scratch directory per test, removed afterwards.
class Scratch {
  public:
    // The path is empty when no directory could be made, so a test checks it before building other
    // paths on it.
    Scratch() : path(MakeScratch()) {}
    ~Scratch() {
        if (!path.empty()) RemoveTree(path);
    }
    // A copy would remove the same tree a second time, while the other object may still be using
    // it.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const std::string path;
};

// The lock a save takes, held as another program saving holds it.
class LockHeld {
  public:
#ifdef _WIN32
    // Without LOCKFILE_FAIL_IMMEDIATELY the constructor waits until the lock is free. The share
    // flags let others open the file meanwhile, so only the lock keeps them out.
    explicit LockHeld(const std::string& directory)
        : file_(::CreateFileW(Wide(directory + "\\emulated-bus.lock").c_str(),
                              GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {
        // The zeroed offset together with a length of 1 locks the first byte, which is allowed
        // even when the file is empty.
        OVERLAPPED whole{};
        held = file_ != INVALID_HANDLE_VALUE &&
               ::LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole);
    }
    void Release() {
        if (file_ == INVALID_HANDLE_VALUE) return;
        ::CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
    }
#else
    // Here the lock is on the directory itself, with no lock file, so the directory must exist.
    // The flock call waits for a holder to let go.
    explicit LockHeld(const std::string& directory)
        : fd_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        held = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
    }
    // Closing the descriptor drops the lock. Setting it to -1 lets the destructor run after an
    // early Release without closing a number that may have been reused.
    void Release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
#endif
    ~LockHeld() { Release(); }
    LockHeld(const LockHeld&) = delete;
    LockHeld& operator=(const LockHeld&) = delete;
    // Tells whether the constructor got the lock; Release does not reset it.
    bool held = false;

  private:
#ifdef _WIN32
    HANDLE file_;
#else
    int fd_;
#endif
};

// A bridge held by another program: the lock on its lock file in the state
// directory, taken through a handle of its own, as that program's is.
class BridgeHeld {
  public:
#ifdef _WIN32
    BridgeHeld(const std::string& directory, const std::string& serialNumber)
        : file_(::CreateFileW(Wide(directory + "\\emulated-bus." + serialNumber + ".lock").c_str(),
                              GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {
        OVERLAPPED whole{};
        // Unlike LockHeld this does not wait: if the bridge is already locked, held is false at
        // once.
        held = file_ != INVALID_HANDLE_VALUE &&
               ::LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                            &whole);
    }
    void Release() {
        if (file_ == INVALID_HANDLE_VALUE) return;
        ::CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
    }
#else
    // Serial number MLX00001 gives emulated-bus.MLX00001.lock, created if absent. Release leaves
    // the file in place and gives up only the lock.
    BridgeHeld(const std::string& directory, const std::string& serialNumber)
        : fd_(::open((directory + "/emulated-bus." + serialNumber + ".lock").c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        // A flock belongs to the open file description, so it also conflicts with a lock taken
        // through a separate open in this same process.
        held = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }
    void Release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
#endif
    ~BridgeHeld() { Release(); }
    BridgeHeld(const BridgeHeld&) = delete;
    BridgeHeld& operator=(const BridgeHeld&) = delete;
    bool held = false;

  private:
#ifdef _WIN32
    HANDLE file_;
#else
    int fd_;
#endif
};

}  // namespace morlix::test

#endif  // TESTS_MORLIX_EMULATOR_STATE_STATE_TEST_FILES_H
