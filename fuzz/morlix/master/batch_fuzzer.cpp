// Drives a ChildBatch over a fuzzed line (fuzz/support/fuzzed_line.h): any
// mix of the batch's commands on up to 64 children, sends the batch makes by
// itself and those asked for, Clear, the master's own exchanges and another
// child's between them, and the master reopened under waiting requests. The
// line answers each write with bytes from the input, and the planned D2XX
// failures hit where the input says.
//
// Input layout:
//   byte 0     bits 0-5: the batch's capacity - 1 (1 to 64)
//   bytes 1-6  three planned faults (see morlix::fuzz::ReadPlan)
//   then, per operation, until the input ends (at most 96):
//     op       bits 0-3 the operation: 0 Open, 1 Close, 2 Command3, 3
//              SetModuleId, 4 GetModuleId, 5 ReadAuxByte, 6 WriteAuxByte, 7
//              ReadSettings, 8 WriteSettings (with bit 7: no record), 9 Send,
//              10 Clear, 11 master GetModuleId, 12 another child's
//              GetModuleId, 13 the master opened again, 14 and 15 Send
//     address  for 0 to 8 and 12: the child, port 1 + bits 4-5, ID bits 0-3
//     data     3 and 6: the byte written; 8: the 12 bytes of the record
//     n        how many reply bytes follow
//     n bytes  the line's answer to the operation's write, if it writes
// Missing bytes read as 0. At the end whatever waits is sent, and a last
// master GetModuleId runs on a sound line.
//
// Beyond the sanitizers and the line's own checks, it keeps its own account
// of the master's queue and traps when a queue call's handle, refusal or
// send disagrees with HasRoomFor and the capacity; when a forwarding request
// carries other sub-requests than the requests waiting; and when any result
// differs from what the wire carried, walked apart from the library: its
// outcome, failure kind, status, value, settings and message, and pending
// exactly until its forwarding request went (or was dropped).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/support/fuzzed_line.h"
#include "fuzz/support/input_reader.h"
#include "morlix/master/child_batch.h"
#include "morlix/master/morlix.h"
#include "morlix/module/control_module.h"

namespace {

constexpr std::size_t kHeader = 7;
constexpr int kMaxSteps = 96;
constexpr uint8_t kLastId = 0x2A;

void Require(bool condition) {
    if (!condition) __builtin_trap();
}

bool StartsWith(const char* text, const char* start) {
    return std::strncmp(text, start, std::strlen(start)) == 0;
}

// Request and reply data bytes of a batch command.
struct Shape {
    uint8_t command;
    uint8_t data;
    uint8_t reply;
};
constexpr Shape kShapes[] = {
    {CM_CMD_OPEN, 0, 1},      {CM_CMD_CLOSE, 0, 1},          {CM_CMD_3, 0, 1},
    {CM_CMD_SET_ID, 1, 0},    {CM_CMD_GET_ID, 0, 1},         {CM_CMD_READ_AUX, 0, 1},
    {CM_CMD_WRITE_AUX, 1, 0}, {CM_CMD_READ_SETTINGS, 0, 12}, {CM_CMD_WRITE_SETTINGS, 12, 0},
};

// What the harness expects of one handle.
struct Expected {
    bool settled = false;
    uint8_t outcome = CHILD_BATCH_PENDING;
    uint8_t failure = CHILD_BATCH_NO_FAILURE;
    uint8_t status = CM_STATUS_NO_REPLY;
    uint8_t value = 0;
    uint8_t settings[12] = {};
    std::string text;  // the message, whole or (textIsPrefix) its start
    bool textIsPrefix = false;
};

// A request in the master's queue, as the harness knows it.
struct Waiting {
    int handle;  // -1: not the batch's (another child's, or given up by Clear)
    uint8_t port;
    uint8_t id;
    Shape shape;
    uint8_t data[12];
};

class Harness {
  public:
    Harness(Morlix& master, ChildBatch& batch, morlix::fuzz::Line& line)
        : master_(master), batch_(batch), line_(line), expected_(batch.Capacity()) {}

