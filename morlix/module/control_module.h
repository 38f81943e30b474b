/// \file
/// The module protocol: ControlModule, its command set, status values, error
/// text and the child frames with their checksum. Included as
/// "morlix/module/control_module.h".
///
/// Every command operation ends in exactly one call of the virtual Transfer.
/// A plain ControlModule is a child: its Transfer wraps the command in a
/// checksummed child request frame and hands it to its parent's
/// TransferForChild. The master (morlix/master/morlix.h) overrides Transfer
/// with a direct exchange over USB.
///
/// Operations return 1 for success and 0 for failure; a failure leaves one
/// message in errorText. The fixed message texts are quoted exactly below,
/// their spelling and line ends included ("missmatch", "size size", "\r\n"
/// on most, "\n" or nothing on a few): it is deliberate and stays, since
/// callers match on these texts. Nothing here prints, throws or allocates per
/// exchange.
#ifndef MORLIX_MODULE_CONTROL_MODULE_H
#define MORLIX_MODULE_CONTROL_MODULE_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace morlix::module {
// The library's own framing of a child request, shared by Transfer and the
// master's queue (morlix/module/child_request.h, not installed).
struct ChildRequests;
}  // namespace morlix::module

/// Command codes: one byte, first in every request. Each reply ends in a
/// status byte after the reply data named here.
enum : uint8_t {
    CM_CMD_OPEN = 0,            ///< Open: no data; replies 1 byte, 0 on success.
    CM_CMD_CLOSE = 1,           ///< Close: no data; replies 1 byte, 1 on success.
    CM_CMD_RESET = 2,           ///< Reset: no data, no reply data.
    CM_CMD_3 = 3,               ///< Command3: no data; replies 1 byte, 3 on success.
    CM_CMD_SET_ID = 4,          ///< SetModuleId: 1 byte, the new ID; no reply data.
    CM_CMD_GET_ID = 5,          ///< GetModuleId: no data; replies the ID.
    CM_CMD_READ_AUX = 6,        ///< ReadAuxByte: no data; replies the byte.
    CM_CMD_WRITE_AUX = 7,       ///< WriteAuxByte: 1 byte; no reply data.
    CM_CMD_FORWARD = 8,         ///< The master's forwarding request of child frames.
    CM_CMD_WRITE_SETTINGS = 9,  ///< WriteSettings: the 12-byte ModuleSettings; no reply data.
    CM_CMD_READ_SETTINGS = 10,  ///< ReadSettings: no data; replies a 12-byte ModuleSettings.
};

/// Status bytes: the byte that ends the data of every reply, kept in
/// ControlModule::status. Any other value is a failure status from the module.
enum : uint8_t {
    /// A reply that never came: no byte could be taken as its status.
    CM_STATUS_NO_REPLY = 0,
    /// Success ('d', 100); also the status of a module that has not exchanged yet.
    CM_STATUS_OK = 'd',
    /// Never received ('{', 123): set when a child reply fails its checksum.
    CM_STATUS_CHECKSUM_ERROR = '{',
};

/// How the latest reply reached a module through its parent
/// (ControlModule::ReplyArrival): what a parent that walks a forwarding reply
/// (Morlix) found at that request's place in it. Only the parent knows these
/// apart; the module sees an empty frame and a sub-reply that never came alike.
enum : uint8_t {
    /// Nothing since the latest Transfer: its request still waits in a queue,
    /// or its parent does not say how replies came (a plain ControlModule).
    CM_ARRIVAL_NONE = 0,
    /// A frame of one byte or more, handed whole to ParseResponse.
    CM_ARRIVAL_FRAME,
    /// A frame of no bytes, which a module that is not there answers.
    CM_ARRIVAL_EMPTY_FRAME,
    /// Its sub-reply announced more bytes than came: the line lost the rest.
    CM_ARRIVAL_CUT_SHORT,
    /// The forwarding reply ended before its sub-reply.
    CM_ARRIVAL_NEVER_CAME,
    /// Its forwarding request failed, or the master dropped it unsent (closed,
    /// opened again or destroyed).
    CM_ARRIVAL_DROPPED,
};

