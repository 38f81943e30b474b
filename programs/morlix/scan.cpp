// scan: which children answer on which ports of the master, asked in full
// forwarding requests by the library's scan (morlix/tree/scan.h).
#include "morlix/tree/scan.h"

#include <string>

#include "programs/morlix/session.h"
#include "programs/morlix/subcommands.h"

namespace morlix::cli {

Report Run(Session& session, const ScanOptions& options) {
    if (std::optional<Failure> failed = session.OpenMaster()) {
        return Failed(std::move(*failed));
    }
    Morlix& master = session.master();
    session.Fresh(master);
    if (!Session::Succeeded(master, master.GetModuleId())) {
        return Failed(session.ModuleFailed("cannot read the master's ID", master));
    }
    ScanReport scan;
    scan.masterId = master.id;
    scan.ports = options.ports;
    scan.result = morlix::tree::ScanChildren(
        master, morlix::tree::ScanCandidates(options.ports, options.ids), session.progress);

    // What was found is shown even when some pairs could not be asked.
    Report report;
    const std::size_t unasked = scan.result.unasked.size();
    const std::string pairs =
        std::to_string(unasked) + (unasked == 1 ? " port and ID pair" : " port and ID pairs");
    if (scan.result.masterLost) {
        report.failure = Failing(kExitFailed, "the master stopped answering; " + pairs +
                                                  " not asked: " + scan.result.error);
    } else if (unasked > 0) {
        report.failure = Failing(kExitFailed, pairs + " could not be asked: " + scan.result.error);
    }
    report.result = std::move(scan);
    return report;
}

}  // namespace morlix::cli
