/// \file
/// The USB master: a ControlModule whose own frames go straight to an FTDI
/// bridge through the D2XX layer (morlix/platform/d2xx.h), and which carries
/// its children's frames in batched forwarding requests (command 8). Included
/// as "morlix/master/morlix.h".
///
/// The master frame on the line has no length field, address or checksum: the
/// command byte and its data go out in one write, and the reply data and the
/// status byte come back in one read of the length the command expects.
///
/// So nothing in a reply tells it from the rest of an earlier one. After an
/// exchange that may have left bytes on the line (a read that failed or came
/// up short, a write that failed, a forwarding reply whose sub-reply headers
/// announce more than was read), the next exchange first drops what the
/// bridge holds for the host with FT_Purge(FT_PURGE_RX | FT_PURGE_TX), and
/// only then writes; a purge that fails fails that exchange before anything
/// is sent ("Fail in FT_Purge %d\r\n"), and the next exchange purges again.
/// A forwarding reply that ends where its headers say but short of the
/// expected length by other than the empty frames of children that are not
/// there, and any reply that fails as cut short, leave the line out of step
/// too.
/// An exchange that went as expected leaves no purge
/// behind, so a run without faults makes the same D2XX calls as before. What
/// a caller can rely on: bytes that reached the bridge before that next
/// exchange began are never read as its reply. The limit: bytes that arrive
/// after the purge still reach the next read and are taken as its reply,
/// such as those of a module that answers much later than the read timeout,
/// or the rest of a reply still on the line when an exchange is retried at
/// once after a failed read (a batch retried so takes the old batch's
/// sub-replies as its own when they have the lengths it expects: without a
/// length field for the whole reply, nothing in the bytes tells them apart).
/// Only a pause before the next exchange longer
/// than the module takes to finish answering guards against that.
#ifndef MORLIX_MASTER_MORLIX_H
#define MORLIX_MASTER_MORLIX_H

#include <cstdint>

#include "morlix/module/control_module.h"
#include "morlix/platform/d2xx.h"

/// Size of the master's frame buffers and of the two forwarding batch areas:
/// a master frame carries at most 255 data bytes each way.
constexpr uint16_t MORLIX_BUFFER_SIZE = 256;

/// Bytes in front of each child frame in a forwarding request: port, ID, frame
/// length and expected reply length (both 16-bit little-endian).
constexpr uint16_t MORLIX_SUB_REQUEST_HEADER = 6;
/// Bytes in front of each child reply frame in a forwarding reply: two the
/// master does not examine, then the frame's length (16-bit little-endian).
constexpr uint16_t MORLIX_SUB_REPLY_HEADER = 4;

/// Read and write timeout in milliseconds applied at Open until WriteSettings
/// changes it.
constexpr uint32_t MORLIX_DEFAULT_TIMEOUT_MS = 2000;

/// The master module behind an FTDI bridge. Open it with Open(id), run the
/// inherited commands on it (each one D2XX write and one read through
/// Transfer), attach children with their Open(&master, port, id), and Close
/// it. Results are 1 or 0; on 0 errorText says why (see Transfer for the
/// messages every command can leave).
class Morlix : public ControlModule {
  public:
    /// A closed master with 256-byte buffers and MORLIX_DEFAULT_TIMEOUT_MS.
    /// Touches no device.
    Morlix();
    /// Closes the device if it is still open. Requests still waiting in the
    /// queue are dropped: each of their children fails with status
    /// CM_STATUS_NO_REPLY and "Queued request dropped: master destroyed\r\n".
    ~Morlix() override;

