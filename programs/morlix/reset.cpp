// reset: the master's USB port reset, or a child sent its reset command.
#include "programs/morlix/session.h"
#include "programs/morlix/subcommands.h"

namespace morlix::cli {

Report Run(Session& session, const ResetOptions& options) {
    const Target& target = options.target;
    ControlModule* module = nullptr;
    if (std::optional<Failure> failed = session.OpenTarget(target, module)) {
        return Failed(std::move(*failed));
    }
    session.Fresh(*module);
    // The master's Reset acts on its USB port and reads no status byte.
    const int result = module->Reset();
    if (!(target.child ? Session::Succeeded(*module, result) : result != 0)) {
        return Failed(session.ModuleFailed("cannot reset " + TargetName(target), *module));
    }
    Report report;
    report.result = ResetReport{target};
    return report;
}

}  // namespace morlix::cli
