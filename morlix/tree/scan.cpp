#include "morlix/tree/scan.h"

#include <utility>

#include "morlix/master/child_batch.h"
#include "morlix/tree/message_text.h"

namespace morlix::tree {

std::vector<ScanCandidate> ScanCandidates(const std::vector<uint8_t>& ports,
                                          const std::vector<uint8_t>& ids) {
    std::vector<ScanCandidate> candidates;
    candidates.reserve(ports.size() * ids.size());
    for (uint8_t port : ports) {
        for (uint8_t id : ids) {
            candidates.push_back(ScanCandidate{port, id});
        }
    }
    return candidates;
}

namespace {

// One GetModuleId request per candidate, a forwarding request at a time: the
// batch is cleared before each one is filled. The result has room for every
// candidate from the start, so that no exchange allocates.
class Scanner {
  public:
    Scanner(Morlix& master, const std::vector<ScanCandidate>& candidates,
            const ScanProgressCallback& progress)
        : master_(master), batch_(master), candidates_(candidates), progress_(progress) {
        result_.candidates = candidates.size();
        result_.children.reserve(candidates.size());
        result_.unsound.reserve(candidates.size());
        result_.unasked.reserve(candidates.size());
    }

    ScanResult Run() {
        std::size_t next = 0;
        while (next < candidates_.size() && !result_.masterLost) {
            const std::size_t queued = QueueFrom(next, candidates_.size() - next);
            if (queued == 0) {
                // Not even one request fits an empty forwarding request: no
                // batch can ever carry these.
                GiveUp(next, candidates_.size() - next, batch_.errorText);
                break;
            }
            SendQueued(next, queued);
            next += queued;
        }
        return std::move(result_);
    }

  private:
    // Queues up to `limit` candidates from `first` on while the forwarding
    // request has room; returns how many went into the queue.
    std::size_t QueueFrom(std::size_t first, std::size_t limit) {
        batch_.Clear();
        std::size_t queued = 0;
        for (; queued < limit && batch_.HasRoomFor(CM_CMD_GET_ID); ++queued) {
            const ScanCandidate& candidate = candidates_[first + queued];
            if (batch_.GetModuleId(candidate.port, candidate.id) < 0) {
                break;
            }
        }
        return queued;
    }

    ChildResult ResultAt(std::size_t place) const {
        ChildResult result{};
        batch_.Result(static_cast<int>(place), &result);
        return result;
    }

    // Sends the `count` requests queued for candidates from `first` on and
    // settles them; a failed request is split and asked again.
    void SendQueued(std::size_t first, std::size_t count) {
        ++result_.forwardingRequests;
        // Why the batch failed: the batch's own message, which stays until
        // its next Clear, or one of these.
        const char* failure = nullptr;
        if (!batch_.Send()) {
            failure = batch_.errorText;
        } else if (count > 1 && RanOut(count)) {
            // The reply ended before every request had its sub-reply (one
            // went missing, or the line was cut): those after it were never
            // answered, which is not the same as no child there.
            failure = "the forwarding reply ends before its last sub-reply";
        } else if (count > 1 && Misaligned(first, count)) {
            // A sub-reply that went missing shifts the later ones onto the
            // wrong requests; asked in smaller batches, each lands right.
            failure = "a sub-reply carries another ID than the request it answers";
        } else {
            for (std::size_t place = 0; place < count; ++place) {
                const ChildResult r = ResultAt(place);
                const ScanCandidate& candidate = candidates_[first + place];
                if (r.outcome == CHILD_BATCH_DONE) {
                    result_.children.push_back(ScanChild{candidate.port, candidate.id, r.value});
                } else if (r.failure == CHILD_BATCH_BAD_FRAME || r.failure == CHILD_BATCH_REFUSED) {
                    // Something answers there, if not soundly.
                    result_.unsound.push_back(candidate);
                }
            }
            Settled(count);
            return;
        }
        if (count > 1) {
            const std::size_t half = count / 2;
            Ask(first, half);
            Ask(first + half, count - half);
            return;
        }
        // This candidate fails even alone. Is the master still there?
        if (master_.GetModuleId() && master_.status == CM_STATUS_OK) {
            GiveUp(first, 1, failure);
            return;
        }
        result_.masterLost = true;
        GiveUp(first, candidates_.size() - first, failure);
    }

    // Whether the forwarding reply just read holds fewer than `count` whole
    // sub-replies: one of them was cut short, or never came.
    bool RanOut(std::size_t count) const {
        for (std::size_t place = 0; place < count; ++place) {
            const uint8_t failure = ResultAt(place).failure;
            if (failure == CHILD_BATCH_CUT_SHORT || failure == CHILD_BATCH_NO_REPLY) {
                return true;
            }
        }
        return false;
    }

    // Whether a well-formed reply in the batch carries another ID than the
    // request it was handed to: a module reports the ID it answers to.
    bool Misaligned(std::size_t first, std::size_t count) const {
        for (std::size_t place = 0; place < count; ++place) {
            const ChildResult r = ResultAt(place);
            if (r.outcome == CHILD_BATCH_DONE && r.value != candidates_[first + place].id) {
                return true;
            }
        }
        return false;
    }

    void Ask(std::size_t first, std::size_t count) {
        if (result_.masterLost) {
            return;
        }
        // Part of a batch that fitted, so it fits whole.
        const std::size_t queued = QueueFrom(first, count);
        if (queued < count) {
            GiveUp(first + queued, count - queued, batch_.errorText);
        }
        if (queued > 0) {
            SendQueued(first, queued);
        }
    }

    void GiveUp(std::size_t first, std::size_t count, const char* why) {
        for (std::size_t i = 0; i < count; ++i) {
            result_.unasked.push_back(candidates_[first + i]);
        }
        if (result_.error.empty()) {
            result_.error = WithoutLineEnd(why);
        }
        Settled(count);
    }

    void Settled(std::size_t count) {
        done_ += count;
        if (progress_) {
            progress_(ScanProgress{done_, candidates_.size(), result_.children.size()});
        }
    }

    Morlix& master_;
    // Room for the most requests one forwarding request carries.
    ChildBatch batch_;
    const std::vector<ScanCandidate>& candidates_;
    const ScanProgressCallback& progress_;
    std::size_t done_ = 0;
    ScanResult result_;
};

}  // namespace

ScanResult ScanChildren(Morlix& master, const std::vector<ScanCandidate>& candidates,
                        const ScanProgressCallback& progress) {
    return Scanner(master, candidates, progress).Run();
}

}  // namespace morlix::tree
