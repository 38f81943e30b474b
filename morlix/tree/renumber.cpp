#include "morlix/tree/renumber.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "morlix/master/child_batch.h"
#include "morlix/tree/message_text.h"

namespace morlix::tree {

namespace {

std::string ChangeText(const IdChange& c) {
    return std::to_string(c.port) + ":" + std::to_string(c.oldId) + "=" + std::to_string(c.newId);
}

using Pair = std::pair<uint8_t, uint8_t>;  // port, ID

PlanOrder Refused(std::string why) {
    PlanOrder refused;
    refused.error = std::move(why);
    return refused;
}

}  // namespace

PlanOrder OrderPlan(const std::vector<IdChange>& plan) {
    if (plan.empty()) {
        return Refused("renumber needs at least one change PORT:OLD=NEW");
    }
    std::map<Pair, std::size_t> byOld;
    std::map<Pair, std::size_t> byNew;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const IdChange& c = plan[i];
        if (c.oldId == c.newId) {
            return Refused("the change " + ChangeText(c) + " changes nothing");
        }
        const auto old = byOld.emplace(Pair{c.port, c.oldId}, i);
        if (!old.second) {
            return Refused("the child " + std::to_string(c.port) + ":" + std::to_string(c.oldId) +
                           " is changed twice, by " + ChangeText(plan[old.first->second]) +
                           " and " + ChangeText(c));
        }
        const auto taken = byNew.emplace(Pair{c.port, c.newId}, i);
        if (!taken.second) {
            return Refused(ChangeText(plan[taken.first->second]) + " and " + ChangeText(c) +
                           " give two children on port " + std::to_string(c.port) + " ID " +
                           std::to_string(c.newId));
        }
    }
    // Change i writes an ID that change after[i] frees. Each ID is freed by
    // one change at most, so the changes form chains, or cycles.
    PlanOrder order;
    order.after.assign(plan.size(), -1);
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const auto frees = byOld.find(Pair{plan[i].port, plan[i].newId});
        if (frees != byOld.end()) order.after[i] = static_cast<long>(frees->second);
    }
    std::vector<long> depth(plan.size(), -1);
    for (std::size_t i = 0; i < plan.size(); ++i) {
        // Walk to the chain's head. No two changes give one ID, so no two
        // wait for the same change: the walk ends, or comes back to i in a
        // cycle, and never loops elsewhere.
        std::vector<std::size_t> path;
        long at = static_cast<long>(i);
        while (at >= 0 && depth[static_cast<std::size_t>(at)] < 0) {
            path.push_back(static_cast<std::size_t>(at));
            at = order.after[static_cast<std::size_t>(at)];
            if (at == static_cast<long>(i)) {
                std::vector<std::string> names;
                for (const std::size_t p : path) names.push_back(ChangeText(plan[p]));
                std::string list;
                for (std::size_t n = 0; n < names.size(); ++n) {
                    list += (n == 0 ? "" : n + 1 == names.size() ? " and " : ", ") + names[n];
                }
                return Refused(list +
                               " move IDs in a cycle, which renumber does not do in "
                               "one go: move one child to a free ID first, then the "
                               "others in a second run");
            }
        }
        long d = at < 0 ? -1 : depth[static_cast<std::size_t>(at)];
        for (auto p = path.rbegin(); p != path.rend(); ++p) depth[*p] = ++d;
    }
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const auto round = static_cast<std::size_t>(depth[i]);
        if (order.rounds.size() <= round) order.rounds.resize(round + 1);
        order.rounds[round].push_back(i);
    }
    return order;
}

std::vector<ScanCandidate> PlanProbes(const std::vector<IdChange>& plan) {
    std::set<Pair> olds;
    for (const IdChange& c : plan) olds.insert({c.port, c.oldId});
    std::vector<ScanCandidate> probes;
    std::set<Pair> asked;
    const auto ask = [&](uint8_t port, uint8_t id) {
        if (asked.insert({port, id}).second) probes.push_back(ScanCandidate{port, id});
    };
    for (const IdChange& c : plan) ask(c.port, c.oldId);
    for (const IdChange& c : plan) {
        if (olds.count({c.port, c.newId}) == 0) ask(c.port, c.newId);
    }
    return probes;
}

