// id: the ID the master, or a child, reports.
#include "programs/morlix/session.h"
#include "programs/morlix/subcommands.h"

namespace morlix::cli {

Report Run(Session& session, const IdOptions& options) {
    ControlModule* module = nullptr;
    if (std::optional<Failure> failed = session.OpenTarget(options.target, module)) {
        return Failed(std::move(*failed));
    }
    session.Fresh(*module);
    if (!Session::Succeeded(*module, module->GetModuleId())) {
        return Failed(
            session.ModuleFailed("cannot read the ID of " + TargetName(options.target), *module));
    }
    Report report;
    // The ID is taken from the module only after GetModuleId succeeded. The target keeps the
    // address the user gave, so for a child the asked and the reported ID stay apart in the
    // report.
    report.result = IdReport{options.target, module->id};
    return report;
}

}  // namespace morlix::cli
