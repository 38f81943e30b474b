// Feeds an arbitrary child reply frame to a child awaiting the reply to one
// of the commands, with the checksum on or off, through its Transfer (the
// parent delivers the frame during the call) or straight to ParseResponse.
//
// Input layout:
//   byte 0     bits 0-3: the awaited reply (below); bit 4: checksum off;
//              bit 5: straight to ParseResponse instead of through Transfer
//   byte 1     reply data length for the "any length" pick
//   the rest   the child reply frame, delivered from a buffer of exactly its
//              size, so that a read past it shows under AddressSanitizer
// Missing header bytes read as 0.
//
// The child's verdict is checked against a model written apart from the
// module code: the result, the status byte, whether the reply counts as
// malformed, and the reply destination (an exact-size buffer) written with
// the frame's data exactly when the frame was well formed, untouched
// otherwise. Every failure must leave a message.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "morlix/module/control_module.h"

namespace {

constexpr uint8_t kUntouched = 0xEE;
constexpr uint8_t kEarlierStatus = 0x5A;

void Require(bool condition) {
    if (!condition) __builtin_trap();
}

// The reply data length each command awaits: Open, Close, Command3, GetId and
// ReadAux one byte; Reset, SetId, WriteAux and WriteSettings none;
// ReadSettings twelve; the last pick any length from byte 1.
struct Awaited {
    uint8_t command;
    int replyData;  // -1: byte 1 gives it
};
const Awaited kAwaited[] = {
    {CM_CMD_OPEN, 1},
    {CM_CMD_CLOSE, 1},
    {CM_CMD_RESET, 0},
    {CM_CMD_3, 1},
    {CM_CMD_SET_ID, 0},
    {CM_CMD_GET_ID, 1},
    {CM_CMD_READ_AUX, 1},
    {CM_CMD_WRITE_AUX, 0},
    {CM_CMD_WRITE_SETTINGS, 0},
    {CM_CMD_READ_SETTINGS, 12},
    {0x31, -1},
};

// Delivers one frame, copied into a buffer of exactly its size.
class DeliveringParent : public ControlModule {
  public:
    int TransferForChild(ControlModule* child, const uint8_t*, uint16_t, uint16_t, int) override {
        std::unique_ptr<uint8_t[]> area(new uint8_t[frame.size() > 0 ? frame.size() : 1]);
        if (!frame.empty()) std::memcpy(area.get(), frame.data(), frame.size());
        child->ParseResponse(area.get(), static_cast<uint16_t>(frame.size()));
        return 1;
    }
    std::vector<uint8_t> frame;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, std::size_t size) {
    const uint8_t pick = size > 0 ? input[0] : 0;
    const uint8_t anyLength = size > 1 ? input[1] : 0;
    const uint8_t* frame = size > 2 ? input + 2 : input;
    std::size_t length = size > 2 ? size - 2 : 0;
    if (length > UINT16_MAX) length = UINT16_MAX;

    const Awaited& awaited = kAwaited[(pick & 0x0F) % (sizeof kAwaited / sizeof kAwaited[0])];
    const bool checksum = (pick & 0x10) == 0;
    const bool direct = (pick & 0x20) != 0;
    const std::size_t replyData =
        awaited.replyData < 0 ? anyLength % 61 : static_cast<std::size_t>(awaited.replyData);

    DeliveringParent parent;
    parent.frame.assign(frame, frame + length);
    ControlModule child;
    child.checksumEnabled = checksum ? 1 : 0;
    child.parent = &parent;
    child.id = 5;
    child.status = kEarlierStatus;
    std::unique_ptr<uint8_t[]> destination(replyData > 0 ? new uint8_t[replyData] : nullptr);
    if (replyData > 0) std::memset(destination.get(), kUntouched, replyData);

    // The model: the frame awaited is the data, the status byte and, with the
    // checksum on, their sum.
    const std::size_t expected = replyData + 1 + (checksum ? 1 : 0);
    bool wellFormed = length == expected;
    uint8_t status = kEarlierStatus;
    if (!wellFormed) {
        if (length == 0) {
            status = CM_STATUS_NO_REPLY;
        } else {
            status = checksum && length >= 2 ? frame[length - 2] : frame[length - 1];
        }
    } else if (checksum) {
        unsigned sum = 0;
        for (std::size_t i = 0; i + 1 < length; ++i) sum += frame[i];
        wellFormed = static_cast<uint8_t>(sum) == frame[length - 1];
        status = wellFormed ? frame[replyData] : CM_STATUS_CHECKSUM_ERROR;
    } else {
        status = frame[replyData];
    }
    const int verdict = wellFormed && status == CM_STATUS_OK ? 1 : 0;

    int result;
    if (direct) {
        child.expectedReplyLength = static_cast<uint16_t>(expected);
        child.replyDestination = destination.get();
        result = child.ParseResponse(parent.frame.data(), static_cast<uint16_t>(length));
    } else {
        result = child.Transfer(awaited.command, nullptr, 0, destination.get(),
                                static_cast<uint16_t>(replyData), 1);
        Require(child.expectedReplyLength == expected);
        Require(child.expectedReplyLength ==
                child.ReplyFrameLength(static_cast<uint16_t>(replyData)));
    }

    Require(result == verdict);
    Require(child.status == status);
    Require(child.ReplyMalformed() == (wellFormed ? 0 : 1));
    for (std::size_t i = 0; i < replyData; ++i) {
        Require(destination[i] == (wellFormed ? frame[i] : kUntouched));
    }
    Require(std::memchr(child.errorText, '\0', sizeof child.errorText) != nullptr);
    if (result == 0) Require(child.errorText[0] != '\0');
    child.parent = nullptr;
    return 0;
}
