// The Linux checks of the system, each finding with what it means for the
// build at hand: the tty build needs ftdi_sio and the ttys, the libftdi and
// vendor builds the USB device node and the udev rule.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "programs/morlix/doctor/library_file.h"
#include "programs/morlix/doctor/linux_system.h"

namespace morlix::cli::doctor {
namespace {

// Matched as an exact file name. A copy under another name counts only as some other rule for the
// vendor ID, found through HasVendorRule.
constexpr const char* kRuleName = "60-morlix.rules";

std::string ModeText(uint32_t mode) {
    char text[8];
    // Four octal digits as chmod takes them: the bits rw-rw---- give "0660".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

Subject BridgeSubject(const UsbBridge& bridge) { return {true, bridge.name, bridge.serial, {}}; }

enum class NodeKind { Usb, Tty };

// A device node and this user's access to it. `needed`: the build cannot
// work without it; otherwise a refusal is only worth knowing, `why` saying
// what the node would be for.
Finding NodeFinding(const UsbBridge& bridge, NodeKind kind, const std::string& path,
                    const Setup& setup, bool needed, const std::string& why) {
    Finding f;
    f.check = kind == NodeKind::Usb ? "usb-node" : "tty-node";
    f.subject = BridgeSubject(bridge);
    f.path = path;
    const NodeAccess a = LookAtNode(path, setup.user, setup.roots.groupFile);
    // Used for a missing node as well as a refused one, so a finding from here is Ok only when the
    // user may open the node. CheckLinuxSystem relies on that.
    const Level refused = needed ? Level::Action : Level::Note;
    const std::string because = why.empty() ? "" : " (" + why + ")";
    if (!a.exists) {
        f.level = refused;
        f.text = path + " is not there" + because;
        f.advice = kind == NodeKind::Tty
                       ? "the tty is there while ftdi_sio drives the bridge; in a container, "
                         "hand it in (--device " +
                             path + ")"
                       : "in a container, hand the USB device in (--device " + path +
                             "); elsewhere replug the bridge";
        return f;
    }
    const std::string shown = path + " (mode " + ModeText(a.mode) + ", group " + a.groupName + ")";
    // From here on the order of the tests matters: access granted comes first, and each refusal
    // below is explained by the first cause that fits, so later branches may assume the earlier
    // ones were ruled out.
    if (a.may) {
        f.level = Level::Ok;
        f.text = shown + ": this user may open it" + (setup.user.uid == 0 ? " as root" : "") +
                 (a.byModeBits ? "" : ", through an access list (the udev rule's uaccess)");
        return f;
    }
    f.level = refused;
    // Joining root's group is no advice to give.
    const bool joinable = a.groupMay && a.gid != 0;
    // 0666 covers read and write for owner, group and others, so a mode such as 0000 or 0111 ends
    // here whatever the node's group is.
    if ((a.mode & 0666) == 0) {
        f.text =
            path + " has mode " + ModeText(a.mode) + ": no user but root may open it" + because;
        f.advice =
            "replug the bridge, so that udev sets its mode again, or: sudo chmod 0660 " + path;
    } else if (joinable && !a.inGroup && a.listedInGroup) {
        // A process gets its groups at login, so the group file can already list the user while
        // this session lacks the group. Joining again would not help, only a new session.
        f.text = shown + ": this user joined group " + a.groupName +
                 " after logging in, so this session is not in it yet" + because;
        f.advice = "log in again (or start a shell in the group with: newgrp " + a.groupName + ")";
    } else if (joinable && !a.inGroup) {
        f.text = shown + ": this user is not in group " + a.groupName + because;
        f.advice = "sudo usermod -aG " + a.groupName + " \"$USER\", then log in again";
    } else if ((a.groupMay && a.inGroup) || a.byModeBits) {
        // The mode would let the user in, through a group the session has or through its other
        // bits, yet access was refused. Something besides the mode decides, so changing groups or
        // bits would not help.
        f.text = shown + ": the system refuses this user although the mode lets it" + because;
        f.advice = "in a container, allow the device (--device " + path +
                   "); else look at the security module's rules for it";
    } else {
        // What remains is a mode that lets in the owner alone, or the owner and root's group.
        // Joining a group is no way in, so the advice is to change how udev sets up the node.
        f.text = shown + ": only " + (a.uid == 0 ? std::string("root") : "its owner") +
                 (a.groupMay ? " and group " + a.groupName : std::string()) + " may open it" +
                 because;
        f.advice = kind == NodeKind::Usb
                       ? "install the udev rule " + std::string(kRuleName) +
                             " (see udev-rule), then replug the bridge"
                       : "a udev rule of this machine sets it so: let it give the tty group "
                         "dialout and mode 0660";
    }
    return f;
}

// What the driver bound to one interface means for this build.
Finding DriverFinding(const UsbBridge& bridge, const UsbInterface& interface, Build build) {
    Finding f;
    f.check = "driver";
    f.subject = BridgeSubject(bridge);
    std::string ttys;
    // Joins the names with commas, as in "ttyUSB0, ttyUSB1"; without ttys the " as ..." part is
    // left out.
    for (const TtyPort& tty : interface.ttys) ttys += (ttys.empty() ? "" : ", ") + tty.name;
    const std::string as = ttys.empty() ? "" : " as " + ttys;
    const std::string tool = ProgramName(build);
    const std::string& driver = interface.driver;
    if (driver == "ftdi_sio") {
        f.text = "ftdi_sio drives " + interface.name + as;
        if (build == Build::Tty) {
            f.text += ", which " + tool + " uses";
        } else if (build == Build::Libftdi) {
            f.text += "; " + tool +
                      " takes the bridge from ftdi_sio while it runs and gives it back when it "
                      "closes, and a program that has the tty open loses it meanwhile";
        } else {
            // A note and not an action, because ftdi_sio is the normal driver here and unloading
            // it takes the ttys away from other programs.
            f.level = Level::Note;
            f.text += "; the vendor's library cannot open a bridge that ftdi_sio holds";
            f.advice = "if " + tool +
                       " cannot open it, unload ftdi_sio (sudo rmmod ftdi_sio), or use morlix-tty";
        }
        return f;
    }
    // An empty driver means the interface is unbound. usbfs is the kernel's own driver for
    // interfaces claimed from user space, so it points to a running program rather than to a wrong
    // driver.
    const std::string now =
        driver.empty()      ? "no driver drives " + interface.name
        : driver == "usbfs" ? "a program holds " + interface.name + " through libusb (driver usbfs)"
                            : driver + ", not ftdi_sio, drives " + interface.name;
    if (build == Build::Tty) {
        // Without ftdi_sio there is no tty for this build to open, so each of the three causes
        // needs action, with advice of its own.
        f.level = Level::Action;
        f.text = now + ": " + tool + " sees only bridges that ftdi_sio drives";
        f.advice = driver.empty() ? "load ftdi_sio (sudo modprobe ftdi_sio), then replug the bridge"
                   : driver == "usbfs"
                       ? "close the program that holds it; ftdi_sio then takes it back"
                       : "unbind " + driver + " from " + interface.name +
                             " and bind ftdi_sio, or replug the bridge";
    } else {
        // The other builds do not go through a tty, so an unbound interface is just what they
        // want; one that is held by a driver is worth a note.
        f.level = driver.empty() ? Level::Ok : Level::Note;
        f.text = now + (driver.empty() ? ": " + tool + " reaches it directly" : "");
    }
    return f;
}

bool HasVendorRule(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return false;
    bool found = false;
    char line[1024];
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
        const std::string text = line;
        const auto first = text.find_first_not_of(" \t");
        // Lines whose first visible character is '#' are comments. Starting the match at the brace
        // accepts both ATTR{idVendor} and ATTRS{idVendor}.
        found = first != std::string::npos && text[first] != '#' &&
                text.find("{idVendor}==\"0403\"") != std::string::npos;
    }
    std::fclose(f);
    return found;
}

// The *.rules files in `dir`, in the order udev reads them.
std::vector<std::string> RuleFiles(const std::string& dir) {
    std::vector<std::string> rules;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(d)) {
            const std::string name = entry->d_name;
            // The size test leaves out a file named just ".rules".
            if (name.size() > 6 && name.compare(name.size() - 6, 6, ".rules") == 0) {
                rules.push_back(dir + "/" + name);
            }
        }
        closedir(d);
    }
    // All paths share the same directory, so sorting them whole sorts them by file name.
    std::sort(rules.begin(), rules.end());
    return rules;
}

