// Runs inside the QEMU guest, after morlix-setid, against QEMU's emulated FTDI
// chip with morlix-firmware answering on the host. It drives the hardware
// build of the library through what the dialogue never touches and prints one
// line per finding for tests/qemu/run to judge:
//   CHECK ok <name>
//   CHECK FAIL <name>: <detail>
//   FIGURE <name> <value>
// Its exit status is the number of failed checks (capped at 100).
//
//   morlix-guest-check ID PORT:ID PORT:ID
//   morlix-guest-check-tty ID PORT:ID PORT:ID
//   morlix-guest-check[-tty] --reset-unplug
//   morlix-guest-check[-tty] --unplug-cycles N ID
//
// --reset-unplug resets the port over and over once a line has come on its
// input, while the host pulls the chip, and checks how long each reset took.
// --unplug-cycles is one long-lived process that opens the master, has an
// exchange cut short by the chip's removal, closes and opens again once the
// chip is back, N times, and checks that its open descriptors and threads
// come back to where they started.
// MORLIX_GUEST_MUTATE=skip-latency-reset leaves out root's reset of the
// latency timer, a broken variant that the run must catch.
//
// The second is the same check built with the tty backend (MORLIX_GUEST_TTY):
// ftdi_sio keeps the chip throughout, the floor for the round trips is the
// tty itself, its figures carry the prefix "tty_", and it also tries the
// latency an ordinary user gets.
//
// ID is the master's ID (the one the dialogue has just written), followed by
// the two children that the firmware serves. The firmware must be started
// with --cut-short-on-command 6 (ReadAuxByte's reply loses its status byte)
// and --split-reply-on-command 3:MS with MS = kSplitMs.
#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#ifndef MORLIX_GUEST_TTY
#include <ftdi.h>
#include <libusb.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "morlix/master/morlix.h"
#include "morlix/module/control_module.h"
#include "morlix/platform/d2xx.h"