    // A queue call of kShapes[kind] to (port, id) with `data`; `nullRecord`
    // for a WriteSettings of no record.
    void Queue(int kind, uint8_t port, uint8_t id, const uint8_t* data, bool nullRecord) {
        const Shape& shape = kShapes[kind];
        const int room = batch_.HasRoomFor(shape.command);
        const int before = batch_.Count();
        const uint32_t writesBefore = line_.Writes();
        ModuleSettings record;
        std::memcpy(&record, data, sizeof record);
        int handle = -1;
        switch (shape.command) {
            case CM_CMD_OPEN:
                handle = batch_.Open(port, id);
                break;
            case CM_CMD_CLOSE:
                handle = batch_.Close(port, id);
                break;
            case CM_CMD_3:
                handle = batch_.Command3(port, id);
                break;
            case CM_CMD_SET_ID:
                handle = batch_.SetModuleId(port, id, data[0]);
                break;
            case CM_CMD_GET_ID:
                handle = batch_.GetModuleId(port, id);
                break;
            case CM_CMD_READ_AUX:
                handle = batch_.ReadAuxByte(port, id);
                break;
            case CM_CMD_WRITE_AUX:
                handle = batch_.WriteAuxByte(port, id, data[0]);
                break;
            case CM_CMD_READ_SETTINGS:
                handle = batch_.ReadSettings(port, id);
                break;
            default:
                handle = batch_.WriteSettings(port, id, nullRecord ? nullptr : &record);
                break;
        }
        line_.Settle();
        const bool refusedByValue = (shape.command == CM_CMD_SET_ID && data[0] == CM_MASTER_ID) ||
                                    (shape.command == CM_CMD_WRITE_SETTINGS && nullRecord);
        if (before >= batch_.Capacity() || refusedByValue) {
            // Refused before anything else: nothing queued, nothing sent.
            Require(handle == -1 && batch_.Count() == before);
            if (!refusedByValue) Require(room == 0);
            Require(line_.Writes() == writesBefore);
            Require(batch_.errorText[0] != '\0');
            return;
        }
        Require(handle == before && batch_.Count() == before + 1);
        if (room) {
            Require(line_.Writes() == writesBefore);
        } else {
            // No room beside what waits: it went first.
            Require(!waiting_.empty());
            Settle(writesBefore);
        }
        Waiting w{handle, port, id, shape, {}};
        std::memcpy(w.data, data, shape.data);
        waiting_.push_back(w);
        expected_[static_cast<std::size_t>(handle)] = Expected{};
    }

    void Send() {
        const uint32_t writesBefore = line_.Writes();
        // Only its own requests make the batch send: those it gave up at
        // Clear wait for whatever sends the master's queue next.
        bool ownWaiting = false;
        for (const Waiting& w : waiting_) ownWaiting = ownWaiting || w.handle >= 0;
        const int sent = batch_.Send();
        line_.Settle();
        if (!ownWaiting) {
            Require(sent == 1 && line_.Writes() == writesBefore);
            return;
        }
        Require(sent == (Settle(writesBefore) ? 1 : 0));
    }

    void Clear() {
        batch_.Clear();
        Require(batch_.Count() == 0 && batch_.errorText[0] == '\0');
        for (Waiting& w : waiting_) w.handle = -1;  // they still travel
    }

    // Another child's exchange, sent at once: the batch's requests go with it.
    void Foreign(uint8_t port, uint8_t id) {
        ControlModule other;
        other.Attach(&master_, port, id);
        if (!master_.HasRoomFor(other.RequestFrameLength(0), other.ReplyFrameLength(1))) {
            return;  // refused, and nothing would go
        }
        const uint32_t writesBefore = line_.Writes();
        Waiting w{-1, port, id, kShapes[4], {}};
        waiting_.push_back(w);
        const int result = other.GetModuleId();
        line_.Settle();
        Require(result == 0 || result == 1);
        Require(master_.queuedCount == 0);
        Settle(writesBefore);
    }

