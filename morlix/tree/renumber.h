/// \file
/// Renumbering many children behind one master in one go. Included as
/// "morlix/tree/renumber.h".
///
/// A plan is a list of changes PORT:OLD=NEW. It is checked whole before
/// anything is written: on its own (OrderPlan, which also orders it), and
/// against what answers on the bus (PlanProbes, asked with ScanChildren of
/// morlix/tree/scan.h, then CheckPlanAgainstBus). RenumberChildren then
/// carries it out in forwarding requests that hold as many SetModuleId
/// requests as fit, with every new ID read back in the same requests.
/// Renumber does the checks against the bus and the writes in one call:
///
///     const std::vector<morlix::tree::IdChange> plan = {{2, 5, 6}, {2, 12, 5}};
///     const morlix::tree::PlanOrder order = morlix::tree::OrderPlan(plan);
///     if (!order.error.empty()) return;   // the plan cannot work
///     const morlix::tree::RenumberResult done = morlix::tree::Renumber(master, plan, order);
///     if (!done.refused.empty()) return;  // it does not fit the bus: nothing written
///
/// The plan's rules are pure functions: they send nothing. Everything runs on
/// the caller's thread; nothing prints or throws.
#ifndef MORLIX_TREE_RENUMBER_H
#define MORLIX_TREE_RENUMBER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "morlix/master/morlix.h"
#include "morlix/tree/scan.h"

