// apply: make the bridge's tree match a station file. The library plans it
// and carries it out (morlix/tree/station.h); here the journal is kept, one
// line for each write before it is sent and one after its read-back.
#include <string>

#include "morlix/tree/station.h"
#include "programs/morlix/session.h"
#include "programs/morlix/station_io.h"
#include "programs/morlix/subcommands.h"

namespace morlix::cli {

// Opens the master, plans against its tree, and stops before writing if the plan has refusals or
// this is a dry run; otherwise it applies the plan through the journal. A failure after writing
// started comes back together with the result, so a caller can still show what was done.
Report Run(Session& session, const ApplyOptions& options) {
    if (std::optional<Failure> failed = session.OpenMaster()) {
        return Failed(std::move(*failed));
    }
    const std::string serial = session.opened() ? session.opened()->serial : std::string();
    // A copy, so that the serial of the bridge actually opened can be filled in; it stays empty
    // when the session has none.
    morlix::tree::ApplyHistory history = options.history;
    history.bridge = serial;
    ApplyReport applied;
    applied.file = options.file.path;
    applied.dryRun = options.dryRun;
    applied.plan = morlix::tree::PlanStation(session.master(), options.file.station, history);
    applied.forwardingRequests = applied.plan.forwardingRequests;
    if (!applied.plan.refusals.empty()) {
        Failure failure =
            Failing(kExitFailed, applied.file + " cannot be applied; nothing written");
        ListProblems(failure, applied.plan.refusals);
        return Failed(std::move(failure));
    }
    Report report;
    if (options.dryRun) {
        report.result = std::move(applied);
        return report;
    }
    JournalWriter journal;
    if (options.journal) {
        if (std::optional<Failure> failed = journal.Open(*options.journal)) {
            return Failed(std::move(*failed));
        }
    }
    // Stays empty without a journal. With one, it holds references to the journal and the serial,
    // so both must outlive the ApplyStation call.
    morlix::tree::JournalHook hook;
    if (options.journal) {
        hook = [&journal, &serial](const morlix::tree::JournalEntry& entry) {
            return journal.Append(entry, serial);
        };
    }
    applied.result = morlix::tree::ApplyStation(session.master(), applied.plan, hook);
    // Planning and applying each send forwarding requests; the report gives their sum.
    applied.forwardingRequests += applied.result.forwardingRequests;
    // Closed before the outcome is chosen, because a failed close is a failure too, though it is
    // reported last.
    const bool closed = journal.Close();

    const std::size_t writes = applied.plan.steps.size();
    const std::string done = std::to_string(applied.result.done) + " of " + std::to_string(writes) +
                             (writes == 1 ? " write" : " writes") + " done";
    // The order matters: a journal error or a lost master also leaves writes undone, so both are
    // tested before the plain count. With 5 steps and 3 done, the last count reads "2 of 5 writes
    // did not take".
    if (applied.result.stopped) {
        report.failure = Failing(kExitFailed, journal.error + "; stopped there: " + done);
    } else if (applied.result.masterLost) {
        report.failure = Failing(kExitFailed, "the master stopped answering: " + done);
    } else if (applied.result.done != writes) {
        report.failure =
            Failing(kExitFailed, std::to_string(writes - applied.result.done) + " of " +
                                     std::to_string(writes) + (writes == 1 ? " write" : " writes") +
                                     " did not take");
    } else if (!closed) {
        report.failure = Failing(kExitFailed, journal.error + "; every write was done");
    }
    report.result = std::move(applied);
    return report;
}

}  // namespace morlix::cli