/// The module ID reserved for the master (255); no module may be given it.
/// Morlix::Open(CM_MASTER_ID) takes the first bridge that opens.
constexpr uint8_t CM_MASTER_ID = 255;

/// Size of ControlModule::errorText: at most 255 characters and the terminating NUL.
constexpr std::size_t CM_ERROR_TEXT_SIZE = 256;

/// Size of each frame buffer of a plain module: a child request frame holds
/// the command byte, at most 62 data bytes and the checksum.
constexpr uint16_t CM_MODULE_BUFFER_SIZE = 64;

/// The 12-byte record of commands 9 and 10, carried exactly as laid out.
struct ModuleSettings {
    uint8_t settingBytes[8];  ///< Carried unchanged, without meaning here.
    /// A time in seconds, IEEE-754 single precision, little-endian; the master
    /// derives its USB timeouts from it (Morlix::WriteSettings).
    float timeSeconds;
};
static_assert(sizeof(ModuleSettings) == 12, "ModuleSettings is sent as 12 raw bytes");

/// Replaces `text` (a module's errorText) with the printf-style message, cut
/// short to fit its 256 bytes and always NUL-terminated. Every failure message
/// of the library goes through it; a formatting error leaves an empty text.
void FormatError(char (&text)[CM_ERROR_TEXT_SIZE], const char* format, ...)
    __attribute__((format(printf, 2, 3)));

/// Writes the child frame checksum, the sum modulo 256 of bytes 0 to n - 1,
/// into frame[n]; `frame` holds at least n + 1 bytes. For n 0 it writes 0.
void AppendChecksum(uint8_t* frame, uint16_t n);
/// Returns 1 when frame[n] holds the checksum of bytes 0 to n - 1 (their sum
/// modulo 256), else 0; `frame` holds at least n + 1 bytes.
int VerifyChecksum(const uint8_t* frame, uint16_t n);

/// A module with an 8-bit ID driven by one-byte commands. A plain
/// ControlModule is a child: attached with Open(parent, port, id), its
/// commands travel as checksummed child frames through the parent (the master,
/// Morlix). Every command operation is one Transfer with `sendNow` 1 and
/// returns 1 or 0; on 0 errorText says why: the operation's own message where
/// its comment names one, else what Transfer left. A parent must outlive the
/// modules attached to it.
///
/// A child's exchange fails with one of these in errorText:
/// - "ParentModule transfer error!\r\n": the parent refused the frame or its
///   batch failed; the parent's errorText says why, such as
///   "TX size exceeded by ID 5 module".
/// - "Rx data size mismatch %d %d\r\n": the reply had the wrong length
///   (expected, then received).
/// - "Checksum error in the reply to ID=%d module\r\n": a bad checksum
///   (status CM_STATUS_CHECKSUM_ERROR).
/// - "ID=%d module replied with status %d\r\n": a sound reply whose status
///   is not CM_STATUS_OK.
/// - "ID=%d module is not attached to a parent; nothing sent\r\n".
/// - "No reply delivered to ID=%d module\r\n": asked to send, the parent
///   delivered nothing (a plain ControlModule as parent carries nothing).
/// - A message from the master when the batch its request was in failed or
///   was dropped: "Forwarding request failed: " and the master's message, or
///   "Queued request dropped: master closed\r\n" ("reopened", "destroyed");
///   status is then CM_STATUS_NO_REPLY.
class ControlModule {
  public:
    /// A detached module: no parent, status CM_STATUS_OK, auxByte 0, errorText
    /// empty, 64-byte buffers. Sends nothing.
    ControlModule();
    /// Releases the buffers; sends nothing. A request of this module still
    /// waiting in its parent's queue leaves it (its sub-reply goes to nobody).
    virtual ~ControlModule();
    /// Not copyable: a parent and its queue refer to modules by address.
    ControlModule(const ControlModule&) = delete;
    /// Not copyable: a parent and its queue refer to modules by address.
    ControlModule& operator=(const ControlModule&) = delete;

