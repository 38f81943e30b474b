/*
 * Finds which processes hold a file by reading the proc file system. The search for one path
 * identifies the file in two ways: by device and inode, which are compared with the lock table,
 * and by resolved name, which is compared with the descriptor links of each process. Lock holders
 * go into the result before openers, so a process found both ways keeps its lock mark. The
 * overload for several paths merges those results by PID. A proc entry that cannot be read adds
 * nothing and raises no error, so an empty result can also mean that nothing could be seen.
 */
#include "programs/morlix/doctor/holders.h"

#ifndef _WIN32
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace morlix::cli::doctor {

#ifdef _WIN32

std::vector<Holder> HoldersOf(const std::string&, const std::string&) { return {}; }

#else

namespace {

std::string ProgramOf(const std::string& procRoot, int64_t pid) {
    std::string name;
    const std::string path = procRoot + "/" + std::to_string(pid) + "/comm";
    // The "e" in the mode closes the descriptor on exec, so that a child process does not inherit
    // it.
    if (FILE* f = std::fopen(path.c_str(), "re")) {
        char buffer[64];
        if (std::fgets(buffer, sizeof buffer, f) != nullptr) name = buffer;
        std::fclose(f);
    }
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// The processes with a lock on the file with this device and inode. A line
// reads "1: FLOCK  ADVISORY  WRITE 1234 00:19:3 0 EOF", with the device's
// major and minor in hex; a waiter's has "->" and holds nothing yet.
std::vector<int64_t> LockingPids(const std::string& procRoot, const struct stat& file) {
    std::vector<int64_t> pids;
    FILE* f = std::fopen((procRoot + "/locks").c_str(), "re");
    if (f == nullptr) return pids;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        long long pid = 0;
        unsigned devMajor = 0, devMinor = 0;
        unsigned long long inode = 0;
        // For the line above, pid is 1234, the device 0 and 0x19 (25), the inode 3. All four
        // fields must parse, and the test for a positive pid drops locks that the kernel lists
        // without an owning process, as -1.
        if (std::strstr(line, "->") == nullptr &&
            std::sscanf(line, "%*d: %*s %*s %*s %lld %x:%x:%llu", &pid, &devMajor, &devMinor,
                        &inode) == 4 &&
            devMajor == major(file.st_dev) && devMinor == minor(file.st_dev) &&
            inode == file.st_ino && pid > 0) {
            // A process with several locks on the file is listed several times here; HoldersOf
            // keeps the first.
            pids.push_back(pid);
        }
    }
    std::fclose(f);
    return pids;
}

// The processes with a descriptor open on `real`, the file's own path.
std::vector<int64_t> OpeningPids(const std::string& procRoot, const std::string& real) {
    std::vector<int64_t> pids;
    DIR* proc = opendir(procRoot.c_str());
    if (proc == nullptr) return pids;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long long pid = std::strtoll(entry->d_name, &end, 10);
        // Only names that are a positive number throughout are processes: "self" stops at its
        // first character, and a name like "12a" leaves a rest.
        if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
        const std::string fdDir = procRoot + "/" + entry->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (fds == nullptr) continue;  // another user's, or gone
        bool found = false;
        // Once a match is found the condition yields null, which ends the loop without reading
        // further entries.
        while (const dirent* fd = found ? nullptr : readdir(fds)) {
            if (fd->d_name[0] == '.') continue;
            char target[PATH_MAX];
            // readlink writes no terminator, so one byte is kept back for it.
            const ssize_t n =
                readlink((fdDir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            found = real == target;
        }
        closedir(fds);
        if (found) pids.push_back(pid);
    }
    closedir(proc);
    return pids;
}

}  // namespace

std::vector<Holder> HoldersOf(const std::string& procRoot, const std::string& path) {
    std::vector<Holder> holders;
    struct stat file {};
    if (stat(path.c_str(), &file) != 0) return holders;
    char real[PATH_MAX];
    // The links under fd show resolved paths, so a symlink given as `path` would never compare
    // equal to them. If it cannot be resolved, the path is used as given.
    const std::string own = realpath(path.c_str(), real) != nullptr ? real : path;
    const auto self = static_cast<int64_t>(getpid());
    const auto add = [&](int64_t pid, bool locks) {
        if (pid == self) return;
        for (const Holder& known : holders) {
            if (known.pid == pid) return;
        }
        holders.push_back({pid, ProgramOf(procRoot, pid), locks});
    };
    for (int64_t pid : LockingPids(procRoot, file)) add(pid, true);
    std::vector<int64_t> opening = OpeningPids(procRoot, own);
    // readdir promises no order; sorting by PID keeps the report the same from run to run.
    std::sort(opening.begin(), opening.end());
    for (int64_t pid : opening) add(pid, false);
    return holders;
}

#endif

std::vector<Holder> HoldersOf(const std::string& procRoot, const std::vector<std::string>& paths) {
    std::vector<Holder> holders;
    for (const std::string& path : paths) {
        for (const Holder& holder : HoldersOf(procRoot, path)) {
            bool known = false;
            for (const Holder& each : holders) known = known || each.pid == holder.pid;
            // The entry from the earliest path stays as it is, its `locks` flag included.
            if (!known) holders.push_back(holder);
        }
    }
    return holders;
}

std::string HolderText(const Holder& holder) {
    std::string text = "PID " + std::to_string(holder.pid);
    if (!holder.program.empty()) text += " (" + holder.program + ")";
    return text;
}

}  // namespace morlix::cli::doctor