std::string CheckPlanAgainstBus(const std::vector<IdChange>& plan,
                                const std::vector<ScanChild>& answered,
                                const std::vector<ScanCandidate>& unsound) {
    std::set<Pair> present;
    for (const ScanChild& child : answered) present.insert({child.port, child.id});
    std::set<Pair> olds;
    for (const IdChange& c : plan) olds.insert({c.port, c.oldId});
    for (const IdChange& c : plan) {
        if (present.count({c.port, c.oldId}) == 0) {
            return "no child answers at " + std::to_string(c.port) + ":" + std::to_string(c.oldId) +
                   " (" + ChangeText(c) + ")";
        }
    }
    std::set<Pair> answering = present;
    for (const ScanCandidate& pair : unsound) answering.insert({pair.port, pair.id});
    for (const IdChange& c : plan) {
        if (answering.count({c.port, c.newId}) != 0 && olds.count({c.port, c.newId}) == 0) {
            return "ID " + std::to_string(c.newId) + " already answers on port " +
                   std::to_string(c.port) + ", a child the plan leaves as it is (" + ChangeText(c) +
                   ")";
        }
    }
    return "";
}

namespace {

// Writes one round's changes in full forwarding requests, each read back in
// the same requests; a change the read-back did not confirm is asked again
// at its new and its old ID. What the rounds need is taken here, sized by
// the plan, so that a round allocates nothing while all goes well.
class Renumberer {
  public:
    Renumberer(Morlix& master, const std::vector<IdChange>& plan, const PlanOrder& order,
               const RenumberProgressCallback& progress)
        : master_(master),
          plan_(plan),
          order_(order),
          progress_(progress),
          batch_(master, BatchSize(plan, order)),
          writes_(plan.size(), -1),
          checks_(plan.size(), -1) {
        result_.changes.resize(plan.size());
        written_.reserve(plan.size());
        unconfirmed_.reserve(plan.size());
    }

    RenumberResult Run() {
        const std::string misfit = Misfit();
        if (!misfit.empty()) {
            for (std::size_t i = 0; i < plan_.size(); ++i) {
                result_.changes[i].answersAt = plan_[i].oldId;
                result_.changes[i].error = misfit;
            }
            return std::move(result_);
        }
        stopped_ = !Report();
        for (const std::vector<std::size_t>& round : order_.rounds) {
            written_.clear();
            for (const std::size_t i : round) {
                if (stopped_) {
                    Stopped(i);
                    continue;
                }
                const long before = order_.after[i];
                if (before >= 0 && result_.changes[static_cast<std::size_t>(before)].result !=
                                       ChangeOutcome::Result::Renumbered) {
                    // Its new ID may still be held: writing it could leave two
                    // children with one ID.
                    const IdChange& c = plan_[static_cast<std::size_t>(before)];
                    result_.changes[i].answersAt = plan_[i].oldId;
                    result_.changes[i].error = "not written: ID " + std::to_string(c.oldId) +
                                               " on port " + std::to_string(c.port) +
                                               " was not freed";
                    continue;
                }
                written_.push_back(i);
            }
            ReadBack(Write(written_));
        }
        result_.renumbered = confirmed_;
        result_.stopped = stopped_;
        return std::move(result_);
    }

  private:
    // A write and its read-back for every change of the largest round.
    static uint16_t BatchSize(const std::vector<IdChange>& plan, const PlanOrder& order) {
        std::size_t most = 0;
        for (const std::vector<std::size_t>& round : order.rounds)
            most = std::max(most, round.size());
        most = std::min(most, plan.size());
        return static_cast<uint16_t>(std::min<std::size_t>(2 * most, UINT16_MAX));
    }

    // Tells the callback how far the writes have come; false when it says stop.
    bool Report() {
        return !progress_ ||
               progress_(RenumberProgress{sent_, plan_.size(), confirmed_ + confirming_});
    }

    // A change that a stop left before its write.
    void Stopped(std::size_t i) {
        result_.changes[i].answersAt = plan_[i].oldId;
        result_.changes[i].error = "not written: stopped before its write";
    }

    void Confirmed(std::size_t i) {
        result_.changes[i].result = ChangeOutcome::Result::Renumbered;
        result_.changes[i].answersAt = plan_[i].newId;
        ++confirmed_;
    }

