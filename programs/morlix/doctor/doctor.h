// `morlix doctor`: what stands between this user and the bridges, found by
// looking at the system as the programs meet it (device nodes, drivers, the
// udev rule, the vendor's library, programs that hold a bridge) and by
// asking each bridge's master, each finding with what to do about it.
//
// Everything it reads is named in a Setup, so that a test lays out a fake
// sysfs, /dev, /proc and rules tree in a directory of its own, and says who
// the user is, instead of the machine's own. Nothing here prints; the
// report is data, rendered by doctor_render.h.
#ifndef PROGRAMS_MORLIX_DOCTOR_DOCTOR_H
#define PROGRAMS_MORLIX_DOCTOR_DOCTOR_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "morlix/master/bridge_selector.h"

namespace morlix::cli::doctor {

/// How the program reaches the bridges, which decides what it needs.
enum class Build {
    Tty,       ///< morlix-tty: ftdi_sio's /dev/ttyUSB*, the dialout group
    Libftdi,   ///< morlix: the raw USB device node, the udev rule, plugdev
    Vendor,    ///< morlix-d2xx (morlix.exe): the vendor's D2XX library
    Emulated,  ///< morlix-emulated: the emulated bus, no hardware
};

/// The program of each build as the user types it, for the advice.
const char* ProgramName(Build build);

/// The user the checks are made for. The real one comes from Identity::Current.
struct Identity {
    uint32_t uid = 0;
    std::string name;            ///< the user's name, to find it in the group file
    std::vector<uint32_t> gids;  ///< the groups this process has, the primary one among them
    /// Whether this user may open `path` for reading and writing, as the
    /// system decides (access lists included); null to judge by the mode
    /// bits, owner and groups alone, as a test of another user does.
    std::function<bool(const std::string& path)> mayOpen;

    /// This process's user, with the system's own access check.
    static Identity Current();
};

/// Where the files the doctor reads are. A test points them into a tree of
/// its own; the defaults are the machine's.
struct Roots {
    std::string sysfs = "/sys";
    std::string dev = "/dev";
    std::string proc = "/proc";
    std::string groupFile = "/etc/group";
    /// The directories udev reads rules from.
    std::vector<std::string> udevRuleDirs = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                             "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};
    /// Where an install under another prefix puts the rule, which udev
    /// never reads.
    std::vector<std::string> strayRuleDirs = {"/usr/local/lib/udev/rules.d"};
    /// Where the loader looks for the vendor's library by name, after
    /// LD_LIBRARY_PATH (Linux).
    std::vector<std::string> libraryDirs = DefaultLibraryDirs();
    /// Windows: the program's own directory and the system's, where a bare
    /// ftd2xx.dll is looked for; empty for the running program's.
    std::string programDir;
    std::string systemDir;

    static std::vector<std::string> DefaultLibraryDirs();
};

/// What loading the vendor's library gave, in a build that loads it.
struct LibraryLoad {
    bool loaded = false;  ///< it loaded and has every call the backend needs
    std::string path;     ///< where the loader took it from, when known
    std::string error;    ///< why not, the backend's own words
    std::string warning;  ///< loaded, but another user could have replaced it
};

/// Everything the doctor looks at.
struct Setup {
    Build build = Build::Libftdi;
    Roots roots;
    Identity user;
    /// The environment: a variable's value, or nullopt when it is not set.
    std::function<std::optional<std::string>(const std::string& name)> environment;
    /// Loads the vendor's library found at the path given ("" when none was
    /// found) and says how it went: in the vendor build the backend's own
    /// word on the library it loaded. Null in a build that does not load
    /// it, where it is only looked for.
    std::function<LibraryLoad(const std::string& path)> loadVendorLibrary;
    /// The files through which another program holds `bridge` (a tty, a USB
    /// device node, the emulated bus's lock file): their holders are named.
    /// Null for the doctor's own guess from sysfs (Linux hardware builds).
    std::function<std::vector<std::string>(const morlix::master::BridgeInfo& bridge)> heldThrough;
    /// Read and write timeout for asking each master.
    uint32_t timeoutMs = 2000;

    /// The machine's own: its roots, this user, the process's environment.
    static Setup Current(Build build);
};

/// How much a finding matters.
enum class Level {
    Ok,      ///< as it should be
    Note,    ///< worth knowing, nothing to do
    Action,  ///< stands in the way: the advice says what to do
};

/// What a finding is about: the whole setup, or one bridge.
struct Subject {
    bool bridge = false;            ///< false: the setup as a whole
    std::string usbPath;            ///< the bridge's USB port path ("1-2.3"), "" when unknown
    std::string serial;             ///< its USB serial number, "" when it has none
    std::optional<uint32_t> index;  ///< its D2XX index, where the device list gave one
};

/// One thing found.
struct Finding {
    std::string check;  ///< which check: "usb-node", "tty-node", "driver", "udev-rule",
                        ///< "latency", "vendor-library", "bridges", "holder", "master", "ids"
    Level level = Level::Ok;
    Subject subject;
    std::string text;    ///< what was found, one sentence without line end
    std::string advice;  ///< what to do, "" for none
    // Facts behind it, for scripts.
    std::string path;               ///< the file it is about
    std::optional<int64_t> pid;     ///< the process that holds a bridge
    std::optional<int> reportedId;  ///< the ID a master reported
    std::optional<int> latencyMs;   ///< a latency timer read
};

/// All findings, the setup's first, then each bridge's.
struct Report {
    Build build = Build::Libftdi;
    std::vector<Finding> findings;
    /// Some finding needs action: the command's exit status is then 1.
    bool NeedsAction() const;
};

/// The checks of the system (device nodes, drivers, the rule, the
/// library), without a D2XX call: Linux's or Windows', as built.
void CheckSystem(const Setup& setup, Report& report);

/// The checks through the D2XX calls, on every build: the bridges listed,
/// each opened and its master asked, its latency timer read back, the
/// holder of one in use named, masters that report one ID.
void CheckBridges(const Setup& setup, Report& report);

/// Both.
Report Examine(const Setup& setup);

/// The files through which another program holds `bridge` in this build:
/// Setup::heldThrough's, or on Linux the tty (tty build) or USB device node
/// of the sysfs device at its USB path, or with its serial number where
/// that is one device's alone. Their holders (holders.h) hold the bridge.
std::vector<std::string> BridgeHeldThrough(const Setup& setup,
                                           const morlix::master::BridgeInfo& bridge);

}  // namespace morlix::cli::doctor

#endif  // PROGRAMS_MORLIX_DOCTOR_DOCTOR_H
