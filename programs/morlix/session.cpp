/*
 * Opens the bridge and module a subcommand works on and turns what goes wrong into Failure values.
 * OpenTarget builds on OpenMaster, which lists the bridges, lets ChooseOneBridge pick one and
 * hands it to Open; when nothing can be picked, ChoiceFailure or the name of a holder explains
 * why. The message buffers of master_ and child_ are shared state: Fresh empties them before an
 * operation, and ModuleFailed reads them after it, so a caller has to keep that order.
 */
#include "programs/morlix/session.h"

#include <utility>
#include <vector>

#include "programs/morlix/bridge_choice.h"
#include "programs/morlix/bridges.h"
#include "programs/morlix/doctor/holders.h"
#include "programs/morlix/output.h"

namespace morlix::cli {

Failure Failing(int status, std::string message) {
    Failure failure;
    failure.status = status;
    failure.message = std::move(message);
    return failure;
}

Session::Session(std::string program, BridgeSelector device, uint32_t timeoutMs, Platform platform)
    : program_(std::move(program)),
      device_(std::move(device)),
      timeoutMs_(timeoutMs),
      platform_(std::move(platform)) {
    // The same timeout also goes to AskAllMasters and into the doctor setup, so every path waits
    // by one value.
    master_.timeoutMs = timeoutMs_;
}

// Starts from the machine's current setup for this build and then overrides the two platform hooks
// and the timeout with the session's own.
doctor::Setup Session::DoctorSetup() const {
    doctor::Setup setup = doctor::Setup::Current(platform_.build);
    setup.heldThrough = platform_.heldThrough;
    setup.loadVendorLibrary = platform_.loadVendorLibrary;
    setup.timeoutMs = timeoutMs_;
    return setup;
}

// Either sign is enough: the in-use flag of the list, or a process found through the proc root.
// With the flag set and no process found, the text ends after the bridge's name; with two, they
// follow as ": A, B".
std::optional<std::string> Session::HeldBy(const BridgeInfo& bridge) const {
    const doctor::Setup setup = DoctorSetup();
    const std::vector<doctor::Holder> holders =
        doctor::HoldersOf(setup.roots.proc, doctor::BridgeHeldThrough(setup, bridge));
    if (!bridge.InUse() && holders.empty()) {
        return std::nullopt;
    }
    std::string text = "another program holds bridge index:" + std::to_string(bridge.index);
    if (!bridge.serial.empty()) text += " (serial " + bridge.serial + ")";
    for (std::size_t i = 0; i < holders.size(); ++i) {
        text += (i == 0 ? ": " : ", ") + doctor::HolderText(holders[i]);
    }
    return text;
}

Failure Session::ListFailed(FT_STATUS listed) {
    Failure failure = Failing(
        kExitFailed, "cannot list the bridges: FT_CreateDeviceInfoList " + std::to_string(listed));
    // Without a reason from the backend, moduleText stays unset and the message ends with the bare
    // status number.
    if (const char* why = PlatformBackendError()) {
        failure.message += std::string(": ") + why;
        failure.moduleText = why;
    }
    return failure;
}

// Opens the master behind `bridge`: by its serial number when --device gave
// one, else by its location.
std::optional<Failure> Session::Open(const BridgeInfo& bridge) {
    // The device list already says so: the open would only fail.
    if (bridge.InUse()) {
        // The dereference relies on HeldBy returning nullopt only when InUse() is false, which was
        // just ruled out. Changing that condition in HeldBy would break this line.
        return Failing(kExitFailed, *HeldBy(bridge));
    }
    if (!morlix::master::OpenChosenBridge(master_, device_, bridge)) {
        const std::string why = WithoutLineEnd(master_.errorText);
        // A program that holds it without the list knowing (a tty opened
        // without a lock) is still named.
        Failure failure = Failing(kExitFailed, HeldBy(bridge).value_or(why));
        // The library's own words are kept here even when the message names the holder instead.
        failure.moduleText = why;
        return failure;
    }
    // Set only after a successful open. set-id compares against this location to leave the
    // session's own bridge out of its duplicate search.
    opened_ = bridge;
    return std::nullopt;
}

// The hook runs only when listing succeeded and a hook is set, so it never sees a list from a
// failed call. The status goes back unchanged either way.
FT_STATUS Session::List(std::vector<BridgeInfo>& bridges) const {
    const FT_STATUS status = ListBridges(bridges);
    if (status == FT_OK && listed) listed(bridges);
    return status;
}

std::optional<Failure> Session::OpenMaster() {
    std::vector<BridgeInfo> bridges;
    const FT_STATUS listing = List(bridges);
    if (listing != FT_OK) {
        return ListFailed(listing);
    }
    // Every master is asked for id:N, as list does: two reporting the ID
    // would otherwise leave the choice to the order of the bridges.
    const std::vector<MasterAnswer> answers =
        device_.kind == BridgeSelector::Kind::Id && !bridges.empty()
            ? AskAllMasters(bridges, timeoutMs_)
            : std::vector<MasterAnswer>();
    // For id:N the answers stand at the same positions as the bridges; for other selectors, or
    // with no bridge, the vector is empty.
    const BridgeChoice choice = ChooseOneBridge(device_, bridges, answers);
    if (choice.outcome == BridgeChoice::Outcome::Chosen) {
        return Open(bridges[choice.position]);
    }
    // A master another program holds could not be asked: it may be the one
    // meant, so this is no usage error.
    if (choice.outcome == BridgeChoice::Outcome::Unknown &&
        device_.kind == BridgeSelector::Kind::Id) {
        // Indexing answers by i holds because this branch is for id:N, where there is one answer
        // per bridge; with no bridges the loop body does not run. The first silent bridge that is
        // seen to be held decides the message. A silent one that nobody holds is passed over, and
        // the choice's own failure is returned below.
        for (std::size_t i = 0; i < bridges.size(); ++i) {
            if (answers[i].answered) continue;
            if (const std::optional<std::string> held = HeldBy(bridges[i])) {
                return Failing(kExitFailed, *held +
                                                "; its master could not be asked, and no other "
                                                "bridge's master reports ID " +
                                                std::to_string(device_.id));
            }
        }
    }
    return ChoiceFailure(choice, bridges);
}

// Having no bridge is a failure of the run, while a choice that fits none or several is a usage
// error. The positions in choice.listed index `bridges`, so it must be the same list, in the same
// order, that the choice was made from.
Failure ChoiceFailure(const BridgeChoice& choice, const std::vector<BridgeInfo>& bridges) {
    if (choice.outcome == BridgeChoice::Outcome::NoBridge) {
        // The library's own words for it.
        Failure failure = Failing(kExitFailed, choice.problem);
        failure.moduleText = choice.problem;
        return failure;
    }
    Failure failure = Failing(kExitUsage, choice.problem);
    for (const std::size_t i : choice.listed) failure.offered.push_back(bridges[i]);
    return failure;
}

// `module` ends up pointing at a member of this session, so it must not outlive it. It is left
// untouched when the master fails to open, and points at the master when only the child fails, so
// callers should use it only after success.
std::optional<Failure> Session::OpenTarget(const Target& target, ControlModule*& module) {
    if (std::optional<Failure> failed = OpenMaster()) {
        return failed;
    }
    module = &master_;
    if (!target.child) {
        return std::nullopt;
    }
    // Clears what opening the master may have left, so that a master message found after a failed
    // child open belongs to that open.
    Fresh(child_);
    if (!child_.Open(&master_, target.port, target.id)) {
        return ModuleFailed("cannot open " + TargetName(target), child_);
    }
    module = &child_;
    return std::nullopt;
}

// Emptying only the module's own buffer would not do for a child: its requests travel through the
// master, whose old message ModuleFailed would then add to the new failure.
void Session::Fresh(ControlModule& module) {
    module.errorText[0] = '\0';
    master_.errorText[0] = '\0';
}

Failure Session::ModuleFailed(const std::string& what, const ControlModule& module) const {
    std::string text = WithoutLineEnd(module.errorText);
    // Fresh() cleared the master's message: one there now is this
    // operation's, such as the failed write that carried the request.
    if (&module != &master_ && master_.errorText[0] != '\0') {
        text += " (" + WithoutLineEnd(master_.errorText) + ")";
    }
    Failure failure;
    // Taken before the fallback below, so moduleText holds only messages the library left and
    // never the status wording made up here.
    if (!text.empty()) failure.moduleText = text;
    if (text.empty()) {
        text = "the module answered with " + StatusText(module.status);
    }
    failure.message = what + ": " + text;
    return failure;
}

// Port 3 with ID 17 reads "child 3:17".
std::string TargetName(const Target& target) {
    return target.child ? "child " + std::to_string(target.port) + ":" + std::to_string(target.id)
                        : "the master";
}

Report::Report() = default;
Report::Report(const Report&) = default;
Report::Report(Report&&) noexcept = default;
Report& Report::operator=(const Report&) = default;
Report& Report::operator=(Report&&) noexcept = default;
Report::~Report() = default;

Report Failed(Failure failure) {
    Report report;
    report.failure = std::move(failure);
    return report;
}

}  // namespace morlix::cli