    // Sends what waits as one forwarding request, here rather than by the
    // batch itself, so that progress is told and a stop heeded between
    // forwarding requests. The first `writes` of `changes` have their write
    // in the batch, the first `checks` their read-back too.
    void SendQueued(const std::vector<std::size_t>& changes, std::size_t writes,
                    std::size_t checks) {
        batch_.Send();
        NoteBatchError();
        sent_ += writes - sentWrites_;
        sentWrites_ = writes;
        for (; sentChecks_ < checks; ++sentChecks_) {
            const std::size_t i = changes[sentChecks_];
            ChildResult check{};
            if (batch_.Result(checks_[i], &check) && check.outcome == CHILD_BATCH_DONE &&
                check.value == plan_[i].newId) {
                ++confirming_;
            }
        }
        // Once told to stop, it is not asked again.
        if (!stopped_ && !Report()) stopped_ = true;
    }

    // Why `order_` cannot be carried out for this plan, or "": the rounds
    // and waits index the plan, so an order made for another would write
    // what no check saw, or reach past it.
    std::string Misfit() const {
        if (!order_.error.empty()) return "not written: " + order_.error;
        const char* const misfit = "not written: the order is not this plan's";
        if (order_.after.size() != plan_.size()) return misfit;
        std::vector<bool> placed(plan_.size(), false);
        for (const std::vector<std::size_t>& round : order_.rounds) {
            for (const std::size_t i : round) {
                if (i >= plan_.size() || placed[i]) return misfit;
                placed[i] = true;
            }
        }
        for (std::size_t i = 0; i < plan_.size(); ++i) {
            const long before = order_.after[i];
            if (!placed[i] || before < -1 || before >= static_cast<long>(plan_.size())) {
                return misfit;
            }
        }
        return "";
    }

    // Keeps the first send of the round that failed, as the reason for a
    // change whose write went but whose read-back did not.
    void NoteBatchError() {
        if (batchError_.empty() && batch_.errorText[0] != '\0') {
            batchError_ = WithoutLineEnd(batch_.errorText);
        }
    }

    // Each write has its read-back at the new ID queued behind it: the
    // master forwards sub-requests in their order, so the read-back sees
    // what the write left, and costs no round trip of its own. Returns the
    // changes that read-back did not confirm, to be asked again on their own.
    const std::vector<std::size_t>& Write(const std::vector<std::size_t>& changes) {
        batch_.Clear();
        sentWrites_ = 0;
        sentChecks_ = 0;
        confirming_ = 0;
        std::size_t queued = 0;
        for (; queued < changes.size(); ++queued) {
            const std::size_t i = changes[queued];
            if (!batch_.HasRoomFor(CM_CMD_SET_ID)) SendQueued(changes, queued, queued);
            if (stopped_) break;
            checks_[i] = -1;
            // A refusal leaves the child unwritten, which the read-back reports.
            writes_[i] = batch_.SetModuleId(plan_[i].port, plan_[i].oldId, plan_[i].newId);
            if (writes_[i] < 0) {
                writeErrors_[i] = WithoutLineEnd(batch_.errorText);
                continue;
            }
            NoteBatchError();
            // A stop told while the write goes out still lets its read-back go.
            if (!batch_.HasRoomFor(CM_CMD_GET_ID)) SendQueued(changes, queued + 1, queued);
            checks_[i] = batch_.GetModuleId(plan_[i].port, plan_[i].newId);
            NoteBatchError();
        }
        for (std::size_t n = queued; n < changes.size(); ++n) Stopped(changes[n]);
        SendQueued(changes, queued, queued);
        confirming_ = 0;
        result_.forwardingRequests += static_cast<std::size_t>(batch_.ForwardingRequests());
        unconfirmed_.clear();
        for (std::size_t n = 0; n < queued; ++n) {
            const std::size_t i = changes[n];
            ChildResult write{};
            if (writeErrors_.count(i) == 0 && batch_.Result(writes_[i], &write) &&
                write.outcome != CHILD_BATCH_DONE) {
                std::string why = WithoutLineEnd(write.errorText);
                if (why.empty()) why = "it answered with status " + std::to_string(write.status);
                writeErrors_[i] = why;
            }
            ChildResult check{};
            if (writeErrors_.count(i) == 0 && batch_.Result(checks_[i], &check) &&
                check.outcome == CHILD_BATCH_DONE && check.value == plan_[i].newId) {
                Confirmed(i);
            } else {
                unconfirmed_.push_back(i);
            }
        }
        return unconfirmed_;
    }