namespace {

constexpr int kSplitMs = 50;
constexpr int kRounds = 3;
constexpr int kRoundTrips = 200;
constexpr uint8_t kAuxValue = 0x55;

int g_failures = 0;

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

#ifdef MORLIX_GUEST_TTY
constexpr const char* kFigurePrefix = "tty_";
constexpr const char* kCheckPrefix = "[tty] ";
#else
constexpr const char* kFigurePrefix = "";
constexpr const char* kCheckPrefix = "";
#endif

void Check(bool ok, const char* name, const char* detailFormat = "", ...)
    __attribute__((format(printf, 3, 4)));

void Check(bool ok, const char* name, const char* detailFormat, ...) {
    if (ok) {
        std::printf("CHECK ok %s%s\n", kCheckPrefix, name);
    } else {
        char detail[512];
        va_list arguments;
        va_start(arguments, detailFormat);
        std::vsnprintf(detail, sizeof detail, detailFormat, arguments);
        va_end(arguments);
        std::printf("CHECK FAIL %s%s: %s\n", kCheckPrefix, name, detail);
        ++g_failures;
    }
    std::fflush(stdout);
}

void Figure(const char* name, double value) {
    std::printf("FIGURE %s%s %.3f\n", kFigurePrefix, name, value);
    std::fflush(stdout);
}

// errorText with its line ends visible, for a failure's detail.
std::string Shown(const char* text) {
    std::string s;
    for (const char* p = text; *p; ++p) {
        if (*p == '\r')
            s += "\\r";
        else if (*p == '\n')
            s += "\\n";
        else
            s += *p;
    }
    return s;
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The FTDI interface that the kernel's ftdi_sio driver holds, or "".
std::string FtdiSioInterface() {
    std::string found;
    if (DIR* dir = opendir("/sys/bus/usb/drivers/ftdi_sio")) {
        while (dirent* entry = readdir(dir)) {
            if (std::strchr(entry->d_name, ':')) found = entry->d_name;
        }
        closedir(dir);
    }
    return found;
}

bool ParseChild(const char* text, int& port, int& id) {
    return std::sscanf(text, "%d:%d", &port, &id) == 2 && port >= 0 && port < 256 && id >= 0 &&
           id < 255;
}

void CheckOpen(Morlix& master, uint8_t id) {
    std::string heldBefore = FtdiSioInterface();
    Check(!heldBefore.empty(), "ftdi_sio holds the chip before Open", "no interface bound");

    uint8_t otherId = static_cast<uint8_t>(id == 0 ? 1 : id - 1);
    int opened = master.Open(otherId);
    Check(opened == 0 && master.ftHandle == nullptr &&
              std::strcmp(master.errorText, "Target ID device not found\r\n") == 0,
          "Open by an ID nobody has fails", "result %d, handle %p, errorText \"%s\"", opened,
          master.ftHandle, Shown(master.errorText).c_str());

    opened = master.Open(id);
    Check(opened == 1 && master.id == id, "Open by ID", "result %d, id %u, errorText \"%s\"",
          opened, master.id, Shown(master.errorText).c_str());
    // Open asks for the lowest timer, 1 ms on this chip: ftdi_sio's attribute
    // says so for the tty build, the chip itself for libftdi's.
    uint8_t timer = 0;
    const FT_STATUS read = FT_GetLatencyTimer(master.ftHandle, &timer);
    Check(read == FT_OK && timer == 1, "the latency timer reads back as the 1 ms Open set",
          "status %u, timer %u", read, timer);
#ifdef MORLIX_GUEST_TTY
    Check(FtdiSioInterface() == heldBefore, "ftdi_sio keeps the chip while it is open",
          "bound to \"%s\"", FtdiSioInterface().c_str());
    // Two programs must never interleave frames on one module.
    Morlix second;
    opened = second.Open(id);
    Check(opened == 0 && std::strcmp(second.errorText, "Target ID device not found\r\n") == 0,
          "a second open of the bridge is refused while the first holds it",
          "result %d, errorText \"%s\"", opened, Shown(second.errorText).c_str());
#else
    Check(FtdiSioInterface().empty(), "ftdi_sio detached by Open", "still bound to %s",
          FtdiSioInterface().c_str());
#endif
}

void CheckChildBatch(Morlix& master, int port1, int id1, int port2, int id2) {
    ControlModule first, second;
    int ok1 = first.Open(&master, static_cast<uint8_t>(port1), static_cast<uint8_t>(id1));
    int ok2 = second.Open(&master, static_cast<uint8_t>(port2), static_cast<uint8_t>(id2));
    Check(ok1 == 1 && ok2 == 1, "children open through command 8", "results %d %d: \"%s\" \"%s\"",
          ok1, ok2, Shown(first.errorText).c_str(), Shown(second.errorText).c_str());

    // The children's own IDs are cleared so that the replies must fill them.
    uint8_t reply1 = 0xEE, reply2 = 0xEE;
    int queued = first.Transfer(CM_CMD_GET_ID, nullptr, 0, &reply1, 1, 0);
    Check(queued == 1 && master.queuedCount == 1 && reply1 == 0xEE,
          "a request with sendNow 0 waits in the queue", "result %d, queued %u, reply %u", queued,
          master.queuedCount, reply1);
    int sent = second.Transfer(CM_CMD_GET_ID, nullptr, 0, &reply2, 1, 1);
    Check(sent == 1 && master.queuedCount == 0 && reply1 == id1 && reply2 == id2,
          "a batch of two children answers each in order",
          "result %d, queued %u, replies %u %u, errorText \"%s\" / master \"%s\"", sent,
          master.queuedCount, reply1, reply2, Shown(second.errorText).c_str(),
          Shown(master.errorText).c_str());
}

// A forwarding reply of 186 bytes: three full packets of 62 data bytes, the
// size at which a transfer ends without a short packet to close it.
void CheckLongBatch(Morlix& master, int port1, int id1, int port2, int id2) {
    ControlModule first, second;
    first.Open(&master, static_cast<uint8_t>(port1), static_cast<uint8_t>(id1));
    second.Open(&master, static_cast<uint8_t>(port2), static_cast<uint8_t>(id2));
    ModuleSettings written{{9, 8, 7, 6, 5, 4, 3, 2}, 1.25f};
    int ok = first.WriteSettings(&written);
    Check(ok == 1, "a child's WriteSettings through command 8", "errorText \"%s\"",
          Shown(first.errorText).c_str());

    // Six settings replies of 4 + 14 bytes and eleven ID replies of 4 + 3
    // bytes, with the master's status byte: 6 * 18 + 11 * 7 + 1 = 186.
    ModuleSettings read{};
    uint8_t readId = 0;
    int queued = 0;
    for (int i = 0; i < 6; ++i)
        queued += first.Transfer(CM_CMD_READ_SETTINGS, nullptr, 0,
                                 reinterpret_cast<uint8_t*>(&read), sizeof read, 0);
    for (int i = 0; i < 10; ++i)
        queued += second.Transfer(CM_CMD_GET_ID, nullptr, 0, &readId, 1, 0);
    int sent = second.Transfer(CM_CMD_GET_ID, nullptr, 0, &readId, 1, 1);
    Check(queued == 16 && sent == 1 && master.ReceivedLength() == 186 &&
              std::memcmp(&read, &written, sizeof read) == 0 && readId == id2 &&
              first.status == CM_STATUS_OK && second.status == CM_STATUS_OK,
          "a batch of 17 whose reply fills three packets exactly",
          "queued %d of 16, sent %d, received %u of 186, id %u, statuses %u %u, errorText \"%s\"",
          queued, sent, master.ReceivedLength(), readId, first.status, second.status,
          Shown(master.errorText).c_str());
}

const ModuleSettings kSettings{{1, 2, 3, 4, 5, 6, 7, 8}, 0.5f};  // a timeout of 1500 ms

void CheckSettings(Morlix& master) {
    ModuleSettings written = kSettings;
    int ok = master.WriteSettings(&written);
    Check(ok == 1 && master.timeoutMs == 1500, "WriteSettings sets the timeouts from timeSeconds",
          "result %d, timeoutMs %u, errorText \"%s\"", ok, master.timeoutMs,
          Shown(master.errorText).c_str());
    ModuleSettings read{};
    ok = master.ReadSettings(&read);
    Check(ok == 1 && std::memcmp(&read, &written, sizeof read) == 0,
          "ReadSettings returns what was written", "result %d, errorText \"%s\"", ok,
          Shown(master.errorText).c_str());
}

// How many USB resets the guest's kernel has logged, or -1 where its log
// cannot be read.
std::string KernelLog() {
    constexpr int kReadAll = 3, kSizeBuffer = 10;
    const int size = klogctl(kSizeBuffer, nullptr, 0);
    if (size <= 0) return "";
    std::vector<char> log(static_cast<std::size_t>(size));
    const int n = klogctl(kReadAll, log.data(), size);
    if (n < 0) return "";
    return std::string(log.data(), static_cast<std::size_t>(n));
}

int KernelUsbResets() {
    const std::string text = KernelLog();
    if (text.empty()) return -1;
    int count = 0;
    for (std::size_t at = 0;
         (at = text.find("reset full-speed USB device", at)) != std::string::npos; ++at)
        ++count;
    return count;
}

void CheckReset(Morlix& master, uint8_t id) {
    uint32_t before = master.timeoutMs;
    const int resetsBefore = KernelUsbResets();
    Clock::time_point start = Clock::now();
    int ok = master.Reset();
    double ms = MsSince(start);
    const int resetsAfter = KernelUsbResets();
    // The library's own pause makes any Reset last; only the kernel can tell
    // that the chip went through a USB reset.
    Check(resetsBefore >= 0 && resetsAfter == resetsBefore + 1,
          "Reset re-enumerated the chip (one more USB reset in the guest kernel's log)",
          "the log counted %d resets before, %d after", resetsBefore, resetsAfter);
    Check(ok == 1 && master.timeoutMs == before && ms >= 300,
          "Reset resets the USB port and restores the timeout",
          "result %d, timeoutMs %u (was %u), %.0f ms, errorText \"%s\"", ok, master.timeoutMs,
          before, ms, Shown(master.errorText).c_str());
    Figure("reset_ms", ms);
#ifdef MORLIX_GUEST_TTY
    Check(FtdiSioInterface() != "", "ftdi_sio holds the chip again after Reset", "unbound");
#endif
    master.id = 0;
    ok = master.GetModuleId();
    Check(ok == 1 && master.id == id, "an exchange after Reset",
          "result %d, id %u, errorText \"%s\"", ok, master.id, Shown(master.errorText).c_str());
}

// The firmware holds back all but the first byte of Command3's reply for
// kSplitMs: the read must end as soon as the rest is there, not at its timeout.
double SplitReplyMs(Morlix& master, const char* name) {
    Clock::time_point start = Clock::now();
    int ok = master.Command3();
    double ms = MsSince(start);
    Check(ok == 1 && ms >= kSplitMs && ms < kSplitMs + 250, name,
          "result %d after %.1f ms (parts %d ms apart, timeout %u ms), errorText \"%s\"", ok, ms,
          kSplitMs, master.timeoutMs, Shown(master.errorText).c_str());
    return ms;
}

void CheckSplitReply(Morlix& master) {
    double ms =
        SplitReplyMs(master, "a reply in two parts ends the read when its last byte has come");
    Figure("split_reply_late_ms", ms - kSplitMs);
}

// timeSeconds -1 gives a timeout of 0, no limit: the read then waits in
// slices that libusb must never see as 0, its own "forever".
void CheckNoTimeout(Morlix& master) {
    ModuleSettings unlimited = kSettings;
    unlimited.timeSeconds = -1.0f;
    int ok = master.WriteSettings(&unlimited);
    Check(ok == 1 && master.timeoutMs == 0, "WriteSettings with timeSeconds -1 lifts the timeout",
          "result %d, timeoutMs %u", ok, master.timeoutMs);
    SplitReplyMs(master, "without a timeout a reply in two parts still ends the read");
    ModuleSettings restored = kSettings;
    ok = master.WriteSettings(&restored);
    Check(ok == 1 && master.timeoutMs == 1500, "WriteSettings puts the timeout back",
          "result %d, timeoutMs %u", ok, master.timeoutMs);
}

// The firmware drops the status byte of ReadAuxByte's reply.
void CheckCutShort(Morlix& master) {
    int ok = master.WriteAuxByte(kAuxValue);
    Check(ok == 1, "WriteAuxByte", "errorText \"%s\"", Shown(master.errorText).c_str());
    Clock::time_point start = Clock::now();
    ok = master.ReadAuxByte();
    double ms = MsSince(start);
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "Read size missmatch: required 2  actual 1  Status %d\r\n", kAuxValue);
    Check(ok == 0 && std::strcmp(master.errorText, expected) == 0,
          "a reply cut short fails with the size mismatch", "result %d, errorText \"%s\"", ok,
          Shown(master.errorText).c_str());
    double timeout = master.timeoutMs;
    Check(ms >= timeout - 5 && ms < timeout + 300, "a reply cut short takes the read timeout",
          "%.0f ms against a timeout of %.0f ms", ms, timeout);
    Figure("cut_short_ms", ms);
    Figure("read_timeout_ms", timeout);
    ok = master.GetModuleId();
    Check(ok == 1, "an exchange after a reply cut short", "errorText \"%s\"",
          Shown(master.errorText).c_str());
}

void LibraryRoundTrips(Morlix& master, uint8_t id, std::vector<double>& times) {
    int wrong = 0;
    for (int i = 0; i < kRoundTrips; ++i) {
        Clock::time_point start = Clock::now();
        int ok = master.GetModuleId();
        times.push_back(MsSince(start));
        if (!ok || master.id != id) ++wrong;
    }
    Check(wrong == 0, "GetModuleId round trips through the library", "%d of %d failed", wrong,
          kRoundTrips);
}

#ifdef MORLIX_GUEST_TTY
// The ttyUSB device of the emulated chip, or "".
std::string TtyName() {
    std::string found;
    if (DIR* dir = opendir("/sys/bus/usb-serial/devices")) {
        while (dirent* entry = readdir(dir)) {
            if (std::strncmp(entry->d_name, "ttyUSB", 6) == 0) found = entry->d_name;
        }
        closedir(dir);
    }
    return found;
}

// The same request and reply straight on the tty, as a floor for the
// library's and the backend's own cost.
void RawRoundTrips(uint8_t id, std::vector<double>& times, int count = kRoundTrips) {
    int wrong = 0;
    std::string path = "/dev/" + TtyName();
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tio{};
    if (fd >= 0 && tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        tcsetattr(fd, TCSANOW, &tio);
        tcflush(fd, TCIOFLUSH);
        for (int i = 0; i < count; ++i) {
            unsigned char request = CM_CMD_GET_ID;
            unsigned char reply[2] = {};
            Clock::time_point start = Clock::now();
            int got = 0;
            if (write(fd, &request, 1) == 1) {
                while (got < 2 && MsSince(start) < 1000) {
                    pollfd p{fd, POLLIN, 0};
                    if (poll(&p, 1, 1000) != 1) break;
                    ssize_t n = read(fd, reply + got, 2 - got);
                    if (n <= 0) break;
                    got += static_cast<int>(n);
                }
            }
            times.push_back(MsSince(start));
            if (got != 2 || reply[0] != id || reply[1] != CM_STATUS_OK) ++wrong;
        }
    } else {
        ++wrong;
    }
    if (fd >= 0) close(fd);
    Check(wrong == 0, "raw tty round trips", "%d failed on %s", wrong, path.c_str());
}

long ReadLatency(const std::string& tty) {
    long value = -1;
    if (FILE* f =
            std::fopen(("/sys/bus/usb-serial/devices/" + tty + "/latency_timer").c_str(), "r")) {
        if (std::fscanf(f, "%ld", &value) != 1) value = -1;
        std::fclose(f);
    }
    return value;
}

// What the kernel's sysfs says of QEMU's chip (an FT232BM, serial MORLIX1, on
// port 1 of bus 1), and opening it by serial number and by location.
void CheckDeviceInfo() {
    uint32_t count = 0;
    FT_STATUS status = FT_CreateDeviceInfoList(&count);
    uint32_t flags = 99, type = 99, id = 0, location = 0;
    char serial[FT_SERIAL_NUMBER_SIZE] = {};
    char description[FT_DESCRIPTION_SIZE] = {};
    if (status == FT_OK && count == 1)
        status =
            FT_GetDeviceInfoDetail(0, &flags, &type, &id, &location, serial, description, nullptr);
    Check(status == FT_OK && count == 1 && flags == 0 && type == FT_DEVICE_BM &&
              id == 0x04036001u && location == 0x01100000u && std::strcmp(serial, "MORLIX1") == 0,
          "device info from sysfs",
          "status %u, count %u, flags %u, type %u, id %08x, location %08x, serial \"%s\"", status,
          count, flags, type, id, location, serial);
    std::printf("CHECK note [tty] description \"%s\"\n", description);

    char wanted[] = "MORLIX1";
    FT_HANDLE h = nullptr;
    status = FT_OpenEx(wanted, FT_OPEN_BY_SERIAL_NUMBER, &h);
    FT_HANDLE reported = nullptr;
    FT_CreateDeviceInfoList(&count);
    FT_GetDeviceInfoDetail(0, &flags, nullptr, nullptr, nullptr, nullptr, nullptr, &reported);
    Check(status == FT_OK && reported == h && (flags & FT_FLAGS_OPENED) != 0,
          "open by serial number, then shown as open", "status %u, flags %u", status, flags);
    if (status == FT_OK) FT_Close(h);
    status = FT_OpenEx(reinterpret_cast<void*>(uintptr_t{0x01100000}), FT_OPEN_BY_LOCATION, &h);
    Check(status == FT_OK, "open by location", "status %u", status);
    if (status == FT_OK) FT_Close(h);
}

// The port's low-latency flag as ftdi_sio reports it: 1 on, 0 off, -1 where
// the tty cannot be asked.
int LowLatencyFlag(const std::string& tty) {
    int fd = open(("/dev/" + tty).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    serial_struct serial{};
    int flag = -1;
    if (fd >= 0 && ioctl(fd, TIOCGSERIAL, &serial) == 0)
        flag = (serial.flags & ASYNC_LOW_LATENCY) != 0 ? 1 : 0;
    if (fd >= 0) close(fd);
    return flag;
}

// What root alone may do: the flag through TIOCSSERIAL, the timer in sysfs.
void SetLatencyAsRoot(const std::string& tty, bool lowLatency, int timerMs) {
    int fd = open(("/dev/" + tty).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    serial_struct serial{};
    if (fd >= 0 && ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        if (lowLatency)
            serial.flags |= ASYNC_LOW_LATENCY;
        else
            serial.flags &= ~ASYNC_LOW_LATENCY;
        ioctl(fd, TIOCSSERIAL, &serial);
    }
    if (fd >= 0) close(fd);
    if (FILE* f =
            std::fopen(("/sys/bus/usb-serial/devices/" + tty + "/latency_timer").c_str(), "w")) {
        std::fprintf(f, "%d\n", timerMs);
        std::fclose(f);
    }
}

// The latency an ordinary user gets from FT_SetLatencyTimer(h, 0): only the
// low-latency flag, since latency_timer is root's. The tty is opened to all
// for the test, as the dialout group would let the user in.
void CheckUserLatency(uint8_t id) {
    const std::string tty = TtyName();
    Figure("latency_default_ms", static_cast<double>(ReadLatency(tty)));
    // The chip left at 1 ms, as an earlier low-latency program would leave
    // it; then back to the driver's usual 16 ms with the flag off, so that
    // the user's 1 ms is the user's own doing.
    SetLatencyAsRoot(tty, true, 1);
    const char* mutate = std::getenv("MORLIX_GUEST_MUTATE");
    if (!mutate || std::strcmp(mutate, "skip-latency-reset") != 0) SetLatencyAsRoot(tty, false, 16);
    const long cleared = ReadLatency(tty);
    const int clearedFlag = LowLatencyFlag(tty);
    Figure("latency_cleared_ms", static_cast<double>(cleared));
    Check(cleared == 16 && clearedFlag == 0,
          "root's reset put the latency timer back to 16 ms with the low-latency flag off",
          "latency_timer %ld, flag %d", cleared, clearedFlag);
    std::vector<double> slow, fast;
    RawRoundTrips(id, slow, 50);

    chmod(("/dev/" + tty).c_str(), 0666);
    pid_t child = fork();
    if (child == 0) {
        if (setgid(1000) != 0 || setuid(1000) != 0) _exit(10);
        FT_HANDLE h = nullptr;
        if (FT_Open(0, &h) != FT_OK) _exit(11);
        FT_STATUS status = FT_SetLatencyTimer(h, 0);
        std::printf("FIGURE tty_user_latency_status %u\n", status);
        std::printf("FIGURE tty_user_latency_ms %ld\n", ReadLatency(tty));
        std::fflush(stdout);
        FT_Close(h);
        _exit(status == FT_OK ? 0 : 12);
    }
    int status = -1;
    waitpid(child, &status, 0);
    // ftdi_sio keeps both after the user's close, so root can read them.
    const long userLatency = ReadLatency(tty);
    const int userFlag = LowLatencyFlag(tty);
    Check(WIFEXITED(status) && WEXITSTATUS(status) == 0 && userLatency == 1 && userFlag == 1,
          "an ordinary user's FT_SetLatencyTimer(0) sets the low-latency flag and a 1 ms timer",
          "child status %d, latency_timer %ld, flag %d", status, userLatency, userFlag);
    RawRoundTrips(id, fast, 50);
    const double slowMs = Median(slow), fastMs = Median(fast);
    Figure("latency_16_round_trip_ms", slowMs);
    Figure("latency_1_round_trip_ms", fastMs);
    // A chip that kept a short reply for its timer would answer a 2-byte
    // request in about 16 ms; at the 1 ms setting that must not show.
    Check(!fast.empty() && fastMs < 8, "a round trip at the user's 1 ms setting takes under 8 ms",
          "median %.2f ms (%.2f ms at 16 ms)", fastMs, slowMs);
    std::printf(
        "CHECK note [tty] the chip %s latency timer: round trip median %.2f ms at "
        "16 ms, %.2f ms at 1 ms\n",
        slowMs - fastMs > 4 ? "imposes a" : "imposes no", slowMs, fastMs);
}

#else
// The same request and reply through libftdi alone, as a floor for the
// library's own cost. An idle read of QEMU's chip ends in a USB timeout rather
// than in an empty read; both mean "nothing yet".
void RawRoundTrips(uint8_t id, std::vector<double>& times, int count = kRoundTrips) {
    ftdi_context* context = ftdi_new();
    ftdi_device_list* list = nullptr;
    int wrong = 0;
    // Handing the chip back to ftdi_sio on close, as the backend does.
    if (context) context->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
    if (context && ftdi_usb_find_all(context, &list, 0, 0) > 0 &&
        ftdi_usb_open_dev(context, list->dev) == 0) {
        ftdi_set_latency_timer(context, 1);
        context->usb_read_timeout = 1000;
        for (int i = 0; i < count; ++i) {
            unsigned char request = CM_CMD_GET_ID;
            unsigned char reply[2] = {};
            Clock::time_point start = Clock::now();
            int got = 0;
            if (ftdi_write_data(context, &request, 1) == 1) {
                while (got < 2 && MsSince(start) < 1000) {
                    int n = ftdi_read_data(context, reply + got, 2 - got);
                    if (n > 0) got += n;
                    if (n < 0 && n != LIBUSB_ERROR_TIMEOUT) break;
                }
            }
            times.push_back(MsSince(start));
            if (got != 2 || reply[0] != id || reply[1] != CM_STATUS_OK) ++wrong;
        }
        ftdi_usb_close(context);
    } else {
        ++wrong;
    }
    Check(wrong == 0, "raw libftdi round trips", "%d failed (%s)", wrong,
          context ? ftdi_get_error_string(context) : "no context");
    if (list) ftdi_list_free(&list);
    if (context) ftdi_free(context);
}

#endif

#ifdef MORLIX_GUEST_TTY
constexpr const char* kBuildName = "tty";
#else
constexpr const char* kBuildName = "libftdi";
#endif

// The time stamp of a kernel log line "[   12.345678] ...".
double LogSeconds(const std::string& log, std::size_t lineStart) {
    double seconds = -1;
    if (std::sscanf(log.c_str() + lineStart, "<%*d>[%lf]", &seconds) != 1 &&
        std::sscanf(log.c_str() + lineStart, "[%lf]", &seconds) != 1)
        seconds = -1;
    return seconds;
}

// How long the guest's kernel kept the last USB reset before it let go of
// the pulled chip: from its last "reset ... USB device" line to the "USB
// disconnect" line after it, in ms; 0 where the chip went between resets.
double KernelResetHoldMs() {
    const std::string log = KernelLog();
    const std::size_t disconnect = log.rfind("USB disconnect");
    if (disconnect == std::string::npos) return 0;
    const std::size_t reset = log.rfind("reset full-speed USB device", disconnect);
    if (reset == std::string::npos) return 0;
    const auto lineOf = [&](std::size_t at) {
        const std::size_t newline = log.rfind('\n', at);
        return newline == std::string::npos ? 0 : newline + 1;
    };
    const double from = LogSeconds(log, lineOf(reset)), to = LogSeconds(log, lineOf(disconnect));
    return from < 0 || to < from ? 0 : (to - from) * 1000;
}

// FT_ResetPort over and over while the host pulls the chip. Every call must
// return within the backend's own 5 s, or, where the kernel itself held the
// reset longer (it then waits out its timeouts on a device that no longer
// answers, with the device locked), within a second of the kernel
// letting go; the call that meets the pulled chip must say so.
int ResetUnplug() {
    constexpr double kOwnBoundMs = 5000 + 500;  // the backends' 5 s, and slack for the emulator
    FT_HANDLE h = nullptr;
    FT_STATUS status = FT_Open(0, &h);
    Check(status == FT_OK, "open for the reset round", "status %u", status);
    if (status != FT_OK) return std::min(g_failures, 100);
    FT_SetTimeouts(h, 5000, 5000);
    std::printf("@@RESET-ARM %s\n", kBuildName);
    std::fflush(stdout);
    char line[64];
    if (!std::fgets(line, sizeof line, stdin)) line[0] = '\0';
    double worst = 0, lastMs = 0;
    int calls = 0;
    Clock::time_point begin = Clock::now();
    while (status == FT_OK && MsSince(begin) < 8000) {
        Clock::time_point start = Clock::now();
        status = FT_ResetPort(h);
        lastMs = MsSince(start);
        worst = std::max(worst, lastMs);
        ++calls;
    }
    std::printf("@@RESET-CALLS %s %d %u %.0f\n", kBuildName, calls, status, lastMs);
    const double kernelMs = KernelResetHoldMs();
    const double boundMs = std::max(kOwnBoundMs, kernelMs + 1000);
    Figure("reset_unplug_ms", lastMs);
    Figure("reset_unplug_worst_ms", worst);
    Figure("reset_unplug_kernel_ms", kernelMs);
    Check(status != FT_OK, "FT_ResetPort reports the chip pulled during a reset",
          "%d calls in %.0f ms all returned FT_OK", calls, MsSince(begin));
    Check(worst < boundMs,
          "every FT_ResetPort returned within 5 s, or 1 s after the kernel let go of the pulled "
          "chip",
          "the slowest of %d took %.0f ms (the last %.0f ms, status %u); the kernel held its "
          "reset %.0f ms",
          calls, worst, lastMs, status, kernelMs);
    // However long the kernel holds on, no reset may hang for good.
    Check(worst < 20000, "no FT_ResetPort took 20 s or more while the chip was pulled",
          "the slowest took %.0f ms", worst);
    Clock::time_point start = Clock::now();
    FT_Close(h);
    Check(MsSince(start) < kOwnBoundMs, "FT_Close after the pulled reset returns at once",
          "%.0f ms", MsSince(start));
    return std::min(g_failures, 100);
}

// Every entry of a /proc directory but "." and "..".
std::vector<std::string> ProcEntries(const char* path) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path)) {
        while (dirent* entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        }
        closedir(dir);
    }
    return names;
}

