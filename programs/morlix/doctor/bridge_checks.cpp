// The checks through the D2XX calls, the same on every build: what the
// device list shows, whether each bridge opens and its master answers, the
// latency timer it ends with, and who holds a bridge that is in use.
#include <cstdio>
#include <map>
#include <string>

#include "morlix/master/morlix.h"
#include "programs/morlix/doctor/doctor.h"
#include "programs/morlix/doctor/holders.h"
#ifndef _WIN32
#include "programs/morlix/doctor/linux_system.h"
#endif

namespace morlix::cli::doctor {
namespace {

using morlix::master::BridgeInfo;

// The lowest latency timer any backend ends at: 1 ms, or 2 on a vendor's
// library that holds to its documented range. More makes every reply wait.
constexpr int kSlowLatencyMs = 2;

// The braces fill Subject's fields in declaration order, so reordering them there would break
// this. usbPath stays empty for the vendor build and when UsbPath gives "?"; BridgeHeldThrough
// takes that empty path as the sign to match by serial number instead.
Subject BridgeSubject(const Setup& setup, const BridgeInfo& bridge) {
    Subject subject{true, "", bridge.serial, bridge.index};
    // The vendor's library numbers locations its own way.
    const std::string path = morlix::master::UsbPath(bridge.location);
    if (setup.build != Build::Vendor && path != "?") subject.usbPath = path;
    return subject;
}

}  // namespace

// A callback in the setup replaces the sysfs search entirely, even when it returns nothing. An
// empty result means that no file is known, and the callers still go on with it.
std::vector<std::string> BridgeHeldThrough(const Setup& setup, const BridgeInfo& bridge) {
    if (setup.heldThrough) return setup.heldThrough(bridge);
    std::vector<std::string> files;
#ifndef _WIN32
    if (setup.build == Build::Emulated) return files;
    // By its USB path, or where the vendor's library numbers locations its
    // own way, by a serial number that only one device has.
    const std::string usbPath = BridgeSubject(setup, bridge).usbPath;
    const UsbBridge* match = nullptr;
    int bySerial = 0;
    const std::vector<UsbBridge> usb = FindUsbBridges(setup.roots);
    for (const UsbBridge& each : usb) {
        // A path match ends the search with bySerial still 0, so it passes the uniqueness test
        // below.
        if (!usbPath.empty() && each.name == usbPath) {
            match = &each;
            break;
        }
        // The search goes on after a serial match in order to count duplicates. With two devices
        // of serial "A1", match ends at the second and bySerial at 2, so neither is used. A bridge
        // with neither path nor serial matches nothing.
        if (usbPath.empty() && !bridge.serial.empty() && each.serial == bridge.serial) {
            match = &each;
            ++bySerial;
        }
    }
    // match points into usb, so that vector has to outlive this call.
    if (match != nullptr && bySerial <= 1) files = BridgeFiles(setup.roots, setup.build, *match);
#endif
    return files;
}

namespace {

// Without known holders the finding still needs action, but carries no pid and only general
// wording. The path is the first of the files, whether or not a holder was found through it.
Finding HolderFinding(const Subject& subject, const std::vector<Holder>& holders,
                      const std::vector<std::string>& files) {
    Finding f;
    f.check = "holder";
    f.level = Level::Action;
    f.subject = subject;
    if (!files.empty()) f.path = files.front();
    if (holders.empty()) {
        f.text = "another program holds the bridge";
        f.advice = "close the program that uses it, or wait until it is done";
        return f;
    }
    std::string who;
    for (const Holder& holder : holders) who += (who.empty() ? "" : ", ") + HolderText(holder);
    // The pid field has room for one process, so it takes the first holder, while the text and the
    // advice name them all.
    f.pid = holders.front().pid;
    f.text = "another program holds the bridge: " + who;
    f.advice = "close " + who + ", or wait until it is done";
    return f;
}

// The names in these sentences, such as tty-node and udev-rule, are values of Finding::check, so
// they must change along with the checks. CheckBridges also uses this advice when the backend
// itself reports an error.
std::string OpenAdvice(Build build) {
    switch (build) {
        case Build::Tty:
            return "see tty-node: this user must be able to open the bridge's tty";
        case Build::Libftdi:
            return "see usb-node and udev-rule: this user must be able to open the bridge's USB "
                   "device";
        case Build::Vendor:
#ifdef _WIN32
            return "see vendor-library";
#else
            return "see vendor-library and driver";
#endif
        case Build::Emulated:
            break;
    }
    return "see the message";
}

// Asked for only when the timer was read and is above kSlowLatencyMs. The libftdi and emulated
// builds share the default.
std::string LatencyAdvice(Build build) {
    switch (build) {
        case Build::Tty:
            return "ftdi_sio did not take the low-latency flag: as root, write 1 into the tty's "
                   "latency_timer in /sys/bus/usb-serial/devices";
        case Build::Vendor:
            return "the vendor's library took none of 0, 1 and 2 ms: try another version of it";
        default:
            return "the bridge did not take the lowest latency timer: replug it and try again";
    }
}

// Used when the device list failed or is empty and the backend gave no error of its own; with such
// an error CheckBridges takes OpenAdvice.
std::string NoBridgeAdvice(Build build) {
    switch (build) {
        case Build::Tty:
            return "plug a bridge in; morlix-tty sees only bridges that ftdi_sio drives (see "
                   "driver)";
        case Build::Libftdi:
            return "plug a bridge in; if one is plugged in, see usb-node and udev-rule";
        case Build::Vendor:
#ifdef _WIN32
            return "plug a bridge in; if one is plugged in, see vendor-library and reinstall "
                   "the vendor's driver package";
#else
            return "plug a bridge in; if one is plugged in, see vendor-library and driver";
#endif
        case Build::Emulated:
            break;
    }
    return "the saved emulated bus has no bridges: remove its state directory for the default "
           "bus";
}

// Opens one bridge, asks its master and reads its latency timer back.
void AskBridge(const Setup& setup, const BridgeInfo& bridge, const Subject& subject, Report& report,
               std::map<int, std::vector<const BridgeInfo*>>& byId) {
    Morlix master;
    master.timeoutMs = setup.timeoutMs;
    // A location of 0 counts as unknown, and the serial number is used instead. The location goes
    // first because it tells apart bridges that share a serial number or have none.
    const int opened = bridge.location != 0 ? master.OpenByLocation(bridge.location)
                                            : master.OpenBySerial(bridge.serial.c_str());
    Finding f;
    f.check = "master";
    f.subject = subject;
    if (!opened) {
        const std::string why = morlix::master::WithoutLineEnd(master.errorText);
        // Held without showing in the list: a tty another program opened
        // without a lock, say.
        const std::vector<std::string> files = BridgeHeldThrough(setup, bridge);
        const std::vector<Holder> holders = HoldersOf(setup.roots.proc, files);
        // A known holder explains the failure better than the error text, so a "holder" finding
        // replaces the "master" one.
        if (!holders.empty()) {
            report.findings.push_back(HolderFinding(subject, holders, files));
            return;
        }
        f.level = Level::Action;
        f.text = "the bridge does not open: " + why;
        f.advice = OpenAdvice(setup.build);
        report.findings.push_back(f);
        return;
    }
    const int asked = master.GetModuleId();
    // Two things must hold before the ID counts: the exchange succeeded, and the master's own
    // status is OK. Only then does the bridge enter byId, so a silent master never takes part in
    // the comparison of IDs.
    if (asked && master.status == CM_STATUS_OK) {
        f.reportedId = master.id;
        f.text = "the master answers, with ID " + std::to_string(master.id);
        // This stores a pointer into the caller's vector of bridges, which must not change until
        // the IDs are compared.
        byId[master.id].push_back(&bridge);
    } else {
        f.level = Level::Action;
        f.text = asked ? "the master answered with status " + std::to_string(master.status)
                       : "the master does not answer: " +
                             morlix::master::WithoutLineEnd(master.errorText);
        f.advice =
            "check the master's power and its cable to the bridge; --timeout gives it "
            "longer to answer";
    }
    // Both outcomes arrive here: the bridge is open even if its master is silent, so its latency
    // timer is still checked.
    report.findings.push_back(f);
    Finding latency;
    latency.check = "latency";
    latency.subject = subject;
    uint8_t ms = 0;
    // This needs the open handle, so it has to come before Close.
    const FT_STATUS status = FT_GetLatencyTimer(master.ftHandle, &ms);
    if (status == FT_OK) {
        latency.latencyMs = ms;
        latency.text = "the latency timer is " + std::to_string(ms) + " ms";
        // A reading of 2 ms stays Ok; 16 ms becomes an Action with "every reply can wait up to 16
        // ms".
        if (ms > kSlowLatencyMs) {
            latency.level = Level::Action;
            latency.text += ": every reply can wait up to " + std::to_string(ms) + " ms";
            latency.advice = LatencyAdvice(setup.build);
        }
    } else {
        // A timer that cannot be read is only a Note, so by itself it leaves the exit status at 0.
        latency.level = Level::Note;
        latency.text =
            "the latency timer cannot be read back here (status " + std::to_string(status) + ")";
    }
    report.findings.push_back(latency);
    master.Close();
}

// The index is always part of the name, so bridges with equal serial numbers stay distinct:
// "index:0 (serial A1)" and "index:1 (serial A1)".
std::string BridgeName(const BridgeInfo& bridge) {
    std::string name = "index:" + std::to_string(bridge.index);
    if (!bridge.serial.empty()) name += " (serial " + bridge.serial + ")";
    return name;
}

}  // namespace

// Lists the bridges once, then adds findings in list order: a holder for a bridge in use,
// otherwise what AskBridge finds. Duplicate IDs come last, since they need every master's answer.
// A failed or empty list gives one finding and ends the check.
void CheckBridges(const Setup& setup, Report& report) {
    std::vector<BridgeInfo> bridges;
    const FT_STATUS status = morlix::master::ListBridges(bridges);
    const char* unreachable = PlatformBackendError();
    Finding list;
    list.check = "bridges";
    if (status != FT_OK || bridges.empty()) {
        list.level = Level::Action;
        list.text = status != FT_OK ? "the device list failed with status " + std::to_string(status)
                                    : "no bridge found";
        // The backend's error is reported only here; when bridges were listed it is ignored.
        if (unreachable != nullptr) list.text += std::string(": ") + unreachable;
        list.advice =
            unreachable != nullptr ? OpenAdvice(setup.build) : NoBridgeAdvice(setup.build);
        report.findings.push_back(list);
        return;
    }
    list.text =
        std::to_string(bridges.size()) + (bridges.size() == 1 ? " bridge" : " bridges") + " found";
    report.findings.push_back(list);
    std::map<int, std::vector<const BridgeInfo*>> byId;
    for (const BridgeInfo& bridge : bridges) {
        const Subject subject = BridgeSubject(setup, bridge);
        // A bridge in use is not opened, so it gets no master or latency finding and its ID is not
        // compared.
        if (bridge.InUse()) {
            const std::vector<std::string> files = BridgeHeldThrough(setup, bridge);
            report.findings.push_back(
                HolderFinding(subject, HoldersOf(setup.roots.proc, files), files));
            continue;
        }
        AskBridge(setup, bridge, subject, report, byId);
    }
    // The map runs in ascending order of ID. These findings keep the default subject, so they
    // belong to the setup and not to one bridge.
    for (const auto& [id, same] : byId) {
        if (same.size() < 2) continue;
        Finding f;
        f.check = "ids";
        f.level = Level::Action;
        f.reportedId = id;
        std::string names;
        for (std::size_t i = 0; i < same.size(); ++i) {
            // Three names are joined as "A, B and C", two as "A and B".
            names += (i == 0 ? "" : i + 1 == same.size() ? " and " : ", ") + BridgeName(*same[i]);
        }
        f.text = "the masters of " + names + " all report ID " + std::to_string(id) +
                 ", so --device id:" + std::to_string(id) + " cannot choose between them";
        // The advice picks the second bridge, which exists because same has at least two entries,
        // and selects it by index because the shared ID is ambiguous. NEW is left for the user to
        // fill in.
        f.advice = "give one of them another ID: " + std::string(ProgramName(setup.build)) +
                   " set-id NEW --device " + "index:" + std::to_string(same[1]->index);
        report.findings.push_back(f);
    }
}

}  // namespace morlix::cli::doctor
