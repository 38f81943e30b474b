// list: every attached bridge, its latency timer and the ID its master
// reports, all masters asked at once; --device narrows the rows to the
// bridges it names.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "programs/morlix/bridge_choice.h"
#include "programs/morlix/bridges.h"
#include "programs/morlix/session.h"
#include "programs/morlix/subcommands.h"

namespace morlix::cli {

Report Run(Session& session, const ListOptions&) {
    std::vector<BridgeInfo> bridges;
    const FT_STATUS listed = ListBridges(bridges);
    if (listed != FT_OK) {
        return Failed(Session::ListFailed(listed));
    }
    std::vector<MasterAnswer> answers = AskAllMasters(bridges, session.timeoutMs());
    // A bridge another program holds says so, also when only its lock or
    // an open descriptor shows it.
    for (std::size_t i = 0; i < bridges.size(); ++i) {
        if (answers[i].answered) continue;
        if (const std::optional<std::string> held = session.HeldBy(bridges[i])) {
            bridges[i].flags |= FT_FLAGS_OPENED;
            answers[i].error = *held;
        }
    }
    if (session.device().kind != BridgeSelector::Kind::Any) {
        std::vector<BridgeInfo> keptBridges;
        std::vector<MasterAnswer> keptAnswers;
        for (const std::size_t i : MatchingBridges(session.device(), bridges, answers)) {
            keptBridges.push_back(bridges[i]);
            keptAnswers.push_back(answers[i]);
        }
        if (keptBridges.empty()) {
            Failure failure = Failing(kExitUsage, "no attached bridge matches --device");
            failure.helpHint = true;
            return Failed(std::move(failure));
        }
        bridges = std::move(keptBridges);
        answers = std::move(keptAnswers);
    }
    Report report;
    report.result = ListReport{std::move(bridges), std::move(answers)};
    return report;
}

}  // namespace morlix::cli