    using ControlModule::Open;
    /// Opens the first attached device whose module reports `id`, or with
    /// CM_MASTER_ID the first device that opens, without asking it. A device
    /// that is already open is closed first, and requests still waiting in
    /// the queue are dropped: each of their children fails with status
    /// CM_STATUS_NO_REPLY and "Queued request dropped: master reopened\r\n".
    /// Each device opened gets
    /// timeoutMs as read and write timeout; with an `id` it is asked with
    /// GetModuleId (05 out, ID and status back) and closed again unless it
    /// answers `id`; the chosen one gets latency timer 0. Fails with:
    /// - "No FT device found\r\n": no bridge is attached; when the backend
    ///   can reach none at all (a D2XX library that did not load), "No FT
    ///   device found: " and PlatformBackendError's text before the "\r\n",
    ///   here and in OpenBySerial and OpenByLocation;
    /// - "Target ID device not found\r\n": none opens or answers `id`.
    ///
    /// "FT_SetTimeouts failed\n" or a failed query's message may stay in
    /// errorText even when it returns 1.
    int Open(uint8_t id) override;
    /// Opens the attached device whose USB serial number is `serialNumber`
    /// (compared whole) through FT_OpenEx, without asking its module anything,
    /// then sets both timeouts to timeoutMs and the latency timer to 0, as
    /// Open does. A device that is already open is closed first. Returns 1
    /// with the device open, else 0 with ftHandle null. Fails with:
    /// - "No FT device found\r\n": no bridge is attached;
    /// - "No FT device with serial number %.*s found\r\n": none has it
    ///   (the serial number shown up to 64 bytes);
    /// - "Cannot open FT device with serial number %.*s: FT_OpenEx %d\r\n":
    ///   it is there but does not open (in use, no permission, or on libftdi
    ///   a bridge whose serial number could not be read), the FT_STATUS;
    /// - "No serial number given\r\n": null or empty.
    ///
    /// "FT_SetTimeouts failed\n" may stay in errorText even when it returns 1.
    int OpenBySerial(const char* serialNumber);
    /// Opens the attached device plugged into the USB port that `locationId`
    /// names (the location ID of FT_GetDeviceInfoDetail) through FT_OpenEx,
    /// without asking its module anything, and sets it up as OpenBySerial
    /// does. Returns 1 with the device open, else 0 with ftHandle null. Fails
    /// with:
    /// - "No FT device found\r\n": no bridge is attached;
    /// - "No FT device with location 0x%08X found\r\n": none is plugged there;
    /// - "Cannot open FT device with location 0x%08X: FT_OpenEx %d\r\n": it is
    ///   there but does not open (in use, or no permission), the FT_STATUS.
    ///
    /// "FT_SetTimeouts failed\n" may stay in errorText even when it returns 1.
    int OpenByLocation(uint32_t locationId);
    /// Closes the device (FT_Close) without sending a command; always 1, also
    /// when nothing was open. Requests still waiting in the queue are dropped
    /// unsent: each of their children fails with status CM_STATUS_NO_REPLY and
    /// "Queued request dropped: master closed\r\n".
    int Close() override;
    /// Resets the device's USB port with 5000 ms timeouts around it, pauses
    /// 300 ms, then restores timeoutMs. No command goes to the module. Fails with:
    /// - "FT_ResetPort failed\n": the reset failed, also when no device is open;
    /// - "FT_SetTimeouts failed\n": the timeouts could not be restored.
    ///
    /// A first FT_SetTimeouts that fails leaves that text but does not stop it.
    int Reset() override;
    /// Sends CM_CMD_WRITE_SETTINGS with the 12 bytes, then sets both device
    /// timeouts (and timeoutMs) to morlix::master::TimeoutFromSeconds(timeSeconds), the
    /// time plus one second. Fails as Transfer does, or with:
    /// - "No settings record given\r\n": `settings` is null, nothing sent;
    /// - "FT_SetTimeouts failed\n": the module took the settings, but
    ///   timeoutMs and the device's timeouts stay as they were.
    int WriteSettings(const ModuleSettings* settings) override;
    /// One write of the command and its data, one read of the reply data and
    /// status byte. A forwarding request (command 8) has its reply read in
    /// pieces as its sub-reply headers announce them, so that sub-replies
    /// shorter than expected (a module that is not there answers an empty
    /// frame) end the read at the master's status byte instead of at the read
    /// timeout; never more than the expected length is read. Lengths are
    /// limited to 255 each. `sendNow` is ignored. After an exchange that
    /// failed or read short (see the top of this file), the write is preceded
    /// by FT_Purge(ftHandle, FT_PURGE_RX | FT_PURGE_TX); one that succeeds
    /// leaves lastFtStatus and errorText alone.
    /// status takes the last byte read. A full-length reply succeeds whatever
    /// its status byte; a short forwarding reply ending in CM_STATUS_OK too.
    /// Nothing is copied from a reply that failed. Failures leave:
    /// - "No FT device open\r\n": the master is closed, nothing sent;
    /// - "Fail in FT_Write %d\r\n", "Fail in FT_Read %d\r\n": the FT_STATUS;
    /// - "Fail in FT_Purge %d\r\n": the purge before the write failed (the
    ///   FT_STATUS, also in lastFtStatus); nothing sent, and the next
    ///   exchange purges again;
    /// - "No reply from the module\r\n": nothing came before the read timeout;
    /// - "Read size missmatch: required %d  actual %d  Status %d\r\n": any
    ///   other short reply (two blanks before "actual" and "Status").
    ///
    /// More than 255 data bytes either way sends nothing and leaves
    /// "Request of %u or reply of %u data bytes exceeds the %u-byte master frame; nothing sent\r\n"
    int Transfer(uint8_t command, const uint8_t* data, uint16_t dataLength,
                 uint8_t* replyDestination, uint16_t replyDataLength, int sendNow) override;
    /// Queues the child's request; with `sendNow` set, then sends the whole
    /// queue as SendQueued does. Nothing is written while requests only queue.
    /// Each sub-request goes out as port, id, frame length and reply length
    /// (both 16-bit little-endian) and the frame, after a count byte. A child
    /// whose sub-reply never came gets an empty one and fails; one whose
    /// sub-reply's length runs past the bytes that came fails with
    /// "Sub-reply of %d bytes cut short at %d\r\n" (declared, present). Each
    /// child's ReplyArrival records what the walk found at its place: a
    /// frame, an empty frame, one cut short, none (the reply ended first), or
    /// a batch that failed or was dropped. Fails as SendQueued does, or with:
    /// - "TX size exceeded by ID %d module", "RX size size exceeded by ID %d module":
    ///   the request does not fit the 256-byte batch (the child's id; no line
    ///   end); nothing is sent and what waits stays queued (see HasRoomFor);
    /// - "No child request given\r\n": a null child or frame.
    int TransferForChild(ControlModule* child, const uint8_t* frame, uint16_t frameLength,
                         uint16_t replyLength, int sendNow) override;