namespace morlix::tree {

/// One change of a plan: the child on `port` with ID `oldId` is to get `newId`.
struct IdChange {
    uint8_t port = 0;   ///< the master's port the child is on
    uint8_t oldId = 0;  ///< the ID it answers at now
    uint8_t newId = 0;  ///< the ID it is to answer at
};

/// The order a plan is carried out in: changes in rounds, each round only
/// writing IDs that no child holds once the rounds before it are done (a
/// chain 1:5=6 1:6=7 moves 6 to 7 in round 0, then 5 to 6 in round 1).
struct PlanOrder {
    std::vector<std::vector<std::size_t>> rounds;  ///< indexes into the plan
    /// Per change, the change that must have taken its ID before this one
    /// is written, or -1.
    std::vector<long> after;
    /// Empty when the plan can be carried out; else why not, and `rounds`
    /// and `after` are empty.
    std::string error;
};

/// Checks what the plan says on its own and orders it. Refused, with the
/// reason in PlanOrder::error: an empty plan ("renumber needs at least one
/// change PORT:OLD=NEW"), one that names one child twice ("the child 1:5 is
/// changed twice, by 1:5=9 and 1:5=10"), changes an ID to itself ("the
/// change 1:5=5 changes nothing"), gives two children on one port the same
/// new ID ("1:5=9 and 1:6=9 give two children on port 1 ID 9"), or moves IDs
/// in a cycle, a swap such as 1:5=6 1:6=5 ("1:5=6 and 1:6=5 move IDs in a
/// cycle, which renumber does not do in one go: move one child to a free ID
/// first, then the others in a second run"): a cycle needs an ID that is
/// free for a while, and a failure half-way would leave a child on it.
/// Allocates as it likes (it sends nothing).
PlanOrder OrderPlan(const std::vector<IdChange>& plan);

/// The (port, ID) pairs to ask before writing: every old ID and every new
/// ID that no change of the plan frees, each once, in the plan's order.
std::vector<ScanCandidate> PlanProbes(const std::vector<IdChange>& plan);

/// What is wrong with the plan against the children that answered the
/// probes: a child the plan names that does not answer ("no child answers
/// at 1:6 (1:6=7)"), or a new ID that a child outside the plan already holds,
/// or at which something gave an `unsound` answer, since a faulty child is
/// still a child ("ID 7 already answers on port 1, a child the plan leaves
/// as it is (1:6=7)"). Empty when the plan fits the bus.
std::string CheckPlanAgainstBus(const std::vector<IdChange>& plan,
                                const std::vector<ScanChild>& answered,
                                const std::vector<ScanCandidate>& unsound = {});

/// What became of one change.
struct ChangeOutcome {
    /// Whether a change took.
    enum class Result {
        Renumbered,  ///< it answers at its new ID and reports it
        Failed,      ///< written, but it does not answer at its new ID
        NotWritten,  ///< skipped: the change that frees its new ID failed, or not tried
    };
    Result result = Result::NotWritten;  ///< whether the change took
    /// Where the child answers after all: at its new ID when Renumbered, at
    /// its old one when the write did not take, else nowhere (-1).
    int answersAt = -1;
    /// Why not, for Failed and NotWritten; empty when Renumbered.
    std::string error;
};

/// The outcome of carrying out a plan.
struct RenumberResult {
    std::vector<ChangeOutcome> changes;  ///< in the order of the plan
    std::size_t renumbered = 0;          ///< changes that are Renumbered
    /// Writes and read-backs, failed ones included; Renumber's also the
    /// requests that asked the bus first.
    std::size_t forwardingRequests = 0;
    /// The progress callback said stop: the changes not yet written are
    /// NotWritten ("not written: stopped before its write").
    bool stopped = false;
    /// Renumber: why nothing was written, empty when the plan was carried
    /// out (whatever became of each change): the order's error, the words of
    /// CheckPlanAgainstBus, or "cannot read the IDs on the ports before
    /// writing: " and the library's message. Every change is then NotWritten.
    std::string refused;
    /// With `refused` for IDs that could not be read: the library's message
    /// alone, else empty.
    std::string refusedError;
};

/// How far the writes of a plan have come.
struct RenumberProgress {
    std::size_t written = 0;     ///< changes whose write has gone out
    std::size_t total = 0;       ///< changes in the plan
    std::size_t renumbered = 0;  ///< changes confirmed so far
};

/// Called on the caller's thread before the first write and after every
/// forwarding request that carries writes; returning false stops the
/// renumbering there. A write that went out is still read back, and a stop
/// asked for between a write and its read-back waits for the read-back.
using RenumberProgressCallback = std::function<bool(const RenumberProgress&)>;

/// Carries out `plan` (checked by OrderPlan and CheckPlanAgainstBus) through
/// `master`, which must be open: round by round, each SetModuleId request
/// queued with a GetModuleId at the new ID behind it, sent in as few
/// forwarding requests as fit; a change those did not confirm is asked again
/// at its new ID (ScanChildren), and when not found there at its old one.
/// A change waits for the one that frees its new ID and is skipped when that
/// one failed ("not written: ID 6 on port 1 was not freed"), so that two
/// children never share an ID.
///
/// `order` must be OrderPlan's for this plan. One with an error, or that
/// does not fit the plan (a change in no round or in two, an index past the
/// plan), writes nothing: every change is NotWritten, with "not written: "
/// and the order's error, or "not written: the order is not this plan's".
///
/// `progress`, when given, is told how far the writes have come, and may
/// stop them (see RenumberProgressCallback).
///
/// Allocates when it starts, sized by the plan (its batch, the result and
/// what each round needs); a round's writes and read-backs allocate nothing
/// more. A change that fails takes its message, and one the read-back did
/// not confirm the scans that look for it.
RenumberResult RenumberChildren(Morlix& master, const std::vector<IdChange>& plan,
                                const PlanOrder& order,
                                const RenumberProgressCallback& progress = {});

/// The whole of it after OrderPlan: every ID the plan needs asked
/// (PlanProbes with ScanChildren), the plan checked against the answers
/// (CheckPlanAgainstBus), then RenumberChildren. When the IDs cannot all be
/// read or the plan does not fit the bus, nothing is written and
/// RenumberResult::refused says why.
RenumberResult Renumber(Morlix& master, const std::vector<IdChange>& plan, const PlanOrder& order,
                        const RenumberProgressCallback& progress = {});

}  // namespace morlix::tree

#endif  // MORLIX_TREE_RENUMBER_H
