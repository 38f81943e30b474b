#include "morlix/master/morlix.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "morlix/master/child_queue.h"
#include "morlix/module/frame_bytes.h"

using morlix::module::CopyFrameBytes;

namespace {

// Timeouts held while the USB port resets: long enough for the device to
// come back before anything else times out.
constexpr uint32_t kResetTimeoutMs = 5000;
constexpr uint32_t kResetPauseMs = 300;

// A master frame carries at most this many data bytes each way: the command
// byte (or the status byte) fills the rest of the 256-byte buffer.
constexpr uint16_t kMaxFrameData = MORLIX_BUFFER_SIZE - 1;

// Per sub-request in the forwarding request: port, ID, frame length (2),
// reply length (2). Per sub-reply: two bytes the master skips, length (2).
constexpr int kSubRequestHeader = MORLIX_SUB_REQUEST_HEADER;
constexpr int kSubReplyHeader = MORLIX_SUB_REPLY_HEADER;

uint16_t ReadLittleEndian16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

// Whether a forwarding reply that ended where its headers say, `shortfall`
// bytes short of what `request` (the count first, then the sub-requests)
// expects, is short only by the empty frames of children that are not there:
// the reply lengths their sub-requests asked for add up to `shortfall`. Only
// called on a short reply, whose headers all lie inside what came.
bool EmptyFramesExplainShortfall(const uint8_t* request, uint16_t requestLength,
                                 const uint8_t* reply, uint32_t shortfall) {
    uint32_t subRequest = 1;
    uint32_t subReply = 0;
    uint32_t missing = 0;
    for (unsigned i = 0; i < request[0]; ++i) {
        if (subRequest + kSubRequestHeader > requestLength) {
            return false;  // a request that names no such sub-request
        }
        const uint16_t announced = ReadLittleEndian16(reply + subReply + 2);
        if (announced == 0) {
            missing += ReadLittleEndian16(request + subRequest + 4);
        }
        subReply += kSubReplyHeader + announced;
        subRequest += kSubRequestHeader + ReadLittleEndian16(request + subRequest + 2);
    }
    return missing == shortfall;
}

// "No FT device found", and why when the backend knows that it cannot reach
// any bridge at all (a D2XX library that did not load): the bare text
// otherwise, which callers match exactly.
void ReportNoDevice(char (&errorText)[CM_ERROR_TEXT_SIZE]) {
    const char* why = PlatformBackendError();
    if (why != nullptr) {
        FormatError(errorText, "No FT device found: %s\r\n", why);
    } else {
        FormatError(errorText, "No FT device found\r\n");
    }
}

}  // namespace

uint32_t morlix::master::TimeoutFromSeconds(float timeSeconds) {
    const double product = (static_cast<double>(timeSeconds) + 1.0) * 1000.0;
    // The bounds of a signed 64-bit integer, both exact in double precision;
    // the comparison is false for not-a-number as well.
    if (!(product >= -9223372036854775808.0 && product < 9223372036854775808.0)) {
        return 0;
    }
    const auto truncated = static_cast<int64_t>(product);
    return static_cast<uint32_t>(static_cast<uint64_t>(truncated));
}

Morlix::Morlix() : ControlModule(MORLIX_BUFFER_SIZE) {}

Morlix::~Morlix() {
    DropQueue("Queued request dropped: master destroyed\r\n");
    if (ftHandle != nullptr) {
        FT_Close(ftHandle);
        ftHandle = nullptr;
    }
}

void Morlix::LetGoOfDevice() {
    DropQueue("Queued request dropped: master reopened\r\n");
    if (ftHandle != nullptr) {
        // Opening again must not leak the device opened before.
        FT_Close(ftHandle);
        ftHandle = nullptr;
    }
}

int Morlix::Open(uint8_t targetId) {
    LetGoOfDevice();
    uint32_t count = 0;
    if (FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY) != FT_OK) {
        count = 0;
    }
    if (count == 0) {
        ReportNoDevice(errorText);
        return 0;
    }
    for (uint32_t index = 0; index < count && index <= INT_MAX; ++index) {
        FT_HANDLE handle = nullptr;
        if (FT_Open(static_cast<int>(index), &handle) != FT_OK || handle == nullptr) {
            continue;
        }
        ftHandle = handle;
        lineOutOfStep = false;
        lastFtStatus = FT_SetTimeouts(ftHandle, timeoutMs, timeoutMs);
        if (lastFtStatus != FT_OK) {
            FormatError(errorText, "FT_SetTimeouts failed\n");
        }
        const bool chosen = targetId == CM_MASTER_ID || (GetModuleId() && id == targetId);
        if (chosen) {
            FT_SetLatencyTimer(ftHandle, 0);
            return 1;
        }
        FT_Close(ftHandle);
        ftHandle = nullptr;
    }
    FormatError(errorText, "Target ID device not found\r\n");
    return 0;
}

