// Feeds arbitrary forwarding replies through a Morlix to up to three queued
// children, and arbitrary child reply frames straight to their ParseResponse.
//
// Input layout (so that a real forwarding reply makes a readable seed):
//   byte 0     bits 0-1: children - 1 (0 to 2; 3 reads as 2)
//              bits 2-4: checksum off for child 0, 1, 2
//              bit 5:    child 0 queues a second request before the batch goes
//   bytes 1-3  one request per child: bits 0-1 request data length (0, 1, 12,
//              62), bits 2-3 reply data length (0, 1, 12, 60), bits 4-7 the
//              command code
//   the rest   the forwarding reply, scripted as the bridge's answer
// Missing header bytes read as 0.
//
// Beyond the sanitizers, it traps when a result is not 0 or 1, when a child
// reports success without status 'd', when an errorText is not terminated,
// when the queue outgrows its limits, when a master whose batch went out can
// no longer carry a plain exchange, when a sub-reply reaches a child that
// did not come whole and well formed (checked against a model of the walk),
// and when a device is left open once the master is gone.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "morlix/emulator/emulator.h"
#include "morlix/master/morlix.h"
#include "morlix/module/control_module.h"

namespace {

constexpr uint16_t kDataLengths[] = {0, 1, 12, 62};
constexpr uint16_t kReplyLengths[] = {0, 1, 12, 60};
constexpr uint8_t kFirstPort = 1;
constexpr uint8_t kFirstId = 10;
constexpr std::size_t kHeader = 4;

void Require(bool condition) {
    if (!condition) __builtin_trap();
}

void CheckText(const ControlModule& module) {
    Require(std::memchr(module.errorText, '\0', sizeof module.errorText) != nullptr);
}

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

Request MakeRequest(ControlModule* child, uint8_t shape, const uint8_t* input, std::size_t size) {
    Request r{child,   static_cast<uint8_t>(shape >> 4), nullptr, kDataLengths[shape & 3],
              nullptr, kReplyLengths[(shape >> 2) & 3]};
    if (r.dataLength > 0) {
        r.data.reset(new uint8_t[r.dataLength]);
        for (uint16_t i = 0; i < r.dataLength; ++i) {
            r.data[i] = size > 0 ? input[i % size] : static_cast<uint8_t>(i);
        }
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
// failed send hands nothing to anybody and fails every child.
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

void CheckDeliveries(const std::vector<Request>& requests, const uint8_t* reply,
                     std::size_t replySize, uint16_t received) {
    std::size_t required = 1;
    for (const Request& r : requests) required += 4 + r.child->ReplyFrameLength(r.replyLength);
    const std::size_t came = BytesRead(reply, replySize, required, requests.size());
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, std::size_t size) {
    uint8_t header[kHeader] = {};
    std::memcpy(header, input, size < kHeader ? size : kHeader);
    const uint8_t* reply = size > kHeader ? input + kHeader : input;
    const std::size_t replySize = size > kHeader ? size - kHeader : 0;

    int childCount = (header[0] & 3) + 1;
    if (childCount > 3) childCount = 3;

    emu::Bus& bus = emu::Bus::Get();
    bus.Clear();
    emu::Bridge& bridge = bus.Attach(1);
    for (int i = 0; i < childCount; ++i) {
        bridge.module.AddChild(static_cast<uint8_t>(kFirstPort + i),
                               static_cast<uint8_t>(kFirstId + i));
    }

    {
        Morlix master;
        Require(master.Open(CM_MASTER_ID) == 1);
        ControlModule children[3];
        for (int i = 0; i < childCount; ++i) {
            // A real exchange through the emulated bridge: the children start attached.
            Require(children[i].Open(&master, static_cast<uint8_t>(kFirstPort + i),
                                     static_cast<uint8_t>(kFirstId + i)) == 1);
            children[i].checksumEnabled = (header[0] >> (2 + i)) & 1 ? 0 : 1;
        }

        std::vector<Request> requests;
        if (header[0] & 0x20) {
            requests.push_back(MakeRequest(&children[0], header[3], reply, replySize));
        }
        for (int i = 0; i < childCount; ++i) {
            requests.push_back(MakeRequest(&children[i], header[1 + i], reply, replySize));
        }

        bridge.ReplyWith(std::vector<uint8_t>(reply, reply + replySize));
        bus.ClearLog();
        for (std::size_t i = 0; i < requests.size(); ++i) {
            Request& r = requests[i];
            const int sendNow = i + 1 == requests.size() ? 1 : 0;
            const int result = r.child->Transfer(r.command, r.data.get(), r.dataLength,
                                                 r.reply.get(), r.replyLength, sendNow);
            Require(result == 0 || result == 1);
            Require(result == 0 || r.child->status == CM_STATUS_OK);
            Require(master.queuedCount <= 42);
            Require(master.batchTxLength <= 255 && master.batchRxLength <= 255);
        }
        // Everything queued goes out in one write, or nothing at all when a limit
        // refused the last request.
        const bool sent = master.queuedCount == 0;
        Require(bus.LogOf("FT_Write").size() == (sent ? 1u : 0u));
        if (sent) CheckDeliveries(requests, reply, replySize, master.ReceivedLength());

        // Arbitrary child reply frames, cut from the input, straight to each child.
        for (int i = 0; i < childCount; ++i) {
            const std::size_t offset = replySize > 0 ? header[1 + i] % (replySize + 1) : 0;
            std::size_t length = replySize - offset;
            if (length > UINT16_MAX) length = UINT16_MAX;
            const int result =
                children[i].ParseResponse(reply + offset, static_cast<uint16_t>(length));
            Require(result == 0 || result == 1);
            Require(result == 0 || children[i].status == CM_STATUS_OK);
        }

        for (int i = 0; i < childCount; ++i) CheckText(children[i]);
        CheckText(master);

        // After a batch has gone out, whatever its reply was, the master carries a
        // plain exchange again: its queue was emptied and nothing of it lingers.
        if (sent && children[0].checksumEnabled) {
            bridge.scriptedReplies.clear();
            bridge.pendingReply.clear();
            Require(children[0].GetModuleId() == 1);
            Require(children[0].id == kFirstId);
        }
    }
    Require(bus.OpenHandles() == 0);
    return 0;
}
