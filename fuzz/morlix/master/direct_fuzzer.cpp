// Feeds arbitrary replies to the master's own commands over a fuzzed line
// (fuzz/support/fuzzed_line.h): a sequence of operations on one Morlix, each
// answered by bytes from the input (none, short, exact, long; what a long
// reply leaves on a line in step reaches the next read, so replies also come
// split across exchanges), while the planned D2XX failures hit where the
// input says.
//
// Input layout:
//   byte 0     bit 0: a second bridge is attached, its module answering with
//              the ID in byte 1 (so that Open by ID may move on to it)
//              bit 1: no bridge at all; bit 2: the backend says why;
//              bit 3: FT_ListDevices fails once the master is open
//   byte 1     that module's ID
//   bytes 2-7  three planned faults (see morlix::fuzz::ReadPlan)
//   then, per operation, until the input ends:
//     op       bits 0-3 pick the operation (below), bits 4-7 are spare
//     arg      the operation's argument (an ID, a byte, a settings pick)
//     n        how many reply bytes follow
//     n bytes  what bridge 0 answers to the operation's write
// Missing bytes read as 0.
//
// Beyond the sanitizers and the line's own checks (a purge exactly when the
// line is out of step, no stale byte read after a fault), it traps when a
// result is not 0 or 1, when a failure leaves no message, when an exchange
// that met an injected failure succeeds, when the master read another count
// than the line gave it, when its status is not the last byte read, when a
// reply that was not complete was copied anywhere, when a complete one was
// copied wrongly, and when a device is left open: after a failed Open, after
// Close, or after the master is gone.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "fuzz/support/fuzzed_line.h"
#include "fuzz/support/input_reader.h"
#include "morlix/master/morlix.h"
#include "morlix/module/control_module.h"