int Morlix::OpenBySerial(const char* serialNumber) {
    LetGoOfDevice();
    if (serialNumber == nullptr || serialNumber[0] == '\0') {
        FormatError(errorText, "No serial number given\r\n");
        return 0;
    }
    return OpenEx(const_cast<char*>(serialNumber), FT_OPEN_BY_SERIAL_NUMBER, "serial number",
                  serialNumber);
}

int Morlix::OpenByLocation(uint32_t locationId) {
    LetGoOfDevice();
    char shown[16];
    std::snprintf(shown, sizeof shown, "0x%08X", static_cast<unsigned>(locationId));
    return OpenEx(reinterpret_cast<void*>(static_cast<uintptr_t>(locationId)), FT_OPEN_BY_LOCATION,
                  "location", shown);
}

int Morlix::OpenEx(void* argument, uint32_t how, const char* naming, const char* name) {
    // The backends compare a serial number as the device list shows it, cut
    // to FT_SERIAL_NUMBER_SIZE - 1 bytes; a long text is shown cut short
    // too, so that the message stays readable.
    const int shown = FT_DESCRIPTION_SIZE;
    FT_HANDLE handle = nullptr;
    const FT_STATUS opened = FT_OpenEx(argument, how, &handle);
    if (opened != FT_OK || handle == nullptr) {
        uint32_t count = 0;
        if (FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY) != FT_OK) {
            count = 0;
        }
        if (count == 0) {
            ReportNoDevice(errorText);
        } else if (opened == FT_DEVICE_NOT_FOUND) {
            FormatError(errorText, "No FT device with %s %.*s found\r\n", naming, shown, name);
        } else {
            FormatError(errorText, "Cannot open FT device with %s %.*s: FT_OpenEx %d\r\n", naming,
                        shown, name, static_cast<int>(opened));
        }
        return 0;
    }
    ftHandle = handle;
    lineOutOfStep = false;
    lastFtStatus = FT_SetTimeouts(ftHandle, timeoutMs, timeoutMs);
    if (lastFtStatus != FT_OK) {
        FormatError(errorText, "FT_SetTimeouts failed\n");
    }
    FT_SetLatencyTimer(ftHandle, 0);
    return 1;
}

int Morlix::Close() {
    DropQueue("Queued request dropped: master closed\r\n");
    FT_Close(ftHandle);
    ftHandle = nullptr;
    lineOutOfStep = false;
    return 1;
}

int Morlix::Transfer(uint8_t command, const uint8_t* data, uint16_t dataLength,
                     uint8_t* destination, uint16_t replyDataLength, int /*sendNow*/) {
    // The master's own replies have fixed lengths, so a short one is never
    // data; only a forwarding reply may end early.
    return Exchange(command, data, dataLength, destination, replyDataLength,
                    command == CM_CMD_FORWARD ? 1 : 0);
}

