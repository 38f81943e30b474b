#include "morlix/module/control_module.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "morlix/module/child_request.h"
#include "morlix/module/frame_bytes.h"
#include "morlix/platform/d2xx.h"

using morlix::module::CopyFrameBytes;
using morlix::module::FrameSum;

namespace {

void FormatErrorList(char (&text)[CM_ERROR_TEXT_SIZE], const char* format, va_list arguments) {
    // vsnprintf cuts a long message short and always terminates it.
    if (std::vsnprintf(text, sizeof text, format, arguments) < 0) {
        text[0] = '\0';
    }
}

}  // namespace

void FormatError(char (&text)[CM_ERROR_TEXT_SIZE], const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    FormatErrorList(text, format, arguments);
    va_end(arguments);
}

void AppendChecksum(uint8_t* frame, uint16_t n) { frame[n] = FrameSum(frame, n); }

int VerifyChecksum(const uint8_t* frame, uint16_t n) {
    return frame[n] == FrameSum(frame, n) ? 1 : 0;
}

ControlModule::ControlModule()
    : txBuffer(new uint8_t[CM_MODULE_BUFFER_SIZE]),
      rxBuffer(new uint8_t[CM_MODULE_BUFFER_SIZE]),
      bufferSize(CM_MODULE_BUFFER_SIZE) {}

ControlModule::ControlModule(uint16_t size)
    : txBuffer(std::make_unique<uint8_t[]>(size)),
      rxBuffer(std::make_unique<uint8_t[]>(size)),
      bufferSize(size) {}

ControlModule::~ControlModule() {
    // A request of this module may still wait in a queue: the parent must not
    // hand its sub-reply to a module that no longer exists.
    if (queuedAt != nullptr) {
        queuedAt->ForgetChild(this);
    }
}

void ControlModule::ForgetChild(ControlModule*) {}

void ControlModule::FailReply(ControlModule& child, const char* format, ...) {
    child.status = CM_STATUS_NO_REPLY;
    child.replyMalformed = 1;
    ++child.deliveredReplies;
    va_list arguments;
    va_start(arguments, format);
    FormatErrorList(child.errorText, format, arguments);
    va_end(arguments);
}

uint16_t ControlModule::RequestFrameLength(uint16_t dataLength) const {
    const unsigned length = 1u + dataLength + (checksumEnabled ? 1u : 0u);
    return static_cast<uint16_t>(length > UINT16_MAX ? UINT16_MAX : length);
}

uint16_t ControlModule::ReplyFrameLength(uint16_t replyDataLength) const {
    const unsigned length = 1u + replyDataLength + (checksumEnabled ? 1u : 0u);
    return static_cast<uint16_t>(length > UINT16_MAX ? UINT16_MAX : length);
}

int ControlModule::ExpectReplyByte(uint8_t command, uint8_t expected) {
    // Starts as anything but the expected byte, so that an exchange which
    // reports success without delivering a reply does not pass as one.
    uint8_t reply = static_cast<uint8_t>(~expected);
    if (!Transfer(command, nullptr, 0, &reply, 1, 1)) {
        return 0;
    }
    if (reply != expected) {
        FormatError(errorText, "Unexpected return value\r\n");
        return 0;
    }
    return 1;
}

void ControlModule::LeaveQueue() {
    queuedAt->ForgetChild(this);
    queuedAt = nullptr;
}

int ControlModule::Open(ControlModule* newParent, uint8_t newPort, uint8_t newId) {
    Attach(newParent, newPort, newId);
    uint8_t reply = 0xFF;  // not 0: no reply must not read as a successful open
    if (!Transfer(CM_CMD_OPEN, nullptr, 0, &reply, 1, 1)) {
        FormatError(errorText, "Unable to open ID=%d module\r\n", id);
        return 0;
    }
    if (reply != 0) {
        FormatError(errorText, "Unexpected return value\r\n");
        return 0;
    }
    return 1;
}

int ControlModule::Open(uint8_t newId) { return Attach(nullptr, 0, newId); }

int ControlModule::Close() { return ExpectReplyByte(CM_CMD_CLOSE, 1); }

int ControlModule::Reset() {
    if (!Transfer(CM_CMD_RESET, nullptr, 0, nullptr, 0, 1)) {
        return 0;
    }
    // The module restarts after a reset and answers nothing meanwhile.
    PlatformSleepMs(1000);
    return 1;
}

int ControlModule::Command3() { return ExpectReplyByte(CM_CMD_3, 3); }

int ControlModule::SetModuleId(uint8_t newId) {
    if (newId == CM_MASTER_ID) {
        FormatError(errorText, "ID=255(CM_MASTER_ID) isn't permitted\r\n");
        return 0;
    }
    if (!Transfer(CM_CMD_SET_ID, &newId, 1, nullptr, 0, 1)) {
        return 0;
    }
    id = newId;
    return 1;
}

int ControlModule::GetModuleId() { return Transfer(CM_CMD_GET_ID, nullptr, 0, &id, 1, 1) ? 1 : 0; }

int ControlModule::ReadAuxByte() {
    return Transfer(CM_CMD_READ_AUX, nullptr, 0, &auxByte, 1, 1) ? 1 : 0;
}

