// The doctor's Linux checks on a fake sysfs, /dev and rules tree: this
// user's access to the tty and USB nodes, what the driver bound means for
// each build, the udev rule, and the latency timer in sysfs.
#include "programs/morlix/doctor/linux_system.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "programs/morlix/doctor/doctor.h"
#include "tests/programs/morlix/doctor/fake_system.h"

namespace {

using morlix::cli::doctor::Build;
using morlix::cli::doctor::Finding;
using morlix::cli::doctor::Level;
using morlix::cli::doctor::Report;
using morlix::test::FakeBridge;
using morlix::test::FakeNode;
using morlix::test::FakeSystem;

// Copies out the findings of one check, keeping the order in which the report holds them, so tests
// may index the result by bridge. The copies outlive the report, which lets callers pass a
// temporary. A check that reported nothing gives an empty vector, so the tests assert the size
// before they index.
std::vector<Finding> Of(const Report& report, const std::string& check) {
    std::vector<Finding> found;
    for (const Finding& f : report.findings) {
        if (f.check == check) found.push_back(f);
    }
    return found;
}

// Runs the system checks into a fresh report, so findings from an earlier setup can't mix with
// these. CheckSystem fills the report through its reference argument.
Report SystemReport(const morlix::cli::doctor::Setup& setup) {
    Report report;
    morlix::cli::doctor::CheckSystem(setup, report);
    return report;
}

// The tty node as the tty build needs it, for alice, by mode, group and her
// groups; root passes whatever the mode.
TEST(DoctorLinux, TtyNodeAccessByModeAndGroups) {
    // The groups in `gids` are those the user holds now, while `listed` is what the group file
    // says. Keeping them apart makes the middle state possible: with gids {1000} and alice listed
    // in dialout, the advice is only to log in again, not to run usermod.
    struct Case {
        const char* name;
        FakeNode node;
        std::vector<uint32_t> gids;
        bool listed;  // the group file lists alice in dialout
        uint32_t uid;
        Level level;
        const char* text;
        // Matched as a substring, like `text`. An empty string is found at position 0 of anything,
        // so the cases with "" here do not check the advice at all.
        const char* advice;
    } cases[] = {
        {"in dialout",
         {0660, 0, 20},
         {1000, 20},
         true,
         1000,
         Level::Ok,
         "this user may open it",
         ""},
        {"not in dialout",
         {0660, 0, 20},
         {1000},
         false,
         1000,
         Level::Action,
         "this user is not in group dialout",
         "sudo usermod -aG dialout \"$USER\", then log in again"},
        {"joined, not logged in again",
         {0660, 0, 20},
         {1000},
         true,
         1000,
         Level::Action,
         "joined group dialout after logging in",
         "log in again"},
        {"mode 000",
         {0, 0, 20},
         {1000, 20},
         true,
         1000,
         Level::Action,
         "has mode 0000: no user but root may open it",
         "sudo chmod 0660"},
        {"group may only read",
         {0640, 0, 20},
         {1000, 20},
         true,
         1000,
         Level::Action,
         "(mode 0640, group dialout): only root may open it",
         "dialout and mode 0660"},
        {"root's group",
         {0660, 0, 0},
         {1000},
         false,
         1000,
         Level::Action,
         "(mode 0660, group root): only root and group root may open it",
         "dialout and mode 0660"},
        {"owner alice",
         {0600, 1000, 0},
         {1000},
         false,
         1000,
         Level::Ok,
         "this user may open it",
         ""},
        {"others may", {0666, 0, 0}, {1000}, false, 1000, Level::Ok, "this user may open it", ""},
        {"root, mode 000", {0, 0, 20}, {0}, false, 0, Level::Ok, "may open it as root", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case, so no node or group file is left over from the one before.
        FakeSystem system;
        system.Groups(c.listed);
        // Only the tty node varies between cases; the USB node stays at 0660 for group 46.
        system.Add(FakeBridge{}, FakeNode{0660, 0, 46}, c.node);
        auto setup = system.SetupFor(Build::Tty, c.gids);
        // SetupFor always makes the user uid 1000, so the root case has to override it here. The
        // name stays "alice", and uid 0 with mode 0000 must still give Ok.
        setup.user.uid = c.uid;
        const auto tty = Of(SystemReport(setup), "tty-node");
        // Stops the whole test, not just this case, because tty[0] below would be out of range on
        // an empty result.
        ASSERT_EQ(tty.size(), 1u);
        EXPECT_EQ(tty[0].level, c.level) << tty[0].text;
        EXPECT_NE(tty[0].text.find(c.text), std::string::npos) << tty[0].text;
        EXPECT_NE(tty[0].advice.find(c.advice), std::string::npos) << tty[0].advice;
        // The finding gives the path inside the scratch tree, root included, not a bare /dev name.
        EXPECT_EQ(tty[0].path, system.root() + "/dev/ttyUSB0");
        EXPECT_TRUE(tty[0].subject.bridge);
        EXPECT_EQ(tty[0].subject.usbPath, "1-2");
        EXPECT_EQ(tty[0].subject.serial, "FT123");
    }
}

// Mode bits are what the finding reads; the system's own check agrees for
// a user who is not root, shown by a child that drops to nobody.
TEST(DoctorLinux, ModeZeroRefusesAnOrdinaryUserAsTheSystemDoes) {
    // Changing to another user's ids takes root's privilege, so an ordinary run skips the test
    // instead of failing it.
    if (geteuid() != 0) GTEST_SKIP() << "dropping to nobody needs root";
    FakeSystem system;
    // The two nodes are opposites: the tty with mode 0000 must be refused, the USB node with mode
    // 0666 must be allowed. A check that gave the same answer for everything would fail on one of
    // them.
    system.Add(FakeBridge{}, FakeNode{0666, 0, 46}, FakeNode{0, 0, 20});
    // mkdtemp creates the directory with mode 0700. Without this, nobody could not pass through
    // it, and even the 0666 node would be out of reach.
    ASSERT_EQ(chmod(system.root().c_str(), 0755), 0);
    const std::string tty = system.root() + "/dev/ttyUSB0";
    const std::string usb = system.root() + "/dev/bus/usb/001/005";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The order matters: the supplementary groups and the gid go first, because after setuid
        // the child no longer has the privilege to change them. Leaving out setgroups would keep
        // root's extra groups and spoil the answer.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        const auto user = morlix::cli::doctor::Identity::Current();
        // The group file named here does not exist, so the answers have to come from the node's
        // mode and the ids of the user.
        const auto ttyAccess = morlix::cli::doctor::LookAtNode(tty, user, "/nonexistent");
        const auto usbAccess = morlix::cli::doctor::LookAtNode(usb, user, "/nonexistent");
        // Each wrong answer sets its own bit, so 0 means all four were right; a tty judged
        // openable (1) together with a USB node judged closed (4) would exit with 5. _exit leaves
        // without running destructors, so the child does not try to delete the tree the parent
        // still uses.
        _exit((ttyAccess.may ? 1 : 0) | (ttyAccess.byModeBits ? 2 : 0) | (usbAccess.may ? 0 : 4) |
              (usbAccess.byModeBits ? 0 : 8));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to read, so that is ruled out before the bits
    // are compared.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1, 2: mode 000 passed; 4, 8: mode 0666 refused; 10: no drop";
}

// ftdi_sio bound, none, or a program on libusb: what each build makes of it.
TEST(DoctorLinux, DriverMeansWhatTheBuildNeeds) {
    struct Case {
        const char* driver;
        Build build;
        Level level;
        const char* text;
    } cases[] = {
        {"ftdi_sio", Build::Tty, Level::Ok,
         "ftdi_sio drives 1-2:1.0 as ttyUSB0, which morlix-tty uses"},
        {"", Build::Tty, Level::Action, "morlix-tty sees only bridges that ftdi_sio drives"},
        {"usbfs", Build::Tty, Level::Action, "through libusb (driver usbfs)"},
        {"ftdi_sio", Build::Libftdi, Level::Ok, "takes the bridge from ftdi_sio while it runs"},
        {"", Build::Libftdi, Level::Ok, "morlix reaches it directly"},
        {"ftdi_sio", Build::Vendor, Level::Note, "cannot open a bridge that ftdi_sio holds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.driver) + " " + morlix::cli::doctor::ProgramName(c.build));
        FakeSystem system;
        FakeBridge bridge;
        // An empty name makes Add leave out the interface's driver link. The tty stays ttyUSB0 in
        // every case, so only the driver differs.
        bridge.driver = c.driver;
        system.Add(bridge, FakeNode{}, FakeNode{});
        const auto driver = Of(SystemReport(system.SetupFor(c.build)), "driver");
        ASSERT_EQ(driver.size(), 1u);
        EXPECT_EQ(driver[0].level, c.level) << driver[0].text;
        EXPECT_NE(driver[0].text.find(c.text), std::string::npos) << driver[0].text;
        // Advice must be present exactly when the level is not Ok, so a Note needs it as much as
        // an Action does.
        EXPECT_EQ(driver[0].level != Level::Ok, !driver[0].advice.empty());
    }
}

// The USB node is the libftdi build's way in, and only a port reset's for
// the tty build; the ttys are the tty build's alone.
TEST(DoctorLinux, UsbNodeMattersForTheBuildsThatOpenIt) {
    FakeSystem system;
    // Alice is neither the owner nor in group root, so the last digit of 0664 applies to her: she
    // may read but not write, which is not enough to open the bridge.
    system.Add(FakeBridge{}, FakeNode{0664, 0, 0}, FakeNode{0660, 0, 20});
    const Report libftdi = SystemReport(system.SetupFor(Build::Libftdi));
    const auto usb = Of(libftdi, "usb-node");
    ASSERT_EQ(usb.size(), 1u);
    EXPECT_EQ(usb[0].level, Level::Action);
    // Bus 1 and device 5 are padded to three digits each, giving 001/005.
    EXPECT_EQ(usb[0].path, system.root() + "/dev/bus/usb/001/005");
    EXPECT_NE(usb[0].text.find("(mode 0664, group root): only root and group root may open it"),
              std::string::npos)
        << usb[0].text;
    EXPECT_NE(usb[0].advice.find("60-morlix.rules"), std::string::npos) << usb[0].advice;
    EXPECT_TRUE(Of(libftdi, "tty-node").empty());
    // With group 20 alice may open the tty, so the closed USB node is left as a Note and not an
    // Action.
    const auto forTty = Of(SystemReport(system.SetupFor(Build::Tty, {1000, 20})), "usb-node");
    ASSERT_EQ(forTty.size(), 1u);
    EXPECT_EQ(forTty[0].level, Level::Note);
    EXPECT_NE(forTty[0].text.find("needed only to reset"), std::string::npos) << forTty[0].text;
}

TEST(DoctorLinux, MissingNodesAndNoBridges) {
    FakeSystem system;
    system.Add(FakeBridge{}, FakeNode{}, FakeNode{});
    // Removes only the device node; sysfs still lists ttyUSB0, so the doctor knows the tty should
    // exist and reports it missing.
    ASSERT_EQ(unlink((system.root() + "/dev/ttyUSB0").c_str()), 0);
    const auto tty = Of(SystemReport(system.SetupFor(Build::Tty, {20})), "tty-node");
    ASSERT_EQ(tty.size(), 1u);
    EXPECT_EQ(tty[0].level, Level::Action);
    EXPECT_NE(tty[0].text.find("is not there"), std::string::npos);
    EXPECT_NE(tty[0].advice.find("--device " + system.root() + "/dev/ttyUSB0"), std::string::npos);

    // Nothing is added to this tree, so its USB device directory exists but is empty.
    FakeSystem empty;
    const auto none = Of(SystemReport(empty.SetupFor(Build::Tty)), "bridges");
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].level, Level::Note);
    EXPECT_NE(none[0].text.find("no FTDI USB device"), std::string::npos);
}

// Installed where udev reads it; where only an install under /usr/local put
// it; another rule for vendor 0403; none at all, for each build.
TEST(DoctorLinux, UdevRuleWhereUdevReadsIt) {
    // Every case that has a file writes this same text, so the results differ only by the file's
    // directory and name.
    const std::string ours = "SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"0403\", MODE=\"0660\"\n";
    struct Case {
        const char* name;
        const char* file;  // under the root, "" for none
        const char* text;
        Build build;
        Level level;
    } cases[] = {
        {"installed", "/lib/udev/rules.d/60-morlix.rules", "is installed", Build::Libftdi,
         Level::Ok},
        {"stray", "/usr/local/lib/udev/rules.d/60-morlix.rules", "where udev never looks",
         Build::Libftdi, Level::Action},
        {"another", "/etc/udev/rules.d/99-ftdi.rules", "has a rule for FTDI's vendor ID 0403",
         Build::Libftdi, Level::Ok},
        {"none", "", "is not installed: without it only root", Build::Libftdi, Level::Action},
        {"none, vendor", "", "is not installed: without it only root", Build::Vendor,
         Level::Action},
        {"none, tty", "", "needs it only to reset", Build::Tty, Level::Note},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem system;
        // Alice may not open this USB node, so a missing rule makes a difference to her.
        system.Add(FakeBridge{}, FakeNode{0664, 0, 0}, FakeNode{});
        // With an empty name the write would go to the root directory itself, so the cases without
        // a rule skip it.
        if (c.file[0] != '\0') morlix::test::WriteText(system.root() + c.file, ours);
        const auto rule = Of(SystemReport(system.SetupFor(c.build)), "udev-rule");
        ASSERT_EQ(rule.size(), 1u);
        EXPECT_EQ(rule[0].level, c.level) << rule[0].text;
        EXPECT_NE(rule[0].text.find(c.text), std::string::npos) << rule[0].text;
        if (c.file[0] != '\0') {
            EXPECT_EQ(rule[0].path, system.root() + c.file);
        }
    }
    // A commented-out rule is none; root only hears of it.
    FakeSystem system;
    system.Add(FakeBridge{}, FakeNode{0664, 0, 0}, FakeNode{});
    // The comment sign covers the file's only line, so the file holds no rule that counts.
    morlix::test::WriteText(system.root() + "/etc/udev/rules.d/99-ftdi.rules", "# " + ours);
    auto setup = system.SetupFor(Build::Libftdi, {0});
    setup.user.uid = 0;
    const auto rule = Of(SystemReport(setup), "udev-rule");
    ASSERT_EQ(rule.size(), 1u);
    EXPECT_EQ(rule[0].level, Level::Note) << rule[0].text;
    EXPECT_NE(rule[0].text.find(", which root does not need"), std::string::npos) << rule[0].text;
    FakeSystem empty;  // with no bridge attached too
    auto rootAlone = empty.SetupFor(Build::Libftdi, {0});
    rootAlone.user.uid = 0;
    const auto alone = Of(SystemReport(rootAlone), "udev-rule");
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0].level, Level::Note) << alone[0].text;
    // Nor does one who may open every bridge attached.
    ASSERT_EQ(chmod((system.root() + "/dev/bus/usb/001/005").c_str(), 0666), 0);
    // Alice again, with the rule still commented out. Only the node's mode has changed, to 0666,
    // and that lowers the Action of the "none" case to a Note.
    const auto open = Of(SystemReport(system.SetupFor(Build::Libftdi)), "udev-rule");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].level, Level::Note) << open[0].text;
    EXPECT_NE(open[0].text.find("may open the bridges attached without it"), std::string::npos);
}