    void Reopen() {
        master_.Open(CM_MASTER_ID);
        line_.Settle();
        for (const Waiting& w : waiting_) {
            if (w.handle < 0) continue;
            Expected& e = expected_[static_cast<std::size_t>(w.handle)];
            NotSent(e, w);
            e.text = "Queued request dropped: master reopened\r\n";
            e.textIsPrefix = false;
        }
        waiting_.clear();
    }

    // A plain exchange of the master's own: the queue stays as it is.
    void MasterExchange() {
        const uint8_t queued = master_.queuedCount;
        master_.GetModuleId();
        line_.Settle();
        Require(master_.queuedCount == queued);
    }

    void CheckResults() const {
        Require(std::memchr(batch_.errorText, '\0', sizeof batch_.errorText) != nullptr);
        Require(master_.queuedCount == waiting_.size());
        for (int h = 0; h < batch_.Count(); ++h) {
            ChildResult r;
            Require(batch_.Result(h, &r) == 1);
            const Expected& e = expected_[static_cast<std::size_t>(h)];
            Require(std::memchr(r.errorText, '\0', CM_ERROR_TEXT_SIZE) != nullptr);
            if (!e.settled) {
                Require(r.outcome == CHILD_BATCH_PENDING && r.failure == CHILD_BATCH_NO_FAILURE &&
                        r.errorText[0] == '\0');
                continue;
            }
            Require(r.outcome == e.outcome && r.failure == e.failure && r.status == e.status);
            Require(r.value == e.value);
            Require(std::memcmp(&r.settings, e.settings, sizeof e.settings) == 0);
            Require(e.textIsPrefix ? StartsWith(r.errorText, e.text.c_str())
                                   : std::strcmp(r.errorText, e.text.c_str()) == 0);
        }
        ChildResult r;
        Require(batch_.Result(batch_.Count(), &r) == 0 && batch_.Result(-1, &r) == 0);
    }

    bool Waits() const { return !waiting_.empty(); }

  private:
    // What waited has been sent or dropped, during an operation that began
    // with `writesBefore` writes: judges each request against the write, if
    // one went out, and its answer. Returns whether the exchange succeeded.
    bool Settle(uint32_t writesBefore) {
        Require(master_.queuedCount <= 1);
        const uint32_t writes = line_.Writes() - writesBefore;
        Require(writes <= 1);
        bool accepted = false;
        if (writes == 1) {
            const morlix::fuzz::Line::Exchange& x = line_.History().back();
            CheckRequest(x.request);
            accepted = Walk(x);
        } else {
            // Nothing went out: a purge that failed, or no device open.
            for (const Waiting& w : waiting_) {
                if (w.handle >= 0) NotSent(expected_[static_cast<std::size_t>(w.handle)], w);
            }
        }
        waiting_.clear();
        return accepted;
    }

    static uint8_t Sum(const uint8_t* bytes, std::size_t n) {
        unsigned sum = 0;
        for (std::size_t i = 0; i < n; ++i) sum += bytes[i];
        return static_cast<uint8_t>(sum);
    }

    // The forwarding request carries exactly the requests waiting, each
    // framed as a child frames it.
    void CheckRequest(const std::vector<uint8_t>& request) const {
        Require(request.size() >= 2 && request[0] == CM_CMD_FORWARD);
        Require(request[1] == waiting_.size());
        std::size_t at = 2;
        for (const Waiting& w : waiting_) {
            const std::size_t frame = w.shape.data + 2u;
            Require(at + 6 + frame <= request.size());
            Require(request[at] == w.port && request[at + 1] == w.id);
            Require(static_cast<std::size_t>(request[at + 2] | request[at + 3] << 8) == frame);
            Require((request[at + 4] | request[at + 5] << 8) == w.shape.reply + 2);
            const uint8_t* f = &request[at + 6];
            Require(f[0] == w.shape.command);
            Require(std::memcmp(f + 1, w.data, w.shape.data) == 0);
            Require(f[frame - 1] == Sum(f, frame - 1));
            at += 6 + frame;
        }
        Require(at == request.size());
    }

