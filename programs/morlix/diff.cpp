// diff: what apply would write to bring the bridge to a station file,
// module by module and field by field; the library plans it
// (morlix/tree/station.h) and nothing is written.
#include <string>

#include "morlix/tree/station.h"
#include "programs/morlix/session.h"
#include "programs/morlix/station_io.h"
#include "programs/morlix/subcommands.h"

namespace morlix::cli {

Report Run(Session& session, const DiffOptions& options) {
    if (std::optional<Failure> failed = session.OpenMaster()) {
        return Failed(std::move(*failed));
    }
    morlix::tree::ApplyHistory history = options.history;
    history.bridge = session.opened() ? session.opened()->serial : std::string();
    DiffReport diff;
    diff.file = options.file.path;
    diff.plan = morlix::tree::PlanStation(session.master(), options.file.station, history);
    if (!diff.plan.refusals.empty()) {
        Failure failure =
            Failing(kExitFailed, "the tree cannot be brought to " + diff.file + " as it stands");
        ListProblems(failure, diff.plan.refusals);
        return Failed(std::move(failure));
    }
    Report report;
    if (!diff.plan.changes.empty()) {
        const std::size_t modules = diff.plan.changes.size();
        const std::size_t writes = diff.plan.steps.size();
        report.failure = Failing(
            kExitFailed, "the tree differs from " + diff.file + ": " + std::to_string(modules) +
                             (modules == 1 ? " module, " : " modules, ") + std::to_string(writes) +
                             (writes == 1 ? " write" : " writes"));
    }
    report.result = std::move(diff);
    return report;
}

}  // namespace morlix::cli