TEST(DoctorLinux, LatencyTimerInSysfsForTheTtyBuild) {
    FakeSystem system;
    FakeBridge slow;
    system.Add(slow, FakeNode{}, FakeNode{});
    // The fields follow the order in FakeBridge. The USB path, device number and tty all differ
    // from the first bridge's, as a shared one would overwrite its files.
    FakeBridge quick{"1-3", "FT456", "6001", 1, 6, "ftdi_sio", "ttyUSB1", "1"};
    system.Add(quick, FakeNode{}, FakeNode{});
    const auto latency = Of(SystemReport(system.SetupFor(Build::Tty, {20})), "latency");
    ASSERT_EQ(latency.size(), 2u);
    EXPECT_EQ(latency[0].latencyMs, 16);
    EXPECT_NE(latency[0].text.find("ttyUSB0's latency timer is 16 ms now; morlix-tty sets 1 ms"),
              std::string::npos)
        << latency[0].text;
    EXPECT_EQ(latency[1].latencyMs, 1);
    EXPECT_EQ(latency[1].subject.usbPath, "1-3");
    // Even 16 ms is Ok, because morlix-tty sets the timer to 1 ms itself.
    for (const Finding& f : latency) EXPECT_EQ(f.level, Level::Ok);
}

}  // namespace

