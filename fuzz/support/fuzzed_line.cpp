/*
 * Simulates up to two D2XX bridges and traps when the caller's traffic on bridge 0 departs from
 * the model kept here. The extern "C" functions pass calls on to the single Line. On bridge 0,
 * Write settles the previous exchange, puts the next script on the line and works out in
 * `expected` how much may be read; Read takes bytes off and is held to that amount; Settle closes
 * the exchange and decides whether a Purge must precede the next Write. Hit injects the planned
 * faults along the way. Call Reset first, then Plan and Script ahead of the traffic they shape;
 * nothing is locked, so calls must not overlap.
 */
#include "fuzz/support/fuzzed_line.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "morlix/module/control_module.h"

namespace morlix::fuzz {

namespace {

// Handles are plain numbers, 0x1000 for bridge 0 and 0x1001 for bridge 1, so a null handle matches
// neither.
constexpr std::uintptr_t kFirstHandle = 0x1000;
// Bytes 2-3 give the length of the frame behind the header, bytes 4-5 the length of the reply
// expected to it.
constexpr std::size_t kSubRequestHeader = 6;
// Bytes 2-3, the last two of the header, give the length of the frame behind it.
constexpr std::size_t kSubReplyHeader = 4;

// Unlike assert, this stays in force when NDEBUG is defined.
void Require(bool condition) {
    if (!condition) __builtin_trap();
}

// Low byte first: 34 12 reads as 0x1234.
unsigned Read16(const uint8_t* bytes) { return bytes[0] | bytes[1] << 8; }

// Reply data bytes of each master command that is not a forwarding request.
std::size_t ReplyDataOf(uint8_t command) {
    // The status byte is not counted, so callers add 1.
    switch (command) {
        case CM_CMD_OPEN:
        case CM_CMD_CLOSE:
        case CM_CMD_3:
        case CM_CMD_GET_ID:
        case CM_CMD_READ_AUX:
            return 1;
        case CM_CMD_RESET:
        case CM_CMD_SET_ID:
        case CM_CMD_WRITE_AUX:
        case CM_CMD_WRITE_SETTINGS:
            return 0;
        case CM_CMD_READ_SETTINGS:
            return 12;
        default:
            Require(false);  // the master sends no other command of its own
            return 0;
    }
}

struct Expectation {
    std::size_t got;  // bytes the master reads
    bool outOfStep;   // what the exchange leaves
};

// A forwarding reply as the master must read it: the first header (or, with
// no sub-requests, the status byte), then each frame with the header or
// status byte behind it as the header before it announces, never past the
// length the batch expects. It leaves the line out of step when the line
// runs dry first, when the headers announce more than the batch expects or
// stop short of the last one, and when a reply that ends where its headers
// say comes short by other than the reply lengths of the sub-requests whose
// frames came empty, or ends in another status than 'd'.
Expectation WalkForwardingReply(const std::vector<uint8_t>& request,
                                const std::vector<uint8_t>& line) {
    const std::size_t count = request[1];
    std::vector<std::size_t> replyLengths;
    // Sub-requests start behind the command byte and the count.
    std::size_t at = 2;
    // Starts at 1 for the master's status byte. A single sub-request expecting 3 reply bytes makes
    // it 1 + 4 + 3 = 8.
    std::size_t required = 1;
    for (std::size_t i = 0; i < count; ++i) {
        Require(at + kSubRequestHeader <= request.size());
        replyLengths.push_back(Read16(&request[at + 4]));
        required += kSubReplyHeader + replyLengths.back();
        at += kSubRequestHeader + Read16(&request[at + 2]);
    }
    // The sub-requests must fill the request exactly; trailing bytes trap as surely as missing
    // ones.
    Require(at == request.size());

    Expectation e{0, false};
    std::size_t known = count > 0 ? kSubReplyHeader : 1;
    std::size_t headers = 0;
    for (;;) {
        // With 8 bytes required, a single header announcing 5 would take the walk to 4 + 5 + 1 =
        // 10; it is held at 8 and the rest stays on the line.
        if (known > required) {
            known = required;
            e.outOfStep = true;
        }
        if (known > e.got) {
            e.got = known < line.size() ? known : line.size();
            if (e.got < known) {
                e.outOfStep = true;
                return e;
            }
        }
        if (e.got >= required || headers == count) {
            // The batch length is used up with headers still to come. Two sub-requests expecting 3
            // bytes each require 15; if the first reply announces 7, 4 + 7 + 4 = 15 is reached
            // after one header.
            if (headers < count) e.outOfStep = true;
            break;
        }
        ++headers;
        // The bytes read so far end with a header, so its length field is the last two of them.
        // Behind the frame comes another header, or the status byte after the last frame.
        known += Read16(&line[e.got - 2]) + (headers < count ? kSubReplyHeader : 1);
    }
    // Only a short reply needs this check; one of full length stays in step whatever its status.
    // With 8 required and an empty frame announced, 5 bytes are read and the missing 3 match the
    // reply length of that sub-request, so a final 'd' keeps the line in step.
    if (!e.outOfStep && e.got < required) {
        std::size_t missing = 0;
        std::size_t position = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t announced = Read16(&line[position + 2]);
            if (announced == 0) missing += replyLengths[i];
            position += kSubReplyHeader + announced;
        }
        if (missing != required - e.got || line[e.got - 1] != CM_STATUS_OK) e.outOfStep = true;
    }
    return e;
}

// Set by Write once no fault has hit it. Line::Reset does not clear it, but Read and Settle
// consult it only while exchangeFailed_ is false, so a value from an earlier write is not used.
Expectation expected{0, false};

}  // namespace

