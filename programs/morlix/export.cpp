// export: the bridge's whole tree as a station file, on standard output or
// into a file replaced whole, never left half written.
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "morlix/tree/station.h"
#include "morlix/tree/station_file.h"
#include "programs/morlix/session.h"
#include "programs/morlix/subcommands.h"

namespace morlix::cli {
namespace {

std::string Why(int error) {
    return error != 0 ? std::string(": ") + std::strerror(error) : std::string();
}

// A pipe or a device (-o /dev/stdout) cannot be replaced whole: renamed
// over, it would become a regular file. The text is written into it.
std::optional<Failure> WriteInto(const std::string& path, const std::string& text) {
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return Failing(kExitFailed, "cannot write " + path + Why(errno));
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    int error = errno;
    const bool closed = std::fclose(file) == 0;
    if (written && closed) return std::nullopt;
    if (!closed && written) error = errno;
    return Failing(kExitFailed, "cannot write " + path + Why(error));
}

// Writes `text` into `path` through a file beside it renamed over it, so
// that a reader, or a program killed midway, sees the old file or the new
// one. The failure otherwise, with the old file kept. A link is followed,
// so that a link kept in version control stays one and its file changes.
std::optional<Failure> Replace(std::string path, const std::string& text) {
    struct stat status {};
    if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        if (S_ISDIR(status.st_mode)) {
            return Failing(kExitFailed, "cannot write " + path + ": it is a directory");
        }
        return WriteInto(path, text);
    }
#ifndef _WIN32
    if (lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
        char* resolved = realpath(path.c_str(), nullptr);
        if (resolved == nullptr) {
            return Failing(kExitFailed, "cannot follow the link " + path + Why(errno));
        }
        path = resolved;
        std::free(resolved);
    }
#endif
#ifndef _WIN32
    // A name of its own, made anew (O_EXCL): a fixed one could be a link
    // planted beside the file, and the text would go where it points.
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        return Failing(kExitFailed, "cannot write a file beside " + path + Why(errno));
    }
    // mkstemp's 0600 would keep a file meant for version control from the
    // group; the mode an ordinary new file gets instead.
    const mode_t mask = umask(0);
    umask(mask);
    bool written = fchmod(fd, 0666 & ~mask) == 0;
    for (std::size_t done = 0; written && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += static_cast<std::size_t>(n);
    }
    int error = errno;
    if (close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        std::remove(temporary.c_str());
        return Failing(kExitFailed, "cannot write " + temporary + Why(error));
    }
#else
    const std::string temporary = path + ".tmp";
    errno = 0;
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (file) file.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (file) file.close();
    const int error = errno;
    if (!file || file.is_open()) {
        std::remove(temporary.c_str());
        return Failing(kExitFailed, "cannot write " + temporary + Why(error));
    }
#endif
#ifdef _WIN32
    // Windows' rename does not replace a file that is there.
    std::remove(path.c_str());
#endif
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int renameError = errno;
        std::remove(temporary.c_str());
        return Failing(kExitFailed, "cannot replace " + path + ": " + std::strerror(renameError));
    }
    return std::nullopt;
}

}  // namespace

Report Run(Session& session, const ExportOptions& options) {
    if (std::optional<Failure> failed = session.OpenMaster()) {
        return Failed(std::move(*failed));
    }
    morlix::tree::StationSnapshot snapshot = morlix::tree::SnapshotStation(
        session.master(), morlix::tree::ScanCandidates(options.ports, options.ids),
        session.progress);
    if (!snapshot.error.empty()) {
        Failure failure = Failing(
            kExitFailed, "cannot read the whole tree: " + snapshot.error + "; no file written");
        failure.moduleText = snapshot.error;
        return Failed(std::move(failure));
    }
    ExportReport exported;
    if (const std::optional<BridgeInfo>& bridge = session.opened()) {
        snapshot.station.bridge = {bridge->serial, morlix::master::UsbPath(bridge->location)};
    }
    exported.station = std::move(snapshot.station);
    exported.text = morlix::tree::WriteStationFile(exported.station);
    for (const morlix::tree::StationPort& port : exported.station.ports) {
        exported.children += port.children.size();
    }
    exported.forwardingRequests = snapshot.forwardingRequests;
    if (options.output && *options.output != "-") {
        if (std::optional<Failure> failed = Replace(*options.output, exported.text)) {
            return Failed(std::move(*failed));
        }
        exported.output = options.output;
    }
    Report report;
    if (!snapshot.unsound.empty()) {
        std::string pairs;
        for (const morlix::tree::ScanCandidate& c : snapshot.unsound) {
            pairs +=
                (pairs.empty() ? "" : ", ") + std::to_string(c.port) + ":" + std::to_string(c.id);
        }
        report.failure = Failing(
            kExitFailed, "something answers wrongly at " + pairs + ", which the file leaves out");
    }
    report.result = std::move(exported);
    return report;
}

}  // namespace morlix::cli
