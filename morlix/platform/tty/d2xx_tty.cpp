// The D2XX-shaped calls on FTDI bridges through the kernel's own ftdi_sio
// driver: each bridge is a /dev/ttyUSB* device, found through sysfs.
//
// The kernel keeps the bridge, so nothing needs detaching, other serial
// programs keep working, and a container handed only the tty device can use
// it. The read and write loops are the libftdi backend's, over poll().
//
// Handles come from the handle table both backends share
// (platform/common/handle_table.h), whose mutex also guards each slot's port
// and the snapshot; the I/O of one handle runs outside it, since calls on one
// handle come from one thread at a time.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "morlix/platform/common/deadline_io.h"
#include "morlix/platform/common/device_info.h"
#include "morlix/platform/common/handle_table.h"
#include "morlix/platform/d2xx.h"
#include "morlix/platform/tty/tty_roots.h"

namespace {

using morlix::platform::ByteChannel;

// How long FT_ResetPort waits for the kernel to bring the tty back.
constexpr int kReappearMs = 5000;
constexpr int kReappearStepMs = 10;

std::string g_sysfs = "/sys";
std::string g_dev = "/dev";

// One ttyUSB device of ftdi_sio and the USB device it belongs to.
struct Port {
    std::string name;     // "ttyUSB0"
    std::string usbName;  // the USB device's sysfs name, "1-2.3": bus, then ports
    int interface = 0;    // bInterfaceNumber, for bridges with several ports
    uint32_t bus = 0;
    std::vector<uint32_t> ports;
    uint32_t location = 0;  // 0 when the path does not fit the encoding
    uint32_t id = 0;        // vendor << 16 | product
    uint32_t type = FT_DEVICE_UNKNOWN;
    bool highSpeed = false;
    int busnum = 0;
    int devnum = 0;
    std::string serial;
    std::string product;
    bool locked = false;  // another open holds the lock that FT_Open takes
};

std::string ReadLine(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "re")) {
        char buffer[256];
        if (std::fgets(buffer, sizeof buffer, f) != nullptr) {
            text = buffer;
        }
        std::fclose(f);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// A sysfs number in the given base; `fallback` when absent or malformed.
long ReadNumber(const std::string& path, int base, long fallback) {
    const std::string text = ReadLine(path);
    if (text.empty()) {
        return fallback;
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, base);
    return errno == 0 && end != text.c_str() ? value : fallback;
}

std::string Parent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "1-2.3" into bus 1 and ports {2, 3}; false for a root hub or anything else.
bool ParseUsbName(const std::string& name, uint32_t* bus, std::vector<uint32_t>* ports) {
    const auto dash = name.find('-');
    if (dash == std::string::npos || dash == 0) {
        return false;
    }
    char* end = nullptr;
    *bus = static_cast<uint32_t>(std::strtoul(name.c_str(), &end, 10));
    if (end != name.c_str() + dash) {
        return false;
    }
    ports->clear();
    const char* p = name.c_str() + dash + 1;
    while (*p != '\0') {
        const unsigned long port = std::strtoul(p, &end, 10);
        if (end == p || (*end != '\0' && *end != '.')) {
            return false;
        }
        ports->push_back(static_cast<uint32_t>(port));
        p = *end == '.' ? end + 1 : end;
    }
    return !ports->empty();
}

// The chip generation by its device release number, as D2XX reports it.
uint32_t ChipType(long bcdDevice) {
    switch (bcdDevice & 0xff00) {
        case 0x0200:
            return FT_DEVICE_AM;
        case 0x0400:
            return FT_DEVICE_BM;
        case 0x0500:
            return FT_DEVICE_2232C;
        case 0x0600:
            return FT_DEVICE_232R;
        case 0x0700:
            return FT_DEVICE_2232H;
        case 0x0800:
            return FT_DEVICE_4232H;
        case 0x0900:
            return FT_DEVICE_232H;
        case 0x1000:
            return FT_DEVICE_X_SERIES;
        default:
            return FT_DEVICE_UNKNOWN;
    }
}

// The ftdi_sio ttys, in the order of their USB location, so that an index
// names the same bridge from one call to the next.
std::vector<Port> ListPorts() {
    std::vector<Port> found;
    const std::string root = g_sysfs + "/bus/usb-serial/devices";
    DIR* dir = opendir(root.c_str());
    if (dir == nullptr) {
        return found;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, 6, "ttyUSB") != 0) {
            continue;
        }
        const std::string link = root + "/" + name;
        char target[PATH_MAX];
        const ssize_t n = readlink((link + "/driver").c_str(), target, sizeof target - 1);
        if (n <= 0) {
            continue;
        }
        target[n] = '\0';
        if (BaseName(target) != "ftdi_sio") {
            continue;
        }
        char real[PATH_MAX];
        if (realpath(link.c_str(), real) == nullptr) {
            continue;
        }
        // .../1-2.3/1-2.3:1.0/ttyUSB0: the interface, then the USB device.
        const std::string interfaceDir = Parent(real);
        const std::string usbDir = Parent(interfaceDir);
        Port port;
        port.name = name;
        port.usbName = BaseName(usbDir);
        if (!ParseUsbName(port.usbName, &port.bus, &port.ports)) {
            continue;
        }
        port.location =
            morlix::platform::LocationId(port.bus, port.ports.data(), port.ports.size());
        port.interface = static_cast<int>(ReadNumber(interfaceDir + "/bInterfaceNumber", 16, 0));
        const long vendor = ReadNumber(usbDir + "/idVendor", 16, 0);
        const long product = ReadNumber(usbDir + "/idProduct", 16, 0);
        port.id = static_cast<uint32_t>((vendor & 0xffff) << 16 | (product & 0xffff));
        port.type = ChipType(ReadNumber(usbDir + "/bcdDevice", 16, 0));
        port.highSpeed = ReadNumber(usbDir + "/speed", 10, 0) >= 480;
        port.busnum = static_cast<int>(ReadNumber(usbDir + "/busnum", 10, 0));
        port.devnum = static_cast<int>(ReadNumber(usbDir + "/devnum", 10, 0));
        port.serial = ReadLine(usbDir + "/serial");
        port.product = ReadLine(usbDir + "/product");
        found.push_back(std::move(port));
    }
    closedir(dir);
    std::sort(found.begin(), found.end(), [](const Port& a, const Port& b) {
        return std::tie(a.bus, a.ports, a.interface, a.name) <
               std::tie(b.bus, b.ports, b.interface, b.name);
    });
    return found;
}