    /// Takes a child reply frame that the parent delivers; `reply` points into
    /// the parent's reply area and holds `length` bytes. Checks the length
    /// against expectedReplyLength and the checksum, copies the reply data to
    /// the latest Transfer's destination and sets status. Returns 1 when the
    /// frame is sound and its status is CM_STATUS_OK. A wrong length leaves
    /// "Rx data size mismatch %d %d\r\n" (expected, then received) and copies
    /// nothing, and so does a frame whose data would not fit the latest
    /// Transfer's destination (checksumEnabled switched off while its request
    /// waited); a bad checksum sets CM_STATUS_CHECKSUM_ERROR and leaves
    /// "Checksum error in the reply to ID=%d module\r\n"; a sound frame with
    /// another status copies its data and leaves
    /// "ID=%d module replied with status %d\r\n".
    virtual int ParseResponse(const uint8_t* reply, uint16_t length);
    /// Attaches the module to `parent` at `port` with `id` and sends
    /// CM_CMD_OPEN; 1 when the module replies 0. The attachment stays even
    /// when the command fails. Fails with "Unable to open ID=%d module\r\n"
    /// (the ID) when the exchange fails, "Unexpected return value\r\n" when
    /// the reply byte is not 0. A request of this module still waiting at
    /// another parent leaves that parent's queue.
    virtual int Open(ControlModule* parent, uint8_t port, uint8_t id);
    /// Attaches the module to `newParent` at `newPort` with `newId`, as
    /// Open(parent, port, id) does, but sends nothing: for a child that is
    /// asked something else first (a scan asks whether it is there at all),
    /// or whose requests are queued (ChildBatch, morlix/master/child_batch.h).
    /// A request of this module still waiting at another parent leaves that
    /// parent's queue; one waiting at `newParent` stays. Not virtual: the
    /// order of the virtual operations is part of the class. Always 1.
    int Attach(ControlModule* newParent, uint8_t newPort, uint8_t newId) {
        // Inline: a batch attaches a module for every request it queues.
        if (queuedAt != nullptr && queuedAt != newParent) {
            LeaveQueue();
        }
        parent = newParent;
        port = newPort;
        id = newId;
        return 1;
    }
    /// Detaches the module (no parent, port 0) and records `id`; nothing is
    /// sent. Always 1. A request of this module still waiting in a queue
    /// leaves it. Morlix overrides it to open a bridge.
    virtual int Open(uint8_t id);
    /// Sends CM_CMD_CLOSE; 1 when the module replies 1. A reply byte other
    /// than 1 fails with "Unexpected return value\r\n"; no reply (no parent,
    /// or one that carries nothing) fails with Transfer's message.
    virtual int Close();
    /// Sends CM_CMD_RESET, then waits 1000 ms for the module to come back. A
    /// failed exchange returns 0 at once, without the wait.
    virtual int Reset();
    /// Sends CM_CMD_3; 1 when the module replies 3. A reply byte other than 3
    /// fails with "Unexpected return value\r\n"; no reply (no parent, or one
    /// that carries nothing) fails with Transfer's message.
    virtual int Command3();
    /// Sends CM_CMD_SET_ID with `newId`; on success `id` becomes `newId`,
    /// otherwise it keeps its value. CM_MASTER_ID is refused with
    /// "ID=255(CM_MASTER_ID) isn't permitted\r\n" and nothing is sent.
    virtual int SetModuleId(uint8_t newId);
    /// Sends CM_CMD_GET_ID; the reply byte lands in `id`.
    virtual int GetModuleId();
    /// Sends CM_CMD_READ_AUX; the reply byte lands in `auxByte`.
    virtual int ReadAuxByte();
    /// Sends CM_CMD_WRITE_AUX with `value`; `auxByte` is not changed.
    virtual int WriteAuxByte(uint8_t value);
    /// Sends CM_CMD_WRITE_SETTINGS with the 12 bytes of *settings as they lie.
    /// Null fails with "No settings record given\r\n", nothing sent.
    virtual int WriteSettings(const ModuleSettings* settings);
    /// Sends CM_CMD_READ_SETTINGS; the 12 reply bytes fill exactly *settings.
    /// Null fails with "No settings record given\r\n", nothing sent.
    virtual int ReadSettings(ModuleSettings* settings);
    /// One exchange: `command` with `dataLength` bytes of `data`, and
    /// `replyDataLength` bytes of reply data (the status byte not counted)
    /// into `replyDestination`, which must stay valid until the reply has been
    /// delivered. `sendNow` 0 lets the master queue a child's request.
    ///
    /// This version (a child's) builds the child request frame (command,
    /// data, checksum: RequestFrameLength bytes) in txBuffer and hands it to
    /// the parent's TransferForChild with the reply frame length
    /// (ReplyFrameLength); 1 when the reply delivered is sound with status
    /// CM_STATUS_OK. With `sendNow` 0 and nothing delivered during the call,
    /// 1 means the parent took the request: its outcome shows in status,
    /// errorText and the destination once the batch is answered. Fails with
    /// ParseResponse's message, or with:
    /// - "ID=%d module is not attached to a parent; nothing sent\r\n"
    /// - "Request of %u data bytes does not fit the module's %u-byte frame; nothing sent\r\n"
    /// - "Reply of %u data bytes is too long for a child frame\r\n"
    /// - "ParentModule transfer error!\r\n": the parent refused the frame or
    ///   the batch it sent failed.
    /// - "No reply delivered to ID=%d module\r\n": `sendNow` set, and the
    ///   parent delivered no reply during the call.
    virtual int Transfer(uint8_t command, const uint8_t* data, uint16_t dataLength,
                         uint8_t* replyDestination, uint16_t replyDataLength, int sendNow);
    /// Carries `child`'s request frame of `frameLength` bytes, expecting a
    /// reply frame of `replyLength` bytes. The base version carries nothing
    /// and returns 1, so its child's Transfer with `sendNow` set fails; Morlix
    /// queues and forwards.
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
    /// even if the byte taken as its status reads CM_STATUS_OK; else 0. Each
    /// Transfer starts it at 0.
    int ReplyMalformed() const { return replyMalformed; }
    /// 1 when the latest reply delivered to this module was well formed and
    /// ended in CM_STATUS_OK, else 0. This is how a request queued with
    /// `sendNow` 0 turned out once its batch went out: `status` alone can read
    /// CM_STATUS_OK for a reply of the wrong length. On 0, errorText says why
    /// (or `status` holds the module's failure status).
    int LastReplyOk() const { return status == CM_STATUS_OK && !replyMalformed ? 1 : 0; }
    /// How the latest reply reached this module, as its parent recorded it
    /// (CM_ARRIVAL_FRAME, CM_ARRIVAL_EMPTY_FRAME and so on); CM_ARRIVAL_NONE
    /// from the start of each Transfer until a reply or a failure is
    /// delivered, and under a parent that records nothing. Morlix records
    /// it for every request it forwards: this is what tells a module that is
    /// not there (an empty frame) from a reply that never came, which look
    /// alike to ParseResponse.
    uint8_t ReplyArrival() const { return replyArrival; }