int Morlix::Exchange(uint8_t command, const uint8_t* data, uint16_t dataLength,
                     uint8_t* destination, uint16_t replyDataLength, int acceptShort) {
    receivedLength = 0;
    if (ftHandle == nullptr) {
        FormatError(errorText, "No FT device open\r\n");
        return 0;
    }
    if (dataLength > kMaxFrameData || replyDataLength > kMaxFrameData) {
        FormatError(errorText,
                    "Request of %u or reply of %u data bytes exceeds the %u-byte master frame; "
                    "nothing sent\r\n",
                    static_cast<unsigned>(dataLength), static_cast<unsigned>(replyDataLength),
                    static_cast<unsigned>(kMaxFrameData));
        return 0;
    }
    uint8_t* request = txBuffer.get();
    request[0] = command;
    if (dataLength > 0) {
        std::memcpy(request + 1, data, dataLength);
    }
    if (lineOutOfStep) {
        const FT_STATUS purged = FT_Purge(ftHandle, FT_PURGE_RX | FT_PURGE_TX);
        if (purged != FT_OK) {
            // What an earlier exchange left may still be there and would be
            // read as this reply: nothing goes out, and the next exchange
            // purges again.
            lastFtStatus = purged;
            FormatError(errorText, "Fail in FT_Purge %d\r\n", static_cast<int>(purged));
            return 0;
        }
        lineOutOfStep = false;
    }
    uint32_t written = 0;
    lastFtStatus = FT_Write(ftHandle, request, dataLength + 1u, &written);
    if (lastFtStatus != FT_OK) {
        // Part of the request may have gone out and be answered later.
        lineOutOfStep = true;
        FormatError(errorText, "Fail in FT_Write %d\r\n", static_cast<int>(lastFtStatus));
        return 0;
    }

    uint8_t* reply = rxBuffer.get();
    const uint32_t required = replyDataLength + 1u;
    uint32_t received = 0;
    const bool forwarding = command == CM_CMD_FORWARD && dataLength > 0;
    lastFtStatus = forwarding ? ReadForwardingReply(data, dataLength, required, &received)
                              : FT_Read(ftHandle, reply, required, &received);
    // A reply that did not come whole may still be on its way, and its rest
    // would be read as the start of the next reply. A forwarding reply that
    // ends where its headers say is whole (ReadForwardingReply decides).
    if (lastFtStatus != FT_OK || (!forwarding && received < required)) {
        lineOutOfStep = true;
    }
    if (lastFtStatus != FT_OK) {
        FormatError(errorText, "Fail in FT_Read %d\r\n", static_cast<int>(lastFtStatus));
        return 0;
    }
    if (received > required) {
        // A backend can never deliver more than asked; don't trust one that says so.
        received = required;
    }
    receivedLength = static_cast<uint16_t>(received);
    if (received == 0) {
        FormatError(errorText, "No reply from the module\r\n");
        return 0;
    }
    status = reply[received - 1];
    if (received == required) {
        if (destination != nullptr) {
            CopyFrameBytes(destination, reply, replyDataLength);
        }
        return 1;
    }
    // A forwarding reply may end early when the last children answered
    // nothing; the walk over it knows from receivedLength where it stops.
    if (acceptShort && status == CM_STATUS_OK) {
        if (destination != nullptr) {
            std::memcpy(destination, reply, received);
        }
        return 1;
    }
    // The byte taken as its status may be one of a reply's middle, and the
    // rest of that reply still on its way.
    lineOutOfStep = true;
    FormatError(errorText, "Read size missmatch: required %d  actual %d  Status %d\r\n",
                static_cast<int>(required), static_cast<int>(received), static_cast<int>(status));
    return 0;
}

FT_STATUS Morlix::ReadForwardingReply(const uint8_t* request, uint16_t requestLength,
                                      uint32_t required, uint32_t* received) {
    uint8_t* reply = rxBuffer.get();
    const uint8_t subReplies = request[0];
    uint32_t got = 0;
    // The bytes certain to come next end at `known`: the first sub-reply's
    // header (or, with none, the status byte), then each frame together with
    // the header or status byte behind it.
    uint32_t known = subReplies > 0 ? kSubReplyHeader : 1;
    unsigned headersIn = 0;
    for (;;) {
        if (known > required) {
            // The reply runs past what was asked for; the excess stays unread.
            known = required;
            lineOutOfStep = true;
        }
        if (known > got) {
            uint32_t chunk = 0;
            const FT_STATUS result = FT_Read(ftHandle, reply + got, known - got, &chunk);
            if (result != FT_OK) {
                lineOutOfStep = true;
                *received = got;
                return result;
            }
            got += chunk < known - got ? chunk : known - got;
            if (got < known) {
                // The timeout ran out first: the rest may still come.
                lineOutOfStep = true;
                break;
            }
        }
        if (got >= required || headersIn == subReplies) {
            // Headers still unread mean at least the status byte is left over.
            if (headersIn < subReplies) lineOutOfStep = true;
            break;
        }
        ++headersIn;
        known +=
            ReadLittleEndian16(reply + got - 2) + (headersIn < subReplies ? kSubReplyHeader : 1);
    }
    if (got < required && !lineOutOfStep &&
        !EmptyFramesExplainShortfall(request, requestLength, reply, required - got)) {
        // It ended where its headers say, but short of what the batch expects
        // by more or less than the children that are not there account for:
        // a frame came shorter than announced, and its rest is on the line.
        lineOutOfStep = true;
    }
    *received = got;
    return FT_OK;
}

int Morlix::TransferForChild(ControlModule* child, const uint8_t* frame, uint16_t frameLength,
                             uint16_t replyLength, int sendNow) {
    if (child == nullptr || (frameLength > 0 && frame == nullptr)) {
        FormatError(errorText, "No child request given\r\n");
        return 0;
    }
    if (!QueueRequest(child, frame, frameLength, replyLength)) {
        return 0;
    }
    if (!sendNow) {
        return 1;
    }
    return SendQueued();
}

