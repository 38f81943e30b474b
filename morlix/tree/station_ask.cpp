/*
 * Sends reads to many children through one reusable batch and turns each reply into an answer. Run
 * cuts the asks into chunks; for each it clears the batch, queues the reads, sends them and judges
 * the results. Where one reply in a forwarding request cannot be believed, the reads that shared
 * the request are sent again singly and the second answer replaces the first. Reads and handles
 * are paired by position, so queueing must follow a Clear and keep the order of the asks.
 */
#include "morlix/tree/station_ask.h"

#include <algorithm>

#include "morlix/tree/message_text.h"

namespace morlix::tree {

namespace {

// Reads asked between two Clears: enough to fill many forwarding requests,
// few enough that a tree of 65,280 children does not take its batch at once.
constexpr std::size_t kChunk = 4096;

// Between 1 and 4096: 0 gives 1, and 10,000 gives 4096. Run steps by this size and would not
// advance on 0; the upper bound keeps the cast to 16 bits lossless.
uint16_t ChunkFor(std::size_t most) {
    return static_cast<uint16_t>(std::max<std::size_t>(1, std::min(most, kChunk)));
}

}  // namespace

// redo_ is indexed by a count of requests, which reaches the number of reads when each goes in its
// own, hence its extra slot.
Asker::Asker(Morlix& master, std::size_t most)
    : master_(master),
      batch_(master, ChunkFor(most)),
      handles_(ChunkFor(most), -1),
      groups_(ChunkFor(most), 0),
      redo_(ChunkFor(most) + 1u, false) {}

void Asker::Queue(const Ask& ask) {
    switch (ask.command) {
        case CM_CMD_READ_AUX:
            batch_.ReadAuxByte(ask.port, ask.id);
            break;
        case CM_CMD_READ_SETTINGS:
            batch_.ReadSettings(ask.port, ask.id);
            break;
        default:
            batch_.GetModuleId(ask.port, ask.id);
            break;
    }
}

// A reply that may belong to another request: one went missing before it
// (the reply ended early, or was cut), or a child reports another ID than
// the one it was asked at, as a shifted sub-reply would.
bool Asker::Believable(const Ask& ask, const ChildResult& result) {
    if (result.outcome == CHILD_BATCH_DONE) {
        return ask.command != CM_CMD_GET_ID || result.value == ask.id;
    }
    return result.failure != CHILD_BATCH_NO_REPLY && result.failure != CHILD_BATCH_CUT_SHORT &&
           result.failure != CHILD_BATCH_NOT_SENT;
}

// Only the fields that belong to the kind are written, so a value or error from an earlier take
// can remain; read the kind first.
void Asker::Take(const Ask& ask, int handle, Answer& answer) const {
    ChildResult r{};
    if (handle < 0 || !batch_.Result(handle, &r)) {
        answer.kind = Answer::Kind::Unasked;
        answer.error = WithoutLineEnd(batch_.errorText);
        return;
    }
    if (r.outcome == CHILD_BATCH_DONE) {
        if (ask.command == CM_CMD_GET_ID && r.value != ask.id) {
            answer.kind = Answer::Kind::Unsound;
            answer.error = "it answers at " + std::to_string(ask.id) + " but reports ID " +
                           std::to_string(r.value);
            return;
        }
        answer.kind = Answer::Kind::Sound;
        answer.value = r.value;
        answer.settings = r.settings;
        return;
    }
    if (r.failure == CHILD_BATCH_ABSENT) {
        answer.kind = Answer::Kind::Absent;
        return;
    }
    // These two failures count as something answering, which makes Occupied true; the other
    // failures left here leave open whether the ID is free.
    const bool wrong = r.failure == CHILD_BATCH_BAD_FRAME || r.failure == CHILD_BATCH_REFUSED;
    answer.kind = wrong ? Answer::Kind::Unsound : Answer::Kind::Unasked;
    answer.error = WithoutLineEnd(r.errorText);
    if (answer.error.empty()) answer.error = ChildBatchFailureName(r.failure);
}

void Asker::Run(const std::vector<Ask>& asks, std::vector<Answer>& answers) {
    answers.resize(asks.size());
    for (std::size_t start = 0; start < asks.size(); start += handles_.size()) {
        const std::size_t end = std::min(asks.size(), start + handles_.size());
        if (masterLost) {
            for (std::size_t i = start; i < end; ++i) {
                answers[i].kind = Answer::Kind::Unasked;
                answers[i].error = "not asked: the master stopped answering";
            }
            continue;
        }
        batch_.Clear();
        for (std::size_t i = start; i < end; ++i) {
            Queue(asks[i]);
            handles_[i - start] = static_cast<int>(i - start);
            // Reads that see the same count once queued share a forwarding request, so the count
            // serves as their group.
            groups_[i - start] = batch_.ForwardingRequests();
        }
        batch_.Send();
        forwardingRequests += static_cast<std::size_t>(batch_.ForwardingRequests());
        std::fill(redo_.begin(), redo_.end(), false);
        bool any = false;
        for (std::size_t i = start; i < end; ++i) {
            ChildResult r{};
            batch_.Result(handles_[i - start], &r);
            if (!Believable(asks[i], r)) {
                redo_[static_cast<std::size_t>(groups_[i - start])] = true;
                any = true;
            }
            Take(asks[i], handles_[i - start], answers[i]);
        }
        if (!any) continue;
        // Each read of a forwarding request that cannot be believed goes
        // again on its own, so that nothing is shifted onto it.
        for (std::size_t i = start; i < end; ++i) {
            if (!redo_[static_cast<std::size_t>(groups_[i - start])]) continue;
            if (masterLost) {
                answers[i].kind = Answer::Kind::Unasked;
                answers[i].error = "not asked: the master stopped answering";
                continue;
            }
            batch_.Clear();
            Queue(asks[i]);
            batch_.Send();
            forwardingRequests += static_cast<std::size_t>(batch_.ForwardingRequests());
            Take(asks[i], 0, answers[i]);
            ChildResult r{};
            // The master is questioned only when a lone read was not sent; any other failure
            // leaves masterLost alone. Nothing here sets it back, so later Runs on this Asker send
            // nothing.
            if (batch_.Result(0, &r) && r.failure == CHILD_BATCH_NOT_SENT &&
                !master_.GetModuleId()) {
                masterLost = true;
            }
        }
    }
}

}  // namespace morlix::tree