    // Fields are public: users read id, status and errorText directly, and a
    // parent reads its child's port and id when it forwards for it.
    /// The module's port on its parent; 0 when detached.
    uint8_t port = 0;
    /// The module ID (0 to 254), set by Open, SetModuleId and GetModuleId.
    uint8_t id = 0;
    /// The status byte of the latest reply; CM_STATUS_OK before any.
    uint8_t status = CM_STATUS_OK;
    /// The byte last read by ReadAuxByte.
    uint8_t auxByte = 0;
    /// The latest error message, NUL-terminated; each failure replaces it.
    char errorText[CM_ERROR_TEXT_SIZE] = {};
    /// The module that carries this module's frames, not owned; null when
    /// detached. Change it through Open(parent, port, id) or Open(id): they
    /// also take a request that waits in the old parent's queue out of it,
    /// which writing the field does not.
    ControlModule* parent = nullptr;
    /// Where outgoing frames are built (BufferSize() bytes).
    std::unique_ptr<uint8_t[]> txBuffer;
    /// Where the master reads its replies (BufferSize() bytes); unused in a child.
    std::unique_ptr<uint8_t[]> rxBuffer;
    /// Length of the child reply frame the latest Transfer awaits.
    uint16_t expectedReplyLength = 0;
    /// Where the latest Transfer's reply data go, the caller's bytes.
    uint8_t* replyDestination = nullptr;
    /// While nonzero (the default), child frames carry a checksum byte.
    int checksumEnabled = 1;

