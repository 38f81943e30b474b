// Reading sysfs, device nodes and the group file, for the Linux checks.
#include "programs/morlix/doctor/linux_system.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace morlix::cli::doctor {
namespace {

// A file that cannot be opened gives the same empty string as an empty one, so callers cannot tell
// the two apart. At most 255 characters of the line are read.
std::string ReadLine(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "re")) {
        char buffer[256];
        if (std::fgets(buffer, sizeof buffer, f) != nullptr) text = buffer;
        std::fclose(f);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

long ReadNumber(const std::string& path, long fallback) {
    const std::string text = ReadLine(path);
    char* end = nullptr;
    // strtol sets errno when a number overflows but does not clear it on success, so an earlier
    // error would make a good value look bad.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The whole text must be the number: "16" gives 16, while "16x" leaves end at the x and gives
    // the fallback. Empty text needs its own test, because end then points at the terminator too.
    return !text.empty() && errno == 0 && *end == '\0' ? value : fallback;
}

// A directory that cannot be opened gives an empty list, so callers just loop over nothing.
std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(d)) {
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        }
        closedir(d);
    }
    // readdir promises no order. The sort is by character, so "1-10" comes before "1-2".
    std::sort(names.begin(), names.end());
    return names;
}

std::string LinkBase(const std::string& link) {
    char target[PATH_MAX];
    // readlink writes no terminator, so one byte of the buffer is kept back for it.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return std::string();
    target[n] = '\0';
    const char* slash = std::strrchr(target, '/');
    // A target of "../../bus/usb/drivers/ftdi_sio" gives "ftdi_sio".
    return slash != nullptr ? slash + 1 : target;
}

// The group file's line for `gid`: its name and members, false when none.
bool GroupLine(const std::string& groupFile, uint32_t gid, std::string& name,
               std::vector<std::string>& members) {
    FILE* f = std::fopen(groupFile.c_str(), "re");
    if (f == nullptr) return false;
    bool found = false;
    char line[4096];
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
        // name:password:gid:member,member
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        std::vector<std::string> fields;
        std::size_t start = 0;
        // Splitting stops after three colons and the rest becomes the fourth field:
        // "plugdev:x:46:a,b" gives "plugdev", "x", "46" and "a,b". A line with fewer colons ends
        // up with fewer than four fields and is skipped below.
        for (std::size_t colon = text.find(':'); colon != std::string::npos && fields.size() < 3;
             colon = text.find(':', start)) {
            fields.push_back(text.substr(start, colon - start));
            start = colon + 1;
        }
        fields.push_back(text.substr(start));
        if (fields.size() < 4 || fields[2].empty()) continue;
        char* end = nullptr;
        const unsigned long value = std::strtoul(fields[2].c_str(), &end, 10);
        if (*end != '\0' || value != gid) continue;
        found = true;
        name = fields[0];
        members.clear();
        std::size_t from = 0;
        // For "a,b" the first pass takes "a" and moves from to 2; the second finds no comma, and
        // substr cuts the huge count to what is left, "b". The condition then ends the loop before
        // the wrapped from is used. An empty field runs one pass and adds no member.
        for (std::size_t comma = 0; comma != std::string::npos; from = comma + 1) {
            comma = fields[3].find(',', from);
            const std::string member = fields[3].substr(from, comma - from);
            if (!member.empty()) members.push_back(member);
        }
    }
    std::fclose(f);
    return found;
}

}  // namespace

std::string UsbBridge::NodePath(const std::string& dev) const {
    char node[32];
    // The kernel pads both numbers to three digits: bus 1, device 7 is "/bus/usb/001/007".
    std::snprintf(node, sizeof node, "/bus/usb/%03d/%03d", busnum, devnum);
    return dev + node;
}