// Whether some open of the tty holds a flock on it, as this backend's FT_Open
// and other careful serial programs do. /proc/locks tells without opening
// the tty, which would move its modem lines.
bool LockedByAnyone(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return false;
    }
    FILE* f = std::fopen("/proc/locks", "re");
    if (f == nullptr) {
        return false;
    }
    bool locked = false;
    char line[256];
    while (!locked && std::fgets(line, sizeof line, f) != nullptr) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:19:3 0 EOF"; waiters have "->".
        char kind[16];
        unsigned devMajor = 0, devMinor = 0;
        unsigned long long inode = 0;
        if (std::strstr(line, "->") == nullptr &&
            std::sscanf(line, "%*d: %15s %*s %*s %*d %x:%x:%llu", kind, &devMajor, &devMinor,
                        &inode) == 4 &&
            std::strcmp(kind, "FLOCK") == 0 && devMajor == major(st.st_dev) &&
            devMinor == minor(st.st_dev) && inode == st.st_ino) {
            locked = true;
        }
    }
    std::fclose(f);
    return locked;
}

struct Device {
    int fd = -1;  // -1 after a reset that could not bring the tty back
    Port port;
    uint32_t readTimeoutMs = 0;
    uint32_t writeTimeoutMs = 0;
    uint8_t latencyMs = 0;  // 0 until FT_SetLatencyTimer, then the value asked for
};