std::vector<Fault> ReadPlan(const uint8_t* bytes, std::size_t size, std::size_t count) {
    std::vector<Fault> plan;
    for (std::size_t i = 0; i < count; ++i) {
        // Bytes past the end read as 0, which decodes to Call::None, so a short plan yields fewer
        // faults than `count`.
        const uint8_t what = 2 * i < size ? bytes[2 * i] : 0;
        const uint8_t how = 2 * i + 1 < size ? bytes[2 * i + 1] : 0;
        Fault f;
        // For example, 0A 00 decodes to call 2 (Read) with number 1: the second read fails with
        // FT_IO_ERROR.
        f.call = static_cast<Call>(what & 7);
        f.at = what >> 3;
        f.status = how == 0 ? FT_IO_ERROR : how;
        f.extra = how == 0 ? 1 : how;
        if (f.call != Call::None) plan.push_back(f);
    }
    return plan;
}

Line& Line::Get() {
    static Line line;
    return line;
}

// Assigning a fresh Line also clears the call counters, the history and the write count. The
// backendError pointer is stored, not the text, so the text must outlive its use.
void Line::Reset(std::size_t bridges, uint8_t secondId, const char* backendError) {
    *this = Line();
    // open_ has room for two bridges.
    bridges_ = bridges > 2 ? 2 : bridges;
    secondId_ = secondId;
    backendError_ = backendError;
}

// Counts the call even when no fault matches. Over-reads share the counter of Read, and the first
// match in plan order wins. The counters run on when Plan installs new faults; only Reset restarts
// them. The result points into faults_, so it must not be used after the plan changes.
const Fault* Line::Hit(Call call) {
    const unsigned n = calls_[static_cast<int>(call)]++;
    for (const Fault& f : faults_) {
        const Call counted = f.call == Call::OverRead ? Call::Read : f.call;
        if (counted == call && f.at == n) {
            if (f.call != Call::OverRead) ++injected_;
            return &f;
        }
    }
    return nullptr;
}

int Line::BridgeOf(FT_HANDLE handle) const {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    if (value < kFirstHandle || value - kFirstHandle >= bridges_) return -1;
    const int index = static_cast<int>(value - kFirstHandle);
    return open_[index] ? index : -1;
}

FT_HANDLE Line::HandleOf(std::size_t index) {
    return reinterpret_cast<FT_HANDLE>(kFirstHandle + index);
}

