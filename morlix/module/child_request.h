// How a child's request is framed and what it then awaits, in one place for
// the child's own Transfer and for a parent that queues the child's requests
// itself (the master, for a ChildBatch); inline, since both run it for every
// request. Not installed.
#ifndef MORLIX_MODULE_CHILD_REQUEST_H
#define MORLIX_MODULE_CHILD_REQUEST_H

#include <cstdint>

#include "morlix/module/control_module.h"
#include "morlix/module/frame_bytes.h"

namespace morlix::module {

struct ChildRequests {
    // Builds `child`'s request frame for `command` in its txBuffer (the
    // command, the data and, while checksumEnabled is set, the sum) and sets
    // up the reply it awaits: its destination, the expected reply frame
    // length (also into *replyLength), nothing delivered yet. Returns the
    // frame's length. The request fits the child's frame: Transfer's checks
    // come first.
    __attribute__((always_inline)) static uint16_t Frame(ControlModule& child, uint8_t command,
                                                         const uint8_t* data, uint16_t dataLength,
                                                         uint8_t* destination,
                                                         uint16_t replyDataLength,
                                                         uint16_t* replyLength) {
        child.replyDestination = destination;
        child.replyDestinationSize = replyDataLength;
        uint8_t* frame = child.txBuffer.get();
        frame[0] = command;
        if (dataLength > 0) {
            CopyFrameBytes(frame + 1, data, dataLength);
        }
        auto frameLength = static_cast<uint16_t>(dataLength + 1);
        auto expected = static_cast<uint16_t>(replyDataLength + 1);
        if (child.checksumEnabled) {
            frame[frameLength] = FrameSum(frame, frameLength);
            ++frameLength;
            ++expected;
        }
        child.expectedReplyLength = expected;
        child.replyMalformed = 0;
        child.replyArrival = CM_ARRIVAL_NONE;
        *replyLength = expected;
        return frameLength;
    }
};

}  // namespace morlix::module

#endif  // MORLIX_MODULE_CHILD_REQUEST_H