// The process's open descriptors, each with what it names; the one that
// lists them is closed again before anyone looks.
std::map<int, std::string> OpenDescriptors() {
    std::map<int, std::string> open;
    for (const std::string& name : ProcEntries("/proc/self/fd")) {
        char target[256] = {};
        const std::string link = "/proc/self/fd/" + name;
        if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;  // the lister's own
        open[std::atoi(name.c_str())] = target;
    }
    return open;
}

std::size_t Threads() { return ProcEntries("/proc/self/task").size(); }

bool ChipPresent() {
    for (const std::string& name : ProcEntries("/sys/bus/usb/devices")) {
        char vendor[8] = {};
        if (FILE* f = std::fopen(("/sys/bus/usb/devices/" + name + "/idVendor").c_str(), "r")) {
            if (!std::fgets(vendor, sizeof vendor, f)) vendor[0] = '\0';
            std::fclose(f);
        }
        if (std::strncmp(vendor, "0403", 4) == 0) return true;
    }
    return false;
}

// The chip back as the kernel makes it: present, held by ftdi_sio, its tty
// there.
bool ChipSettled() {
    if (!ChipPresent() || FtdiSioInterface().empty()) return false;
    std::string tty;
    for (const std::string& name : ProcEntries("/sys/bus/usb-serial/devices"))
        if (name.compare(0, 6, "ttyUSB") == 0) tty = name;
    struct stat node {};
    return !tty.empty() && stat(("/dev/" + tty).c_str(), &node) == 0;
}