morlix::platform::HandleTable<Device> g_table;
std::vector<Port> g_snapshot;  // guarded by g_table's mutex
bool g_snapshotTaken = false;  // guarded by g_table's mutex

bool SamePort(const Port& a, const Port& b) {
    return a.usbName == b.usbName && a.interface == b.interface;
}

// Raw bytes at 9600 baud, 8N1, no flow control of either kind, and no
// modem-control lines that follow the open or the close.
bool ApplyLineSetup(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        return false;
    }
    cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, B9600) != 0 || cfsetospeed(&tio, B9600) != 0) {
        return false;
    }
    return tcsetattr(fd, TCSANOW, &tio) == 0 && tcflush(fd, TCIOFLUSH) == 0;
}

// The tty opened for this program alone: TIOCEXCL keeps other opens out
// (except root's), the lock keeps out any cooperating program, root or not.
FT_STATUS OpenTty(const Port& port, int* out) {
    const std::string path = g_dev + "/" + port.name;
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT || errno == ENODEV || errno == ENXIO ? FT_DEVICE_NOT_FOUND
                                                                    : FT_DEVICE_NOT_OPENED;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0 || !ApplyLineSetup(fd)) {
        close(fd);
        return FT_DEVICE_NOT_OPENED;
    }
    *out = fd;
    return FT_OK;
}

FT_STATUS OpenPort(const Port& port, FT_HANDLE* handle) {
    Device* slot = g_table.Reserve();  // the tty opens outside the lock
    if (slot == nullptr) {
        return FT_INSUFFICIENT_RESOURCES;
    }
    int fd = -1;
    const FT_STATUS status = OpenTty(port, &fd);
    if (status != FT_OK) {
        g_table.Release(slot);
        return status;
    }
    *handle = g_table.Fill(slot, [&](Device& device) {
        device.fd = fd;
        device.port = port;
        device.readTimeoutMs = 0;
        device.writeTimeoutMs = 0;
        device.latencyMs = 0;
    });
    return FT_OK;
}

int MsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

class TtyChannel final : public ByteChannel {
  public:
    explicit TtyChannel(int fd) : fd_(fd) {}

    int ReadSome(uint8_t* buffer, uint32_t length, uint32_t waitMs) override {
        pollfd p{fd_, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::min<uint32_t>(waitMs, INT_MAX)));
        if (ready < 0) {
            // A signal cuts the wait short; the loop waits again for the time left.
            return errno == EINTR ? 0 : -1;
        }
        if (ready == 0) {
            return 0;
        }
        if ((p.revents & POLLIN) != 0) {
            const ssize_t n = read(fd_, buffer, std::min<uint32_t>(length, INT_MAX));
            if (n > 0) {
                return static_cast<int>(n);
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                return 0;
            }
            // 0 is the end of a hung-up tty; EIO or ENODEV a bridge that is gone.
            return -1;
        }
        return -1;  // POLLHUP, POLLERR or POLLNVAL with nothing left to read
    }

    int WriteSome(const uint8_t* buffer, uint32_t length, uint32_t waitMs) override {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            const ssize_t n = write(fd_, buffer, std::min<uint32_t>(length, INT_MAX));
            if (n >= 0) {
                return static_cast<int>(n);
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN) {
                return -1;
            }
            // The driver's buffer is full: wait until it takes bytes again.
            int wait = -1;
            if (waitMs != 0) {
                wait = MsLeft(deadline);
                if (wait == 0) {
                    return 0;
                }
            }
            pollfd p{fd_, POLLOUT, 0};
            const int ready = poll(&p, 1, wait);
            if (ready < 0 && errno != EINTR) {
                return -1;
            }
            if (ready == 0) {
                return 0;
            }
            if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                return -1;
            }
        }
    }

  private:
    int fd_;
};

// FT_Read's and FT_Write's loop on the tty; FT_IO_ERROR with nothing moved
// after a reset that could not bring the tty back.
constexpr auto WithChannel = [](Device& device, auto run) -> FT_STATUS {
    if (device.fd < 0) {
        return FT_IO_ERROR;
    }
    TtyChannel channel(device.fd);
    return run(channel);
};