bool IsFile(const std::string& path) {
    struct stat info {};
    // stat follows links, so a linked rule file counts, while a rule masked by a link to /dev/null
    // does not, since that is a character device.
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The project's rule, where udev reads it; another rule for FTDI's vendor
// ID; or the rule where only an install put it.
Finding RuleFinding(const Setup& setup, const std::vector<UsbBridge>& bridges,
                    const std::vector<bool>& nodeOpens) {
    Finding f;
    f.check = "udev-rule";
    // These two builds open the USB device node themselves; for the others a missing rule is never
    // more than a note.
    const bool needed = setup.build == Build::Libftdi || setup.build == Build::Vendor;
    for (const std::string& dir : setup.roots.udevRuleDirs) {
        // The file's presence decides, its content is not read. An installed rule ends the search,
        // so a stray copy elsewhere is then not mentioned.
        if (IsFile(dir + "/" + kRuleName)) {
            f.path = dir + "/" + kRuleName;
            f.text = "the udev rule " + f.path + " is installed";
            return f;
        }
    }
    const std::string install =
        "sudo cp packaging/udev/" + std::string(kRuleName) +
        " /etc/udev/rules.d/ (from the source tree), then sudo udevadm "
        "control --reload-rules, sudo udevadm trigger, and replug the bridge";
    for (const std::string& dir : setup.roots.strayRuleDirs) {
        if (IsFile(dir + "/" + kRuleName)) {
            f.path = dir + "/" + kRuleName;
            // This comes before the search for other rules, so a misplaced copy is reported even
            // where another rule names the vendor.
            f.level = needed ? Level::Action : Level::Note;
            f.text = "the udev rule is installed as " + f.path + ", where udev never looks";
            f.advice = "sudo cp " + f.path +
                       " /etc/udev/rules.d/, then sudo udevadm control --reload-rules, sudo "
                       "udevadm trigger, and replug the bridge";
            return f;
        }
    }
    for (const std::string& dir : setup.roots.udevRuleDirs) {
        for (const std::string& rule : RuleFiles(dir)) {
            if (!HasVendorRule(rule)) continue;
            f.path = rule;
            // The text claims no more than was checked: a line of that rule names the vendor ID.
            // Which access it grants is not read.
            f.text = "no " + std::string(kRuleName) + ", but " + rule +
                     " has a rule for FTDI's vendor ID 0403";
            return f;
        }
    }
    // With no bridges attached the loop proves nothing, so the start value is false; otherwise an
    // empty list would count as all open and turn the action below into a note.
    bool allOpen = !bridges.empty();
    for (bool opens : nodeOpens) allOpen = allOpen && opens;
    f.text = "the udev rule " + std::string(kRuleName) + " is not installed";
    if (!needed) {
        f.level = Level::Note;
        f.text += "; " + std::string(ProgramName(setup.build)) +
                  " needs it only to reset a bridge's USB port";
        f.advice = install;
    } else if (allOpen || setup.user.uid == 0) {
        // The missing rule blocks nothing at present: root opens any node, or each attached
        // bridge's node already opens for this user. A single refused bridge, as in {true, false},
        // leads to the action below instead.
        f.level = Level::Note;
        f.text += setup.user.uid == 0 ? ", which root does not need"
                                      : ", and this user may open the bridges attached without it";
        f.advice = install;
    } else {
        f.level = Level::Action;
        f.text += ": without it only root may open a bridge's USB device";
        f.advice = install;
    }
    return f;
}

}  // namespace

