// Drives up to three children through a Morlix over a fuzzed line
// (fuzz/support/fuzzed_line.h): each child exchange goes out in a forwarding
// request, and the line answers each write with bytes from the input, while
// the planned D2XX failures hit where the input says.
//
// Input layout (so that a real forwarding reply makes a readable seed):
//   byte 0     bits 0-1: children - 1 (0 to 2; 3 reads as 2)
//              bits 2-4: checksum off for child 0, 1, 2
//   bytes 1-6  three planned faults (see morlix::fuzz::ReadPlan)
//   then, per operation, until the input ends (at most 12):
//     op       bits 0-2 the operation: 0 child Open, 1 child Close, 2 child
//              Reset, 3 queue a request, 4 queue a request and send, 5
//              SendQueued, 6 child GetModuleId, 7 master GetModuleId (with
//              bit 5: the child goes away instead, and a new one takes its
//              place; with bit 6: requests that must be refused unsent; with
//              bit 7: the child's checksum setting flips);
//              bits 3-4 the child (modulo the count)
//     shape    for 3 and 4 only: bits 0-1 request data length (0, 1, 12,
//              62), bits 2-3 reply data length (0, 1, 12, 60), bits 4-7 the
//              command code
//     n        how many reply bytes follow
//     n bytes  the line's answer to the operation's write
// Missing bytes read as 0. At the end whatever waits is sent, and a last
// master GetModuleId runs on a sound line.
//
// Beyond the sanitizers and the line's own checks (a purge exactly when the
// line is out of step, no stale byte read after a fault, no read past what
// the headers allow), it traps when a result is not 0 or 1, when a child
// reports success without status 'd', when an errorText is not terminated,
// when the queue outgrows its limits, when HasRoomFor disagrees with what
// TransferForChild then does, when a sub-reply reaches a child that
// did not come whole and well formed (checked against a model of the walk),
// when the last exchange on a line that holds nothing stale fails, and when
// a device is left open once the master is gone.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/support/fuzzed_line.h"
#include "fuzz/support/input_reader.h"
#include "morlix/master/morlix.h"
#include "morlix/module/control_module.h"

