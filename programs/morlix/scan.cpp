#include "programs/morlix/scan.h"

#include <memory>

#include "programs/morlix/bridges.h"

namespace morlixcli {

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

// One GetModuleId request per queued child module; the modules are reused
// from batch to batch, one per place in the batch.
class Scanner {
  public:
    Scanner(Morlix& master, const std::vector<ScanCandidate>& candidates,
            const ScanProgressCallback& progress)
        : master_(master), candidates_(candidates), progress_(progress) {
        result_.candidates = candidates.size();
    }

    ScanResult Run() {
        std::size_t next = 0;
        while (next < candidates_.size() && !result_.masterLost) {
            const std::size_t queued = QueueFrom(next, candidates_.size() - next);
            if (queued == 0) {
                // Not even one request fits an empty forwarding request: no
                // batch can ever carry these.
                GiveUp(next, candidates_.size() - next, WithoutLineEnd(master_.errorText));
                break;
            }
            SendQueued(next, queued);
            next += queued;
        }
        return std::move(result_);
    }

  private:
    ControlModule& Slot(std::size_t place) {
        while (slots_.size() <= place) {
            slots_.push_back(std::make_unique<ControlModule>());
        }
        return *slots_[place];
    }

    // Queues up to `limit` candidates from `first` on while the forwarding
    // request has room; returns how many went into the queue.
    std::size_t QueueFrom(std::size_t first, std::size_t limit) {
        std::size_t queued = 0;
        // The master's queue holds fewer than this many requests.
        for (; queued < limit && queued < kMaxBatch; ++queued) {
            ControlModule& child = Slot(queued);
            const uint16_t frameLength = child.RequestFrameLength(0);
            const uint16_t replyLength = child.ReplyFrameLength(1);
            if (!master_.HasRoomFor(frameLength, replyLength)) {
                break;
            }
            const ScanCandidate& candidate = candidates_[first + queued];
            child.parent = &master_;
            child.port = candidate.port;
            child.id = candidate.id;
            replies_[queued] = 0;
            if (!child.Transfer(CM_CMD_GET_ID, nullptr, 0, &replies_[queued], 1, 0)) {
                break;
            }
        }
        return queued;
    }

    // Sends the `count` requests queued for candidates from `first` on and
    // settles them; a failed request is split and asked again.
    void SendQueued(std::size_t first, std::size_t count) {
        ++result_.forwardingRequests;
        std::string failure;
        if (!master_.SendQueued()) {
            failure = WithoutLineEnd(master_.errorText);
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
                const ControlModule& child = *slots_[place];
                const ScanCandidate& candidate = candidates_[first + place];
                if (child.LastReplyOk()) {
                    result_.children.push_back(
                        ScanChild{candidate.port, candidate.id, replies_[place]});
                } else if (child.status != CM_STATUS_NO_REPLY) {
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
    // sub-replies, walked as the master walks them.
    bool RanOut(std::size_t count) const {
        const int received = master_.ReceivedLength();
        const int available = received > 0 ? received - 1 : 0;  // without the status byte
        int position = 0;
        for (std::size_t place = 0; place < count; ++place) {
            if (position + 4 > available) {
                return true;
            }
            const int length = master_.batchRx[position + 2] | (master_.batchRx[position + 3] << 8);
            if (position + 4 + length > available) {
                return true;
            }
            position += 4 + length;
        }
        return false;
    }

    // Whether a well-formed reply in the batch carries another ID than the
    // request it was handed to: a module reports the ID it answers to.
    bool Misaligned(std::size_t first, std::size_t count) const {
        for (std::size_t place = 0; place < count; ++place) {
            const ControlModule& child = *slots_[place];
            if (child.LastReplyOk() && replies_[place] != candidates_[first + place].id) {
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
            GiveUp(first + queued, count - queued, WithoutLineEnd(master_.errorText));
        }
        if (queued > 0) {
            SendQueued(first, queued);
        }
    }

    void GiveUp(std::size_t first, std::size_t count, const std::string& why) {
        for (std::size_t i = 0; i < count; ++i) {
            result_.unasked.push_back(candidates_[first + i]);
        }
        if (result_.error.empty()) {
            result_.error = why;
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
    const std::vector<ScanCandidate>& candidates_;
    const ScanProgressCallback& progress_;
    static constexpr std::size_t kMaxBatch = MORLIX_BUFFER_SIZE;
    std::vector<std::unique_ptr<ControlModule>> slots_;
    // Fixed in place: queued requests point into it until they are sent.
    uint8_t replies_[kMaxBatch] = {};
    std::size_t done_ = 0;
    ScanResult result_;
};

}  // namespace

ScanResult ScanChildren(Morlix& master, const std::vector<ScanCandidate>& candidates,
                        const ScanProgressCallback& progress) {
    return Scanner(master, candidates, progress).Run();
}

}  // namespace morlixcli
