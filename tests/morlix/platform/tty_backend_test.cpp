// The tty backend against a fake sysfs tree in a temporary directory, whose
// /dev/ttyUSB* are links to pseudo-terminals: the test holds each master side
// and plays the bridge on it.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "morlix/platform/d2xx.h"
#include "morlix/platform/tty/tty_roots.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One fake USB serial bridge as Add lays it out: the USB device's attributes, the interface the
// port sits on and the driver it is bound to. The defaults make a full-speed FT232R, so a test
// sets only what it is about, and Bridge{"1-1"} names just the USB location.
struct Bridge {
    std::string usbName;  // "1-2.3"
    int interface = 0;
    std::string serial = "FT123";
    std::string product = "FT232R USB UART";
    std::string bcdDevice = "0600";
    int speed = 12;
    std::string driver = "ftdi_sio";
    int busnum = 1;
    int devnum = 5;
    const char* latency = nullptr;  // contents of latency_timer, none when null
};

// Replaces the whole file, since "w" truncates it. The text goes in as given, so callers add the
// newline that a sysfs attribute ends with. A failed ASSERT leaves only this helper; the calling
// test runs on, already marked as failed.
void WriteFile(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

// A file that cannot be opened reads as an empty string, so a missing attribute and an empty one
// look the same to the caller.
std::string ReadFile(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, f) != nullptr) {
            text += buffer;
        }
        std::fclose(f);
    }
    return text;
}

// Creates an absolute path with all its parents. For "/a/b" the loop makes "/" and "/a" and the
// last call makes "/a/b". Results are ignored because most parents exist already; a directory that
// could not be made shows up when a file is written into it.
void MakeDirs(const std::string& path) {
    for (std::size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) {
        mkdir(path.substr(0, at).c_str(), 0755);
    }
    mkdir(path.c_str(), 0755);
}

