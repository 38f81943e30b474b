// The module protocol: ControlModule, its command set, status values, error
// text and the child frames with their checksum.
//
// Every command operation ends in exactly one call of the virtual Transfer.
// A plain ControlModule is a child: its Transfer wraps the command in a
// checksummed child request frame and hands it to its parent's
// TransferForChild. The master (master/morlix.h) overrides Transfer with a
// direct exchange over USB.
//
// Operations return 1 for success and 0 for failure; a failure leaves one
// message in errorText. Nothing here prints, throws or allocates per exchange.
#ifndef MORLIX_MODULE_CONTROL_MODULE_H
#define MORLIX_MODULE_CONTROL_MODULE_H

#include <cstddef>
#include <cstdint>
#include <memory>

// Command codes: one byte, first in every request.
enum : uint8_t {
    CM_CMD_OPEN = 0,
    CM_CMD_CLOSE = 1,
    CM_CMD_RESET = 2,
    CM_CMD_3 = 3,
    CM_CMD_SET_ID = 4,
    CM_CMD_GET_ID = 5,
    CM_CMD_READ_AUX = 6,
    CM_CMD_WRITE_AUX = 7,
    CM_CMD_FORWARD = 8,
    CM_CMD_WRITE_SETTINGS = 9,
    CM_CMD_READ_SETTINGS = 10,
};

// Status bytes: the byte that ends the data of every reply.
enum : uint8_t {
    // A reply that never came: no byte could be taken as its status.
    CM_STATUS_NO_REPLY = 0,
    // Success; also the status of a module that has not exchanged yet.
    CM_STATUS_OK = 'd',
    // Never received: set when a child reply fails its checksum.
    CM_STATUS_CHECKSUM_ERROR = '{',
};

// The module ID reserved for the master; no module may be given it.
constexpr uint8_t CM_MASTER_ID = 255;

// errorText holds at most 255 characters and the terminating NUL.
constexpr std::size_t CM_ERROR_TEXT_SIZE = 256;

// Buffer size of a plain module.
constexpr uint16_t CM_MODULE_BUFFER_SIZE = 64;

// The 12-byte record of commands 9 and 10, carried exactly as laid out.
struct ModuleSettings {
    uint8_t settingBytes[8];  // carried unchanged, without meaning here
    float timeSeconds;        // IEEE-754 single precision, little-endian
};
static_assert(sizeof(ModuleSettings) == 12, "ModuleSettings is sent as 12 raw bytes");