    void ReadBack(const std::vector<std::size_t>& changes) {
        if (changes.empty()) return;
        std::vector<ScanCandidate> atNew;
        for (const std::size_t i : changes) atNew.push_back({plan_[i].port, plan_[i].newId});
        const ScanResult found = ScanChildren(master_, atNew);
        result_.forwardingRequests += found.forwardingRequests;
        std::vector<std::size_t> missing;
        for (const std::size_t i : changes) {
            const auto at = std::find_if(
                found.children.begin(), found.children.end(), [&](const ScanChild& child) {
                    return child.port == plan_[i].port && child.id == plan_[i].newId;
                });
            if (at != found.children.end() && at->reportedId == plan_[i].newId) {
                Confirmed(i);
            } else {
                missing.push_back(i);
            }
        }
        if (missing.empty()) return;
        std::vector<ScanCandidate> atOld;
        for (const std::size_t i : missing) atOld.push_back({plan_[i].port, plan_[i].oldId});
        const ScanResult old = ScanChildren(master_, atOld);
        result_.forwardingRequests += old.forwardingRequests;
        for (const std::size_t i : missing) {
            ChangeOutcome& outcome = result_.changes[i];
            outcome.result = ChangeOutcome::Result::Failed;
            const bool stayed =
                std::any_of(old.children.begin(), old.children.end(), [&](const ScanChild& child) {
                    return child.port == plan_[i].port && child.id == plan_[i].oldId;
                });
            outcome.answersAt = stayed ? plan_[i].oldId : -1;
            std::string why = writeErrors_.count(i) != 0 ? writeErrors_[i] : batchError_;
            outcome.error = std::string(stayed ? "it still answers at its old ID"
                                               : "it answers at neither its old nor its new ID") +
                            (why.empty() ? "" : ": " + why);
            if (!found.error.empty() || !old.error.empty()) {
                outcome.error +=
                    " (read back: " + (found.error.empty() ? old.error : found.error) + ")";
            }
        }
    }

    Morlix& master_;
    const std::vector<IdChange>& plan_;
    const PlanOrder& order_;
    const RenumberProgressCallback& progress_;
    // Writes sent so far, changes confirmed, and those of the round under
    // way whose read-back confirmed them already; how many of the round's
    // writes and read-backs have gone; whether the callback said stop.
    std::size_t sent_ = 0;
    std::size_t confirmed_ = 0;
    std::size_t confirming_ = 0;
    std::size_t sentWrites_ = 0;
    std::size_t sentChecks_ = 0;
    bool stopped_ = false;
    // A round's writes and their read-backs.
    ChildBatch batch_;
    // A round's changes to write, the handles of their writes and
    // read-backs by change, and those the read-backs did not confirm.
    std::vector<std::size_t> written_;
    std::vector<int> writes_;
    std::vector<int> checks_;
    std::vector<std::size_t> unconfirmed_;
    std::map<std::size_t, std::string> writeErrors_;
    std::string batchError_;
    RenumberResult result_;
};

}  // namespace

RenumberResult RenumberChildren(Morlix& master, const std::vector<IdChange>& plan,
                                const PlanOrder& order, const RenumberProgressCallback& progress) {
    return Renumberer(master, plan, order, progress).Run();
}

RenumberResult Renumber(Morlix& master, const std::vector<IdChange>& plan, const PlanOrder& order,
                        const RenumberProgressCallback& progress) {
    const auto refuse = [&plan](std::string why, std::string error, std::size_t requests) {
        RenumberResult refused;
        refused.changes.resize(plan.size());
        for (ChangeOutcome& change : refused.changes) change.error = "not written: " + why;
        refused.refused = std::move(why);
        refused.refusedError = std::move(error);
        refused.forwardingRequests = requests;
        return refused;
    };
    if (!order.error.empty()) return refuse(order.error, "", 0);
    const ScanResult probed = ScanChildren(master, PlanProbes(plan));
    if (!probed.unasked.empty()) {
        return refuse("cannot read the IDs on the ports before writing: " + probed.error,
                      probed.error, probed.forwardingRequests);
    }
    std::string problem = CheckPlanAgainstBus(plan, probed.children, probed.unsound);
    if (!problem.empty()) return refuse(std::move(problem), "", probed.forwardingRequests);
    RenumberResult result = RenumberChildren(master, plan, order, progress);
    result.forwardingRequests += probed.forwardingRequests;
    return result;
}

}  // namespace morlix::tree