// Builds the fake system that each test runs in. SetUp points the backend at empty sysfs and /dev
// trees, Add fills them with bridges, and the test then calls the FT_ functions on one side while
// Drain, Send and Vanish act on the pty masters on the other.
class TtyBackend : public ::testing::Test {
  protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the name it chose over
        // the X's.
        char pattern[] = "/tmp/morlix-tty-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        MakeDirs(root_ + "/sys/bus/usb-serial/devices");
        MakeDirs(root_ + "/sys/bus/usb-serial/drivers/ftdi_sio");
        MakeDirs(root_ + "/sys/bus/usb-serial/drivers/pl2303");
        MakeDirs(root_ + "/dev");
        // The roots are set for the whole process, so this comes before the first FT_ call of a
        // test, and TearDown sets them back.
        morlix::platform::tty::SetSystemRoots(root_ + "/sys", root_ + "/dev");
    }

    void TearDown() override {
        // Handles close first, while the masters are still open and the roots still point at the
        // fake tree. The result is not checked, as a test may have broken the bridge behind a
        // handle.
        for (FT_HANDLE h : opened_) {
            FT_Close(h);
        }
        for (int fd : masters_) {
            if (fd >= 0) {
                close(fd);
            }
        }
        morlix::platform::tty::SetSystemRoots("/sys", "/dev");
        // The links under dev point at real pseudo-terminals; rm removes the links themselves and
        // does not follow them.
        const std::string command = "rm -rf '" + root_ + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    // Adds a bridge as ttyUSB<number>; returns the index of its master side.
    std::size_t Add(const Bridge& b, int number) {
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // EXPECT and not ASSERT throughout this method: a fatal assertion needs a function that
        // returns void, and this one returns the index.
        EXPECT_GE(master, 0);
        EXPECT_EQ(grantpt(master), 0);
        EXPECT_EQ(unlockpt(master), 0);
        const std::string pts = ptsname(master);
        const std::string name = "ttyUSB" + std::to_string(number);
        // The part before the dash is the bus. "1-2.3" with interface 0 as ttyUSB0 becomes
        // .../usb1/1-2.3/1-2.3:1.0/ttyUSB0, the nesting that sysfs uses.
        const std::string usb = root_ + "/sys/devices/pci0000:00/0000:00:14.0/usb" +
                                b.usbName.substr(0, b.usbName.find('-')) + "/" + b.usbName;
        const std::string interface = usb + "/" + b.usbName + ":1." + std::to_string(b.interface);
        const std::string port = interface + "/" + name;
        // Makes every directory above the port too, so the attribute files below have a place. Two
        // bridges with the same usbName share the device directory, and the later Add overwrites
        // its attributes; they should differ only in what belongs to the interface.
        MakeDirs(port);
        WriteFile(usb + "/idVendor", "0403\n");
        WriteFile(usb + "/idProduct", "6001\n");
        WriteFile(usb + "/bcdDevice", b.bcdDevice + "\n");
        WriteFile(usb + "/speed", std::to_string(b.speed) + "\n");
        WriteFile(usb + "/busnum", std::to_string(b.busnum) + "\n");
        WriteFile(usb + "/devnum", std::to_string(b.devnum) + "\n");
        // With an empty serial the file is left out altogether, as sysfs does for a device without
        // a serial number.
        if (!b.serial.empty()) {
            WriteFile(usb + "/serial", b.serial + "\n");
        }
        WriteFile(usb + "/product", b.product + "\n");
        char number2[8];
        std::snprintf(number2, sizeof number2, "%02x\n", b.interface);
        WriteFile(interface + "/bInterfaceNumber", number2);
        if (b.latency != nullptr) {
            WriteFile(port + "/latency_timer", b.latency);
        }
        // The driver is told by the name the link points to. SetUp makes directories for ftdi_sio
        // and pl2303 only; symlink would accept another name too, but leave the link dangling.
        EXPECT_EQ(symlink((root_ + "/sys/bus/usb-serial/drivers/" + b.driver).c_str(),
                          (port + "/driver").c_str()),
                  0);
        // As in sysfs, the bus directory holds only a link. The path it resolves to carries the
        // USB location and the interface.
        EXPECT_EQ(symlink(port.c_str(), (root_ + "/sys/bus/usb-serial/devices/" + name).c_str()),
                  0);
        // Opening dev/ttyUSB<number> therefore opens the slave side of the pty.
        EXPECT_EQ(symlink(pts.c_str(), (root_ + "/dev/" + name).c_str()), 0);
        masters_.push_back(master);
        return masters_.size() - 1;
    }

    int Master(std::size_t i) const { return masters_[i]; }
    // Goes through the link in the bus directory: files below this path are the port's own
    // attributes, while unlinking the path itself takes the port off the bus and leaves its
    // directory in place.
    std::string PortDir(int number) const {
        return root_ + "/sys/bus/usb-serial/devices/ttyUSB" + std::to_string(number);
    }

    // Opens by list index and notes the handle for TearDown. After a failure the test goes on with
    // a null handle, so tests that cannot work without one check it themselves.
    FT_HANDLE Open(int index) {
        FT_HANDLE h = nullptr;
        EXPECT_EQ(FT_Open(index, &h), FT_OK);
        if (h != nullptr) {
            opened_.push_back(h);
        }
        return h;
    }

    // For handles that came from Open: it also takes the handle out of opened_, so that TearDown
    // does not close it a second time.
    void Close(FT_HANDLE h) {
        EXPECT_EQ(FT_Close(h), FT_OK);
        opened_.erase(std::remove(opened_.begin(), opened_.end(), h), opened_.end());
    }

    // The bridge's side: what the backend wrote, waiting up to `ms` for it.
    std::string Drain(std::size_t i, std::size_t want, int ms = 1000) {
        std::string got;
        const auto until = Clock::now() + milliseconds(ms);
        // Ends once `want` bytes are in, but may return more, since one read takes up to 4096. If
        // time runs out it returns what came, so a caller can ask for more than it expects and
        // simply collect for `ms`.
        while (got.size() < want && Clock::now() < until) {
            pollfd p{masters_[i], POLLIN, 0};
            // A hang-up wakes poll as well, and the read after it can fail; that is passed over
            // and the loop goes on until the time is up.
            if (poll(&p, 1, 20) == 1) {
                char buffer[4096];
                const ssize_t n = read(masters_[i], buffer, sizeof buffer);
                if (n > 0) {
                    got.append(buffer, static_cast<std::size_t>(n));
                }
            }
        }
        return got;
    }

    // Plays bytes arriving from the bridge. Also called from helper threads, where the ASSERT ends
    // only this method and not the test.
    void Send(std::size_t i, const std::string& bytes) {
        ASSERT_EQ(write(masters_[i], bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Closing the master hangs up the slave, which the backend sees as an unplugged bridge. The
    // slot stays as -1 so that the other indexes remain valid and TearDown does not close a
    // descriptor number that may by then belong to something else.
    void Vanish(std::size_t i) {
        close(masters_[i]);
        masters_[i] = -1;
    }

    std::string root_;
    // In the order of the Add calls, not by ttyUSB number: a lone bridge added as ttyUSB7 has
    // index 0.
    std::vector<int> masters_;
    std::vector<FT_HANDLE> opened_;
};

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// The bridges are added out of order, and the pl2303 one sits at 1-1, where it would come first if
// it were listed. Both interfaces of 1-2 have the same location, so the interface number decides
// between them.
TEST_F(TtyBackend, ListsOnlyFtdiSioPortsInTheOrderOfTheirUsbLocation) {
    Bridge second{"2-1"};
    second.serial = "B";
    Bridge deep{"1-2.3"};
    deep.serial = "C";
    Bridge dualB{"1-2", 1};
    dualB.serial = "D";
    Bridge dualA{"1-2", 0};
    dualA.serial = "D";
    Bridge other{"1-1"};
    other.driver = "pl2303";
    Add(second, 0);
    Add(deep, 1);
    Add(dualB, 2);
    Add(dualA, 3);
    Add(other, 4);

    uint32_t count = 0;
    ASSERT_EQ(FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
    EXPECT_EQ(count, 4u);
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(count, 4u);
    // The bus is in the top byte and each port takes one hex digit below it: 1-2 is 0x01200000,
    // 1-2.3 is 0x01230000 and 2-1 is 0x02100000.
    const uint32_t expected[] = {0x01200000, 0x01200000, 0x01230000, 0x02100000};
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t location = 0;
        ASSERT_EQ(FT_GetDeviceInfoDetail(i, nullptr, nullptr, nullptr, &location, nullptr, nullptr,
                                         nullptr),
                  FT_OK);
        EXPECT_EQ(location, expected[i]) << i;
    }
    // The index names the same port for FT_Open: index 1 is interface 1 of
    // 1-2, on ttyUSB2.
    FT_HANDLE h = Open(1);
    uint32_t flags = 0;
    FT_HANDLE reported = nullptr;
    // The list was made before the open and is not made again here, so the opened flag and the
    // handle have to reflect the present state.
    ASSERT_EQ(
        FT_GetDeviceInfoDetail(1, &flags, nullptr, nullptr, nullptr, nullptr, nullptr, &reported),
        FT_OK);
    EXPECT_EQ(flags & FT_FLAGS_OPENED, FT_FLAGS_OPENED);
    EXPECT_EQ(reported, h);
    uint8_t byte = 0x5a;
    uint32_t written = 0;
    ASSERT_EQ(FT_Write(h, &byte, 1, &written), FT_OK);
    // Master 2 is the third bridge added, dualB. The byte arriving there proves which port index 1
    // opened.
    EXPECT_EQ(Drain(2, 1), "\x5a");
    // The list has four entries, so index 4 is the first one past its end.
    EXPECT_EQ(
        FT_GetDeviceInfoDetail(4, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        FT_DEVICE_NOT_FOUND);
}

TEST_F(TtyBackend, LocationsThatTheEncodingCannotHoldAreZero) {
    Add(Bridge{"1-1.2.3.4.5.6.7"}, 0);  // seven levels
    Add(Bridge{"1-16"}, 1);             // port above 15
    Add(Bridge{"255-1"}, 2);
    Add(Bridge{"256-1"}, 3);  // bus above 255
    uint32_t count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(count, 4u);
    // Eight bits hold the bus and the 24 below them six ports of four bits each. Bus 255 with port
    // 1 just fits as 0xFF100000; the others become 0 as a whole and are not cut short.
    const uint32_t expected[] = {0, 0, 0xFF100000, 0};
    for (uint32_t i = 0; i < count; ++i) {
        // Starts at a value that is not expected, so that a location of 0 must really have been
        // stored.
        uint32_t location = 99;
        ASSERT_EQ(FT_GetDeviceInfoDetail(i, nullptr, nullptr, nullptr, &location, nullptr, nullptr,
                                         nullptr),
                  FT_OK);
        EXPECT_EQ(location, expected[i]) << i;
    }
    // Location 0 names no device, even one whose place cannot be written.
    FT_HANDLE h = nullptr;
    EXPECT_EQ(FT_OpenEx(nullptr, FT_OPEN_BY_LOCATION, &h), FT_DEVICE_NOT_FOUND);
}

TEST_F(TtyBackend, DeviceInfoComesFromTheUsbDeviceAndIsCutToFit) {
    Bridge b{"3-4"};
    b.serial = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";  // longer than FT_SERIAL_NUMBER_SIZE
    b.product = "Morlix bridge";
    b.bcdDevice = "0400";
    b.speed = 480;
    Add(b, 7);
    uint32_t count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(count, 1u);
    uint32_t flags = 99, type = 99, id = 0, location = 0;
    // Four bytes longer than the field and filled with 'x', so that a write past the field's end
    // shows.
    char serial[FT_SERIAL_NUMBER_SIZE + 4];
    char description[FT_DESCRIPTION_SIZE];
    std::memset(serial, 'x', sizeof serial);
    FT_HANDLE handle = reinterpret_cast<FT_HANDLE>(1);
    ASSERT_EQ(
        FT_GetDeviceInfoDetail(0, &flags, &type, &id, &location, serial, description, &handle),
        FT_OK);
    EXPECT_EQ(flags, FT_FLAGS_HISPEED);
    EXPECT_EQ(type, static_cast<uint32_t>(FT_DEVICE_BM));
    EXPECT_EQ(id, 0x04036001u);
    EXPECT_EQ(location, 0x03400000u);
    // Fifteen of the 26 letters remain, with the last byte of the field kept for the terminator.
    EXPECT_EQ(std::string(serial), "ABCDEFGHIJKLMNO");
    EXPECT_EQ(serial[FT_SERIAL_NUMBER_SIZE], 'x');
    EXPECT_EQ(std::string(description), "Morlix bridge");
    EXPECT_EQ(handle, nullptr);

    // The serial as the list shows it opens the bridge.
    FT_HANDLE opened = nullptr;
    // The bridge's own serial is longer than this text, so the lookup has to accept the cut form.
    // The handle does not go through Open and is closed here.
    ASSERT_EQ(FT_OpenEx(serial, FT_OPEN_BY_SERIAL_NUMBER, &opened), FT_OK);
    EXPECT_EQ(FT_Close(opened), FT_OK);
}

// A product string longer than the field is cut between two characters,
// never inside one (which would leave bytes that are not UTF-8), and the
// text as listed still opens the bridge.
TEST_F(TtyBackend, ALongProductStringIsCutBetweenCharacters) {
    Bridge b{"1-1"};
    // The field holds FT_DESCRIPTION_SIZE - 1 bytes of text. After the P's one byte is left, but ü
    // takes two, so the cut falls before it and that byte stays unused.
    b.product = std::string(FT_DESCRIPTION_SIZE - 2, 'P') + "\xc3\xbc\xe2\x9c\x93";  // ü ✓
    Add(b, 0);
    uint32_t count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    char description[FT_DESCRIPTION_SIZE];
    ASSERT_EQ(FT_GetDeviceInfoDetail(0, nullptr, nullptr, nullptr, nullptr, nullptr, description,
                                     nullptr),
              FT_OK);
    EXPECT_EQ(std::string(description), std::string(FT_DESCRIPTION_SIZE - 2, 'P'));
    // Both the text as listed and the full product string must find the bridge. Each round closes
    // its handle, or the next open would be refused.
    for (const std::string& wanted : {std::string(description), b.product}) {
        FT_HANDLE opened = nullptr;
        ASSERT_EQ(FT_OpenEx(const_cast<char*>(wanted.c_str()), FT_OPEN_BY_DESCRIPTION, &opened),
                  FT_OK)
            << wanted;
        EXPECT_EQ(FT_Close(opened), FT_OK);
    }
}

TEST_F(TtyBackend, ABridgeAnotherProgramHoldsShowsAsOpenedAndDoesNotOpen) {
    Add(Bridge{"1-1"}, 0);
    // Another program's open, with the lock that this backend takes too.
    const int other = open((root_ + "/dev/ttyUSB0").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    uint32_t count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    uint32_t flags = 0;
    // Not null to begin with, so the check below shows that null was stored.
    FT_HANDLE handle = reinterpret_cast<FT_HANDLE>(1);
    ASSERT_EQ(
        FT_GetDeviceInfoDetail(0, &flags, nullptr, nullptr, nullptr, nullptr, nullptr, &handle),
        FT_OK);
    EXPECT_EQ(flags & FT_FLAGS_OPENED, FT_FLAGS_OPENED);
    EXPECT_EQ(handle, nullptr);  // not this program's
    FT_HANDLE h = nullptr;
    EXPECT_EQ(FT_Open(0, &h), FT_DEVICE_NOT_OPENED);

    // Closing the only descriptor of that open also drops its flock, so the bridge shows as free
    // in the next list.
    close(other);
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(
        FT_GetDeviceInfoDetail(0, &flags, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        FT_OK);
    EXPECT_EQ(flags & FT_FLAGS_OPENED, 0u);
    Open(0);
}

TEST_F(TtyBackend, OpenExFindsABridgeBySerialDescriptionOrLocation) {
    Bridge a{"1-1"};
    a.serial = "AAA";
    a.product = "first";
    Bridge b{"1-3.2"};
    b.serial = "BBB";
    b.product = "second";
    Add(a, 0);
    Add(b, 1);
    // `bridge` is the index of the master on which the byte written must arrive; it means nothing
    // in the cases that fail.
    struct Case {
        const char* what;
        void* arg;
        uint32_t how;
        FT_STATUS status;
        std::size_t bridge;
    };
    char serialB[] = "BBB", productA[] = "first", nothing[] = "CCC";
    // A location travels as a number in the pointer argument itself. 0x01320000 is 1-3.2;
    // 0x01300000 would be 1-3, the hub port above it, where no bridge was added.
    const Case cases[] = {
        {"serial", serialB, FT_OPEN_BY_SERIAL_NUMBER, FT_OK, 1},
        {"description", productA, FT_OPEN_BY_DESCRIPTION, FT_OK, 0},
        {"location", reinterpret_cast<void*>(uintptr_t{0x01320000}), FT_OPEN_BY_LOCATION, FT_OK, 1},
        {"unknown serial", nothing, FT_OPEN_BY_SERIAL_NUMBER, FT_DEVICE_NOT_FOUND, 0},
        {"unknown location", reinterpret_cast<void*>(uintptr_t{0x01300000}), FT_OPEN_BY_LOCATION,
         FT_DEVICE_NOT_FOUND, 0},
        {"no serial", nullptr, FT_OPEN_BY_SERIAL_NUMBER, FT_INVALID_PARAMETER, 0},
        {"unknown way", serialB, 99, FT_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        FT_HANDLE h = nullptr;
        ASSERT_EQ(FT_OpenEx(c.arg, c.how, &h), c.status) << c.what;
        if (c.status != FT_OK) {
            continue;
        }
        uint8_t byte = 7;
        uint32_t written = 0;
        EXPECT_EQ(FT_Write(h, &byte, 1, &written), FT_OK) << c.what;
        EXPECT_EQ(Drain(c.bridge, 1), "\x07") << c.what;
        EXPECT_EQ(FT_Close(h), FT_OK);
    }
}

TEST_F(TtyBackend, OpenSetsARawLineAndKeepsOthersOut) {
    Add(Bridge{"1-1"}, 0);
    FT_HANDLE h = Open(0);
    ASSERT_NE(h, nullptr);
    // A pty's master sees the terminal settings of its slave.
    termios tio{};
    ASSERT_EQ(tcgetattr(Master(0), &tio), 0);
    EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // No parity, one stop bit and no RTS/CTS flow control; with HUPCL clear, the last close does
    // not drop the modem lines.
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS | HUPCL), 0u);
    EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
    EXPECT_NE(tio.c_cflag & CREAD, 0u);
    // With one of these set, some byte values would be swallowed or changed on the way in, such as
    // 0x11 and 0x13 by flow control or 0x0d by ICRNL.
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | ISTRIP), 0u);
    // Canonical mode would hold bytes back until a line end, and ISIG would turn a byte such as
    // 0x03 into a signal.
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);

    // A second open of the same bridge, even by root, which TIOCEXCL lets in.
    FT_HANDLE second = nullptr;
    EXPECT_EQ(FT_Open(0, &second), FT_DEVICE_NOT_OPENED);
    Close(h);
    Open(0);
}

TEST_F(TtyBackend, ABridgeListedWithoutItsDeviceNodeIsNotFound) {
    // As in a container handed only one of the host's ttys: sysfs shows both.
    Add(Bridge{"1-1"}, 0);
    Add(Bridge{"1-2"}, 1);
    ASSERT_EQ(unlink((root_ + "/dev/ttyUSB0").c_str()), 0);
    uint32_t count = 0;
    // The count comes from sysfs alone; the missing node matters only when the port is opened.
    ASSERT_EQ(FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
    EXPECT_EQ(count, 2u);
    FT_HANDLE h = nullptr;
    EXPECT_EQ(FT_Open(0, &h), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(h, nullptr);
    h = Open(1);
    uint8_t byte = 3;
    uint32_t written = 0;
    EXPECT_EQ(FT_Write(h, &byte, 1, &written), FT_OK);
    EXPECT_EQ(Drain(1, 1), "\x03");
}

TEST_F(TtyBackend, HandlesOutsideTheTableAreRefused) {
    Add(Bridge{"1-1"}, 0);
    FT_HANDLE h = Open(0);
    Close(h);
    uint8_t buffer[4];
    uint32_t n = 0;
    // A handle that was valid until it was closed, a null one, and a small number that no open
    // returned.
    for (FT_HANDLE bad : {h, static_cast<FT_HANDLE>(nullptr), reinterpret_cast<FT_HANDLE>(3)}) {
        EXPECT_EQ(FT_Read(bad, buffer, 4, &n), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_Write(bad, buffer, 4, &n), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_SetTimeouts(bad, 1, 1), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_ResetPort(bad), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_Purge(bad, FT_PURGE_RX), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_Close(bad), FT_INVALID_HANDLE);
    }
    FT_HANDLE none = nullptr;
    EXPECT_EQ(FT_Open(1, &none), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_Open(-1, &none), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_Open(0, nullptr), FT_INVALID_PARAMETER);
}

// Adds one open bridge to the fixture: its handle is h_ and its master has index 0. The base SetUp
// has to run first, since Add and Open need the tree and the roots. TearDown of the base closes
// h_.
class TtyIo : public TtyBackend {
  protected:
    void SetUp() override {
        TtyBackend::SetUp();
        Add(Bridge{"1-1"}, 0);
        h_ = Open(0);
        ASSERT_NE(h_, nullptr);
    }
    FT_HANDLE h_ = nullptr;
};

TEST_F(TtyIo, AReadWaitsForEveryByteAcrossSeveralArrivals) {
    ASSERT_EQ(FT_SetTimeouts(h_, 2000, 2000), FT_OK);
    std::thread bridge([this] {
        // Five bytes in three pieces, about 30, 60 and 90 ms after the start, well inside the
        // limit of two seconds.
        for (const char* part : {"ab", "c", "de"}) {
            std::this_thread::sleep_for(milliseconds(30));
            Send(0, part);
        }
    });
    char buffer[5];
    uint32_t got = 0;
    // Not an ASSERT: leaving the test before the join would destroy a running thread object, which
    // ends the whole program.
    EXPECT_EQ(FT_Read(h_, buffer, 5, &got), FT_OK);
    bridge.join();
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(std::string(buffer, got), "abcde");
}

TEST_F(TtyIo, AReadThatRunsOutOfTimeReturnsWhatCame) {
    ASSERT_EQ(FT_SetTimeouts(h_, 150, 150), FT_OK);
    Send(0, "xyz");
    char buffer[8];
    uint32_t got = 99;
    const auto start = Clock::now();
    // Three of eight bytes are there at once, yet the read uses its full 150 ms waiting for the
    // rest and still reports FT_OK. Only the count tells that it fell short.
    EXPECT_EQ(FT_Read(h_, buffer, 8, &got), FT_OK);
    EXPECT_GE(MsSince(start), 150);
    EXPECT_EQ(std::string(buffer, got), "xyz");

    got = 99;
    EXPECT_EQ(FT_Read(h_, buffer, 8, &got), FT_OK);
    EXPECT_EQ(got, 0u);
    // Bytes beyond the count asked for wait for the next read.
    Send(0, "12345");
    EXPECT_EQ(FT_Read(h_, buffer, 2, &got), FT_OK);
    EXPECT_EQ(std::string(buffer, got), "12");
    EXPECT_EQ(FT_Read(h_, buffer, 8, &got), FT_OK);
    EXPECT_EQ(std::string(buffer, got), "345");
}

TEST_F(TtyIo, APurgeDropsWhatCameAndTheNextReadStartsAfterIt) {
    ASSERT_EQ(FT_SetTimeouts(h_, 150, 150), FT_OK);
    Send(0, "stale");
    std::this_thread::sleep_for(milliseconds(20));  // the pty passes it on in its own time
    // Neither 0 nor 8 names a buffer to purge, so both masks are refused.
    EXPECT_EQ(FT_Purge(h_, 0), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_Purge(h_, 8), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_Purge(h_, FT_PURGE_TX), FT_OK);
    EXPECT_EQ(FT_Purge(h_, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
    Send(0, "new");
    char buffer[8];
    uint32_t got = 99;
    // Asks for more than was sent, so anything left of "stale" would show up in front of "new".
    EXPECT_EQ(FT_Read(h_, buffer, 8, &got), FT_OK);
    EXPECT_EQ(std::string(buffer, got), "new");
}

TEST_F(TtyIo, ATimeoutOfZeroWaitsWithoutLimit) {
    ASSERT_EQ(FT_SetTimeouts(h_, 0, 0), FT_OK);
    // Longer than one wait of the loop (a second), so the loop goes round.
    std::thread bridge([this] {
        std::this_thread::sleep_for(milliseconds(1300));
        Send(0, "late");
    });
    // Exactly as long as "late": without a time limit, a read asking for more would not return.
    char buffer[4];
    uint32_t got = 0;
    const auto start = Clock::now();
    EXPECT_EQ(FT_Read(h_, buffer, 4, &got), FT_OK);
    bridge.join();
    EXPECT_GE(MsSince(start), 1300);
    EXPECT_EQ(std::string(buffer, got), "late");
}

// A handler that does nothing is still needed. A signal set to SIG_IGN would not interrupt poll at
// all.
void Ignore(int) {}

TEST_F(TtyIo, ASignalDuringAReadNeitherEndsNorStretchesIt) {
    struct sigaction action {};
    action.sa_handler = Ignore;  // no SA_RESTART: poll returns EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    ASSERT_EQ(FT_SetTimeouts(h_, 400, 400), FT_OK);
    // The signals are aimed at the thread that reads, because a signal interrupts only the call of
    // the thread that handles it.
    const pthread_t reader = pthread_self();
    std::atomic<bool> stop{false};
    std::thread signaller([&] {
        while (!stop) {
            std::this_thread::sleep_for(milliseconds(20));
            pthread_kill(reader, SIGUSR1);
        }
    });
    std::thread bridge([this] {
        std::this_thread::sleep_for(milliseconds(100));
        Send(0, "ok");
    });
    // One byte more than the bridge sends, so the read can end only by its time limit.
    char buffer[3];
    uint32_t got = 0;
    const auto start = Clock::now();
    EXPECT_EQ(FT_Read(h_, buffer, 3, &got), FT_OK);
    const long long took = MsSince(start);
    stop = true;
    signaller.join();
    bridge.join();
    // Only after the signaller has been joined: it may send one more signal after `stop` is set,
    // and the default action of SIGUSR1 ends the process.
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(std::string(buffer, got), "ok");
    EXPECT_GE(took, 400);
    // Signals come about every 20 ms. A read that began its 400 ms anew after each of them would
    // go on for as long as they come.
    EXPECT_LT(took, 1400);
}

TEST_F(TtyIo, AWriteSendsEveryByteAndAFullLineRunsOutOfTime) {
    ASSERT_EQ(FT_SetTimeouts(h_, 100, 100), FT_OK);
    std::string frame = "\x05\x04\x2a\x33";
    uint32_t written = 0;
    EXPECT_EQ(FT_Write(h_, frame.data(), 4, &written), FT_OK);
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(Drain(0, 4), frame);

    // Nobody reads the other side: the pty's buffer fills and stays full.
    std::vector<uint8_t> flood(1 << 20, 0x55);
    const auto start = Clock::now();
    // A partial write is an error, unlike a partial read, but the count still tells how much went
    // out.
    EXPECT_EQ(FT_Write(h_, flood.data(), static_cast<uint32_t>(flood.size()), &written),
              FT_FAILED_TO_WRITE_DEVICE);
    EXPECT_GE(MsSince(start), 100);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, flood.size());
}

TEST_F(TtyIo, ABridgeThatVanishesDuringAReadEndsItWithAnError) {
    ASSERT_EQ(FT_SetTimeouts(h_, 0, 0), FT_OK);  // no limit: only the hang-up can end it
    std::thread unplug([this] {
        std::this_thread::sleep_for(milliseconds(100));
        Send(0, "a");
        std::this_thread::sleep_for(milliseconds(50));
        Vanish(0);
    });
    char buffer[4];
    uint32_t got = 99;
    const auto start = Clock::now();
    EXPECT_EQ(FT_Read(h_, buffer, 4, &got), FT_IO_ERROR);
    unplug.join();
    // About 150 ms pass before the hang-up. The bound shows that it wakes the waiting read.
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_EQ(got, 1u);  // what came before it is counted

    // And so does every later call on the handle, which still closes.
    EXPECT_EQ(FT_Read(h_, buffer, 4, &got), FT_IO_ERROR);
    EXPECT_EQ(got, 0u);
    uint32_t written = 99;
    EXPECT_EQ(FT_Write(h_, buffer, 4, &written), FT_IO_ERROR);
    EXPECT_EQ(written, 0u);
}

TEST_F(TtyBackend, LatencyGoesThroughTheAttributeWhereItIsWritable) {
    Bridge b{"1-1"};
    b.latency = "16\n";
    Add(b, 0);
    FT_HANDLE h = Open(0);
    EXPECT_EQ(FT_SetLatencyTimer(h, 0), FT_OK);
    // A latency of 0 is stored as 1. The old text was "16\n", so the file must be replaced as a
    // whole; writing over its start would leave "1\n\n".
    EXPECT_EQ(ReadFile(PortDir(0) + "/latency_timer"), "1\n");
    EXPECT_EQ(FT_SetLatencyTimer(h, 40), FT_OK);
    EXPECT_EQ(ReadFile(PortDir(0) + "/latency_timer"), "40\n");
}

// ftdi_sio's attribute is the driver's word for what the chip uses (1 while
// the low-latency flag is set); where it says nothing a number could be,
// the backend cannot tell.
TEST_F(TtyBackend, TheLatencyTimerReadsBackFromTheDriversAttribute) {
    Bridge b{"1-1"};
    b.latency = "16\n";
    Add(b, 0);
    Add(Bridge{"1-2"}, 1);  // no attribute at all
    FT_HANDLE h = Open(0);
    uint8_t timer = 0;
    EXPECT_EQ(FT_GetLatencyTimer(h, &timer), FT_OK);
    EXPECT_EQ(timer, 16);
    ASSERT_EQ(FT_SetLatencyTimer(h, 0), FT_OK);
    EXPECT_EQ(FT_GetLatencyTimer(h, &timer), FT_OK);
    EXPECT_EQ(timer, 1);
    const struct {
        const char* attribute;
        FT_STATUS status;
        uint8_t timer;
    } cases[] = {
        {"5\n", FT_OK, 5},  // another program's setting, not ours
        {"255\n", FT_OK, 255},
        {"0\n", FT_OK, 0},
        {"256\n", FT_NOT_SUPPORTED, 99},
        {"-1\n", FT_NOT_SUPPORTED, 99},
        {"", FT_NOT_SUPPORTED, 99},
        {"many\n", FT_NOT_SUPPORTED, 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attribute);
        // Changed behind the open handle, so each call has to read the attribute anew and not
        // return a remembered value.
        WriteFile(PortDir(0) + "/latency_timer", c.attribute);
        timer = 99;
        EXPECT_EQ(FT_GetLatencyTimer(h, &timer), c.status);
        EXPECT_EQ(timer, c.timer);
    }
    EXPECT_EQ(FT_GetLatencyTimer(h, nullptr), FT_INVALID_PARAMETER);
    FT_HANDLE other = Open(1);
    timer = 99;
    EXPECT_EQ(FT_GetLatencyTimer(other, &timer), FT_NOT_SUPPORTED);
    EXPECT_EQ(timer, 99);
    Close(other);
    EXPECT_EQ(FT_GetLatencyTimer(other, &timer), FT_INVALID_HANDLE);
}

TEST_F(TtyBackend, LatencyThatNeitherTheFlagNorTheAttributeSetsIsRefused) {
    // A pty has no low-latency flag; the attribute is a directory here, which
    // even root cannot write.
    Add(Bridge{"1-1"}, 0);
    MakeDirs(PortDir(0) + "/latency_timer");
    FT_HANDLE h = Open(0);
    EXPECT_EQ(FT_SetLatencyTimer(h, 0), FT_NOT_SUPPORTED);
    uint32_t written = 0;
    uint8_t byte = 1;
    EXPECT_EQ(FT_Write(h, &byte, 1, &written), FT_OK);
}

TEST_F(TtyBackend, ResetWithoutTheUsbNodeFailsAndLeavesTheHandleAsItWas) {
    Add(Bridge{"1-1"}, 0);
    FT_HANDLE h = Open(0);
    // The fake dev tree has no bus/usb directory here, so there is no node to send the reset to.
    EXPECT_EQ(FT_ResetPort(h), FT_NOT_SUPPORTED);
    ASSERT_EQ(FT_SetTimeouts(h, 500, 500), FT_OK);
    Send(0, "k");
    char c = 0;
    uint32_t got = 0;
    EXPECT_EQ(FT_Read(h, &c, 1, &got), FT_OK);
    EXPECT_EQ(c, 'k');
}

TEST_F(TtyBackend, AResetTheDriverRefusesSaysSoAndTheHandleComesBack) {
    Bridge b{"1-1"};
    b.busnum = 3;
    b.devnum = 12;
    Add(b, 0);
    // A plain file where usbfs would be: it opens, but the reset ioctl fails.
    MakeDirs(root_ + "/dev/bus/usb/003");
    // Bus and device number are written with three digits each: bus 3, device 12 is 003/012.
    WriteFile(root_ + "/dev/bus/usb/003/012", "");
    FT_HANDLE h = Open(0);
    ASSERT_EQ(FT_SetTimeouts(h, 500, 500), FT_OK);
    EXPECT_EQ(FT_ResetPort(h), FT_IO_ERROR);
    // Found again at its USB location and reopened behind the same handle.
    Send(0, "k");
    char c = 0;
    uint32_t got = 0;
    EXPECT_EQ(FT_Read(h, &c, 1, &got), FT_OK);
    EXPECT_EQ(c, 'k');
}

// The bridge pulled during the reset never comes back: the reset gives up
// after its wait and the handle fails every exchange but still closes.
TEST_F(TtyBackend, AResetWhoseBridgeNeverComesBackLeavesAHandleThatFailsAndCloses) {
    Bridge b{"1-1"};
    b.busnum = 3;
    b.devnum = 12;
    Add(b, 0);
    MakeDirs(root_ + "/dev/bus/usb/003");
    WriteFile(root_ + "/dev/bus/usb/003/012", "");
    FT_HANDLE h = Open(0);
    ASSERT_NE(h, nullptr);
    // Takes the port off the fake bus while its pty and device node stay, so the backend cannot
    // find the bridge again by its location.
    ASSERT_EQ(unlink(PortDir(0).c_str()), 0);
    EXPECT_EQ(FT_ResetPort(h), FT_IO_ERROR);
    char c = 0;
    uint32_t moved = 7;
    EXPECT_EQ(FT_Read(h, &c, 1, &moved), FT_IO_ERROR);
    EXPECT_EQ(moved, 0u);
    moved = 7;
    EXPECT_EQ(FT_Write(h, &c, 1, &moved), FT_IO_ERROR);
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(FT_Purge(h, FT_PURGE_RX), FT_IO_ERROR);
    EXPECT_EQ(FT_SetLatencyTimer(h, 1), FT_IO_ERROR);
    uint8_t timer = 0;
    EXPECT_EQ(FT_GetLatencyTimer(h, &timer), FT_IO_ERROR);
    Close(h);
}

TEST_F(TtyBackend, HandlesOnDifferentThreadsDoNotDisturbEachOther) {
    Add(Bridge{"1-1"}, 0);
    Add(Bridge{"1-2"}, 1);
    std::atomic<int> failures{0};
    // Each thread keeps to its own bridge but makes the shared device list in every round, while
    // the other thread opens and closes. The list must show both bridges at any moment, open or
    // not.
    auto worker = [&](int index) {
        for (int round = 0; round < 50; ++round) {
            FT_HANDLE h = nullptr;
            if (FT_Open(index, &h) != FT_OK) {
                ++failures;
                continue;
            }
            uint8_t byte = static_cast<uint8_t>(round);
            uint32_t written = 0;
            uint32_t count = 0;
            if (FT_Write(h, &byte, 1, &written) != FT_OK ||
                FT_CreateDeviceInfoList(&count) != FT_OK || count != 2) {
                ++failures;
            }
            if (FT_Close(h) != FT_OK) {
                ++failures;
            }
        }
    };
    std::thread a(worker, 0);
    std::thread b(worker, 1);
    a.join();
    b.join();
    EXPECT_EQ(failures, 0);
    // Each open flushes what a pty has not passed on yet, so only some of
    // the bytes arrive; but they arrive where they were sent.
    EXPECT_FALSE(Drain(0, 50, 200).empty());
    EXPECT_FALSE(Drain(1, 50, 200).empty());
}

}  // namespace