int Line::OpenHandles() const { return (open_[0] ? 1 : 0) + (open_[1] ? 1 : 0); }

int Line::TakeInjected() {
    const int n = injected_;
    injected_ = 0;
    return n;
}

bool Line::OutOfStep() {
    Settle();
    return outOfStep_;
}

// Does nothing without an exchange under way, so repeated calls are harmless and an earlier
// outOfStep_ stands until Purge, Open or Close clears it.
void Line::Settle() {
    if (!inExchange_) return;
    inExchange_ = false;
    if (exchangeFailed_) {
        outOfStep_ = true;
    } else {
        // The master must have read exactly what the walk allows.
        Require(readSinceWrite_ == expected.got);
        outOfStep_ = expected.outOfStep;
    }
    // Unlike outOfStep_, this outlives a purge, so that the next Write knows it follows a fault.
    if (outOfStep_) afterFault_ = true;
    const bool forwarding = request_[0] == CM_CMD_FORWARD && request_.size() > 1;
    // The order of the tests matters: ReplyDataOf traps on CM_CMD_FORWARD, so forwarding requests
    // must be ruled out before it is called.
    const bool whole =
        !exchangeFailed_ && !forwarding && readSinceWrite_ == ReplyDataOf(request_[0]) + 1;
    history_.push_back(Exchange{request_, read_, whole, exchangeFailed_});
}

FT_STATUS Line::Open(int index, FT_HANDLE* handle) {
    if (index < 0 || static_cast<std::size_t>(index) >= bridges_) return FT_DEVICE_NOT_FOUND;
    if (open_[index]) return FT_DEVICE_NOT_OPENED;
    // Calls refused above are not counted as opens by Hit.
    if (const Fault* f = Hit(Call::Open)) return f->status;
    if (index == 0) {
        Settle();
        // Close leaves bytes and afterFault_ behind; a new open starts with an empty line and no
        // memory of them.
        pending_.clear();
        outOfStep_ = false;
        afterFault_ = false;
    } else {
        secondPending_.clear();
    }
    open_[index] = true;
    *handle = HandleOf(static_cast<std::size_t>(index));
    return FT_OK;
}

FT_STATUS Line::OpenEx(const void* argument, uint32_t how, FT_HANDLE* handle) {
    for (std::size_t i = 0; i < bridges_; ++i) {
        // Exactly fits "FZ00001" and its terminating NUL.
        char serial[8];
        std::snprintf(serial, sizeof serial, "FZ%05u", static_cast<unsigned>(i + 1));
        // For a location, the pointer value itself is the number and is never dereferenced.
        const bool named = how == FT_OPEN_BY_SERIAL_NUMBER
                               ? argument != nullptr &&
                                     std::strcmp(static_cast<const char*>(argument), serial) == 0
                               : how == FT_OPEN_BY_LOCATION &&
                                     reinterpret_cast<std::uintptr_t>(argument) == 0x01100000u + i;
        if (named) return Open(static_cast<int>(i), handle);
    }
    return FT_DEVICE_NOT_FOUND;
}

FT_STATUS Line::Close(FT_HANDLE handle) {
    const int index = BridgeOf(handle);
    if (index < 0) return FT_INVALID_HANDLE;
    if (index == 0) {
        // Settling before the handle goes checks the read count and records the last exchange in
        // the history.
        Settle();
        outOfStep_ = false;
    }
    open_[index] = false;
    return FT_OK;
}

FT_STATUS Line::SetTimeouts(FT_HANDLE handle) {
    if (BridgeOf(handle) < 0) return FT_INVALID_HANDLE;
    if (const Fault* f = Hit(Call::SetTimeouts)) return f->status;
    return FT_OK;
}

FT_STATUS Line::ResetPort(FT_HANDLE handle) {
    const int index = BridgeOf(handle);
    if (index < 0) return FT_INVALID_HANDLE;
    if (const Fault* f = Hit(Call::ResetPort)) return f->status;
    if (index == 0) {
        Settle();
        // Empties the line but leaves outOfStep_ as it is: after a fault, a Purge is still
        // required before the next Write.
        pending_.clear();
    } else {
        secondPending_.clear();
    }
    return FT_OK;
}

