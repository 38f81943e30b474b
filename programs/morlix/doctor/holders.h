// Which programs hold a file: a lock on it in /proc/locks (the tty
// backend's flock on a tty, the emulated bus's on a bridge's lock file), or
// an open descriptor of it in /proc/PID/fd (a tty or USB device node held
// without a lock). Linux only; elsewhere nobody is ever found.
#ifndef PROGRAMS_MORLIX_DOCTOR_HOLDERS_H
#define PROGRAMS_MORLIX_DOCTOR_HOLDERS_H

#include <cstdint>
#include <string>
#include <vector>

namespace morlix::cli::doctor {

/// A process that holds a file.
struct Holder {
    int64_t pid = 0;
    std::string program;  ///< its name (/proc/PID/comm), "" where it cannot be read
    bool locks = false;   ///< it holds a lock on the file, not only a descriptor
};

/// The processes that hold `path`, under the proc file system at `procRoot`,
/// those with a lock first, each once, never this process. Only processes
/// whose descriptors this user may see are found by descriptor; locks show
/// for every process.
std::vector<Holder> HoldersOf(const std::string& procRoot, const std::string& path);

/// The holders of any of `paths`, each once, in the order of the paths.
std::vector<Holder> HoldersOf(const std::string& procRoot, const std::vector<std::string>& paths);

/// "PID 1234 (minicom)", or "PID 1234" without a name.
std::string HolderText(const Holder& holder);

}  // namespace morlix::cli::doctor

#endif  // PROGRAMS_MORLIX_DOCTOR_HOLDERS_H