namespace {

// Each length is one path of the library's copy: none, one byte, two to four
// bytes in fixed moves, and a whole run.
constexpr uint16_t kDataLengths[] = {0, 1, 3, 62};
constexpr uint16_t kReplyLengths[] = {0, 1, 4, 60};
constexpr uint8_t kFirstPort = 1;
constexpr uint8_t kFirstId = 10;
constexpr std::size_t kHeader = 7;
constexpr uint8_t kLastId = 0x2A;

void Require(bool condition) {
    if (!condition) __builtin_trap();
}

void CheckText(const ControlModule& module) {
    Require(std::memchr(module.errorText, '\0', sizeof module.errorText) != nullptr);
}

using morlix::fuzz::Reader;

// One request with its own exactly sized buffers, so a read or write past
// either shows under AddressSanitizer.
struct Request {
    ControlModule* child;
    uint8_t command;
    std::unique_ptr<uint8_t[]> data;
    uint16_t dataLength;
    std::unique_ptr<uint8_t[]> reply;
    uint16_t replyLength;
};

Request MakeRequest(ControlModule* child, uint8_t shape, uint8_t seed) {
    Request r{child,   static_cast<uint8_t>(shape >> 4), nullptr, kDataLengths[shape & 3],
              nullptr, kReplyLengths[(shape >> 2) & 3]};
    if (r.dataLength > 0) {
        r.data.reset(new uint8_t[r.dataLength]);
        for (uint16_t i = 0; i < r.dataLength; ++i) r.data[i] = static_cast<uint8_t>(seed + i);
    }
    if (r.replyLength > 0) {
        r.reply.reset(new uint8_t[r.replyLength]);
        std::memset(r.reply.get(), 0xEE, r.replyLength);
    }
    return r;
}

// The walk over the forwarding reply, modelled apart from the master: which
// sub-replies came whole and well formed. A child with a single request must
// end with its destination holding the frame's data exactly when its
// sub-reply was well formed, untouched otherwise (nothing is copied from a
// reply that was not complete), and must count as malformed otherwise. A
// failed exchange hands nothing to anybody and fails every child.
// How much of the reply the master reads: the sub-reply headers announce the
// next piece (frame and next header, or the status byte after the last), and
// the read stops at the status byte, at the bytes that never came, or at the
// length the batch expects, whichever comes first.
std::size_t BytesRead(const uint8_t* reply, std::size_t replySize, std::size_t required,
                      std::size_t subReplies) {
    std::size_t got = 0;
    std::size_t known = subReplies > 0 ? 4 : 1;
    std::size_t headersIn = 0;
    for (;;) {
        if (known > required) known = required;
        if (known > got) {
            got = known < replySize ? known : replySize;
            if (got < known) break;
        }
        if (got >= required || headersIn == subReplies) break;
        ++headersIn;
        known += (reply[got - 2] | reply[got - 1] << 8) + (headersIn < subReplies ? 4 : 1);
    }
    return got;
}

void CheckDeliveries(const std::vector<Request>& requests, const std::vector<uint8_t>& line,
                     bool exchangeFailed, uint16_t received) {
    const uint8_t* reply = line.data();
    std::size_t required = 1;
    for (const Request& r : requests) required += 4 + r.child->ReplyFrameLength(r.replyLength);
    const std::size_t came =
        exchangeFailed ? 0 : BytesRead(reply, line.size(), required, requests.size());
    const bool failed = came == 0 || (came < required && reply[came - 1] != CM_STATUS_OK);
    if (!failed) Require(received == came);
    const std::size_t available = failed ? 0 : came - 1;
    std::size_t position = 0;
    for (const Request& r : requests) {
        const uint16_t expected = r.child->ReplyFrameLength(r.replyLength);
        const uint8_t* frame = nullptr;
        bool wellFormed = false;
        if (!failed && position + 4 <= available) {
            const std::size_t length = reply[position + 2] | reply[position + 3] << 8;
            if (length <= available - position - 4) {
                frame = reply + position + 4;
                wellFormed = length == expected;
                if (wellFormed && r.child->checksumEnabled) {
                    unsigned sum = 0;
                    for (std::size_t i = 0; i + 1 < length; ++i) sum += frame[i];
                    wellFormed = static_cast<uint8_t>(sum) == frame[length - 1];
                }
                position += 4 + length;
            } else {
                position = available;
            }
        }
        int requestsOfChild = 0;
        for (const Request& other : requests) requestsOfChild += other.child == r.child ? 1 : 0;
        if (requestsOfChild > 1) continue;  // its sub-replies share one destination
        Require(r.child->ReplyMalformed() == (wellFormed ? 0 : 1));
        if (failed) Require(r.child->status == CM_STATUS_NO_REPLY);
        for (uint16_t i = 0; i < r.replyLength; ++i) {
            Require(r.reply[i] == (wellFormed ? frame[i] : 0xEE));
        }
    }
}

// Requests that must be refused before anything goes out, each with its
// message: a module attached to nothing, a request or a reply too long for
// a child frame, a parent that carries nothing, a request of no child. On
// the way a request of a spare module joins the master's queue twice and is
// left behind when the module moves to another master or detaches: they
// still travel, with sub-replies for nobody.
void CheckRefusals(Morlix& master, morlix::fuzz::Line& line) {
    const uint32_t writesBefore = line.Writes();
    uint8_t bytes[64] = {};
    ControlModule spare;
    Require(spare.Open(7) == 1 && spare.parent == nullptr);
    Require(spare.GetModuleId() == 0 && spare.errorText[0] != '\0');
    spare.parent = &master;
    Require(spare.Transfer(CM_CMD_WRITE_SETTINGS, bytes, 63, nullptr, 0, 1) == 0);
    Require(spare.Transfer(CM_CMD_READ_SETTINGS, nullptr, 0, bytes, 65534, 1) == 0);
    Require(spare.RequestFrameLength(65535) == 65535 && spare.ReplyFrameLength(65535) == 65535);
    ControlModule carriesNothing;
    spare.parent = &carriesNothing;
    Require(spare.GetModuleId() == 0);
    spare.parent = &master;
    Require(spare.Transfer(CM_CMD_GET_ID, nullptr, 0, bytes, 1, 0) == 1 || master.queuedCount > 0);
    Morlix closed;
    Require(spare.Open(&closed, 1, 7) == 0);
    spare.parent = &master;
    Require(spare.Transfer(CM_CMD_GET_ID, nullptr, 0, bytes, 1, 0) == 1 || master.queuedCount > 0);
    Require(spare.Open(7) == 1);
    Require(master.TransferForChild(nullptr, bytes, 1, 1, 1) == 0);
    Require(master.TransferForChild(&spare, nullptr, 1, 1, 1) == 0);
    Require(line.Writes() == writesBefore);
    CheckText(spare);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, std::size_t size) {
    Reader in{input, size};
    const uint8_t flags = in.Byte();
    uint8_t plan[kHeader - 1];
    for (uint8_t& b : plan) b = in.Byte();

    int childCount = (flags & 3) + 1;
    if (childCount > 3) childCount = 3;

    morlix::fuzz::Line& line = morlix::fuzz::Line::Get();
    line.Reset(1);
    {
        Morlix master;
        Require(master.Open(CM_MASTER_ID) == 1);
        line.Plan(morlix::fuzz::ReadPlan(plan, sizeof plan, 3));
        std::unique_ptr<ControlModule> children[3];
        // Attached without a word on the line; op 0 opens one through it.
        auto attach = [&](int i) {
            children[i].reset(new ControlModule);
            children[i]->parent = &master;
            children[i]->port = static_cast<uint8_t>(kFirstPort + i);
            children[i]->id = static_cast<uint8_t>(kFirstId + i);
            children[i]->checksumEnabled = (flags >> (2 + i)) & 1 ? 0 : 1;
        };
        for (int i = 0; i < childCount; ++i) attach(i);

        // The requests the harness queued and that still wait, in order, and
        // whether the queue holds one that the walk below cannot judge (of a
        // child that went away or whose checksum setting flipped).
        std::vector<Request> queued;
        bool uncheckedQueue = false;
        int steps = 0;
        while (!in.Done() && steps++ < 12) {
            const uint8_t op = in.Byte();
            const int kind = op & 7;
            const int which = ((op >> 3) & 3) % childCount;
            ControlModule& child = *children[which];
            const uint8_t shape = kind == 3 || kind == 4 ? in.Byte() : 0;
            const std::size_t n = in.Byte();
            std::vector<uint8_t> reply;
            for (std::size_t i = 0; i < n && !in.Done(); ++i) reply.push_back(in.Byte());
            line.Script(reply);
            line.TakeInjected();
            const uint32_t writesBefore = line.Writes();

            int result = 1;
            bool batch = false;  // the queue went out (or was to) in this operation
            switch (kind) {
                case 0:
                    result = child.Open(&master, child.port, child.id);
                    batch = true;
                    break;
                case 1:
                    result = child.Close();
                    batch = true;
                    break;
                case 2:
                    result = child.Reset();
                    batch = true;
                    break;
                case 3:
                case 4: {
                    queued.push_back(MakeRequest(&child, shape, static_cast<uint8_t>(steps)));
                    Request& r = queued.back();
                    const uint8_t before = master.queuedCount;
                    const int room = master.HasRoomFor(child.RequestFrameLength(r.dataLength),
                                                       child.ReplyFrameLength(r.replyLength));
                    result = child.Transfer(r.command, r.data.get(), r.dataLength, r.reply.get(),
                                            r.replyLength, kind == 4 ? 1 : 0);
                    batch = kind == 4;
                    // Refused by a limit: it never joined the queue, and what
                    // waited still waits.
                    const bool refused =
                        kind == 3 ? master.queuedCount == before : master.queuedCount != 0;
                    Require(room == (refused ? 0 : 1));
                    if (refused) {
                        Require(result == 0 && master.queuedCount == before);
                        queued.pop_back();
                    }
                    break;
                }
                case 5:
                    result = master.SendQueued();
                    batch = true;
                    break;
                case 6:
                    result = child.GetModuleId();
                    batch = true;
                    break;
                default:
                    if (op & 0x20) {
                        // Its requests still travel, their sub-replies to nobody.
                        for (std::size_t i = queued.size(); i-- > 0;) {
                            if (queued[i].child == &child) {
                                queued.erase(queued.begin() + static_cast<std::ptrdiff_t>(i));
                                uncheckedQueue = true;
                            }
                        }
                        attach(which);
                        line.DropScripts();
                        continue;
                    }
                    if (op & 0x80) {
                        // The sub-replies still waiting must not be read past.
                        child.checksumEnabled = child.checksumEnabled ? 0 : 1;
                        uncheckedQueue = uncheckedQueue || master.queuedCount > 0;
                        line.DropScripts();
                        continue;
                    }
                    if (op & 0x40) {
                        CheckRefusals(master, line);
                        uncheckedQueue = true;
                        line.DropScripts();
                        continue;
                    }
                    // A plain exchange, also between queued requests: the queue stays.
                    result = master.GetModuleId();
                    break;
            }
            Require(result == 0 || result == 1);
            const bool childSends = kind == 0 || kind == 1 || kind == 2 || kind == 4 || kind == 6;
            if (childSends && result == 1) Require(child.status == CM_STATUS_OK);
            Require(master.queuedCount <= 42);
            Require(master.batchTxLength <= 255 && master.batchRxLength <= 255);
            CheckText(child);
            CheckText(master);
            line.DropScripts();
            const int injected = line.TakeInjected();

            if (kind == 7 || !batch) continue;
            if (master.queuedCount != 0) {
                // A limit refused the request that was to send: nothing went out.
                Require(line.Writes() == writesBefore);
                continue;
            }
            // Open, Close, Reset and GetModuleId sent a request of their own
            // with the batch, one the walk below does not know.
            const bool onlyOurs = (kind == 4 || kind == 5) && !uncheckedQueue;
            const bool wrote = line.Writes() == writesBefore + 1;
            if (onlyOurs && !queued.empty()) {
                // One batch of the harness's own requests: a failed purge
                // sends nothing; otherwise one write, whose answer the model
                // walks.
                Require(wrote || injected > 0);
                const std::vector<uint8_t> none;
                CheckDeliveries(queued, wrote ? line.LineAtWrite() : none, injected > 0,
                                master.ReceivedLength());
            }
            queued.clear();
            uncheckedQueue = false;
        }
        if (master.queuedCount > 0) {
            line.Script({});
            master.SendQueued();
        }

        for (int i = 0; i < childCount; ++i) CheckText(*children[i]);

        // A sound line again: the master carries a plain exchange, unless a
        // reply longer than the master can tell left bytes that look in step.
        line.NoMoreFaults();
        line.DropScripts();
        const bool stale = line.Pending() > 0 && !line.OutOfStep();
        line.Script({kLastId, CM_STATUS_OK});
        const int last = master.GetModuleId();
        if (!stale) Require(last == 1 && master.id == kLastId);
        line.Settle();
    }
    Require(line.OpenHandles() == 0);
    return 0;
}
