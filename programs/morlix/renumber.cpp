// renumber: many children given new IDs in one go. The plan is read and
// ordered before any device is touched (Prepare), then checked against the
// bus and carried out by the library (morlix/tree/renumber.h).
#include "morlix/tree/renumber.h"

#include <cerrno>
#include <fstream>
#include <iostream>
#include <string>

#include "programs/morlix/renumber_plan.h"
#include "programs/morlix/session.h"
#include "programs/morlix/subcommands.h"

namespace morlix::cli {

// A bad plan is a usage error, found before any device is touched.
std::optional<Failure> Prepare(RenumberOptions& options) {
    // A plan that is read here replaces whatever options.changes held; without a source, the
    // changes already there are used.
    if (options.from) {
        const bool fromInput = *options.from == "-";
        const std::string source = fromInput ? "standard input" : *options.from;
        std::ifstream file;
        // ReadPlanInput looks at errno when the stream is not usable, so a value left by an
        // earlier call must not pass for the reason this open failed.
        errno = 0;
        if (!fromInput) {
            // Binary mode leaves line ends untouched; ParsePlanText treats a carriage return as a
            // blank.
            file.open(*options.from, std::ios::binary);
        }
        std::string text;
        try {
            text = ReadPlanInput(fromInput ? std::cin : file, source);
        } catch (const UsageError& error) {
            return Failing(kExitUsage, error.message);
        }
        try {
            options.changes = ParsePlanText(text, source);
        } catch (const UsageError& error) {
            return Failing(kExitUsage, error.message + "; nothing written");
        }
    }
    // Done for both sources of changes. OrderPlan reports a bad plan in its error string, so no
    // catch is needed, and the order is kept in options for Run.
    options.order = morlix::tree::OrderPlan(options.changes);
    if (!options.order.error.empty()) {
        return Failing(kExitUsage, options.order.error + "; nothing written");
    }
    return std::nullopt;
}

// Relies on Prepare having filled options.changes and options.order, which must belong together.
Report Run(Session& session, const RenumberOptions& options) {
    if (std::optional<Failure> failed = session.OpenMaster()) {
        return Failed(std::move(*failed));
    }
    const std::vector<IdChange>& plan = options.changes;
    RenumberReport renumbered;
    renumbered.plan = plan;
    renumbered.result = morlix::tree::Renumber(session.master(), plan, options.order);
    renumbered.forwardingRequests = renumbered.result.forwardingRequests;
    // A refusal concerns the whole plan, so only a failure is returned, without a result. A
    // module's own words travel apart in moduleText.
    if (!renumbered.result.refused.empty()) {
        Failure failure = Failing(kExitFailed, renumbered.result.refused + "; nothing written");
        if (!renumbered.result.refusedError.empty()) {
            failure.moduleText = renumbered.result.refusedError;
        }
        return Failed(std::move(failure));
    }

    Report report;
    // A partial success sets both failure and result, so that the outcome of each change is still
    // reported. With 3 of 5 renumbered the message is "2 of 5 children did not take the new ID";
    // the noun follows the plan's size.
    if (renumbered.result.renumbered != plan.size()) {
        const std::size_t failed = plan.size() - renumbered.result.renumbered;
        report.failure =
            Failing(kExitFailed, std::to_string(failed) + " of " + std::to_string(plan.size()) +
                                     (plan.size() == 1 ? " child" : " children") +
                                     " did not take the new ID");
    }
    report.result = std::move(renumbered);
    return report;
}

}  // namespace morlix::cli
