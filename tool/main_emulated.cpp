// morlix-setid-emulated: the dialogue of morlix-setid against one emulated
// master, for trying the tool without hardware. A real module keeps its ID
// across power cycles, so the emulated one keeps it in a small state file:
// $XDG_STATE_HOME/morlix/emulated-master-id, or with XDG_STATE_HOME unset,
// empty or relative, $HOME/.local/state/morlix/emulated-master-id.
//
// Standard output carries the dialogue and nothing else, exactly as on
// hardware; a state file that cannot be saved is reported on standard error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "morlix/emulator/emulator.h"
#include "tool/dialogue.h"

namespace {

// The ID of a module fresh from the factory, and of one whose file is lost.
constexpr uint8_t kDefaultId = 1;

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

// The directory of the state file, empty when the environment names none.
std::string StateDirectory() {
    const char* xdgStateHome = std::getenv("XDG_STATE_HOME");
    if (IsAbsolute(xdgStateHome)) {
        return std::string(xdgStateHome) + "/morlix";
    }
    const char* home = std::getenv("HOME");
    if (IsAbsolute(home)) {
        return std::string(home) + "/.local/state/morlix";
    }
    return std::string();
}

// The saved ID, or kDefaultId when the file is missing or holds anything but
// one number from 0 to 254 (255 belongs to no module).
uint8_t LoadId(const std::string& path) {
    if (path.empty()) {
        return kDefaultId;
    }
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return kDefaultId;
    }
    char text[16];
    const std::size_t length = std::fread(text, 1, sizeof text, file);
    std::fclose(file);
    if (length == sizeof text) {
        return kDefaultId;  // far longer than any ID
    }
    unsigned value = 0;
    std::size_t i = 0;
    std::size_t digits = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9' && digits < 3; ++i, ++digits) {
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    const bool onlyLineEnd = i == length || (i + 1 == length && text[i] == '\n');
    if (digits == 0 || !onlyLineEnd || value >= 255) {
        return kDefaultId;
    }
    return static_cast<uint8_t>(value);
}

// mkdir -p with the 0700 that the XDG convention asks for new directories.
bool MakeDirectories(const std::string& directory) {
    for (std::size_t slash = directory.find('/', 1);; slash = directory.find('/', slash + 1)) {
        const std::string part = directory.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
        if (slash == std::string::npos) {
            return true;
        }
    }
}

// Writes the ID to a temporary file beside the state file, then renames it
// over the old one, so that an interrupted save leaves the old ID, never half
// a file.
bool SaveId(const std::string& directory, const std::string& path, uint8_t id) {
    if (!MakeDirectories(directory)) {
        return false;
    }
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(&temporary[0]);
    if (fd < 0) {
        return false;
    }
    char text[8];
    const int length = std::snprintf(text, sizeof text, "%u\n", static_cast<unsigned>(id));
    bool ok = ::write(fd, text, static_cast<std::size_t>(length)) == length && ::fsync(fd) == 0;
    int error = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        errno = error;
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int renameErrno = errno;
        ::unlink(temporary.c_str());
        errno = renameErrno;
        return false;
    }
    return true;
}

}  // namespace

int main() {
    const std::string directory = StateDirectory();
    const std::string path = directory.empty() ? std::string() : directory + "/emulated-master-id";
    const uint8_t savedId = LoadId(path);

    emu::Bridge& bridge = emu::Bus::Get().Attach(savedId);
    const int status = RunIdDialogue(std::cin, std::cout);

    if (bridge.module.id != savedId) {
        if (path.empty()) {
            std::fprintf(stderr,
                         "morlix-setid-emulated: neither XDG_STATE_HOME nor HOME names an "
                         "absolute directory; the new ID is not kept\n");
        } else if (!SaveId(directory, path, bridge.module.id)) {
            std::fprintf(stderr, "morlix-setid-emulated: cannot save the ID to %s: %s\n",
                         path.c_str(), std::strerror(errno));
        }
    }
    return status;
}
