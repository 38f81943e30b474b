// A Linux machine's sysfs, /dev, /proc, group file and udev rule
// directories laid out in a scratch directory, for the doctor to look at
// instead of the machine's own; the device nodes are plain files with the
// mode and group a test gives them.
#ifndef TESTS_PROGRAMS_MORLIX_DOCTOR_FAKE_SYSTEM_H
#define TESTS_PROGRAMS_MORLIX_DOCTOR_FAKE_SYSTEM_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "programs/morlix/doctor/doctor.h"

namespace morlix::test {

inline void MakeDirs(const std::string& path) {
    for (std::size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) {
        mkdir(path.substr(0, at).c_str(), 0755);
    }
    mkdir(path.c_str(), 0755);
}

inline void WriteText(const std::string& path, const std::string& text) {
    MakeDirs(path.substr(0, path.rfind('/')));
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

// One FTDI bridge as sysfs shows it.
struct FakeBridge {
    std::string usbName = "1-2";
    std::string serial = "FT123";
    std::string product = "6001";
    int busnum = 1;
    int devnum = 5;
    std::string driver = "ftdi_sio";  // of its interface; "" for none
    std::string tty = "ttyUSB0";      // "" for none
    const char* latency = "16";       // ftdi_sio's latency_timer; null for none
};

// A device node: a plain file with this mode, owner and group.
struct FakeNode {
    uint32_t mode = 0660;
    uint32_t uid = 0;
    uint32_t gid = 20;
};

class FakeSystem {
  public:
    // The groups of the fake group file: dialout 20 (with alice a member
    // when `aliceInDialout`), plugdev 46, alice's own 1000.
    static constexpr uint32_t kDialout = 20, kPlugdev = 46, kAlice = 1000;

    FakeSystem() {
        char pattern[] = "/tmp/morlix-doctor-test.XXXXXX";
        if (mkdtemp(pattern) != nullptr) root_ = pattern;
        for (const char* dir :
             {"/sys/bus/usb/devices", "/sys/bus/usb/drivers/ftdi_sio", "/sys/bus/usb/drivers/usbfs",
              "/dev/bus/usb", "/proc", "/etc/udev/rules.d", "/lib/udev/rules.d",
              "/usr/local/lib/udev/rules.d", "/lib"}) {
            MakeDirs(root_ + dir);
        }
        Groups(false);
        WriteText(root_ + "/proc/locks", "");
    }
    ~FakeSystem() {
        const std::string command = "rm -rf '" + root_ + "'";
        if (!root_.empty()) {
            EXPECT_EQ(std::system(command.c_str()), 0);
        }
    }
    FakeSystem(const FakeSystem&) = delete;
    FakeSystem& operator=(const FakeSystem&) = delete;

    const std::string& root() const { return root_; }

    void Groups(bool aliceInDialout) {
        WriteText(root_ + "/etc/group", std::string("root:x:0:\ndialout:x:20:") +
                                            (aliceInDialout ? "bob,alice" : "bob") +
                                            "\nplugdev:x:46:\nalice:x:1000:\n");
    }

    // Adds a bridge with its USB node and tty node as given.
    void Add(const FakeBridge& b, const FakeNode& usb, const FakeNode& tty) {
        const std::string dir = root_ + "/sys/bus/usb/devices/" + b.usbName;
        WriteText(dir + "/idVendor", "0403\n");
        WriteText(dir + "/idProduct", b.product + "\n");
        WriteText(dir + "/serial", b.serial + "\n");
        WriteText(dir + "/product", "FT232R USB UART\n");
        WriteText(dir + "/busnum", std::to_string(b.busnum) + "\n");
        WriteText(dir + "/devnum", std::to_string(b.devnum) + "\n");
        const std::string interface = dir + "/" + b.usbName + ":1.0";
        MakeDirs(interface);
        if (!b.driver.empty()) {
            MakeDirs(root_ + "/sys/bus/usb/drivers/" + b.driver);
            EXPECT_EQ(symlink(("../../../../../bus/usb/drivers/" + b.driver).c_str(),
                              (interface + "/driver").c_str()),
                      0);
        }
        if (!b.tty.empty()) {
            MakeDirs(interface + "/" + b.tty);
            if (b.latency != nullptr) {
                WriteText(interface + "/" + b.tty + "/latency_timer",
                          std::string(b.latency) + "\n");
            }
            Node("/dev/" + b.tty, tty);
        }
        char node[32];
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", b.busnum, b.devnum);
        Node(node, usb);
    }

    // A node at `path` under the root with that mode, owner and group.
    void Node(const std::string& path, const FakeNode& node) {
        WriteText(root_ + path, "");
        EXPECT_EQ(chown((root_ + path).c_str(), node.uid, node.gid), 0) << path;
        EXPECT_EQ(chmod((root_ + path).c_str(), node.mode), 0) << path;
    }

    // The doctor's setup for `build`, looking only at this tree, for alice
    // (uid 1000) with the groups `gids`, judged by mode bits and groups.
    morlix::cli::doctor::Setup SetupFor(morlix::cli::doctor::Build build,
                                        std::vector<uint32_t> gids = {kAlice}) const {
        morlix::cli::doctor::Setup setup;
        setup.build = build;
        setup.roots.sysfs = root_ + "/sys";
        setup.roots.dev = root_ + "/dev";
        setup.roots.proc = root_ + "/proc";
        setup.roots.groupFile = root_ + "/etc/group";
        setup.roots.udevRuleDirs = {root_ + "/etc/udev/rules.d", root_ + "/lib/udev/rules.d"};
        setup.roots.strayRuleDirs = {root_ + "/usr/local/lib/udev/rules.d"};
        setup.roots.libraryDirs = {root_ + "/lib"};
        setup.user.uid = 1000;
        setup.user.name = "alice";
        setup.user.gids = std::move(gids);
        setup.environment = [](const std::string&) { return std::optional<std::string>(); };
        return setup;
    }

  private:
    std::string root_;
};

}  // namespace morlix::test

#endif  // TESTS_PROGRAMS_MORLIX_DOCTOR_FAKE_SYSTEM_H
