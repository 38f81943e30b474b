// Who holds a file: another process's flock, or its open descriptor, in the
// machine's own /proc and in a fake one.
#include "programs/morlix/doctor/holders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "tests/programs/morlix/doctor/fake_system.h"
#include "tests/programs/morlix/doctor/holding_child.h"

namespace {

using morlix::cli::doctor::Holder;
using morlix::cli::doctor::HoldersOf;
using morlix::test::HoldingChild;

// A child holding `path` open, with a lock on it when `lock`.
std::function<bool()> Opens(const std::string& path, bool lock) {
    return [path, lock] {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        return fd >= 0 && (!lock || flock(fd, LOCK_EX) == 0);
    };
}

TEST(DoctorHolders, AnotherProcessesLockOrDescriptorNamesIt) {
    morlix::test::FakeSystem system;
    const std::string locked = system.root() + "/emulated-bus.MLX00001.lock";
    const std::string opened = system.root() + "/ttyUSB0";
    const std::string free = system.root() + "/ttyUSB1";
    for (const std::string& path : {locked, opened, free}) morlix::test::WriteText(path, "");
    HoldingChild locker(Opens(locked, true), "locker");
    HoldingChild opener(Opens(opened, false), "minicom");
    ASSERT_TRUE(locker.ok() && opener.ok());
    // This process's own descriptor and lock are never another program's.
    const int own = open(free.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(own, 0);
    ASSERT_EQ(flock(own, LOCK_EX), 0);

    const auto byLock = HoldersOf("/proc", locked);
    ASSERT_EQ(byLock.size(), 1u);
    EXPECT_EQ(byLock[0].pid, locker.pid());
    EXPECT_EQ(byLock[0].program, "locker");
    EXPECT_TRUE(byLock[0].locks);
    EXPECT_EQ(morlix::cli::doctor::HolderText(byLock[0]),
              "PID " + std::to_string(locker.pid()) + " (locker)");

    const auto byDescriptor = HoldersOf("/proc", opened);
    ASSERT_EQ(byDescriptor.size(), 1u);
    EXPECT_EQ(byDescriptor[0].pid, opener.pid());
    EXPECT_EQ(byDescriptor[0].program, "minicom");
    EXPECT_FALSE(byDescriptor[0].locks);

    EXPECT_TRUE(HoldersOf("/proc", free).empty());
    EXPECT_TRUE(HoldersOf("/proc", system.root() + "/missing").empty());
    close(own);
}

// A proc tree laid out by hand: the lock's line names the file by device
// and inode, and a waiter ("->") holds nothing yet.
TEST(DoctorHolders, FakeProcLocksAndDescriptors) {
    morlix::test::FakeSystem system;
    const std::string proc = system.root() + "/proc";
    const std::string node = system.root() + "/dev/ttyUSB0";
    morlix::test::WriteText(node, "");
    struct stat info {};
    ASSERT_EQ(stat(node.c_str(), &info), 0);
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(info.st_dev), minor(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino));
    morlix::test::WriteText(proc + "/locks",
                            std::string("1: POSIX  ADVISORY  WRITE 77 00:01:1 0 EOF\n") +
                                "2: FLOCK  ADVISORY  WRITE 4242 " + id + " 0 EOF\n" +
                                "2: -> FLOCK  ADVISORY  WRITE 4343 " + id + " 0 EOF\n");
    morlix::test::WriteText(proc + "/4242/comm", "minicom\n");
    morlix::test::MakeDirs(proc + "/5151/fd");
    morlix::test::WriteText(proc + "/5151/comm", "screen\n");
    ASSERT_EQ(symlink(node.c_str(), (proc + "/5151/fd/3").c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", (proc + "/5151/fd/0").c_str()), 0);
    morlix::test::MakeDirs(proc + "/self/fd");  // not a process number

    const auto holders = HoldersOf(proc, node);
    ASSERT_EQ(holders.size(), 2u);
    EXPECT_EQ(holders[0].pid, 4242);
    EXPECT_EQ(holders[0].program, "minicom");
    EXPECT_TRUE(holders[0].locks);
    EXPECT_EQ(holders[1].pid, 5151);
    EXPECT_EQ(holders[1].program, "screen");
    EXPECT_FALSE(holders[1].locks);
}

}  // namespace
