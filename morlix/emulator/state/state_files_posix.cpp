// The state store's files on POSIX systems: the XDG state directory, an
// flock on that directory, and rename(2) over the state file.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "state_files.h"

namespace morlix::emu::state {
namespace {

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

std::string ErrorText(int error) { return std::strerror(error); }

// Holds off the signals that end a program from a terminal or a service
// manager, so that a save runs to its end; they arrive right after.
class SignalsHeld {
  public:
    SignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        sigaddset(&held, SIGINT);
        sigaddset(&held, SIGTERM);
        sigaddset(&held, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &held, &previous_);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

  private:
    sigset_t previous_;
};

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string StateDirectory() {
    const char* xdgStateHome = std::getenv("XDG_STATE_HOME");
    if (IsAbsolute(xdgStateHome)) return std::string(xdgStateHome) + "/morlix";
    const char* home = std::getenv("HOME");
    if (IsAbsolute(home)) return std::string(home) + "/.local/state/morlix";
    return std::string();
}

const char* NoStateDirectoryReason() {
    return "neither XDG_STATE_HOME nor HOME names an absolute directory";
}

std::string InDirectory(const std::string& directory, const std::string& name) {
    return directory + "/" + name;
}

// A FIFO or a device is opened non-blocking and then refused for what it is.
ReadResult ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string& text,
                           std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = ErrorText(errno);
        // A state directory that is a file holds no state; saving says so.
        return errno == ENOENT || errno == ENOTDIR ? ReadResult::Missing : ReadResult::Unreadable;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error = ErrorText(errno);
        ::close(fd);
        return ReadResult::Unreadable;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return ReadResult::NotRegular;
    }
    if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
        ::close(fd);
        error = ErrorText(EFBIG);
        return ReadResult::Unreadable;
    }
    // Straight into the text, in one read where the file keeps the size it
    // had: a full bus is 5 MB, read at every open and save. One byte more
    // than that finds the end, or a file that grew meanwhile.
    std::size_t have = 0;
    text.assign(static_cast<std::size_t>(info.st_size) + 1, '\0');
    for (;;) {
        if (have == text.size()) text.resize(std::min(2 * have, maxBytes + 1));
        const ssize_t n = ::read(fd, &text[have], text.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = ErrorText(errno);
            ::close(fd);
            return ReadResult::Unreadable;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
        if (have > maxBytes) {
            ::close(fd);
            error = ErrorText(EFBIG);
            return ReadResult::Unreadable;
        }
    }
    ::close(fd);
    text.resize(have);
    return ReadResult::Ok;
}

// Root may write anywhere already; anyone else who can write to the
// directory can plant a link where this program makes a file, and have it
// made wherever the link points, as this user (or as root under sudo).
bool SafeDirectory(const std::string& directory, std::string& error) {
    struct stat link {};
    struct stat info {};
    if (::lstat(directory.c_str(), &link) != 0 || ::stat(directory.c_str(), &info) != 0) {
        // Not there (or below a file): nothing in it to plant, and what
        // makes it says why it cannot.
        if (errno == ENOENT || errno == ENOTDIR) return true;
        error = ErrorText(errno);
        return false;
    }
    const uid_t self = ::geteuid();
    for (const struct stat* owned : {&link, &info}) {
        if (owned == &link && !S_ISLNK(link.st_mode)) continue;
        if (owned->st_uid != self && owned->st_uid != 0) {
            error = directory + (owned == &link ? " is a link that belongs" : " belongs") +
                    " to another user (uid " + std::to_string(owned->st_uid) + ")";
            return false;
        }
    }
    // A sticky directory lets nobody replace or remove another's files.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        error = directory + " can be written by other users (mode " + mode + ")";
        return false;
    }
    return true;
}

// With the 0700 that the XDG convention asks for new directories.
bool MakeDirectories(const std::string& directory, std::string& error) {
    for (std::size_t slash = directory.find('/', 1);; slash = directory.find('/', slash + 1)) {
        const std::string part = directory.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            error = ErrorText(errno);
            return false;
        }
        if (slash == std::string::npos) return SafeDirectory(directory, error);
    }
}

// An flock on the directory itself, so no lock file is left lying about. A
// signal during the wait ends the program by its default action; one that
// is caught restarts the wait.
DirectoryLock::DirectoryLock(const std::string& directory, uint32_t waitMs) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error_ = ErrorText(errno);
        return;
    }
    // A bounded wait asks again and again: flock(2) itself knows no timeout.
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    while (::flock(fd, waitMs == 0 ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK && waitMs > 0) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const long long waitedMs =
                (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (waitedMs >= waitMs) {
                timedOut_ = true;
                error_ = "another program held the lock of the emulated bus for " +
                         std::to_string(waitMs) + " ms";
                ::close(fd);
                return;
            }
            const timespec pause{0, 2000000};
            ::nanosleep(&pause, nullptr);
            continue;
        }
        if (errno != EINTR) {
            error_ = ErrorText(errno);
            ::close(fd);
            return;
        }
    }
    handle_ = fd;
}

DirectoryLock::~DirectoryLock() {
    if (handle_ != kNone) ::close(static_cast<int>(handle_));  // closing releases the lock
}

// flock, not fcntl locks: those belong to the process and would not keep
// two handles of one program apart, and closing any descriptor of the file
// would drop them. flock needs no write access, so the file is only read.
FileLock::Result FileLock::TryLock(const std::string& path, bool create, std::string& error) {
    Release();
    // Never through a link, and never blocking on a FIFO planted there.
    const int fd = ::open(
        path.c_str(),
        O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0), 0600);
    if (fd < 0) {
        const int failure = errno;
        if (failure == ENOENT || failure == ENOTDIR) return Result::Missing;
        struct stat there {};
        const bool exists = ::lstat(path.c_str(), &there) == 0;
        if (exists && S_ISLNK(there.st_mode)) {
            error = path + " is a symbolic link, which is never followed; remove it";
            return Result::Failed;
        }
        if (exists && !S_ISREG(there.st_mode)) {
            error = path + " is not a regular file; remove it";
            return Result::Failed;
        }
        error = ErrorText(failure);
        return !exists && (failure == EROFS || failure == EACCES) ? Result::Unmakeable
                                                                  : Result::Failed;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        error = path + " is not a regular file; remove it";
        return Result::Failed;
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const int failure = errno;
        ::close(fd);
        if (failure == EWOULDBLOCK) return Result::Busy;
        error = ErrorText(failure);
        return Result::Failed;
    }
    handle_ = fd;
    return Result::Held;
}

void FileLock::Release() {
    if (handle_ != kNone) ::close(static_cast<int>(handle_));
    handle_ = kNone;
}

void RemoveFilesStartingWith(const std::string& directory, const std::string& prefix) {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
            ::unlink((directory + "/" + entry->d_name).c_str());
        }
    }
    ::closedir(dir);
}

bool WriteAndReplace(const std::string& path, const char* infix, const std::string& text,
                     std::string& error) {
    const SignalsHeld held;
    std::string temporary = path + infix + "XXXXXX";
    const int fd = ::mkstemp(&temporary[0]);
    if (fd < 0) {
        error = ErrorText(errno);
        return false;
    }
    bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
    int failure = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        failure = errno;
    }
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        failure = errno;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        error = ErrorText(failure);
    }
    return ok;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool RenameWithoutReplacing(const std::string& from, const std::string& to) {
    // Under the lock, with `to` just found free: rename(2) is enough.
    return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace morlix::emu::state
