/// \file
/// Requests to many children behind one master, carried in as few forwarding
/// requests as they fit, each with a result of its own. Included as
/// "morlix/master/child_batch.h".
///
/// A ChildBatch addresses each child by port and ID, queues the command in
/// the master's forwarding queue (morlix/master/morlix.h) with the frame and
/// sub-request that the child's own Transfer with sendNow 0 would queue,
/// sends by itself (Morlix::SendQueued) when the next request would not fit
/// the 256 bytes of the forwarding request under way (Morlix::HasRoomFor),
/// and Send() sends the rest. Each reply is walked and parsed as any child's
/// is (Morlix::TransferForChild, ControlModule::ParseResponse). A queue call
/// returns a handle at once; once the request's forwarding request has been
/// answered, Result(handle) tells what came of it: done with the value read,
/// or failed, with why and the child's own message.
///
///     ChildBatch batch(master, 40);           // master opened, 40 results
///     int handles[40];
///     for (int i = 0; i < 40; ++i) handles[i] = batch.GetModuleId(2, i);
///     batch.Send();                           // 31 fit one request: two in all
///     ChildResult r;
///     for (int h : handles) {
///         if (batch.Result(h, &r) && r.outcome == CHILD_BATCH_DONE) {
///             std::printf("port %d ID %d answers\n", r.port, r.id);
///         }
///     }
///
/// The batch keeps one child module and one result record per request, all
/// taken at construction: a queue call, a send and a result allocate nothing.
/// A request of one child never travels apart from its result: each has its
/// own module, so two requests to one child (a write and its read-back) are
/// two places in the forwarding request, answered in their order.
///
/// Everything runs on the caller's thread; nothing prints or throws. The
/// master must outlive the batch, and while requests of the batch wait, the
/// master's queue is the batch's: another module's request with sendNow set
/// (or SendQueued) sends them along with its own, which the batch's results
/// then show, and Close or Open drops them (their results fail with
/// CHILD_BATCH_NOT_SENT).
#ifndef MORLIX_MASTER_CHILD_BATCH_H
#define MORLIX_MASTER_CHILD_BATCH_H

#include <cstdint>
#include <memory>

#include "morlix/master/morlix.h"
#include "morlix/module/control_module.h"

/// Requests a batch holds unless told otherwise: the most that one forwarding
/// request can carry (42 of the smallest, within its 256 bytes each way).
constexpr uint16_t CHILD_BATCH_DEFAULT_CAPACITY = 42;

/// Where a request stands (ChildResult::outcome).
enum : uint8_t {
    /// Queued, and its forwarding request not yet answered.
    CHILD_BATCH_PENDING = 0,
    /// The child answered with a sound frame and status 'd' (for Open, Close
    /// and Command3 also with the reply byte they expect: 0, 1 and 3).
    CHILD_BATCH_DONE,
    /// It did not: ChildResult::failure says how, errorText with what words.
    CHILD_BATCH_FAILED,
};

/// How a request failed (ChildResult::failure). The child was absent
/// (CHILD_BATCH_ABSENT), answered wrongly (CHILD_BATCH_BAD_FRAME,
/// CHILD_BATCH_REFUSED, CHILD_BATCH_CUT_SHORT), or was never heard
/// (CHILD_BATCH_NO_REPLY, CHILD_BATCH_NOT_SENT).
enum : uint8_t {
    /// Pending or done.
    CHILD_BATCH_NO_FAILURE = 0,
    /// An empty frame: no module answers at that port and ID.
    CHILD_BATCH_ABSENT,
    /// A frame of the wrong length, or with a bad checksum.
    CHILD_BATCH_BAD_FRAME,
    /// A sound frame whose status is not 'd' (the module failed the command),
    /// or whose reply byte is not the one Open, Close or Command3 expects.
    CHILD_BATCH_REFUSED,
    /// Its sub-reply announced more bytes than came: the line lost the rest
    /// of the reply, and with it every sub-reply after this one.
    CHILD_BATCH_CUT_SHORT,
    /// The forwarding reply ended before its sub-reply: it came back shorter
    /// than its requests, so this request was not answered (an earlier
    /// sub-reply may have gone missing, which also shifts the ones after it
    /// onto the wrong requests).
    CHILD_BATCH_NO_REPLY,
    /// Its forwarding request failed as a whole (errorText: "Forwarding
    /// request failed: " and the master's message), or the master dropped it
    /// unsent ("Queued request dropped: master closed\r\n" and the like).
    CHILD_BATCH_NOT_SENT,
};

