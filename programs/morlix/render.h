// The one renderer of the morlix command: any subcommand's report as text
// for a person or as JSON for a script, its result on standard output and
// what failed on standard error. A change of format is a change here.
#ifndef PROGRAMS_MORLIX_RENDER_H
#define PROGRAMS_MORLIX_RENDER_H

#include <ostream>
#include <string>

#include "programs/morlix/subcommands.h"

namespace morlix::cli {

/// How a report is written.
struct RenderStyle {
    std::string program;  ///< the program's name, before each message
    bool json = false;    ///< JSON, else text
    bool ascii = false;   ///< trees in ASCII even in a UTF-8 locale
};

/// Writes the result of `report` on `out` and its failure on `err`: as text,
/// the message escaped (it may hold a device's or a module's own words) and
/// the bridges to choose from after it; with JSON, one error object, so that
/// a script gets structure on failure too. Returns the exit status.
int Render(const Report& report, const RenderStyle& style, std::ostream& out, std::ostream& err);

/// Writes `failure` alone as Render does, the bridge used named in JSON
/// when there is one; returns its status.
int RenderFailure(const Failure& failure, const RenderStyle& style, std::ostream& err,
                  const std::optional<BridgeInfo>& bridge = std::nullopt);

}  // namespace morlix::cli

#endif  // PROGRAMS_MORLIX_RENDER_H
