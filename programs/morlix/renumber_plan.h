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

/// A plan as --from gives it: changes separated by blanks, tabs or line
/// ends (LF or CRLF); '#' begins a comment that runs to the line's end.
/// `source` names the file in messages, which give the line number. Throws
/// UsageError.
std::vector<IdChange> ParsePlanText(const std::string& text, const std::string& source);

}  // namespace morlix::cli

#endif  // PROGRAMS_MORLIX_RENUMBER_PLAN_H