FT_STATUS Line::Purge(FT_HANDLE handle) {
    const int index = BridgeOf(handle);
    if (index < 0) return FT_INVALID_HANDLE;
    if (index == 1) {
        secondPending_.clear();
        return FT_OK;
    }
    Settle();
    // Only a line out of step is purged: in step, the purge is a call too many.
    Require(outOfStep_);
    // A failed purge keeps the line out of step, so a Write straight after it traps.
    if (const Fault* f = Hit(Call::Purge)) return f->status;
    pending_.clear();
    outOfStep_ = false;
    return FT_OK;
}

FT_STATUS Line::Write(FT_HANDLE handle, const uint8_t* data, uint32_t length, uint32_t* written) {
    const int index = BridgeOf(handle);
    if (index < 0) return FT_INVALID_HANDLE;
    Require(length > 0 && data != nullptr && written != nullptr);
    // Bridge 1 takes any command but answers only CM_CMD_GET_ID, with the ID and 'd'. It has no
    // part in the faults of Write and Read or in the model.
    if (index == 1) {
        if (data[0] == CM_CMD_GET_ID) {
            secondPending_.push_back(secondId_);
            secondPending_.push_back(CM_STATUS_OK);
        }
        *written = length;
        return FT_OK;
    }
    // Must come before request_, read_ and the counters are overwritten, as they still describe
    // the previous exchange.
    Settle();
    // Whatever an earlier exchange left may still be on the line.
    Require(!outOfStep_);
    // Raised before the script is queued, so that its bytes carry the number of this write.
    ++writes_;
    inExchange_ = true;
    beganOutOfStep_ = afterFault_;
    afterFault_ = false;
    exchangeFailed_ = false;
    readSinceWrite_ = 0;
    read_.clear();
    request_.assign(data, data + length);
    // Even a write that fails may have gone out in part and be answered.
    if (!scripts_.empty()) {
        for (uint8_t b : scripts_.front()) pending_.push_back(Byte{b, writes_});
        scripts_.pop_front();
    }
    // Includes bytes left over from earlier exchanges, which are read first. If a command needing
    // 1 byte was answered with 3, the next write's expectation starts from the 2 that remain.
    lineAtWrite_.clear();
    for (const Byte& b : pending_) lineAtWrite_.push_back(b.value);
    if (const Fault* f = Hit(Call::Write)) {
        exchangeFailed_ = true;
        return f->status;
    }
    if (data[0] == CM_CMD_FORWARD && length > 1) {
        expected = WalkForwardingReply(request_, lineAtWrite_);
    } else {
        // For CM_CMD_READ_SETTINGS this is 13; with only 5 bytes on the line, 5 may be read and
        // the line ends out of step.
        const std::size_t required = ReplyDataOf(data[0]) + 1;
        const std::size_t got = lineAtWrite_.size() < required ? lineAtWrite_.size() : required;
        expected = Expectation{got, got < required};
    }
    *written = length;
    return FT_OK;
}

FT_STATUS Line::Read(FT_HANDLE handle, uint8_t* buffer, uint32_t length, uint32_t* received) {
    const int index = BridgeOf(handle);
    if (index < 0) return FT_INVALID_HANDLE;
    Require(buffer != nullptr && received != nullptr);
    if (index == 1) {
        uint32_t n = 0;
        while (n < length && !secondPending_.empty()) {
            buffer[n++] = secondPending_.front();
            secondPending_.pop_front();
        }
        *received = n;
        return FT_OK;
    }
    // The master reads only in answer to its own write.
    Require(inExchange_);
    // One Hit covers both kinds of read fault. A Read fault returns with the line untouched. An
    // OverRead fault changes only the reported count, and only if the read was filled: 4 bytes
    // asked for and delivered with an extra of 2 report 6, though 4 were written.
    const Fault* f = Hit(Call::Read);
    if (f != nullptr && f->call == Call::Read) {
        exchangeFailed_ = true;
        return f->status;
    }
    uint32_t n = 0;
    // An empty line ends the read at once with fewer bytes, as a timeout would, but without
    // waiting.
    while (n < length && !pending_.empty()) {
        const Byte b = pending_.front();
        // An exchange after a fault never takes what was sent before it began.
        if (beganOutOfStep_) Require(b.tag == writes_);
        buffer[n++] = b.value;
        read_.push_back(b.value);
        pending_.pop_front();
    }
    readSinceWrite_ += n;
    // After a failed write or read there is no valid limit to compare with.
    if (!exchangeFailed_) Require(readSinceWrite_ <= expected.got);
    // A backend that overstates what it read: the master must not believe it.
    *received = f != nullptr && n == length ? length + f->extra : n;
    return FT_OK;
}

}  // namespace morlix::fuzz

