// morlix-firmware: the emulated module firmware as a program of its own, so
// that a real FTDI path (a guest's libftdi talking to QEMU's emulated chip)
// can be answered by the same firmware that the unit tests use. QEMU's
// character device connects to the unix socket given here; every byte the
// guest writes to the chip arrives on it and every reply goes back through it.
//
//   morlix-firmware --socket PATH [--id N] [--child PORT:ID]...
//                   [--cut-short-on-command CMD[:K]] [--split-reply-on-command CMD:MS]
//                   [--state FILE]
//
// --cut-short-on-command   replies to CMD lose their last K bytes (default 1),
//                          as a module that stops answering mid-reply.
// --split-reply-on-command replies to CMD go out as their first byte, then
//                          the rest MS milliseconds later, so a reader can be
//                          timed on returning once its last byte has come.
// --state                  where the final state goes (default: stdout).
//
// The state is written when the peer closes the stream or on SIGTERM or
// SIGINT: one "key value" line each for the master, then one line per child.
//
// SIGUSR1 makes the next request go unanswered, as a module that hangs, and
// "morlix-firmware: holding the reply to command CMD" goes to stderr when it
// comes: a test can then unplug the chip while the guest waits for a reply.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "morlix/emulator/module_firmware.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

volatile std::sig_atomic_t g_holdNext = 0;
void OnHold(int) { g_holdNext = 1; }

struct Options {
    std::string socketPath;
    std::string statePath;
    int id = 1;
    std::vector<std::pair<int, int>> children;  // port, id
    int cutCommand = -1;
    int cutBytes = 1;
    int splitCommand = -1;
    int splitMs = 0;
};

[[noreturn]] void Usage(const char* why) {
    std::fprintf(stderr,
                 "morlix-firmware: %s\n"
                 "usage: morlix-firmware --socket PATH [--id N] [--child PORT:ID]...\n"
                 "       [--cut-short-on-command CMD[:K]] [--split-reply-on-command CMD:MS]\n"
                 "       [--state FILE]\n",
                 why);
    std::exit(2);
}

// Parses "A" or "A:B" with both parts in [0, max]; B keeps its value when absent.
bool ParsePair(const char* text, int& a, int& b, int maxA, int maxB, bool needB) {
    char* end = nullptr;
    long first = std::strtol(text, &end, 10);
    if (end == text || first < 0 || first > maxA) return false;
    a = static_cast<int>(first);
    if (*end == '\0') return !needB;
    if (*end != ':') return false;
    const char* rest = end + 1;
    long second = std::strtol(rest, &end, 10);
    if (end == rest || *end != '\0' || second < 0 || second > maxB) return false;
    b = static_cast<int>(second);
    return true;
}

Options ParseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) Usage(("missing value after " + arg).c_str());
        const char* value = argv[++i];
        int unused = 0;
        if (arg == "--socket") {
            o.socketPath = value;
        } else if (arg == "--state") {
            o.statePath = value;
        } else if (arg == "--id") {
            if (!ParsePair(value, o.id, unused, 255, 0, false)) Usage("bad --id");
        } else if (arg == "--child") {
            int port = 0, childId = 0;
            if (!ParsePair(value, port, childId, 255, 255, true)) Usage("bad --child");
            o.children.emplace_back(port, childId);
        } else if (arg == "--cut-short-on-command") {
            if (!ParsePair(value, o.cutCommand, o.cutBytes, 255, 256, false) || o.cutBytes < 1)
                Usage("bad --cut-short-on-command");
        } else if (arg == "--split-reply-on-command") {
            if (!ParsePair(value, o.splitCommand, o.splitMs, 255, 60000, true))
                Usage("bad --split-reply-on-command");
        } else {
            Usage(("unknown option " + arg).c_str());
        }
    }
    if (o.socketPath.empty()) Usage("--socket is required");
    return o;
}

std::string Hex(const uint8_t* bytes, std::size_t length) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(b, sizeof b, i ? " %02x" : "%02x", bytes[i]);
        s += b;
    }
    return s.empty() ? "-" : s;
}

std::string Decimal(const std::vector<uint8_t>& values) {
    std::string s;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) s += ' ';
        s += std::to_string(values[i]);
    }
    return s.empty() ? "-" : s;
}