/// A short English name of a CHILD_BATCH_ failure kind ("absent", "bad
/// frame", "refused", "cut short", "no reply", "not sent"), "" for
/// CHILD_BATCH_NO_FAILURE and "unknown" for anything else; for messages and
/// machine-readable output alike.
const char* ChildBatchFailureName(uint8_t failure);

/// What became of one request of a ChildBatch, as Result fills it in.
struct ChildResult {
    uint8_t port;     ///< The child's port on the master, as queued.
    uint8_t id;       ///< The child's ID, as queued: its address.
    uint8_t command;  ///< The command code (CM_CMD_GET_ID and so on).
    uint8_t outcome;  ///< CHILD_BATCH_PENDING, CHILD_BATCH_DONE or CHILD_BATCH_FAILED.
    uint8_t failure;  ///< CHILD_BATCH_NO_FAILURE, or how it failed.
    /// The status byte the child answered with; CM_STATUS_NO_REPLY while
    /// pending and when no frame came (absent, cut short, no reply, not sent).
    uint8_t status;
    /// Done: what the command read (GetModuleId the ID the child reports,
    /// ReadAuxByte the byte; Open, Close and Command3 their reply byte). For a
    /// write, what it wrote (SetModuleId the new ID, WriteAuxByte the byte).
    /// Else 0, or what a sound frame with a failure status carried.
    uint8_t value;
    /// ReadSettings: the record read (when done); WriteSettings: the record
    /// written. Zero for the other commands.
    ModuleSettings settings;
    /// Why it failed: the child's own message ("Rx data size mismatch 3 0\r\n",
    /// "Checksum error in the reply to ID=5 module\r\n", "ID=5 module replied
    /// with status 101\r\n", "Sub-reply of 7 bytes cut short at 2\r\n",
    /// "Forwarding request failed: Fail in FT_Write 4\r\n", ...), or
    /// "Unexpected return value\r\n" for a reply byte Open, Close or Command3
    /// does not expect. "" while pending and when done. Points into the
    /// batch: valid until its request's place is queued again after Clear,
    /// or the batch goes.
    const char* errorText;
};

/// Requests to many children of one master, each with its own result. See
/// the top of this file. Queue calls return a handle (0, 1, 2, ... in the
/// order queued) or -1 when the request is refused, with the reason in
/// errorText; the others return 1 or 0.
class ChildBatch {
  public:
    /// A batch of `master`'s children with room for `capacity` requests (until
    /// Clear), all of whose storage it takes now. Sends nothing. The master
    /// need not be open yet; it must outlive the batch.
    explicit ChildBatch(Morlix& master, uint16_t capacity = CHILD_BATCH_DEFAULT_CAPACITY);
    /// Sends nothing. Requests still waiting leave the master's queue's
    /// delivery: their sub-requests still travel with its next forwarding
    /// request, their sub-replies are handed to nobody.
    ~ChildBatch();
    /// Not copyable: the master's queue refers to the batch's modules.
    ChildBatch(const ChildBatch&) = delete;
    /// Not copyable: the master's queue refers to the batch's modules.
    ChildBatch& operator=(const ChildBatch&) = delete;

