// What sysfs, /dev and the group file tell about the FTDI bridges of a
// Linux machine and this user's access to them, read under the roots a
// Setup names.
#ifndef PROGRAMS_MORLIX_DOCTOR_LINUX_SYSTEM_H
#define PROGRAMS_MORLIX_DOCTOR_LINUX_SYSTEM_H

#include <cstdint>
#include <string>
#include <vector>

#include "programs/morlix/doctor/doctor.h"

namespace morlix::cli::doctor {

/// The FTDI vendor ID, as sysfs writes it.
constexpr const char* kFtdiVendor = "0403";

/// One ttyUSB port of an interface.
struct TtyPort {
    std::string name;     ///< "ttyUSB0"
    long latencyMs = -1;  ///< ftdi_sio's latency_timer, -1 where sysfs has none
};

/// One interface of a bridge and the driver bound to it.
struct UsbInterface {
    std::string name;    ///< "1-2:1.0"
    std::string driver;  ///< "ftdi_sio", "usbfs" (a program claimed it), "" for none
    std::vector<TtyPort> ttys;
};

/// One FTDI USB device as sysfs shows it.
struct UsbBridge {
    std::string name;     ///< the sysfs name, the USB port path: "1-2.3"
    std::string product;  ///< idProduct, 4 hex digits
    std::string serial;
    std::string description;
    int busnum = 0;
    int devnum = 0;
    std::vector<UsbInterface> interfaces;

    /// /dev/bus/usb/BBB/DDD under `dev`.
    std::string NodePath(const std::string& dev) const;
};

/// The FTDI devices under `roots.sysfs`/bus/usb/devices, in the order of
/// their names.
std::vector<UsbBridge> FindUsbBridges(const Roots& roots);

/// What a device node's mode, owner and group give this user.
struct NodeAccess {
    bool exists = false;
    uint32_t mode = 0;  ///< the permission bits, 07777
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string groupName;       ///< from the group file, the number where it lacks one
    bool may = false;            ///< this user may open it for reading and writing
    bool byModeBits = false;     ///< `may` as the mode, owner and groups alone give it
    bool groupMay = false;       ///< its group may read and write it
    bool inGroup = false;        ///< this process has its group
    bool listedInGroup = false;  ///< the group file lists this user in it
};

/// Looks at the node at `path` for `user`, with the group file `groupFile`.
NodeAccess LookAtNode(const std::string& path, const Identity& user, const std::string& groupFile);

/// The name of group `gid` in the group file, or its number.
std::string GroupName(const std::string& groupFile, uint32_t gid);

/// Whether the group file lists `user` as a member of group `gid`.
bool GroupFileLists(const std::string& groupFile, uint32_t gid, const std::string& user);

/// The files through which a program holds the bridge `usbName` in this
/// build: its ttys for the tty build, its USB device node otherwise.
std::vector<std::string> BridgeFiles(const Roots& roots, Build build, const UsbBridge& bridge);

/// The Linux checks of the system: each bridge's nodes and driver, the
/// udev rule, the latency timer in sysfs, the vendor's library.
void CheckLinuxSystem(const Setup& setup, Report& report);

}  // namespace morlix::cli::doctor

#endif  // PROGRAMS_MORLIX_DOCTOR_LINUX_SYSTEM_H
