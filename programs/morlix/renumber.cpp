// renumber: many children given new IDs in one go. The plan is read and
// ordered before any device is touched (Prepare), then checked against the
// bus and carried out by the library (morlix/tree/renumber.h).
#include "morlix/tree/renumber.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <string>

#include "programs/morlix/renumber_plan.h"
#include "programs/morlix/session.h"
#include "programs/morlix/subcommands.h"

namespace morlix::cli {

namespace {

// The line of change `i`, 0 for a plan from the command line.
std::size_t LineOf(const RenumberOptions& options, std::size_t i) {
    return i < options.lines.size() ? options.lines[i] : 0;
}

// What `problems` (in the order of their lines) fail the plan with: one
// said alone, several counted and listed up to a cap.
Failure PlanFailure(int status, const std::vector<PlanLineProblem>& problems,
                    const std::string& source) {
    if (problems.size() == 1) {
        return Failing(status, PlanProblemText(source, problems[0]) + "; nothing written");
    }
    Failure failure =
        Failing(status, std::to_string(problems.size()) + " problems in the plan; nothing written");
    for (const PlanLineProblem& problem : problems) {
        if (failure.problems.size() == kMaxPlanProblemsShown) break;
        failure.problems.push_back(PlanProblemText(source, problem));
    }
    failure.moreProblems = problems.size() - failure.problems.size();
    return failure;
}

// `found` with the line of the change each is about, after `problems`,
// the whole in the order of the lines.
void AddProblems(const RenumberOptions& options,
                 const std::vector<morlix::tree::PlanProblem>& found,
                 std::vector<PlanLineProblem>& problems) {
    for (const morlix::tree::PlanProblem& problem : found) {
        problems.push_back({LineOf(options, problem.change), problem.text});
    }
    std::stable_sort(
        problems.begin(), problems.end(),
        [](const PlanLineProblem& a, const PlanLineProblem& b) { return a.line < b.line; });
}

}  // namespace

// A bad plan is a usage error, found before any device is touched: every
// problem of its words and of the plan itself.
std::optional<Failure> Prepare(RenumberOptions& options) {
    std::vector<PlanLineProblem> problems;
    if (options.from) {
        const bool fromInput = *options.from == "-";
        options.source = fromInput ? "standard input" : *options.from;
        std::ifstream file;
        errno = 0;
        if (!fromInput) {
            file.open(*options.from, std::ios::binary);
        }
        std::string text;
        try {
            text = ReadPlanInput(fromInput ? std::cin : file, options.source);
        } catch (const UsageError& error) {
            return Failing(kExitUsage, error.message);
        }
        PlanText plan = ParsePlanText(text);
        options.changes = std::move(plan.changes);
        options.lines = std::move(plan.lines);
        problems = std::move(plan.problems);
    }
    // A file of nothing but bad words has those for its problems.
    if (problems.empty() || !options.changes.empty()) {
        AddProblems(options, morlix::tree::PlanProblems(options.changes), problems);
    }
    if (!problems.empty()) {
        return PlanFailure(kExitUsage, problems, options.source);
    }
    options.order = morlix::tree::OrderPlan(options.changes);
    return std::nullopt;
}

Report Run(Session& session, const RenumberOptions& options) {
    if (std::optional<Failure> failed = session.OpenMaster()) {
        return Failed(std::move(*failed));
    }
    const std::vector<IdChange>& plan = options.changes;
    RenumberReport renumbered;
    renumbered.plan = plan;
    // Progress after every forwarding request of the writes, and at an
    // interrupt a stop there: what went out is read back and said.
    const auto goOn = [&session](const morlix::tree::RenumberProgress& progress) {
        if (session.renumberProgress) session.renumberProgress(progress);
        return !session.interrupted || session.interrupted() == 0;
    };
    renumbered.result = morlix::tree::Renumber(session.master(), plan, options.order, goOn);
    renumbered.forwardingRequests = renumbered.result.forwardingRequests;
    if (!renumbered.result.problems.empty()) {
        std::vector<PlanLineProblem> problems;
        AddProblems(options, renumbered.result.problems, problems);
        return Failed(PlanFailure(kExitFailed, problems, options.source));
    }
    if (!renumbered.result.refused.empty()) {
        Failure failure = Failing(kExitFailed, renumbered.result.refused + "; nothing written");
        if (!renumbered.result.refusedError.empty()) {
            failure.moduleText = renumbered.result.refusedError;
        }
        return Failed(std::move(failure));
    }

    Report report;
    const std::string children = plan.size() == 1 ? " child" : " children";
    if (renumbered.result.stopped) {
        std::size_t unwritten = 0;
        for (const morlix::tree::ChangeOutcome& change : renumbered.result.changes) {
            unwritten += change.result == morlix::tree::ChangeOutcome::Result::NotWritten ? 1 : 0;
        }
        report.failure = Failing(session.interrupted(),
                                 "interrupted: " + std::to_string(renumbered.result.renumbered) +
                                     " of " + std::to_string(plan.size()) + children +
                                     " renumbered, " + std::to_string(unwritten) + " not written");
    } else if (renumbered.result.renumbered != plan.size()) {
        const std::size_t failed = plan.size() - renumbered.result.renumbered;
        report.failure =
            Failing(kExitFailed, std::to_string(failed) + " of " + std::to_string(plan.size()) +
                                     children + " did not take the new ID");
    }
    report.result = std::move(renumbered);
    return report;
}

}  // namespace morlix::cli