    /// Queues CM_CMD_GET_ID to the child at `port` with `id`; done, the value
    /// is the ID the child reports. A value other than `id` is not taken for
    /// a failure: a faulty module may report another ID, and nothing in a
    /// reply tells it from a sub-reply shifted onto this request by one that
    /// went missing before it. A caller that cares compares value with id,
    /// and asks again in smaller batches (as morlix scan does).
    ///
    /// Every queue call: first sends what waits when this request would not
    /// fit the forwarding request beside it (see HasRoomFor); a send that
    /// fails leaves its requests failed (CHILD_BATCH_NOT_SENT) and its
    /// message in errorText, and this request still joins the next one.
    /// Refused, with -1 and nothing queued:
    /// - "Child batch is full: %u requests\r\n": as many as the capacity
    ///   since construction or Clear;
    /// - the module's message, should the master take no request (an empty
    ///   forwarding request has room for each of these commands).
    int GetModuleId(uint8_t port, uint8_t id);
    /// Queues CM_CMD_SET_ID with `newId` to the child at `port` with `id`.
    /// Refused as GetModuleId is, and with "ID=255(CM_MASTER_ID) isn't
    /// permitted\r\n" for `newId` 255. A child that took it answers at `newId`
    /// from then on, also to the requests behind it in the same forwarding
    /// request: queue its read-back at `newId`.
    int SetModuleId(uint8_t port, uint8_t id, uint8_t newId);
    /// Queues CM_CMD_READ_AUX; done, the value is the byte read.
    int ReadAuxByte(uint8_t port, uint8_t id);
    /// Queues CM_CMD_WRITE_AUX with `value`.
    int WriteAuxByte(uint8_t port, uint8_t id, uint8_t value);
    /// Queues CM_CMD_READ_SETTINGS; done, ChildResult::settings holds the
    /// 12 bytes read.
    int ReadSettings(uint8_t port, uint8_t id);
    /// Queues CM_CMD_WRITE_SETTINGS with the 12 bytes of *settings, copied
    /// now. Unlike Morlix::WriteSettings it changes no timeout. Refused as
    /// GetModuleId is, and with "No settings record given\r\n" for null.
    int WriteSettings(uint8_t port, uint8_t id, const ModuleSettings* settings);
    /// Queues CM_CMD_3; done when the child replies 3.
    int Command3(uint8_t port, uint8_t id);
    /// Queues CM_CMD_OPEN; done when the child replies 0. Nothing needs to be
    /// opened before the other requests: a child answers them anyway.
    int Open(uint8_t port, uint8_t id);
    /// Queues CM_CMD_CLOSE; done when the child replies 1.
    int Close(uint8_t port, uint8_t id);

    /// 1 when a request of `command` (one of the commands above) would join
    /// the forwarding request under way without the batch sending first, and
    /// the batch has room for its result; else 0, also for another command.
    /// Nothing changes. A scan fills one forwarding request at a time with it.
    int HasRoomFor(uint8_t command) const;
    /// Sends the requests still waiting as one forwarding request (one write,
    /// one read), after which each has its result. Returns 1 when it went out
    /// and was answered (each request may still have failed on its own), or
    /// when nothing waited; 0 when it failed as a whole: errorText holds the
    /// master's message (such as "Fail in FT_Write 4\r\n") and its requests
    /// failed with CHILD_BATCH_NOT_SENT. A send that a queue call made
    /// earlier may have failed too: each result says.
    int Send();
    /// Forgets every result and the count of forwarding requests, so that the
    /// batch takes `capacity` requests again from handle 0; sends nothing.
    /// Call Send first: requests still waiting are given up, as at
    /// destruction (their sub-requests still travel, answered to nobody).
    void Clear();

    /// Fills *result with what became of the request `handle` names: 1, or 0
    /// (and *result untouched) when `handle` names no request queued since
    /// the latest Clear or `result` is null. Sends nothing.
    int Result(int handle, ChildResult* result) const;
    /// Requests queued since construction or the latest Clear (the next
    /// handle).
    int Count() const { return count; }
    /// The most requests the batch holds between Clears.
    int Capacity() const { return capacity; }
    /// Forwarding requests the batch sent (or tried to send) since
    /// construction or the latest Clear, those it sent by itself included.
    int ForwardingRequests() const { return forwardingRequests; }
    /// The master the batch queues in.
    Morlix& Master() const { return master; }

    /// Why the latest queue call was refused or the latest send failed,
    /// NUL-terminated; each such failure replaces it. Empty after Clear.
    char errorText[CM_ERROR_TEXT_SIZE] = {};

  private:
    // One request: the module that carries it and where its reply lands.
    struct Place;

    // The steps of every queue call, one copy per command: kDataLength and
    // kReplyDataLength as the command takes them; `data` its request data.
    template <uint8_t kCommand, uint8_t kDataLength, uint8_t kReplyDataLength>
    int Queue(uint8_t port, uint8_t id, const uint8_t* data);
    int SendWaiting();

    Morlix& master;
    std::unique_ptr<Place[]> places;
    int capacity = 0;
    int count = 0;
    int forwardingRequests = 0;
    // Requests of the batch joined the master's queue since its latest send.
    bool waiting = false;
};

#endif  // MORLIX_MASTER_CHILD_BATCH_H