namespace {

// A bridge of the device list is held through the nodes of the sysfs device
// at its USB path: its tty in the tty build, its USB node otherwise; the
// vendor's library numbers locations its own way, so there its serial
// number finds it, when no other device has the same.
TEST(DoctorLinux, ABridgeIsHeldThroughItsOwnNodes) {
    FakeSystem system;
    system.Add(FakeBridge{}, FakeNode{}, FakeNode{});
    // A null latency writes no latency_timer file; finding the nodes does not need one.
    system.Add(FakeBridge{"1-3", "FT456", "6001", 1, 6, "ftdi_sio", "ttyUSB1", nullptr}, FakeNode{},
               FakeNode{});
    morlix::master::BridgeInfo second;
    second.location = 0x01300000;  // 1-3
    second.serial = "FT456";
    const std::string dev = system.root() + "/dev";
    using morlix::cli::doctor::BridgeHeldThrough;
    // Two bridges are attached, so the answer must pick ttyUSB1 and leave out the ttyUSB0 of
    // bridge 1-2.
    EXPECT_EQ(BridgeHeldThrough(system.SetupFor(Build::Tty), second),
              std::vector<std::string>{dev + "/ttyUSB1"});
    EXPECT_EQ(BridgeHeldThrough(system.SetupFor(Build::Libftdi), second),
              std::vector<std::string>{dev + "/bus/usb/001/006"});
    // This location fits neither bridge, so only the serial number FT456 can lead to device 6.
    second.location = 0x12345678;  // the vendor's own number
    EXPECT_EQ(BridgeHeldThrough(system.SetupFor(Build::Vendor), second),
              std::vector<std::string>{dev + "/bus/usb/001/006"});
    // A second device with serial FT456 makes the serial ambiguous. The vendor build must then
    // name no node, since either choice could blame the wrong bridge.
    system.Add(FakeBridge{"1-4", "FT456", "6001", 1, 7, "ftdi_sio", "ttyUSB2", nullptr}, FakeNode{},
               FakeNode{});
    EXPECT_TRUE(BridgeHeldThrough(system.SetupFor(Build::Vendor), second).empty());
    EXPECT_TRUE(BridgeHeldThrough(system.SetupFor(Build::Emulated), second).empty());
}

}  // namespace
