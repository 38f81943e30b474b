// A renumbering plan as the operator writes it: changes PORT:OLD=NEW on the
// command line or in a file (--from). Reading and parsing only; the plan's
// own rules and its carrying out are the library's (morlix/tree/renumber.h),
// and the subcommand is renumber.cpp.
#ifndef PROGRAMS_MORLIX_RENUMBER_PLAN_H
#define PROGRAMS_MORLIX_RENUMBER_PLAN_H

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

#include "morlix/tree/renumber.h"
#include "programs/morlix/values.h"

namespace morlix::cli {

/// One change of a plan, the library's: the child on `port` with ID `oldId`
/// is to get `newId`.
using morlix::tree::IdChange;

/// "PORT:OLD=NEW", each part decimal: PORT 0 to 255, OLD and NEW 0 to 254.
/// Throws UsageError naming the change.
IdChange ParseIdChange(const std::string& text);

/// The most a plan file may hold, as much as the emulated bus's state file:
/// far more than a change for every child of 256 ports takes.
constexpr std::size_t kMaxPlanBytes = 16 * 1024 * 1024;

/// Reads a whole plan from `in` (an open file, or standard input), which
/// `source` names in messages. It reads in pieces and stops at the first
/// byte past kMaxPlanBytes, so an input that never ends (/dev/zero) is
/// refused at once. Throws UsageError "cannot read the changes from SOURCE"
/// with the system's reason (errno as the open left it, for a stream
/// that did not open), or with the cap when the input is larger.
std::string ReadPlanInput(std::istream& in, const std::string& source);

/// One thing wrong with a plan, at a line of its file (0 for a plan from
/// the command line).
struct PlanLineProblem {
    std::size_t line = 0;
    std::string text;  ///< what is wrong, without the file or the line
};

/// A plan as read from a file: its changes, the line of each, and the
/// words that are no change, in the order of the lines.
struct PlanText {
    std::vector<IdChange> changes;
    std::vector<std::size_t> lines;  ///< the line each change is on, from 1
    std::vector<PlanLineProblem> problems;
};

/// A plan as --from gives it: changes separated by blanks, tabs or line
/// ends (LF or CRLF); '#' begins a comment that runs to the line's end; a
/// UTF-8 byte-order mark at the start is skipped. Every word that is no
/// change (ParseIdChange) is a problem of its line; the others are read.
PlanText ParsePlanText(const std::string& text);

/// The most problems a message lists; it counts the rest.
constexpr std::size_t kMaxPlanProblemsShown = 20;

/// `problem` as a message says it: "SOURCE, line N: TEXT", or TEXT alone
/// for a plan from the command line.
std::string PlanProblemText(const std::string& source, const PlanLineProblem& problem);

}  // namespace morlix::cli

#endif  // PROGRAMS_MORLIX_RENUMBER_PLAN_H
