// doctor of the tty build on a fake sysfs and /dev, whose ttyUSB0 is a
// pseudo-terminal the test answers on as the master would: the sysfs and
// D2XX findings of one bridge under one heading, and, while another process
// holds the tty's lock, that process named as its holder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "morlix/platform/d2xx.h"
#include "morlix/platform/tty/tty_roots.h"
#include "programs/morlix/doctor/doctor.h"
#include "programs/morlix/doctor/doctor_render.h"
#include "tests/programs/morlix/doctor/fake_system.h"
#include "tests/programs/morlix/doctor/holding_child.h"

namespace {

using morlix::cli::doctor::Build;
using morlix::cli::doctor::Finding;
using morlix::cli::doctor::Level;
using morlix::cli::doctor::Report;
using morlix::test::FakeBridge;
using morlix::test::FakeNode;
using morlix::test::FakeSystem;

// The tree of FakeSystem, with what the tty backend reads besides: the
// usb-serial bus's link to the port and its driver, and a pty for the tty.
class TtyDoctor : public ::testing::Test {
  protected:
    void SetUp() override {
        system_.Add(FakeBridge{}, FakeNode{0664, 0, 0}, FakeNode{0660, 0, 20});
        const std::string root = system_.root();
        const std::string port = root + "/sys/bus/usb/devices/1-2/1-2:1.0/ttyUSB0";
        morlix::test::MakeDirs(root + "/sys/bus/usb-serial/devices");
        morlix::test::MakeDirs(root + "/sys/bus/usb-serial/drivers/ftdi_sio");
        ASSERT_EQ(symlink((root + "/sys/bus/usb-serial/drivers/ftdi_sio").c_str(),
                          (port + "/driver").c_str()),
                  0);
        ASSERT_EQ(symlink(port.c_str(), (root + "/sys/bus/usb-serial/devices/ttyUSB0").c_str()), 0);
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        const std::string tty = root + "/dev/ttyUSB0";
        ASSERT_EQ(unlink(tty.c_str()), 0);
        ASSERT_EQ(symlink(ptsname(master_), tty.c_str()), 0);
        morlix::platform::tty::SetSystemRoots(root + "/sys", root + "/dev");
        // The master behind the bridge: ID 7 to every ID request.
        answering_ = std::thread([this] {
            while (!stop_) {
                pollfd p{master_, POLLIN, 0};
                char byte = 0;
                if (poll(&p, 1, 20) == 1 && read(master_, &byte, 1) == 1 && byte == 0x05) {
                    (void)!write(master_,
                                 "\x07"
                                 "d",
                                 2);
                }
            }
        });
    }
    void TearDown() override {
        stop_ = true;
        answering_.join();
        morlix::platform::tty::SetSystemRoots("/sys", "/dev");
        close(master_);
    }

    Report Examined() const {
        morlix::cli::doctor::Setup setup = system_.SetupFor(Build::Tty, {1000, 20});
        setup.roots.proc = "/proc";  // where the holder's lock shows
        setup.timeoutMs = 500;
        return morlix::cli::doctor::Examine(setup);
    }

    static std::vector<Finding> Of(const Report& report, const std::string& check) {
        std::vector<Finding> found;
        for (const Finding& f : report.findings) {
            if (f.check == check) found.push_back(f);
        }
        return found;
    }

    FakeSystem system_;
    int master_ = -1;
    std::atomic<bool> stop_{false};
    std::thread answering_;
};

TEST_F(TtyDoctor, TheBridgesFindingsFromSysfsAndItsMasterStandTogether) {
    const Report report = Examined();
    const auto master = Of(report, "master");
    ASSERT_EQ(master.size(), 1u) << morlix::cli::doctor::ReportText(report);
    EXPECT_EQ(master[0].text, "the master answers, with ID 7");
    EXPECT_EQ(master[0].subject.usbPath, "1-2");
    const auto tty = Of(report, "tty-node");
    ASSERT_EQ(tty.size(), 1u);
    EXPECT_EQ(tty[0].subject.usbPath, "1-2");
    const std::string text = morlix::cli::doctor::ReportText(report);
    // One heading for the bridge, its sysfs findings and its master's.
    const std::size_t heading = text.find("bridge USB path 1-2, serial FT123\n");
    ASSERT_NE(heading, std::string::npos) << text;
    EXPECT_NE(text.find("  ok      master: the master answers, with ID 7", heading),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("\nbridge index:0"), std::string::npos) << text;
}

// Another program holds the tty as the tty backend does, by a lock on it:
// the device list shows it open, and /proc/locks names the process.
TEST_F(TtyDoctor, TheProgramThatLocksTheTtyIsNamed) {
    const std::string tty = system_.root() + "/dev/ttyUSB0";
    morlix::test::HoldingChild holder(
        [tty] {
            const int fd = open(tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
        },
        "minicom");
    ASSERT_TRUE(holder.ok());
    const Report report = Examined();
    EXPECT_TRUE(report.NeedsAction());
    const auto held = Of(report, "holder");
    ASSERT_EQ(held.size(), 1u) << morlix::cli::doctor::ReportText(report);
    EXPECT_EQ(held[0].text, "another program holds the bridge: PID " +
                                std::to_string(holder.pid()) + " (minicom)");
    EXPECT_EQ(held[0].pid, holder.pid());
    EXPECT_EQ(held[0].path, tty);
    EXPECT_TRUE(Of(report, "master").empty());
}

}  // namespace
