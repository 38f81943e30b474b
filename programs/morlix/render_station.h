// How export, diff, apply and verify show their reports, as text and as
// JSON; render.cpp calls these, so that the one renderer stays one.
#ifndef PROGRAMS_MORLIX_RENDER_STATION_H
#define PROGRAMS_MORLIX_RENDER_STATION_H

#include <optional>
#include <ostream>

#include "programs/morlix/render.h"
#include "programs/morlix/subcommands.h"

namespace morlix::cli {

/// The station file itself (both as text and with --json); once written to
/// a file, what went where.
void RenderExport(const ExportReport& report, const RenderStyle& style,
                  const std::optional<BridgeInfo>& bridge, std::ostream& out);
/// Module by module, each field that differs with what it holds and what
/// it is to hold.
void RenderDiff(const DiffReport& report, const RenderStyle& style,
                const std::optional<BridgeInfo>& bridge, std::ostream& out);
/// Each write with what came of it (a dry run: each write planned).
void RenderApply(const ApplyReport& report, const RenderStyle& style,
                 const std::optional<BridgeInfo>& bridge, std::ostream& out);
/// Each field that does not match, at its place in the file.
void RenderVerify(const VerifyReport& report, const RenderStyle& style,
                  const std::optional<BridgeInfo>& bridge, std::ostream& out);

}  // namespace morlix::cli

#endif  // PROGRAMS_MORLIX_RENDER_STATION_H