// The D2XX entry points, as the library calls them.
extern "C" {

using morlix::fuzz::Line;

FT_STATUS FT_ListDevices(void* arg1, void*, uint32_t flags) {
    // Only the form that asks for the number of devices is supported; arg1 then points to the
    // count.
    if ((flags & FT_LIST_NUMBER_ONLY) == 0 || arg1 == nullptr) return FT_NOT_SUPPORTED;
    if (Line::Get().ListingFails()) return FT_IO_ERROR;
    *static_cast<uint32_t*>(arg1) = static_cast<uint32_t>(Line::Get().Bridges());
    return FT_OK;
}

FT_STATUS FT_Open(int index, FT_HANDLE* handle) {
    if (handle == nullptr) return FT_INVALID_PARAMETER;
    return Line::Get().Open(index, handle);
}

// Unlike FT_ListDevices, this ignores FailListing.
FT_STATUS FT_CreateDeviceInfoList(uint32_t* count) {
    if (count == nullptr) return FT_INVALID_PARAMETER;
    *count = static_cast<uint32_t>(Line::Get().Bridges());
    return FT_OK;
}

FT_STATUS FT_GetDeviceInfoDetail(uint32_t, uint32_t*, uint32_t*, uint32_t*, uint32_t*, void*, void*,
                                 FT_HANDLE*) {
    return FT_NOT_SUPPORTED;
}

FT_STATUS FT_OpenEx(void* arg, uint32_t how, FT_HANDLE* handle) {
    if (handle == nullptr) return FT_INVALID_PARAMETER;
    return Line::Get().OpenEx(arg, how, handle);
}

FT_STATUS FT_Close(FT_HANDLE handle) { return Line::Get().Close(handle); }

// The timeout values are dropped, since no read or write here waits.
FT_STATUS FT_SetTimeouts(FT_HANDLE handle, uint32_t, uint32_t) {
    return Line::Get().SetTimeouts(handle);
}

// Succeeds for any handle and cannot be made to fail by a plan.
FT_STATUS FT_SetLatencyTimer(FT_HANDLE, uint8_t) { return FT_OK; }

FT_STATUS FT_Write(FT_HANDLE handle, void* buffer, uint32_t length, uint32_t* written) {
    return Line::Get().Write(handle, static_cast<const uint8_t*>(buffer), length, written);
}

FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, uint32_t length, uint32_t* received) {
    return Line::Get().Read(handle, static_cast<uint8_t*>(buffer), length, received);
}

FT_STATUS FT_ResetPort(FT_HANDLE handle) { return Line::Get().ResetPort(handle); }

FT_STATUS FT_Purge(FT_HANDLE handle, uint32_t mask) {
    // The model empties a line as a whole, so a purge of one direction alone traps, whichever
    // bridge it names.
    if (mask != (FT_PURGE_RX | FT_PURGE_TX)) __builtin_trap();
    return Line::Get().Purge(handle);
}

const char* PlatformBackendError(void) { return Line::Get().BackendError(); }

// Returns at once; scripted bytes are on the line before Write returns, so nothing here depends on
// time passing.
void PlatformSleepMs(uint32_t) {}

}  // extern "C"