int ControlModule::WriteAuxByte(uint8_t value) {
    return Transfer(CM_CMD_WRITE_AUX, &value, 1, nullptr, 0, 1) ? 1 : 0;
}

int ControlModule::WriteSettings(const ModuleSettings* settings) {
    if (settings == nullptr) {
        FormatError(errorText, "No settings record given\r\n");
        return 0;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(settings);
    return Transfer(CM_CMD_WRITE_SETTINGS, bytes, sizeof *settings, nullptr, 0, 1) ? 1 : 0;
}

int ControlModule::ReadSettings(ModuleSettings* settings) {
    if (settings == nullptr) {
        FormatError(errorText, "No settings record given\r\n");
        return 0;
    }
    auto* bytes = reinterpret_cast<uint8_t*>(settings);
    return Transfer(CM_CMD_READ_SETTINGS, nullptr, 0, bytes, sizeof *settings, 1) ? 1 : 0;
}

int ControlModule::Transfer(uint8_t command, const uint8_t* data, uint16_t dataLength,
                            uint8_t* destination, uint16_t replyDataLength, int sendNow) {
    if (parent == nullptr) {
        // Nothing can carry the request: success here would be a lie.
        FormatError(errorText, "ID=%d module is not attached to a parent; nothing sent\r\n", id);
        return 0;
    }
    const unsigned checksumBytes = checksumEnabled ? 1u : 0u;
    if (1u + dataLength + checksumBytes > bufferSize) {
        FormatError(errorText,
                    "Request of %u data bytes does not fit the module's %u-byte frame; "
                    "nothing sent\r\n",
                    static_cast<unsigned>(dataLength), static_cast<unsigned>(bufferSize));
        return 0;
    }
    if (1u + replyDataLength + checksumBytes > UINT16_MAX) {
        FormatError(errorText, "Reply of %u data bytes is too long for a child frame\r\n",
                    static_cast<unsigned>(replyDataLength));
        return 0;
    }

    // Stored before the parent is called: it may deliver the reply during the
    // call. Kept, to be put back if the parent refuses: a request of this
    // module may still wait in its queue, and its reply must not land where
    // the refused call pointed.
    uint8_t* const earlierDestination = replyDestination;
    const uint16_t earlierLength = expectedReplyLength;
    const int earlierMalformed = replyMalformed;
    const uint8_t earlierArrival = replyArrival;
    const uint16_t earlierSize = replyDestinationSize;
    uint16_t replyLength = 0;
    const uint16_t frameLength = morlix::module::ChildRequests::Frame(
        *this, command, data, dataLength, destination, replyDataLength, &replyLength);

    const uint32_t repliesBefore = deliveredReplies;
    if (!parent->TransferForChild(this, txBuffer.get(), frameLength, replyLength, sendNow)) {
        if (deliveredReplies == repliesBefore) {
            replyDestination = earlierDestination;
            replyDestinationSize = earlierSize;
            expectedReplyLength = earlierLength;
            replyMalformed = earlierMalformed;
            replyArrival = earlierArrival;
        }
        FormatError(errorText, "ParentModule transfer error!\r\n");
        return 0;
    }
    if (deliveredReplies == repliesBefore) {
        if (sendNow) {
            // Asked to send, the parent took the frame yet delivered nothing
            // (a plain module carries nothing): no reply, no success.
            FormatError(errorText, "No reply delivered to ID=%d module\r\n", id);
            return 0;
        }
        // Queued: the outcome shows in status once the parent sends.
        return 1;
    }
    return LastReplyOk();
}

int ControlModule::ParseResponse(const uint8_t* reply, uint16_t length) {
    ++deliveredReplies;
    // What ends the frame: the status byte, and the checksum when on.
    const unsigned trailer = checksumEnabled ? 2u : 1u;
    // A frame read with the checksum switched off since it was asked for
    // holds one data byte more than the destination takes.
    if (length != expectedReplyLength || length < trailer ||
        length - trailer > replyDestinationSize) {
        FormatError(errorText, "Rx data size mismatch %d %d\r\n", expectedReplyLength, length);
        replyMalformed = 1;
        if (length == 0) {
            status = CM_STATUS_NO_REPLY;
        } else if (checksumEnabled && length >= 2) {
            status = reply[length - 2];
        } else {
            status = reply[length - 1];
        }
        return 0;
    }
    // The flag follows the latest reply, as status does: a child queued twice
    // is judged by the reply to its latest request.
    replyMalformed = 0;
    const unsigned dataBytes = length - trailer;
    // VerifyChecksum's test in place, for the same reason as in Transfer.
    if (checksumEnabled && reply[dataBytes + 1] != FrameSum(reply, dataBytes + 1)) {
        status = CM_STATUS_CHECKSUM_ERROR;
        replyMalformed = 1;
        FormatError(errorText, "Checksum error in the reply to ID=%d module\r\n", id);
        return 0;
    }
    if (replyDestination != nullptr) {
        CopyFrameBytes(replyDestination, reply, dataBytes);
    }
    status = reply[dataBytes];
    if (status != CM_STATUS_OK) {
        FormatError(errorText, "ID=%d module replied with status %d\r\n", id, status);
        return 0;
    }
    return 1;
}

int ControlModule::TransferForChild(ControlModule*, const uint8_t*, uint16_t, uint16_t, int) {
    return 1;
}