// The bridges are looked at first, but their findings wait in `perBridge`: the rule's finding
// needs `nodeOpens` from them, yet has to stand before them in the report. The order is the rule,
// the vendor's library, a note if no bridge is there, then the findings by bridge.
void CheckLinuxSystem(const Setup& setup, Report& report) {
    const Build build = setup.build;
    const std::vector<UsbBridge> bridges = FindUsbBridges(setup.roots);
    std::vector<Finding> perBridge;
    std::vector<bool> nodeOpens;
    for (const UsbBridge& bridge : bridges) {
        const std::string node = bridge.NodePath(setup.roots.dev);
        // The tty build reaches the bridge through ftdi_sio, so for it a refused USB node is only
        // a note.
        const bool usbNeeded = build != Build::Tty;
        Finding usb = NodeFinding(bridge, NodeKind::Usb, node, setup, usbNeeded,
                                  usbNeeded ? "" : "needed only to reset the bridge's port");
        // One entry for each bridge, true only where NodeFinding found that this user may open the
        // USB node.
        nodeOpens.push_back(usb.level == Level::Ok);
        perBridge.push_back(usb);
        for (const UsbInterface& interface : bridge.interfaces) {
            perBridge.push_back(DriverFinding(bridge, interface, build));
            // The ttys matter only to the build that opens them; for the others the driver's
            // finding is enough.
            if (build != Build::Tty) continue;
            for (const TtyPort& tty : interface.ttys) {
                perBridge.push_back(NodeFinding(bridge, NodeKind::Tty,
                                                setup.roots.dev + "/" + tty.name, setup, true, ""));
                // A negative value is no time to report, so the tty gets no latency finding.
                if (tty.latencyMs < 0) continue;
                Finding latency;
                latency.check = "latency";
                latency.subject = BridgeSubject(bridge);
                latency.latencyMs = static_cast<int>(tty.latencyMs);
                // At 16 ms the text goes on to say that the program sets 1 ms; at 1 or 0 it ends
                // after "ms now".
                latency.text = tty.name + "'s latency timer is " + std::to_string(tty.latencyMs) +
                               " ms now" +
                               (tty.latencyMs > 1 ? "; " + std::string(ProgramName(build)) +
                                                        " sets 1 ms while it holds the bridge"
                                                  : "");
                perBridge.push_back(latency);
            }
        }
    }
    report.findings.push_back(RuleFinding(setup, bridges, nodeOpens));
    // Runs whether or not a bridge is attached, since the library can be checked without one.
    CheckVendorLibrary(setup, report);
    if (bridges.empty()) {
        Finding none;
        none.check = "bridges";
        none.level = Level::Note;
        struct stat info {};
        // Tells two empty results apart: sysfs has a USB tree without such a device, or there is
        // no USB tree at all, so the search could not have found one.
        none.text =
            stat((setup.roots.sysfs + "/bus/usb").c_str(), &info) == 0
                ? "sysfs shows no FTDI USB device (vendor 0403)"
                : "there is no " + setup.roots.sysfs + "/bus/usb to look for USB devices in";
        report.findings.push_back(none);
    }
    // Within a bridge the USB node comes first, then for each interface its driver and, for the
    // tty build, each tty with its latency.
    report.findings.insert(report.findings.end(), perBridge.begin(), perBridge.end());
}

}  // namespace morlix::cli::doctor