int Morlix::SendQueued() {
    if (queuedCount == 0) {
        EmptyQueue();  // a batch opened by a refused request holds nothing
        return 1;
    }
    if (!SendBatch()) {
        // The master's errorText says why; every child of the batch must show
        // that its request went unanswered, not only the one that asked to send.
        char message[CM_ERROR_TEXT_SIZE];
        FormatError(message, "Forwarding request failed: %s", errorText);
        DropQueue(message);
        return 0;
    }
    DeliverReplies(receivedLength);
    EmptyQueue();
    return 1;
}

int Morlix::SendBatch() {
    batchTx[0] = queuedCount;
    return Exchange(CM_CMD_FORWARD, batchTx, static_cast<uint16_t>(batchTxLength), batchRx,
                    static_cast<uint16_t>(batchRxLength), 1);
}

void Morlix::DeliverReplies(uint16_t received) {
    // Only bytes that came count, and the status byte that ends them is the
    // master's own, not a child's.
    const int available = received > 0 ? received - 1 : 0;
    int position = 0;
    for (int i = 0; i < queuedCount; ++i) {
        // Null when the child went away while its request waited: its
        // sub-reply is still stepped over, and handed to nobody.
        ControlModule* queued = queuedModules[i];
        if (queued != nullptr) {
            NoteQueued(*queued, nullptr);
        }
        if (position + kSubReplyHeader > available) {
            // Its sub-reply never came: an empty reply makes it fail instead
            // of keeping the status of an earlier exchange.
            if (queued != nullptr) {
                queued->ParseResponse(batchRx, 0);
                NoteArrival(*queued, CM_ARRIVAL_NEVER_CAME);
            }
            position = available;
            continue;
        }
        const int length = ReadLittleEndian16(batchRx + position + 2);
        const int present = available - position - kSubReplyHeader;
        if (length > present) {
            // Its length runs past what came: whatever the bytes that did
            // come, they are not the frame the module sent.
            if (queued != nullptr) {
                FailReply(*queued, "Sub-reply of %d bytes cut short at %d\r\n", length, present);
                NoteArrival(*queued, CM_ARRIVAL_CUT_SHORT);
            }
            position = available;
            continue;
        }
        if (queued != nullptr) {
            queued->ParseResponse(batchRx + position + kSubReplyHeader,
                                  static_cast<uint16_t>(length));
            NoteArrival(*queued, length > 0 ? CM_ARRIVAL_FRAME : CM_ARRIVAL_EMPTY_FRAME);
        }
        position += kSubReplyHeader + length;
    }
}

void Morlix::DropQueue(const char* message) {
    for (int i = 0; i < queuedCount; ++i) {
        ControlModule* queued = queuedModules[i];
        if (queued != nullptr) {
            NoteQueued(*queued, nullptr);
            FailReply(*queued, "%s", message);
            NoteArrival(*queued, CM_ARRIVAL_DROPPED);
        }
    }
    EmptyQueue();
}

void Morlix::EmptyQueue() {
    for (int i = 0; i < queuedCount; ++i) {
        queuedModules[i] = nullptr;
    }
    queuedCount = 0;
    batchTxLength = 0;
    batchRxLength = 0;
}

void Morlix::ForgetChild(ControlModule* child) {
    for (int i = 0; i < queuedCount; ++i) {
        if (queuedModules[i] == child) {
            queuedModules[i] = nullptr;
        }
    }
}

int Morlix::Reset() {
    const uint32_t remembered = timeoutMs;
    lastFtStatus = FT_SetTimeouts(ftHandle, kResetTimeoutMs, kResetTimeoutMs);
    if (lastFtStatus == FT_OK) {
        timeoutMs = kResetTimeoutMs;
    } else {
        FormatError(errorText, "FT_SetTimeouts failed\n");
    }
    lastFtStatus = FT_ResetPort(ftHandle);
    if (lastFtStatus != FT_OK) {
        FormatError(errorText, "FT_ResetPort failed\n");
        return 0;
    }
    PlatformSleepMs(kResetPauseMs);
    lastFtStatus = FT_SetTimeouts(ftHandle, remembered, remembered);
    if (lastFtStatus != FT_OK) {
        FormatError(errorText, "FT_SetTimeouts failed\n");
        return 0;
    }
    timeoutMs = remembered;
    return 1;
}

int Morlix::WriteSettings(const ModuleSettings* settings) {
    if (!ControlModule::WriteSettings(settings)) {
        return 0;
    }
    const uint32_t timeout = morlix::master::TimeoutFromSeconds(settings->timeSeconds);
    lastFtStatus = FT_SetTimeouts(ftHandle, timeout, timeout);
    if (lastFtStatus != FT_OK) {
        FormatError(errorText, "FT_SetTimeouts failed\n");
        return 0;
    }
    timeoutMs = timeout;
    return 1;
}
