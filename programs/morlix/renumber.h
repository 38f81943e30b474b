// Renumbering many children behind one master in one go: a plan of changes
// PORT:OLD=NEW, checked whole before anything is written, then carried out
// in forwarding requests that hold as many SetModuleId requests as fit, and
// every new ID read back. The plan's rules are pure functions, so that each
// is tested by a table of cases.
#ifndef MORLIX_CLI_RENUMBER_H
#define MORLIX_CLI_RENUMBER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "morlix/master/morlix.h"
#include "programs/morlix/arguments.h"
#include "programs/morlix/scan.h"

namespace morlixcli {

/// The order a plan is carried out in: changes in rounds, each round only
/// writing IDs that no child holds once the rounds before it are done (a
/// chain 1:5=6 1:6=7 moves 6 to 7 in round 0, then 5 to 6 in round 1).
/// `after[i]` is the change that must have taken its ID before change i is
/// written, or -1.
struct PlanOrder {
    std::vector<std::vector<std::size_t>> rounds;  ///< indexes into the plan
    std::vector<long> after;                       ///< per change, or -1
};

/// Checks what the plan says on its own and orders it. Throws UsageError
/// when the plan is empty, names one child twice, changes an ID to itself,
/// gives two children on one port the same new ID, or moves IDs in a cycle
/// (a swap such as 1:5=6 1:6=5): a cycle needs an ID that is free for a
/// while, and a failure half-way would leave a child on it, so it is
/// refused; the message says how to do it in two runs.
PlanOrder OrderPlan(const std::vector<IdChange>& plan);

/// The (port, ID) pairs to ask before writing: every old ID and every new
/// ID that no change of the plan frees, each once, in the plan's order.
std::vector<ScanCandidate> PlanProbes(const std::vector<IdChange>& plan);

/// What is wrong with the plan against the children that answered the
/// probes: a child the plan names that does not answer, or a new ID that a
/// child outside the plan already holds, or at which something gave an
/// `unsound` answer (a faulty child is still a child). Empty when the plan
/// fits the bus.
std::string CheckPlanAgainstBus(const std::vector<IdChange>& plan,
                                const std::vector<ScanChild>& answered,
                                const std::vector<ScanCandidate>& unsound = {});

/// What became of one change.
struct ChangeOutcome {
    enum class Result {
        Renumbered,  ///< it answers at its new ID and reports it
        Failed,      ///< written, but it does not answer at its new ID
        NotWritten,  ///< skipped: the change that frees its new ID failed
    } result = Result::NotWritten;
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
    std::size_t forwardingRequests = 0;  ///< writes and read-backs, failed ones included
};

/// Carries out `plan` (checked by OrderPlan and CheckPlanAgainstBus) through
/// `master`, which must be open: round by round, each SetModuleId request
/// queued with a GetModuleId at the new ID behind it, sent in as few
/// forwarding requests as fit; a change those did not confirm is asked again
/// at its new ID (ScanChildren), and when not found there at its old one.
/// A change waits for the one that frees its new ID and is skipped when that
/// one failed, so that two children never share an ID.
RenumberResult RenumberChildren(Morlix& master, const std::vector<IdChange>& plan,
                                const PlanOrder& order);

}  // namespace morlixcli

#endif  // MORLIX_CLI_RENUMBER_H
