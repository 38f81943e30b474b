// The few operations on files and on interrupts that the emulated bus's store
// needs, one implementation for POSIX systems (state_files_posix.cpp) and one
// for Windows (state_files_windows.cpp); the store's JSON and its merge are
// the same on both. Paths are UTF-8 everywhere; Windows gets them in UTF-16.
// Each failure comes back with the system's text for it in `error`.
#ifndef MORLIX_EMULATOR_STATE_STATE_FILES_H
#define MORLIX_EMULATOR_STATE_STATE_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace morlix::emu::state {

/// The directory for the state files, from the environment; empty when the
/// environment names no absolute one, for the reason NoStateDirectoryReason().
std::string StateDirectory();
const char* NoStateDirectoryReason();

/// `name` in `directory`, with the system's separator.
std::string InDirectory(const std::string& directory, const std::string& name);

enum class ReadResult { Ok, Missing, NotRegular, Unreadable };

/// Reads a whole regular file of at most `maxBytes` without ever blocking on
/// it; a FIFO, a device or a directory is NotRegular, and a path whose
/// directory does not exist or is a file is Missing.
ReadResult ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string& text,
                           std::string& error);

/// Whether `directory` may hold this user's state: true when it is not
/// there (it is made for this user alone), or when no other user can plant
/// or replace a file in it. On POSIX systems it must belong to this user or
/// to root (and so must a symbolic link naming it), and others may not
/// write to it unless it is sticky; Windows leaves that to the directory's
/// access list. False with `error` saying why not.
bool SafeDirectory(const std::string& directory, std::string& error);

/// mkdir -p, with new directories for this user alone; false too when the
/// directory is not a safe one (SafeDirectory).
bool MakeDirectories(const std::string& directory, std::string& error);

/// Whether two programs may save: an exclusive lock held for as long as this
/// lives, waited for at most `waitMs` (0: as long as it takes). Waiting for
/// it ends with the program when the user interrupts it.
class DirectoryLock {
  public:
    DirectoryLock(const std::string& directory, uint32_t waitMs);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    bool held() const { return handle_ != kNone; }
    /// Not held because another program held it all the time allowed.
    bool timedOut() const { return timedOut_; }
    const std::string& error() const { return error_; }

  private:
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t handle_ = kNone;  // a descriptor or a HANDLE
    bool timedOut_ = false;
    std::string error_;
};

/// An exclusive lock on one file, taken only when it is free at once and
/// held until Release or until the program ends in any way, a kill
/// included: the system lets go of it with the program's handles.
class FileLock {
  public:
    enum class Result { Held, Busy, Missing, Unmakeable, Failed };
    FileLock() = default;
    ~FileLock() { Release(); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    /// Locks `path`, made when missing if `create`. The file is only read
    /// (POSIX), so a lock file that is there can be locked on a read-only
    /// file system. A symbolic link or anything but a regular file there is
    /// never followed or opened for what it is: Failed, with `error` saying
    /// so. Missing when it is not there and not to be made, or its
    /// directory is not there or no directory; Unmakeable, with `error`,
    /// when it is not there and cannot be made (a read-only directory);
    /// Failed with `error` when it cannot be locked.
    Result TryLock(const std::string& path, bool create, std::string& error);
    void Release();

  private:
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t handle_ = kNone;
};

/// Removes the files in `directory` whose names start with `prefix`.
void RemoveFilesStartingWith(const std::string& directory, const std::string& prefix);

/// Writes `text` to a new file named `path` + `infix` + a unique ending
/// (made new, so a link planted at that name is never followed),
/// flushes it to disk and renames it over `path`, with the interrupts that
/// end a program held off meanwhile: an interrupt leaves either the old file
/// or the new one, and no temporary file. The lock must be held.
bool WriteAndReplace(const std::string& path, const char* infix, const std::string& text,
                     std::string& error);

bool Exists(const std::string& path);

/// Renames `from` to `to`, which does not exist; false when it cannot.
bool RenameWithoutReplacing(const std::string& from, const std::string& to);

}  // namespace morlix::emu::state

#endif  // MORLIX_EMULATOR_STATE_STATE_FILES_H