    /// 1 when TransferForChild would admit a request with a child frame of
    /// `frameLength` bytes and an expected reply frame of `replyLength` bytes
    /// into the batch as it stands now, else 0. Nothing is sent and nothing
    /// changes. The lengths are those a child announces: see
    /// ControlModule::RequestFrameLength and ControlModule::ReplyFrameLength.
    int HasRoomFor(uint16_t frameLength, uint16_t replyLength) const {
        // A batch not yet opened holds the count byte as soon as it opens.
        // Counted as they go over the line: the command byte before the
        // request, the master's status byte after the reply. Inline: a batch
        // asks it before every request it queues.
        const int32_t txUsed = batchTxLength == 0 ? 1 : batchTxLength;
        const int32_t rxUsed = batchTxLength == 0 ? 0 : batchRxLength;
        return 1 + txUsed + MORLIX_SUB_REQUEST_HEADER + frameLength <= MORLIX_BUFFER_SIZE &&
                       rxUsed + MORLIX_SUB_REPLY_HEADER + replyLength + 1 <= MORLIX_BUFFER_SIZE
                   ? 1
                   : 0;
    }
    /// Sends the waiting requests as one forwarding request (one write, one
    /// read) and hands each queued child its sub-reply, as a request queued
    /// with `sendNow` set would. Returns 1 when the batch went out and was
    /// walked, or when nothing was waiting (nothing is then sent). Returns 0
    /// when the send failed: the master's errorText holds the exchange's
    /// message (such as "Fail in FT_Write %d\r\n"), and every child of the
    /// batch fails with status CM_STATUS_NO_REPLY and "Forwarding request
    /// failed: " followed by that message. The queue is empty afterwards.
    int SendQueued();
    /// Bytes that the latest exchange (Transfer or a batch) read, the status
    /// byte included; 0 when it read nothing.
    uint16_t ReceivedLength() const { return receivedLength; }