namespace {

constexpr uint8_t kSentinel = 0xA5;

void Require(bool condition) {
    if (!condition) __builtin_trap();
}

enum Op : uint8_t {
    kGetId,
    kSetId,
    kReadAux,
    kWriteAux,
    kCommand3,
    kReadSettings,
    kWriteSettings,
    kOpenById,
    kClose,
    kReset,
    kOpenBySerial,
    kOpenByLocation,
    kOversized,
    kOpCount
};

// Reply data bytes each command reads before its status byte; -1 when the
// operation writes no frame of its own.
int ReplyData(Op op) {
    switch (op) {
        case kGetId:
        case kReadAux:
        case kCommand3:
            return 1;
        case kSetId:
        case kWriteAux:
        case kWriteSettings:
            return 0;
        case kReadSettings:
            return 12;
        default:
            return -1;
    }
}

const float kTimes[] = {0.0f,
                        1.5f,
                        -1.0f,
                        1e20f,
                        -1e20f,
                        std::numeric_limits<float>::quiet_NaN(),
                        std::numeric_limits<float>::infinity(),
                        4294967.0f};

using morlix::fuzz::Reader;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, std::size_t size) {
    Reader in{input, size};
    const uint8_t flags = in.Byte();
    const uint8_t secondId = in.Byte();
    uint8_t plan[6];
    for (uint8_t& b : plan) b = in.Byte();

    morlix::fuzz::Line& line = morlix::fuzz::Line::Get();
    const char* const backendError = "fuzzed backend not loaded";
    const std::size_t bridges = flags & 2 ? 0 : flags & 1 ? 2 : 1;
    line.Reset(bridges, secondId, flags & 4 ? backendError : nullptr);
    const FT_HANDLE scripted = line.HandleOf(0);

    {
        Morlix master;
        Require(master.Open(CM_MASTER_ID) == (bridges > 0 ? 1 : 0));
        if (bridges == 0) {
            // The backend's reason, when it gives one, is part of the message.
            Require(std::strstr(master.errorText, "No FT device found") == master.errorText);
            Require((std::strstr(master.errorText, backendError) != nullptr) == ((flags & 4) != 0));
        }
        line.Plan(morlix::fuzz::ReadPlan(plan, sizeof plan, 3));
        line.FailListing(flags & 8);
        int steps = 0;
        while (!in.Done() && steps++ < 16) {
            const Op op = static_cast<Op>((in.Byte() & 0x0F) % kOpCount);
            const uint8_t arg = in.Byte();
            const std::size_t n = in.Byte();
            std::vector<uint8_t> reply;
            for (std::size_t i = 0; i < n && !in.Done(); ++i) reply.push_back(in.Byte());

            const bool onScripted = master.ftHandle == scripted && line.OpenHandles() > 0;
            line.Script(reply);
            line.TakeInjected();
            const uint32_t writesBefore = line.Writes();

            FormatError(master.errorText, "%s", "");
            master.id = kSentinel;
            master.auxByte = kSentinel;
            ModuleSettings record;
            std::memset(&record, kSentinel, sizeof record);
            ModuleSettings toWrite;
            std::memset(toWrite.settingBytes, arg, sizeof toWrite.settingBytes);
            toWrite.timeSeconds = kTimes[arg % (sizeof kTimes / sizeof kTimes[0])];
            const uint32_t timeoutBefore = master.timeoutMs;

            int result = 0;
            switch (op) {
                case kGetId:
                    result = master.GetModuleId();
                    break;
                case kSetId:
                    result = master.SetModuleId(arg);
                    break;
                case kReadAux:
                    result = master.ReadAuxByte();
                    break;
                case kWriteAux:
                    result = master.WriteAuxByte(arg);
                    break;
                case kCommand3:
                    result = master.Command3();
                    break;
                case kReadSettings:
                    // 0xFF: no record to read into, nothing may be sent.
                    result = master.ReadSettings(arg == 0xFF ? nullptr : &record);
                    break;
                case kWriteSettings:
                    result = master.WriteSettings(arg == 0xFF ? nullptr : &toWrite);
                    break;
                case kOpenById:
                    result = master.Open(arg);
                    break;
                case kClose:
                    result = master.Close();
                    break;
                case kReset:
                    result = master.Reset();
                    break;
                case kOpenBySerial: {
                    // Null, empty, each bridge's, and one too long to show whole.
                    char serial[96] = {};
                    if ((arg & 3) >= 2) {
                        std::snprintf(serial, sizeof serial, "FZ%05u", (arg & 3) - 1u);
                    }
                    if (arg & 4) std::memset(serial, 'X', sizeof serial - 1);
                    result = master.OpenBySerial((arg & 3) == 0 ? nullptr : serial);
                    break;
                }
                case kOpenByLocation:
                    result = master.OpenByLocation(arg & 4 ? 0x02200000u : 0x01100000u + (arg & 1));
                    break;
                case kOversized: {
                    // More than a master frame carries either way: refused unsent.
                    uint8_t big[300] = {};
                    result = master.Transfer(CM_CMD_GET_ID, big, arg & 1 ? 256 : 0, big,
                                             arg & 1 ? 0 : 256, 1);
                    Require(result == 0 && line.Writes() == writesBefore);
                    break;
                }
                case kOpCount:
                    break;
            }
            Require(result == 0 || result == 1);
            Require(std::memchr(master.errorText, '\0', sizeof master.errorText) != nullptr);
            if (result == 0) Require(master.errorText[0] != '\0');
            line.DropScripts();
            const int injected = line.TakeInjected();

            if (op == kOpenById || op == kOpenBySerial || op == kOpenByLocation) {
                Require((master.ftHandle != nullptr) == (result == 1));
                Require(line.OpenHandles() == result);
                if (result == 1 && op == kOpenById && arg != CM_MASTER_ID)
                    Require(master.id == arg);
                continue;
            }
            if (op == kClose) {
                Require(result == 1 && master.ftHandle == nullptr && line.OpenHandles() == 0);
                continue;
            }
            if (op == kWriteSettings && result == 0) {
                Require(master.timeoutMs == timeoutBefore);
            }
            const int m = ReplyData(op);
            if (m < 0) continue;
            if ((op == kSetId || op == kReadSettings || op == kWriteSettings) && arg == 0xFF) {
                // Refused before anything goes out.
                Require(result == 0 && line.Writes() == writesBefore);
                Require(result == 0 && master.id == kSentinel);
                continue;
            }
            if (!onScripted) {
                // A closed master or the firmware's bridge: nothing scripted.
                if (master.ftHandle == nullptr) Require(result == 0);
                continue;
            }

            // What bridge 0 held for the read: what an earlier long reply
            // left on a line in step, then this operation's answer.
            const std::vector<uint8_t>& held = line.LineAtWrite();
            const std::size_t required = static_cast<std::size_t>(m) + 1;
            std::size_t got = held.size() < required ? held.size() : required;
            if (injected > 0) {
                // A failed purge, write or read: the exchange fails, and
                // nothing of it is copied. A failed FT_SetTimeouts after
                // WriteSettings fails it too.
                Require(result == 0);
                Require(line.Writes() <= writesBefore + 1);
                got = 0;
            } else {
                Require(line.Writes() == writesBefore + 1);
                Require(master.ReceivedLength() == got);
                if (got > 0) Require(master.status == held[got - 1]);
            }
            const bool complete = got == required;
            // The master's own replies have fixed lengths: a short one fails.
            if (!complete) Require(result == 0);
            if (op == kCommand3 && result == 1) Require(held[0] == 3);

            // Nothing is copied from a reply that was not complete; a complete
            // one lands exactly where it belongs.
            switch (op) {
                case kGetId:
                    Require(master.id == (complete ? held[0] : kSentinel));
                    break;
                case kReadAux:
                    Require(master.auxByte == (complete ? held[0] : kSentinel));
                    break;
                case kReadSettings: {
                    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
                    for (std::size_t i = 0; i < sizeof record; ++i) {
                        Require(bytes[i] == (complete ? held[i] : kSentinel));
                    }
                    break;
                }
                case kSetId:
                    Require(master.id == (result == 1 ? arg : kSentinel));
                    break;
                default:
                    Require(master.id == kSentinel && master.auxByte == kSentinel);
                    break;
            }
        }
        if (master.ftHandle == nullptr) Require(line.OpenHandles() == 0);
        line.Settle();
    }
    Require(line.OpenHandles() == 0);
    return 0;
}
