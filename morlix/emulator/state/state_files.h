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

namespace emustate {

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

/// mkdir -p, with new directories for this user alone.
bool MakeDirectories(const std::string& directory, std::string& error);

/// Whether two programs may save: an exclusive lock held for as long as this
/// lives. Waiting for it ends with the program when the user interrupts it.
class DirectoryLock {
  public:
    explicit DirectoryLock(const std::string& directory);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    bool held() const { return handle_ != kNone; }
    const std::string& error() const { return error_; }

  private:
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t handle_ = kNone;  // a descriptor or a HANDLE
    std::string error_;
};

/// Removes the files in `directory` whose names start with `prefix`.
void RemoveFilesStartingWith(const std::string& directory, const std::string& prefix);

/// Writes `text` to a new file named `path` + `infix` + a unique ending,
/// flushes it to disk and renames it over `path`, with the interrupts that
/// end a program held off meanwhile: an interrupt leaves either the old file
/// or the new one, and no temporary file. The lock must be held.
bool WriteAndReplace(const std::string& path, const char* infix, const std::string& text,
                     std::string& error);

bool Exists(const std::string& path);

/// Renames `from` to `to`, which does not exist; false when it cannot.
bool RenameWithoutReplacing(const std::string& from, const std::string& to);

}  // namespace emustate

#endif  // MORLIX_EMULATOR_STATE_STATE_FILES_H