    /// Number of child requests queued for the next forwarding request.
    uint8_t queuedCount = 0;
    /// The open device; null while closed.
    FT_HANDLE ftHandle = nullptr;
    /// Result of the latest FT_SetTimeouts, FT_Write, FT_Read or FT_ResetPort,
    /// or of an FT_Purge that failed.
    FT_STATUS lastFtStatus = FT_OK;
    /// The forwarding request under assembly; byte 0 is the request count.
    uint8_t batchTx[MORLIX_BUFFER_SIZE] = {};
    /// Where the forwarding reply is read.
    uint8_t batchRx[MORLIX_BUFFER_SIZE] = {};
    /// Bytes used in batchTx; 0 while no batch is open.
    int32_t batchTxLength = 0;
    /// Reply data length expected for the requests queued so far.
    int32_t batchRxLength = 0;
    /// The children whose requests are queued, in order; not owned. An entry
    /// is null once its child went away (its sub-reply then goes to nobody).
    ControlModule* queuedModules[MORLIX_BUFFER_SIZE] = {};
    /// Read and write timeout in ms that Open applies; kept across Close.
    uint32_t timeoutMs = MORLIX_DEFAULT_TIMEOUT_MS;

  protected:
    /// Removes `child` from the queue: its sub-request still travels with
    /// the batch, but its sub-reply is handed to nobody.
    void ForgetChild(ControlModule* child) override;

  private:
    // A ChildBatch queues its requests here, built on QueueRequest.
    friend class ChildBatch;
    // Queues `child`'s request for `command` as its Transfer with sendNow 0
    // would, for a caller that has made Transfer's checks: `child` is
    // attached to this master and its request fits the child's frame. 1, or
    // 0 when the batch has no room (with QueueRequest's message).
    int QueueChildRequest(ControlModule& child, uint8_t command, const uint8_t* data,
                          uint16_t dataLength, uint8_t* destination, uint16_t replyDataLength);
    // The steps of TransferForChild: queue a request, send the batch, hand
    // out its sub-replies; DropQueue fails the children of a batch that will
    // never be answered and empties the queue.
    int QueueRequest(ControlModule* child, const uint8_t* frame, uint16_t frameLength,
                     uint16_t replyLength);
    int SendBatch();
    void DeliverReplies(uint16_t received);
    void DropQueue(const char* message);
    void EmptyQueue();
    // Opens the device that FT_OpenEx finds for `argument` and `how`, set up
    // as every open does; `naming` and `name` say in a failure's message what
    // was looked for ("serial number" MLX00001, "location" 0x01100000).
    // Before any open: fails what waits in the queue, which was meant for the
    // device open before, and closes that device.
    void LetGoOfDevice();
    int OpenEx(void* argument, uint32_t how, const char* naming, const char* name);
    // One write and one read of a master frame (a forwarding reply read in
    // pieces, see ReadForwardingReply). A short reply that ends in
    // CM_STATUS_OK is accepted (and copied) only when `acceptShort` is set:
    // only a forwarding reply may end early. receivedLength takes the count.
    int Exchange(uint8_t command, const uint8_t* data, uint16_t dataLength, uint8_t* destination,
                 uint16_t replyDataLength, int acceptShort);

    // Bytes that the latest exchange read, the status byte included.
    uint16_t receivedLength = 0;

  private:
    // Set when an exchange may have left bytes on the line; the next write
    // purges first. Cleared by a purge that succeeds and by every open and close.
    bool lineOutOfStep = false;
    /// Reads a forwarding reply of request[0] sub-replies into rxBuffer as
    /// it comes: each sub-reply's header tells how long its frame is, so the
    /// read stops as soon as the master's status byte is in instead of
    /// waiting out the timeout when children answered shorter than expected
    /// (a module that is not there answers an empty frame). It never reads
    /// more than `required` bytes, and it waits for the timeout only where
    /// bytes the reply itself announces do not come. Returns the status of
    /// the first FT_Read that failed, else FT_OK, with the bytes read in
    /// `*received`.
    /// `request` is the forwarding request's data (`requestLength` bytes,
    /// the count first): a reply that ends short of the expected length by
    /// other than the lengths asked of the children whose frames came empty
    /// leaves the line out of step.
    FT_STATUS ReadForwardingReply(const uint8_t* request, uint16_t requestLength, uint32_t required,
                                  uint32_t* received);
};

namespace morlix::master {

/// The timeout in ms that WriteSettings derives from `timeSeconds`: (t + 1) *
/// 1000 in double precision, truncated to a signed 64-bit integer and taken to
/// its low 32 bits; 0 when the product is not a number or out of range.
/// 2.3f gives 3299, -2 gives 2^32 - 1000.
uint32_t TimeoutFromSeconds(float timeSeconds);

}  // namespace morlix::master

#endif  // MORLIX_MASTER_MORLIX_H