// Replaces `text` with the formatted message, cut short to fit its 256 bytes.
void FormatError(char (&text)[CM_ERROR_TEXT_SIZE], const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Child frame checksum: the sum modulo 256 of bytes 0 to n - 1.
// AppendChecksum writes it into frame[n]; frame holds at least n + 1 bytes.
void AppendChecksum(uint8_t* frame, uint16_t n);
// Returns 1 when frame[n] holds the checksum of bytes 0 to n - 1, else 0.
int VerifyChecksum(const uint8_t* frame, uint16_t n);

class ControlModule {
  public:
    ControlModule();
    virtual ~ControlModule();
    ControlModule(const ControlModule&) = delete;
    ControlModule& operator=(const ControlModule&) = delete;

    /// Takes a child reply frame that the parent delivers; `reply` points into
    /// the parent's reply area and holds `length` bytes. Returns 1 when the
    /// frame has the expected length (expectedReplyLength), a good sum while
    /// checksumEnabled is set, and status CM_STATUS_OK; its data then land in
    /// replyDestination (they do with any status once the frame is sound).
    /// Failures: a wrong length leaves "Rx data size mismatch %d %d\r\n"
    /// (expected, received) and takes status from the byte in the status
    /// position; a bad sum leaves status CM_STATUS_CHECKSUM_ERROR and
    /// "Checksum error in the reply to ID=%d module\r\n"; a sound frame with
    /// another status leaves "ID=%d module replied with status %d\r\n".
    virtual int ParseResponse(const uint8_t* reply, uint16_t length);
    /// Attaches the module to `parent` at `port` and sends the open command;
    /// 1 when it answered 0. The attachment stays even when the command
    /// fails: "Unable to open ID=%d module\r\n" when the exchange failed,
    /// "Unexpected return value\r\n" when it answered anything else. A
    /// request of this module still waiting at another parent leaves that
    /// parent's queue.
    virtual int Open(ControlModule* parent, uint8_t port, uint8_t id);
    /// Detaches the module and records `id`; nothing is sent; always 1. A
    /// request of this module still waiting in a queue leaves it.
    virtual int Open(uint8_t id);
    /// Sends the close command; 1 when it answered 1, else 0 with the
    /// exchange's message or "Unexpected return value\r\n".
    virtual int Close();
    /// Sends the reset command, then waits 1000 ms for the module to come
    /// back; on a failed exchange returns 0 at once with its message.
    virtual int Reset();
    /// Sends command 3; 1 when it answered 3, else 0 with the exchange's
    /// message or "Unexpected return value\r\n".
    virtual int Command3();
    // Refuses CM_MASTER_ID; `id` changes only when the module took the new one.
    virtual int SetModuleId(uint8_t newId);
    // The reply lands in `id`.
    virtual int GetModuleId();
    // The reply lands in `auxByte`.
    virtual int ReadAuxByte();
    virtual int WriteAuxByte(uint8_t value);
    virtual int WriteSettings(const ModuleSettings* settings);
    // Fills exactly the 12 bytes of *settings.
    virtual int ReadSettings(ModuleSettings* settings);
    /// One exchange: `command` with `dataLength` bytes of `data`, and
    /// `replyDataLength` bytes of reply data (the status byte not counted)
    /// into `replyDestination`, which must stay valid until the reply has been
    /// delivered. The child request frame (RequestFrameLength bytes) goes to
    /// the parent's TransferForChild with the reply frame length
    /// (ReplyFrameLength). `sendNow` 0 lets the master queue it: the result
    /// is then 1 once the parent took it, and the outcome shows in status,
    /// errorText and the destination when the batch is answered. Otherwise
    /// the result is 1 when a sound reply with status CM_STATUS_OK came.
    /// Failures: "ID=%d module is not attached to a parent; nothing sent\r\n"
    /// without a parent; "Request of %u data bytes does not fit the module's
    /// %u-byte frame; nothing sent\r\n"; "ParentModule transfer error!\r\n"
    /// when the parent refused the frame or its batch failed (the parent's
    /// errorText says why); "No reply delivered to ID=%d module\r\n" when
    /// asked to send and nothing came back during the call (a plain parent
    /// carries nothing); a delivered reply's own message (ParseResponse).
    virtual int Transfer(uint8_t command, const uint8_t* data, uint16_t dataLength,
                         uint8_t* replyDestination, uint16_t replyDataLength, int sendNow);
    /// Carries a child's request frame. The base version carries nothing and
    /// returns 1, so a child of a plain module gets no reply.
    virtual int TransferForChild(ControlModule* child, const uint8_t* frame, uint16_t frameLength,
                                 uint16_t replyLength, int sendNow);

    /// The length of the child request frame that Transfer hands its parent
    /// for a command with `dataLength` data bytes: the command byte, the data
    /// and, while checksumEnabled is set, the checksum byte. Capped at
    /// UINT16_MAX. Nothing is sent. With Morlix::HasRoomFor it tells whether
    /// a request still fits the master's batch before it is queued.
    uint16_t RequestFrameLength(uint16_t dataLength) const;
    /// The length of the child reply frame that Transfer announces to its
    /// parent (and stores in expectedReplyLength) for `replyDataLength` reply
    /// data bytes: the data, the status byte and, while checksumEnabled is
    /// set, the checksum byte. Capped at UINT16_MAX. Nothing is sent.
    uint16_t ReplyFrameLength(uint16_t replyDataLength) const;
    /// Size of each of the two buffers: 64 in a plain module, 256 in a master.
    /// Read-only: Transfer relies on it to keep a frame inside txBuffer.
    uint16_t BufferSize() const { return bufferSize; }
    /// 1 when the latest reply delivered had the wrong length, a bad sum, or
    /// never came (its batch failed or was dropped), so that Transfer fails
    /// even if the byte taken as its status reads CM_STATUS_OK; else 0.
    int ReplyMalformed() const { return replyMalformed; }

    // Fields are public: users read id, status and errorText directly, and a
    // parent reads its child's port and id when it forwards for it.
    uint8_t port = 0;
    uint8_t id = 0;
    uint8_t status = CM_STATUS_OK;
    uint8_t auxByte = 0;
    char errorText[CM_ERROR_TEXT_SIZE] = {};
    ControlModule* parent = nullptr;
    std::unique_ptr<uint8_t[]> txBuffer;
    std::unique_ptr<uint8_t[]> rxBuffer;
    uint16_t expectedReplyLength = 0;
    uint8_t* replyDestination = nullptr;
    int checksumEnabled = 1;

  protected:
    /// Builds a module whose two buffers hold `size` bytes each, zero-filled;
    /// for a parent, such as the master, that needs larger frames.
    explicit ControlModule(uint16_t size);

    // Runs a command whose single reply byte must equal `expected`.
    int ExpectReplyByte(uint8_t command, uint8_t expected);

    /// Called on the parent where `child` has a request waiting, when the
    /// child is destroyed, attached to another parent or detached: the parent
    /// must forget the child, so that no sub-reply is ever handed to it. Its
    /// sub-request may still travel. The base version has nothing to forget.
    virtual void ForgetChild(ControlModule* child);

    /// For a queuing parent: records that `child` has a request waiting at
    /// `queue` (null once its batch has been answered or dropped), so that the
    /// child tells `queue` through ForgetChild when it goes away.
    static void NoteQueued(ControlModule& child, ControlModule* queue);
    /// For a parent: fails the exchange that `child` awaits, as a reply that
    /// never came: status becomes CM_STATUS_NO_REPLY, the reply counts as
    /// malformed and as delivered, and the child's errorText takes the message.
    static void FailReply(ControlModule& child, const char* format, ...)
        __attribute__((format(printf, 2, 3)));

  private:
    // Size of each of the two buffers: 64 in a plain module.
    uint16_t bufferSize = 0;
    // Set when the latest reply delivered had the wrong length, a bad sum or
    // never came, so that Transfer fails even if the byte taken as its status
    // reads CM_STATUS_OK.
    int replyMalformed = 0;
    // Counts the replies delivered to this module (ParseResponse and
    // FailReply), so that Transfer knows whether its call got one.
    uint32_t deliveredReplies = 0;
    // The parent where a request of this module waits in a queue, if any.
    ControlModule* queuedAt = nullptr;
};

#endif  // MORLIX_MODULE_CONTROL_MODULE_H