// Writes `value` to a sysfs attribute; false where the user may not.
bool WriteAttribute(const std::string& path, unsigned value) {
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%u\n", value);
    const bool ok = write(fd, text, static_cast<std::size_t>(n)) == n;
    close(fd);
    return ok;
}

// Sets or clears the port's low-latency flag, which ftdi_sio turns into a
// latency timer of 1 ms; false where the driver has no such flag.
bool SetLowLatency(int fd, bool on) {
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0) {
        return false;
    }
    if (on) {
        serial.flags |= ASYNC_LOW_LATENCY;
    } else {
        serial.flags &= ~ASYNC_LOW_LATENCY;
    }
    return ioctl(fd, TIOCSSERIAL, &serial) == 0;
}

// The latency the driver reports it uses, or -1 where it does not say.
long LatencyInUse(const Port& port) {
    return ReadNumber(g_sysfs + "/bus/usb-serial/devices/" + port.name + "/latency_timer", 10, -1);
}

FT_STATUS ApplyLatency(int fd, const Port& port, uint8_t wanted) {
    // The flag wins over the attribute in ftdi_sio, so it goes first; the
    // attribute is root's, but where it is writable it is the only way to
    // any value above 1 ms.
    const bool flagSet = SetLowLatency(fd, wanted == 1);
    const bool attributeSet =
        WriteAttribute(g_sysfs + "/bus/usb-serial/devices/" + port.name + "/latency_timer", wanted);
    const long inUse = LatencyInUse(port);
    if (inUse >= 0) {
        return inUse == wanted ? FT_OK : FT_NOT_SUPPORTED;
    }
    return attributeSet || (wanted == 1 && flagSet) ? FT_OK : FT_NOT_SUPPORTED;
}

// Waits until `deadline` for the kernel to bring the bridge's tty back after
// a reset, maybe under another number, and opens it; one look at least.
FT_STATUS Reopen(Device* device, std::chrono::steady_clock::time_point deadline) {
    FT_STATUS status = FT_DEVICE_NOT_FOUND;
    for (;;) {
        for (const Port& port : ListPorts()) {
            if (!SamePort(port, device->port)) {
                continue;
            }
            int fd = -1;
            status = OpenTty(port, &fd);
            if (status == FT_OK) {
                std::lock_guard<std::mutex> lock(g_table.Mutex());
                device->fd = fd;
                device->port = port;
                return FT_OK;
            }
        }
        if (MsLeft(deadline) == 0) {
            return status;
        }
        // Neither sysfs nor devtmpfs offers a cheap way to wait for one node;
        // this runs only during a reset.
        PlatformSleepMs(kReappearStepMs);
    }
}

}  // namespace

namespace morlix::platform::tty {

void SetSystemRoots(const std::string& sysfs, const std::string& dev) {
    std::lock_guard<std::mutex> lock(g_table.Mutex());
    g_sysfs = sysfs;
    g_dev = dev;
}

}  // namespace morlix::platform::tty

