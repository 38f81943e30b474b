// set-id: an ID written to the master or a child and read back, which
// succeeds only when the module reports the ID written; a master is warned
// of when another attached master reports that ID already.
#include <string>
#include <utility>
#include <vector>

#include "morlix/master/child_batch.h"
#include "programs/morlix/bridges.h"
#include "programs/morlix/session.h"
#include "programs/morlix/subcommands.h"

namespace morlix::cli {
namespace {

// The other attached masters that report `id` already. Masters are chosen
// by ID with id:N, so two with one ID can no longer be told apart that way;
// a child's duplicate is refused instead, since children are only ever
// addressed by ID.
std::vector<std::string> OthersReporting(Session& session, uint8_t id) {
    std::vector<std::string> warnings;
    std::vector<BridgeInfo> bridges;
    if (ListBridges(bridges) != FT_OK || !session.opened()) {
        return warnings;
    }
    std::vector<BridgeInfo> others;
    for (const BridgeInfo& bridge : bridges) {
        if (bridge.location != session.opened()->location) others.push_back(bridge);
    }
    const std::vector<MasterAnswer> answers = AskAllMasters(others, session.timeoutMs());
    for (std::size_t i = 0; i < others.size(); ++i) {
        if (!answers[i].answered || answers[i].id != id) continue;
        std::string name = "index:" + std::to_string(others[i].index);
        if (!others[i].serial.empty()) name += " (serial " + others[i].serial + ")";
        warnings.push_back("the master of bridge " + name + " already reports ID " +
                           std::to_string(id) + ": --device id:" + std::to_string(id) +
                           " cannot tell the two apart");
    }
    return warnings;
}

}  // namespace

Report Run(Session& session, const SetIdOptions& options) {
    const Target& target = options.target;
    ControlModule* module = nullptr;
    if (std::optional<Failure> failed = session.OpenTarget(target, module)) {
        return Failed(std::move(*failed));
    }
    const std::string newId = std::to_string(options.newId);
    std::vector<std::string> warnings;
    if (!target.child) {
        warnings = OthersReporting(session, options.newId);
    }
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
    report.warnings = std::move(warnings);
    return report;
}

}  // namespace morlix::cli