bool WaitFor(bool (*condition)(), double ms) {
    Clock::time_point start = Clock::now();
    while (!condition()) {
        if (MsSince(start) > ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
bool ChipGone() { return !ChipPresent(); }

// What is open now and was not at the start, as "fd -> target", or "".
std::string Leaked(const std::map<int, std::string>& start, const std::map<int, std::string>& now) {
    std::string leaked;
    for (const auto& [fd, target] : now) {
        const auto was = start.find(fd);
        if (was == start.end() || was->second != target)
            leaked += (leaked.empty() ? "" : ", ") + std::to_string(fd) + " -> " + target;
    }
    return leaked;
}

// One process through several removals: each time it opens the master, has
// an exchange answered, then one whose reply the firmware holds back while
// the host pulls the chip, closes, and waits for the chip to come back.
// Whatever a backend keeps of a bridge that went away (a descriptor it
// never closed, a thread that never ended) adds up here, where a program
// that exits after its failure never shows it.
int UnplugCycles(int cycles, uint8_t id) {
    const std::map<int, std::string> start = OpenDescriptors();
    const std::size_t startThreads = Threads();
    std::string counts, leaked;
    bool allBack = true;
    int failedReads = 0;
    const auto account = [&](const char* when) {
        const std::map<int, std::string> now = OpenDescriptors();
        const std::size_t threads = Threads();
        char entry[96];
        std::snprintf(entry, sizeof entry, "%s%s: %zu/%zu", counts.empty() ? "" : ", ", when,
                      now.size(), threads);
        counts += entry;
        if (now != start || threads != startThreads) {
            allBack = false;
            if (leaked.empty()) leaked = Leaked(start, now);
        }
    };
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        {
            Morlix master;
            // Longer than any removal takes under load: the read must end by
            // the removal, not by its timeout.
            master.timeoutMs = 5000;
            const int opened = master.Open(id);
            const int answered = opened ? master.GetModuleId() : 0;
            Check(opened == 1 && answered == 1 && master.id == id,
                  "each unplug cycle opens the master and has an exchange answered",
                  "cycle %d: open %d, exchange %d, id %u, errorText \"%s\"", cycle, opened,
                  answered, master.id, Shown(master.errorText).c_str());
            if (!opened) return std::min(g_failures, 100);
            std::printf("@@CYCLES-ARM %s %d\n", kBuildName, cycle);
            std::fflush(stdout);
            char line[64];
            if (!std::fgets(line, sizeof line, stdin)) line[0] = '\0';
            // The firmware holds this reply back; the host pulls the chip.
            const int cut = master.GetModuleId();
            if (cut == 0 && std::strncmp(master.errorText, "Fail in FT_Read ", 16) == 0)
                ++failedReads;
            else
                std::printf("CHECK note %scycle %d: the cut exchange gave %d, \"%s\"\n",
                            kCheckPrefix, cycle, cut, Shown(master.errorText).c_str());
            master.Close();
        }
        const bool gone = WaitFor(ChipGone, 10000);
        std::printf("@@CYCLES-GONE %s %d\n", kBuildName, cycle);
        std::fflush(stdout);
        const bool back = gone && WaitFor(ChipSettled, 30000);
        Check(gone && back, "the chip goes and comes back in each unplug cycle",
              "cycle %d: gone %d, back %d", cycle, gone, back);
        if (!back) return std::min(g_failures, 100);
        char when[32];
        std::snprintf(when, sizeof when, "after %d", cycle);
        account(when);
    }
    {
        Morlix master;
        const int ok = master.Open(id) && master.GetModuleId() && master.id == id;
        Check(ok, "the master answers after the last unplug cycle", "errorText \"%s\"",
              Shown(master.errorText).c_str());
        master.Close();
    }
    account("at the end");
    Check(failedReads == cycles, "each cut exchange failed in FT_Read, by the removal",
          "%d of %d did", failedReads, cycles);
    Check(allBack, "descriptors and threads are back where they started after each unplug",
          "descriptors/threads at the start %zu/%zu, then %s; left open: %s", start.size(),
          startThreads, counts.c_str(), leaked.empty() ? "none" : leaked.c_str());
    Figure("unplug_cycles_descriptors", static_cast<double>(start.size()));
    Figure("unplug_cycles_threads", static_cast<double>(startThreads));
    std::printf("@@CYCLES-COUNTS %s %zu/%zu, %s\n", kBuildName, start.size(), startThreads,
                counts.c_str());
    std::fflush(stdout);
    return std::min(g_failures, 100);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--reset-unplug") == 0) return ResetUnplug();
    if (argc == 4 && std::strcmp(argv[1], "--unplug-cycles") == 0) {
        const int cycles = std::atoi(argv[2]), id = std::atoi(argv[3]);
        if (cycles < 1 || id < 0 || id > 254) {
            std::fprintf(stderr, "usage: morlix-guest-check --unplug-cycles N ID\n");
            return 100;
        }
        return UnplugCycles(cycles, static_cast<uint8_t>(id));
    }
    int id = 0, port1 = 0, id1 = 0, port2 = 0, id2 = 0;
    if (argc != 4 || std::sscanf(argv[1], "%d", &id) != 1 || id < 0 || id > 254 ||
        !ParseChild(argv[2], port1, id1) || !ParseChild(argv[3], port2, id2)) {
        std::fprintf(stderr, "usage: morlix-guest-check ID PORT:ID PORT:ID\n");
        return 100;
    }
    const uint8_t masterId = static_cast<uint8_t>(id);
#ifdef MORLIX_GUEST_TTY
    CheckDeviceInfo();
    CheckUserLatency(masterId);
#endif
    {
        Morlix master;
        CheckOpen(master, masterId);
        if (master.ftHandle) {
            CheckChildBatch(master, port1, id1, port2, id2);
            CheckLongBatch(master, port1, id1, port2, id2);
            CheckSettings(master);
            CheckReset(master, masterId);
            CheckSplitReply(master);
            CheckNoTimeout(master);
            CheckCutShort(master);
        }
    }
    // Rounds of each in turn, so that a slow spell of the emulator weighs on
    // both sides alike.
    std::vector<double> library, raw;
    library.reserve(kRounds * kRoundTrips);
    raw.reserve(kRounds * kRoundTrips);
    for (int round = 0; round < kRounds; ++round) {
        Morlix master;
        if (master.Open(masterId)) {
#ifdef MORLIX_GUEST_TTY
            if (round == 0) Figure("latency_open_ms", static_cast<double>(ReadLatency(TtyName())));
#endif
            LibraryRoundTrips(master, masterId, library);
        }
        master.Close();
        RawRoundTrips(masterId, raw);
    }
    Check(library.size() == raw.size(), "both round trip series complete", "%zu against %zu",
          library.size(), raw.size());
    if (!library.empty() && !raw.empty()) {
        Figure("getid_library_median_ms", Median(library));
        Figure("getid_library_worst_ms", *std::max_element(library.begin(), library.end()));
        Figure("getid_raw_median_ms", Median(raw));
        Figure("getid_ratio", Median(library) / Median(raw));
    }
    return std::min(g_failures, 100);
}