extern "C" {

FT_STATUS FT_ListDevices(void* arg1, void* /*arg2*/, uint32_t flags) {
    if (arg1 == nullptr || flags != FT_LIST_NUMBER_ONLY) {
        return FT_INVALID_PARAMETER;
    }
    *static_cast<uint32_t*>(arg1) = static_cast<uint32_t>(ListPorts().size());
    return FT_OK;
}

FT_STATUS FT_Open(int index, FT_HANDLE* handle) {
    if (handle == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    const std::vector<Port> ports = ListPorts();
    if (index < 0 || static_cast<std::size_t>(index) >= ports.size()) {
        return FT_DEVICE_NOT_FOUND;
    }
    return OpenPort(ports[static_cast<std::size_t>(index)], handle);
}

FT_STATUS FT_CreateDeviceInfoList(uint32_t* count) {
    if (count == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    std::vector<Port> ports = ListPorts();
    for (Port& port : ports) {
        port.locked = LockedByAnyone(g_dev + "/" + port.name);
    }
    std::lock_guard<std::mutex> lock(g_table.Mutex());
    g_snapshot = std::move(ports);
    g_snapshotTaken = true;
    *count = static_cast<uint32_t>(g_snapshot.size());
    return FT_OK;
}

FT_STATUS FT_GetDeviceInfoDetail(uint32_t index, uint32_t* flags, uint32_t* type, uint32_t* id,
                                 uint32_t* locationId, void* serialNumber, void* description,
                                 FT_HANDLE* handle) {
    std::lock_guard<std::mutex> lock(g_table.Mutex());
    if (!g_snapshotTaken) {
        return FT_DEVICE_LIST_NOT_READY;
    }
    if (index >= g_snapshot.size()) {
        return FT_DEVICE_NOT_FOUND;
    }
    const Port& port = g_snapshot[index];
    // Another program's open shows only when it holds a flock on the tty, as
    // this backend does; TIOCEXCL alone cannot be seen without an open.
    FT_HANDLE open = nullptr;
    g_table.ForEachOpenLocked([&](const Device& device, FT_HANDLE each) {
        if (SamePort(device.port, port)) {
            open = each;
        }
    });
    const uint32_t portFlags = (open != nullptr || port.locked ? FT_FLAGS_OPENED : 0u) |
                               (port.highSpeed ? FT_FLAGS_HISPEED : 0u);
    morlix::platform::ReportDeviceInfo(
        {portFlags, port.type, port.id, port.location, port.serial, port.product, open}, flags,
        type, id, locationId, serialNumber, description, handle);
    return FT_OK;
}

FT_STATUS FT_OpenEx(void* arg, uint32_t how, FT_HANDLE* handle) {
    if (handle == nullptr ||
        (arg == nullptr && (how == FT_OPEN_BY_SERIAL_NUMBER || how == FT_OPEN_BY_DESCRIPTION))) {
        return FT_INVALID_PARAMETER;
    }
    const std::vector<Port> ports = ListPorts();
    for (const Port& port : ports) {
        bool match = false;
        switch (how) {
            case FT_OPEN_BY_SERIAL_NUMBER:
                match = morlix::platform::InfoTextMatches(
                    port.serial, static_cast<const char*>(arg), FT_SERIAL_NUMBER_SIZE);
                break;
            case FT_OPEN_BY_DESCRIPTION:
                match = morlix::platform::InfoTextMatches(
                    port.product, static_cast<const char*>(arg), FT_DESCRIPTION_SIZE);
                break;
            case FT_OPEN_BY_LOCATION:
                match = port.location != 0 && port.location == reinterpret_cast<uintptr_t>(arg);
                break;
            default:
                return FT_INVALID_PARAMETER;
        }
        if (match) {
            return OpenPort(port, handle);
        }
    }
    return FT_DEVICE_NOT_FOUND;
}

FT_STATUS FT_Close(FT_HANDLE handle) {
    Device* device = g_table.Find(handle);
    if (device == nullptr) {
        return FT_INVALID_HANDLE;
    }
    // The handle is gone whatever the device says; a failure still shows.
    // EINTR still closes the descriptor on Linux.
    const bool failed = device->fd >= 0 && close(device->fd) != 0 && errno != EINTR;
    std::lock_guard<std::mutex> lock(g_table.Mutex());
    device->fd = -1;
    g_table.FreeLocked(device);
    return failed ? FT_IO_ERROR : FT_OK;
}

FT_STATUS FT_SetTimeouts(FT_HANDLE handle, uint32_t readTimeoutMs, uint32_t writeTimeoutMs) {
    return morlix::platform::SetTimeouts(g_table, handle, readTimeoutMs, writeTimeoutMs);
}

FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, uint8_t milliseconds) {
    Device* device = g_table.Find(handle);
    if (device == nullptr) {
        return FT_INVALID_HANDLE;
    }
    if (device->fd < 0) {
        return FT_IO_ERROR;
    }
    // 1 ms is the lowest the chip takes.
    const uint8_t wanted = milliseconds == 0 ? 1 : milliseconds;
    const FT_STATUS status = ApplyLatency(device->fd, device->port, wanted);
    if (status == FT_OK) {
        device->latencyMs = wanted;
    }
    return status;
}

FT_STATUS FT_GetLatencyTimer(FT_HANDLE handle, uint8_t* milliseconds) {
    Device* device = g_table.Find(handle);
    if (device == nullptr) {
        return FT_INVALID_HANDLE;
    }
    if (milliseconds == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    if (device->fd < 0) {
        return FT_IO_ERROR;
    }
    // The driver's own word, the low-latency flag counted; a value the chip
    // could not hold says nothing.
    const long inUse = LatencyInUse(device->port);
    if (inUse < 0 || inUse > UINT8_MAX) {
        return FT_NOT_SUPPORTED;
    }
    *milliseconds = static_cast<uint8_t>(inUse);
    return FT_OK;
}

FT_STATUS FT_Write(FT_HANDLE handle, void* buffer, uint32_t length, uint32_t* written) {
    return morlix::platform::WriteHandle(g_table, handle, buffer, length, written, WithChannel);
}

FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, uint32_t length, uint32_t* received) {
    return morlix::platform::ReadHandle(g_table, handle, buffer, length, received, WithChannel);
}

FT_STATUS FT_ResetPort(FT_HANDLE handle) {
    Device* device = g_table.Find(handle);
    if (device == nullptr) {
        return FT_INVALID_HANDLE;
    }
    // The bridge's usbfs node, which only a user allowed to reset it can
    // open for writing; without it the tty stays open as it was.
    char node[64];
    std::snprintf(node, sizeof node, "/bus/usb/%03d/%03d", device->port.busnum,
                  device->port.devnum);
    const int usb = open((g_dev + node).c_str(), O_WRONLY | O_CLOEXEC);
    if (usb < 0) {
        return FT_NOT_SUPPORTED;
    }
    // The reset unbinds ftdi_sio and hangs the tty up; the kernel then makes
    // a new one, found by its USB location.
    if (device->fd >= 0) {
        close(device->fd);
        device->fd = -1;
    }
    // The wait counts from before the reset: a bridge pulled during one keeps
    // the kernel in the ioctl, waiting out its timeouts on a device that no
    // longer answers (about 16 s under QEMU), and the wait must not come on
    // top of that.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReappearMs);
    const bool reset = ioctl(usb, USBDEVFS_RESET, 0) == 0;
    close(usb);
    FT_STATUS status = Reopen(device, deadline);
    if (status == FT_OK) {
        const uint8_t latency = device->latencyMs;
        if (latency != 0) {
            status = ApplyLatency(device->fd, device->port, latency);
        }
    }
    if (!reset) {
        return FT_IO_ERROR;
    }
    return status;
}

FT_STATUS FT_Purge(FT_HANDLE handle, uint32_t mask) {
    Device* device = g_table.Find(handle);
    if (device == nullptr) {
        return FT_INVALID_HANDLE;
    }
    if (mask == 0 || (mask & ~(FT_PURGE_RX | FT_PURGE_TX)) != 0) {
        return FT_INVALID_PARAMETER;
    }
    if (device->fd < 0) {
        return FT_IO_ERROR;
    }
    // The kernel's queues for the tty. ftdi_sio keeps fetching from the chip,
    // so what the chip still holds comes within its latency timer, as bytes
    // still on the line would.
    const int queues =
        (mask & FT_PURGE_RX) != 0 ? ((mask & FT_PURGE_TX) != 0 ? TCIOFLUSH : TCIFLUSH) : TCOFLUSH;
    return tcflush(device->fd, queues) == 0 ? FT_OK : FT_IO_ERROR;
}

// Its USB or tty access is part of the program, so there is nothing to be
// missing: a bridge that cannot be reached shows in the call that tries it.
const char* PlatformBackendError(void) { return nullptr; }

}  // extern "C"
