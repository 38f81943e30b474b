// The master's queue as its two entries use it: TransferForChild for a
// child's own Transfer, and a ChildBatch, which queues its requests without
// one (morlix/master/child_batch.h). Inline, since each runs for every
// request queued, and a batch's copy is folded for each command. Not
// installed.
#ifndef MORLIX_MASTER_CHILD_QUEUE_H
#define MORLIX_MASTER_CHILD_QUEUE_H

#include <cstdint>

#include "morlix/master/morlix.h"
#include "morlix/module/child_request.h"
#include "morlix/module/control_module.h"
#include "morlix/module/frame_bytes.h"

__attribute__((always_inline)) inline int Morlix::QueueRequest(ControlModule* child,
                                                               const uint8_t* frame,
                                                               uint16_t frameLength,
                                                               uint16_t replyLength) {
    int32_t txLength = batchTxLength;
    int32_t rxLength = batchRxLength;
    if (txLength == 0) {
        txLength = 1;  // room for the count byte
        rxLength = 0;
    }
    const int32_t txAfter = txLength + MORLIX_SUB_REQUEST_HEADER + frameLength;
    const int32_t rxAfter = rxLength + MORLIX_SUB_REPLY_HEADER + replyLength;
    // Refused without a word to the device: the waiting requests stay queued
    // for the caller to send (SendQueued) when it sees fit.
    if (1 + txAfter > MORLIX_BUFFER_SIZE || rxAfter + 1 > MORLIX_BUFFER_SIZE) {
        batchTxLength = txLength;
        batchRxLength = rxLength;
        if (1 + txAfter > MORLIX_BUFFER_SIZE) {
            FormatError(errorText, "TX size exceeded by ID %d module", child->id);
        } else {
            FormatError(errorText, "RX size size exceeded by ID %d module", child->id);
        }
        return 0;
    }

    uint8_t* subRequest = batchTx + txLength;
    subRequest[0] = child->port;
    subRequest[1] = child->id;
    subRequest[2] = static_cast<uint8_t>(frameLength & 0xFF);
    subRequest[3] = static_cast<uint8_t>(frameLength >> 8);
    subRequest[4] = static_cast<uint8_t>(replyLength & 0xFF);
    subRequest[5] = static_cast<uint8_t>(replyLength >> 8);
    morlix::module::CopyFrameBytes(subRequest + MORLIX_SUB_REQUEST_HEADER, frame, frameLength);
    queuedModules[queuedCount++] = child;
    NoteQueued(*child, this);
    batchTxLength = txAfter;
    batchRxLength = rxAfter;
    return 1;
}

__attribute__((always_inline)) inline int Morlix::QueueChildRequest(
    ControlModule& child, uint8_t command, const uint8_t* data, uint16_t dataLength,
    uint8_t* destination, uint16_t replyDataLength) {
    uint16_t replyLength = 0;
    const uint16_t frameLength = morlix::module::ChildRequests::Frame(
        child, command, data, dataLength, destination, replyDataLength, &replyLength);
    return QueueRequest(&child, child.txBuffer.get(), frameLength, replyLength);
}

#endif  // MORLIX_MASTER_CHILD_QUEUE_H
