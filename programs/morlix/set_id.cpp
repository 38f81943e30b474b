// set-id: an ID written to the master or a child and read back, which
// succeeds only when the module reports the ID written.
#include <string>

#include "morlix/master/child_batch.h"
#include "programs/morlix/session.h"
#include "programs/morlix/subcommands.h"

namespace morlix::cli {

Report Run(Session& session, const SetIdOptions& options) {
    const Target& target = options.target;
    ControlModule* module = nullptr;
    if (std::optional<Failure> failed = session.OpenTarget(target, module)) {
        return Failed(std::move(*failed));
    }
    const std::string newId = std::to_string(options.newId);
    if (target.child && options.newId != target.id) {
        // Two children with one ID on a port answer together and can no
        // longer be told apart: refuse before writing.
        ChildBatch probe(session.master(), 1);
        ChildResult answer{};
        probe.GetModuleId(target.port, options.newId);
        if (probe.Send() && probe.Result(0, &answer) && answer.outcome == CHILD_BATCH_DONE) {
            return Failed(Failing(kExitFailed, "ID " + newId + " already answers on port " +
                                                   std::to_string(target.port) +
                                                   "; nothing written"));
        }
    }
    session.Fresh(*module);
    if (!Session::Succeeded(*module, module->SetModuleId(options.newId))) {
        return Failed(session.ModuleFailed("cannot write ID " + newId + " to " + TargetName(target),
                                           *module));
    }
    // A child is now addressed by its new ID: the read-back finds it only
    // when it took the ID.
    session.Fresh(*module);
    if (!Session::Succeeded(*module, module->GetModuleId())) {
        return Failed(session.ModuleFailed(
            "wrote ID " + newId + " to " + TargetName(target) + " but cannot read it back",
            *module));
    }
    if (module->id != options.newId) {
        return Failed(Failing(kExitFailed, "wrote ID " + newId + " to " + TargetName(target) +
                                               " but it reports ID " + std::to_string(module->id)));
    }
    Report report;
    report.result = SetIdReport{target, module->id};
    return report;
}

}  // namespace morlix::cli