std::vector<UsbBridge> FindUsbBridges(const Roots& roots) {
    std::vector<UsbBridge> bridges;
    const std::string base = roots.sysfs + "/bus/usb/devices";
    for (const std::string& name : Entries(base)) {
        // Interfaces have a colon in their names, root hubs ("usb1") no dash.
        if (name.find(':') != std::string::npos || name.find('-') == std::string::npos) continue;
        const std::string dir = base + "/" + name;
        // A device without a readable idVendor reads as empty and drops out here too.
        if (ReadLine(dir + "/idVendor") != kFtdiVendor) continue;
        UsbBridge bridge;
        bridge.name = name;
        bridge.product = ReadLine(dir + "/idProduct");
        bridge.serial = ReadLine(dir + "/serial");
        bridge.description = ReadLine(dir + "/product");
        bridge.busnum = static_cast<int>(ReadNumber(dir + "/busnum", 0));
        bridge.devnum = static_cast<int>(ReadNumber(dir + "/devnum", 0));
        for (const std::string& entry : Entries(dir)) {
            // The colon is part of the prefix: for "1-2" it takes the interface "1-2:1.0" but not
            // "1-2.3", a device behind a hub at that port, which the outer loop meets under its
            // own name.
            if (entry.compare(0, name.size() + 1, name + ":") != 0) continue;
            UsbInterface interface;
            interface.name = entry;
            interface.driver = LinkBase(dir + "/" + entry + "/driver");
            for (const std::string& tty : Entries(dir + "/" + entry)) {
                if (tty.compare(0, 6, "ttyUSB") != 0) continue;
                interface.ttys.push_back(
                    {tty, ReadNumber(dir + "/" + entry + "/" + tty + "/latency_timer", -1)});
            }
            bridge.interfaces.push_back(interface);
        }
        bridges.push_back(bridge);
    }
    return bridges;
}

std::string GroupName(const std::string& groupFile, uint32_t gid) {
    std::string name;
    std::vector<std::string> members;
    return GroupLine(groupFile, gid, name, members) && !name.empty() ? name : std::to_string(gid);
}

// Looks at the member field alone, so a user who has the group only as primary group is not found
// unless listed there as well.
bool GroupFileLists(const std::string& groupFile, uint32_t gid, const std::string& user) {
    std::string name;
    std::vector<std::string> members;
    return !user.empty() && GroupLine(groupFile, gid, name, members) &&
           std::find(members.begin(), members.end(), user) != members.end();
}

NodeAccess LookAtNode(const std::string& path, const Identity& user, const std::string& groupFile) {
    NodeAccess access;
    struct stat info {};
    // stat follows links, so the mode and owner are the target's. When it fails, the result keeps
    // its defaults: no node and no access.
    if (stat(path.c_str(), &info) != 0) return access;
    access.exists = true;
    access.mode = static_cast<uint32_t>(info.st_mode & 07777);
    access.uid = static_cast<uint32_t>(info.st_uid);
    access.gid = static_cast<uint32_t>(info.st_gid);
    access.groupName = GroupName(groupFile, access.gid);
    access.groupMay = (access.mode & 060) == 060;
    access.inGroup = std::find(user.gids.begin(), user.gids.end(), access.gid) != user.gids.end();
    access.listedInGroup = GroupFileLists(groupFile, access.gid, user.name);
    // As the kernel decides without access lists: the owner's bits for the
    // owner, the group's for a member, the others' for the rest; root passes.
    uint32_t bits = access.mode & 06;
    // The first class that fits decides, with no falling back to a wider one: with mode 0060 the
    // owner is refused even as a member of the group. Mode 0660 gives 6 for owner and group and 0
    // for the rest.
    if (user.uid == access.uid) {
        bits = (access.mode >> 6) & 06;
    } else if (access.inGroup) {
        bits = (access.mode >> 3) & 06;
    }
    access.byModeBits = user.uid == 0 || bits == 06;
    // The identity's own test, where it has one, overrides the mode bits, so may and byModeBits
    // can differ, for instance where an access list grants more than the mode.
    access.may = user.mayOpen ? user.mayOpen(path) : access.byModeBits;
    return access;
}

// In the tty build a bridge without ttyUSB ports, such as one with no serial driver bound, gives
// an empty list.
std::vector<std::string> BridgeFiles(const Roots& roots, Build build, const UsbBridge& bridge) {
    std::vector<std::string> files;
    if (build == Build::Tty) {
        for (const UsbInterface& interface : bridge.interfaces) {
            for (const TtyPort& tty : interface.ttys) files.push_back(roots.dev + "/" + tty.name);
        }
    } else {
        files.push_back(bridge.NodePath(roots.dev));
    }
    return files;
}

}  // namespace morlix::cli::doctor
