// verify: ask only what a station file names, batched by the library
// (morlix/tree/station.h), and say each field that does not match.
#include <string>

#include "morlix/tree/station.h"
#include "programs/morlix/session.h"
#include "programs/morlix/subcommands.h"

namespace morlix::cli {

Report Run(Session& session, const VerifyOptions& options) {
    if (std::optional<Failure> failed = session.OpenMaster()) {
        return Failed(std::move(*failed));
    }
    VerifyReport verified;
    verified.file = options.file.path;
    verified.result = morlix::tree::VerifyStation(session.master(), options.file.station);
    // The differences found are shown even when not everything could be asked.
    Report report;
    const std::size_t differences = verified.result.differences.size();
    if (!verified.result.error.empty()) {
        report.failure = Failing(kExitFailed, "cannot ask everything " + verified.file +
                                                  " names: " + verified.result.error);
    } else if (differences > 0) {
        report.failure = Failing(kExitFailed, "the tree differs from " + verified.file + " in " +
                                                  std::to_string(differences) +
                                                  (differences == 1 ? " field" : " fields"));
    }
    report.result = std::move(verified);
    return report;
}

}  // namespace morlix::cli