void WriteModule(std::FILE* f, const char* prefix, const morlix::emu::ModuleFirmware& m) {
    std::fprintf(f, "%sid %u\n", prefix, m.id);
    std::fprintf(f, "%saux %u\n", prefix, m.auxByte);
    std::fprintf(f, "%ssettings %s\n", prefix, Hex(m.settings, sizeof m.settings).c_str());
    std::fprintf(f, "%scommands %s\n", prefix, Decimal(m.commands).c_str());
    std::fprintf(f, "%sreceived %s\n", prefix, Hex(m.received.data(), m.received.size()).c_str());
}

void WriteState(const Options& o, morlix::emu::ModuleFirmware& master, unsigned long cutReplies,
                unsigned long splitReplies, const char* end) {
    std::FILE* f = o.statePath.empty() ? stdout : std::fopen(o.statePath.c_str(), "w");
    if (!f) {
        std::perror("morlix-firmware: state file");
        return;
    }
    std::fprintf(f, "end %s\n", end);
    WriteModule(f, "", master);
    std::fprintf(f, "replies-cut %lu\n", cutReplies);
    std::fprintf(f, "replies-split %lu\n", splitReplies);
    for (const auto& [port, childId] : o.children) {
        morlix::emu::ModuleFirmware* child =
            master.FindChild(static_cast<uint8_t>(port), static_cast<uint8_t>(childId));
        if (!child) continue;
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "child %d:%d ", port, childId);
        WriteModule(f, prefix, *child);
    }
    if (f == stdout)
        std::fflush(f);
    else
        std::fclose(f);
}

bool WriteAll(int fd, const uint8_t* data, std::size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR && !g_stop) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

void SleepMs(int ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR && !g_stop) {
    }
}

// Binds under a temporary name and renames once listening, so that the socket
// path only appears when a client can connect to it.
int Listen(const std::string& path) {
    std::string temporary = path + ".binding";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (temporary.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "morlix-firmware: socket path too long\n");
        return -1;
    }
    std::memcpy(address.sun_path, temporary.c_str(), temporary.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    ::unlink(temporary.c_str());
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        std::perror("morlix-firmware: socket");
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = ParseOptions(argc, argv);

    // No SA_RESTART: a signal must break a blocking accept or read.
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    struct sigaction hold {};
    hold.sa_handler = OnHold;
    sigemptyset(&hold.sa_mask);
    hold.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &hold, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    morlix::emu::ModuleFirmware master(static_cast<uint8_t>(o.id));
    for (const auto& [port, childId] : o.children)
        master.AddChild(static_cast<uint8_t>(port), static_cast<uint8_t>(childId));

    int listener = Listen(o.socketPath);
    if (listener < 0) return 1;
    int peer = -1;
    while (peer < 0 && !g_stop) {
        peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0 && errno != EINTR) {
            std::perror("morlix-firmware: accept");
            break;
        }
    }
    ::close(listener);
    ::unlink(o.socketPath.c_str());

    unsigned long cutReplies = 0, splitReplies = 0;
    const char* end = "signal";
    std::vector<uint8_t> reply;
    reply.reserve(512);
    uint8_t chunk[4096];
    while (peer >= 0 && !g_stop) {
        ssize_t n = ::read(peer, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            end = n == 0 ? "closed" : "error";
            break;
        }
        std::size_t commandsBefore = master.commands.size();
        reply.clear();
        master.Receive(chunk, static_cast<std::size_t>(n), reply);
        // Faults apply only when this read completed exactly one request, so
        // the reply can be told apart from any other.
        int command = master.commands.size() == commandsBefore + 1 ? master.commands.back() : -1;
        if (command >= 0 && command == o.cutCommand && !reply.empty()) {
            std::size_t cut =
                std::min<std::size_t>(static_cast<std::size_t>(o.cutBytes), reply.size());
            reply.resize(reply.size() - cut);
            ++cutReplies;
        }
        bool ok = true;
        if (g_holdNext && master.commands.size() > commandsBefore) {
            g_holdNext = 0;
            std::fprintf(stderr, "morlix-firmware: holding the reply to command %d\n",
                         master.commands.back());
            std::fflush(stderr);
        } else if (command >= 0 && command == o.splitCommand && reply.size() > 1) {
            ok = WriteAll(peer, reply.data(), 1);
            SleepMs(o.splitMs);
            ok = ok && WriteAll(peer, reply.data() + 1, reply.size() - 1);
            ++splitReplies;
        } else if (!reply.empty()) {
            ok = WriteAll(peer, reply.data(), reply.size());
        }
        if (!ok) {
            end = "error";
            break;
        }
    }
    if (peer >= 0) ::close(peer);
    WriteState(o, master, cutReplies, splitReplies, end);
    return 0;
}