    // The request never went, or its forwarding request failed as a whole.
    static void NotSent(Expected& e, const Waiting& w) {
        e = Expected{};
        e.settled = true;
        e.outcome = CHILD_BATCH_FAILED;
        e.failure = CHILD_BATCH_NOT_SENT;
        Written(e, w);
        e.text = "Forwarding request failed: ";
        e.textIsPrefix = true;
    }

    // A write keeps what it wrote beside its result.
    static void Written(Expected& e, const Waiting& w) {
        if (w.shape.data == 1) e.value = w.data[0];
        if (w.shape.data == 12) std::memcpy(e.settings, w.data, 12);
    }

    static std::string Text(const char* format, int a, int b) {
        char text[CM_ERROR_TEXT_SIZE];
        std::snprintf(text, sizeof text, format, a, b);
        return text;
    }

    // The master's walk, worked apart from it: which sub-reply each request
    // got, and what that makes of its result.
    bool Walk(const morlix::fuzz::Line::Exchange& x) {
        std::size_t required = 1;
        for (const Waiting& w : waiting_) required += 4 + w.shape.reply + 2u;
        const std::vector<uint8_t>& read = x.read;
        Require(read.size() <= required);
        const bool accepted =
            !x.faulted && !read.empty() && (read.size() == required || read.back() == CM_STATUS_OK);
        if (!accepted) {
            for (const Waiting& w : waiting_) {
                if (w.handle >= 0) NotSent(expected_[static_cast<std::size_t>(w.handle)], w);
            }
            return false;
        }
        const std::size_t available = read.size() - 1;
        std::size_t position = 0;
        for (const Waiting& w : waiting_) {
            Expected e;
            e.settled = true;
            e.outcome = CHILD_BATCH_FAILED;
            Written(e, w);
            const int expectedLength = w.shape.reply + 2;
            if (position + 4 > available) {
                e.failure = CHILD_BATCH_NO_REPLY;
                e.text = Text("Rx data size mismatch %d %d\r\n", expectedLength, 0);
                position = available;
            } else {
                const std::size_t length = read[position + 2] | read[position + 3] << 8;
                const std::size_t present = available - position - 4;
                if (length > present) {
                    e.failure = CHILD_BATCH_CUT_SHORT;
                    e.text = Text("Sub-reply of %d bytes cut short at %d\r\n",
                                  static_cast<int>(length), static_cast<int>(present));
                    position = available;
                } else {
                    Frame(e, w, &read[position + 4], length);
                    position += 4 + length;
                }
            }
            if (w.handle >= 0) expected_[static_cast<std::size_t>(w.handle)] = e;
        }
        return true;
    }