  protected:
    /// Builds a module whose two buffers hold `size` bytes each, zero-filled;
    /// for a parent, such as the master, that needs larger frames.
    explicit ControlModule(uint16_t size);

    /// Runs `command` with no data and one reply byte; 1 when the exchange
    /// succeeds and the byte equals `expected`. Another byte fails with
    /// "Unexpected return value\r\n"; a failed exchange with its own message.
    int ExpectReplyByte(uint8_t command, uint8_t expected);

    /// Called on the parent where `child` has a request waiting, when the
    /// child is destroyed, attached to another parent or detached: the parent
    /// must forget the child, so that no sub-reply is ever handed to it. Its
    /// sub-request may still travel. The base version has nothing to forget.
    virtual void ForgetChild(ControlModule* child);

    /// For a queuing parent: records that `child` has a request waiting at
    /// `queue` (null once its batch has been answered or dropped), so that the
    /// child tells `queue` through ForgetChild when it goes away. Inline: a
    /// parent calls it twice for every request it queues.
    static void NoteQueued(ControlModule& child, ControlModule* queue) { child.queuedAt = queue; }
    /// For a parent: records how `child`'s latest reply came (a CM_ARRIVAL_
    /// value), once it has delivered it through ParseResponse or FailReply.
    static void NoteArrival(ControlModule& child, uint8_t arrival) { child.replyArrival = arrival; }
    /// For a parent: fails the exchange that `child` awaits, as a reply that
    /// never came: status becomes CM_STATUS_NO_REPLY, the reply counts as
    /// malformed and as delivered, and the child's errorText takes the message.
    static void FailReply(ControlModule& child, const char* format, ...)
        __attribute__((format(printf, 2, 3)));

  private:
    friend struct morlix::module::ChildRequests;

    // Takes the request that waits in queuedAt's queue out of it: the parent
    // must not deliver to this module any more.
    void LeaveQueue();

    // Size of each of the two buffers: 64 in a plain module.
    uint16_t bufferSize = 0;
    // How many reply data bytes the latest Transfer's destination was given
    // for. A reply parsed while checksumEnabled says otherwise than when its
    // request was framed would otherwise copy one byte more; a ParseResponse
    // that no Transfer set up is not bounded.
    uint16_t replyDestinationSize = UINT16_MAX;
    // Set when the latest reply delivered had the wrong length, a bad sum or
    // never came, so that Transfer fails even if the byte taken as its status
    // reads CM_STATUS_OK.
    int replyMalformed = 0;
    // How the latest reply came, as the parent recorded it (CM_ARRIVAL_).
    uint8_t replyArrival = CM_ARRIVAL_NONE;
    // Counts the replies delivered to this module (ParseResponse and
    // FailReply), so that Transfer knows whether its call got one.
    uint32_t deliveredReplies = 0;
    // The parent where a request of this module waits in a queue, if any.
    ControlModule* queuedAt = nullptr;
};

#endif  // MORLIX_MODULE_CONTROL_MODULE_H