    // A frame of `length` bytes came for `w`.
    static void Frame(Expected& e, const Waiting& w, const uint8_t* frame, std::size_t length) {
        const std::size_t expectedLength = w.shape.reply + 2u;
        if (length == 0) {
            e.failure = CHILD_BATCH_ABSENT;
            e.text = Text("Rx data size mismatch %d %d\r\n", static_cast<int>(expectedLength), 0);
            return;
        }
        e.status = length >= 2 ? frame[length - 2] : frame[0];
        if (length != expectedLength) {
            e.failure = CHILD_BATCH_BAD_FRAME;
            e.text = Text("Rx data size mismatch %d %d\r\n", static_cast<int>(expectedLength),
                          static_cast<int>(length));
            return;
        }
        if (frame[length - 1] != Sum(frame, length - 1)) {
            e.failure = CHILD_BATCH_BAD_FRAME;
            e.status = CM_STATUS_CHECKSUM_ERROR;
            e.text = Text("Checksum error in the reply to ID=%d module\r\n", w.id, 0);
            return;
        }
        // Sound: the data land whatever the status.
        if (w.shape.reply == 1) e.value = frame[0];
        if (w.shape.reply == 12) std::memcpy(e.settings, frame, 12);
        const uint8_t status = frame[length - 2];
        if (status != CM_STATUS_OK) {
            e.failure = CHILD_BATCH_REFUSED;
            e.text = Text("ID=%d module replied with status %d\r\n", w.id, status);
            return;
        }
        const int byte = w.shape.command == CM_CMD_OPEN    ? 0
                         : w.shape.command == CM_CMD_CLOSE ? 1
                         : w.shape.command == CM_CMD_3     ? 3
                                                           : -1;
        if (byte >= 0 && frame[0] != byte) {
            e.failure = CHILD_BATCH_REFUSED;
            e.text = "Unexpected return value\r\n";
            return;
        }
        e.outcome = CHILD_BATCH_DONE;
        e.failure = CHILD_BATCH_NO_FAILURE;
        e.text.clear();
    }

    Morlix& master_;
    ChildBatch& batch_;
    morlix::fuzz::Line& line_;
    std::vector<Expected> expected_;
    std::vector<Waiting> waiting_;
};

using morlix::fuzz::Reader;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, std::size_t size) {
    Reader in{input, size};
    const uint8_t flags = in.Byte();
    uint8_t plan[kHeader - 1];
    for (uint8_t& b : plan) b = in.Byte();

    morlix::fuzz::Line& line = morlix::fuzz::Line::Get();
    line.Reset(1);
    {
        Morlix master;
        Require(master.Open(CM_MASTER_ID) == 1);
        line.Plan(morlix::fuzz::ReadPlan(plan, sizeof plan, 3));
        ChildBatch batch(master, static_cast<uint16_t>(1 + (flags & 63)));
        Harness harness(master, batch, line);

        int steps = 0;
        while (!in.Done() && steps++ < kMaxSteps) {
            const uint8_t op = in.Byte();
            const int kind = op & 15;
            const bool addressed = kind <= 8 || kind == 12;
            const uint8_t address = addressed ? in.Byte() : 0;
            const uint8_t port = static_cast<uint8_t>(1 + ((address >> 4) & 3));
            const uint8_t id = address & 15;
            uint8_t data[12] = {};
            const int dataLength = kind <= 8 ? kShapes[kind].data : 0;
            for (int i = 0; i < dataLength; ++i) data[i] = in.Byte();
            const std::size_t n = in.Byte();
            std::vector<uint8_t> reply;
            for (std::size_t i = 0; i < n && !in.Done(); ++i) reply.push_back(in.Byte());
            line.Script(reply);

            if (kind <= 8) {
                harness.Queue(kind, port, id, data, (op & 0x80) != 0);
            } else if (kind == 10) {
                harness.Clear();
            } else if (kind == 11) {
                harness.MasterExchange();
            } else if (kind == 12) {
                harness.Foreign(port, id);
            } else if (kind == 13) {
                harness.Reopen();
            } else {
                harness.Send();
            }
            line.DropScripts();
            line.TakeInjected();
            harness.CheckResults();
        }
        if (harness.Waits()) {
            line.Script({});
            harness.Send();
            harness.CheckResults();
        }

        // A sound line again: the master carries a plain exchange, unless a
        // reply longer than the master can tell left bytes that look in step.
        line.NoMoreFaults();
        line.DropScripts();
        const bool stale = line.Pending() > 0 && !line.OutOfStep();
        line.Script({kLastId, CM_STATUS_OK});
        const int last = master.GetModuleId();
        if (!stale && master.ftHandle != nullptr) Require(last == 1 && master.id == kLastId);
        line.Settle();
    }
    Require(line.OpenHandles() == 0);
    return 0;
}
