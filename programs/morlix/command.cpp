#include "programs/morlix/command.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "morlix/master/child_batch.h"
#include "morlix/master/morlix.h"
#include "morlix/tree/renumber.h"
#include "morlix/tree/scan.h"
#include "programs/morlix/arguments.h"
#include "programs/morlix/bridge_choice.h"
#include "programs/morlix/bridges.h"
#include "programs/morlix/device_text.h"
#include "programs/morlix/exchange_tap.h"
#include "programs/morlix/output.h"
#include "programs/morlix/progress_bar.h"
#include "programs/morlix/terminal.h"
#include "programs/morlix/tree.h"

#ifndef MORLIX_VERSION
#define MORLIX_VERSION "unknown"
#endif

namespace morlixcli {

using morlix::tree::ChangeOutcome;
using morlix::tree::CheckPlanAgainstBus;
using morlix::tree::OrderPlan;
using morlix::tree::PlanOrder;
using morlix::tree::PlanProbes;
using morlix::tree::RenumberChildren;
using morlix::tree::RenumberResult;
using morlix::tree::ScanCandidate;
using morlix::tree::ScanCandidates;
using morlix::tree::ScanChildren;
using morlix::tree::ScanProgress;
using morlix::tree::ScanProgressCallback;
using morlix::tree::ScanResult;

namespace {

// --verbose: each exchange on standard error while it lives, bridges
// numbered as they are first met; list asks them from several threads.
class ExchangeLog {
  public:
    ExchangeLog(std::ostream& err, std::string program)
        : err_(err), program_(std::move(program)), started_(std::chrono::steady_clock::now()) {
        ObserveExchanges([this](const Exchange& exchange) { Show(exchange); });
    }
    ~ExchangeLog() { ObserveExchanges({}); }
    ExchangeLog(const ExchangeLog&) = delete;
    ExchangeLog& operator=(const ExchangeLog&) = delete;

  private:
    void Show(const Exchange& exchange) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto known = devices_.emplace(exchange.handle, static_cast<int>(devices_.size()) + 1);
        err_ << program_ << ": "
             << ExchangeLine(exchange, known.first->second, exchange.started - started_) << '\n'
             << std::flush;
    }

    std::ostream& err_;
    std::string program_;
    std::chrono::steady_clock::time_point started_;
    std::mutex mutex_;
    std::map<FT_HANDLE, int> devices_;
};

// One run of the command: the arguments read, then one subcommand on the
// bridge they choose.
class Command {
  public:
    Command(std::string program, std::ostream& out, std::ostream& err,
            std::function<int()> beforeDevices)
        : program_(std::move(program)),
          out_(out),
          err_(err),
          beforeDevices_(std::move(beforeDevices)) {}

    int Run(int argc, char** argv);

  private:
    // Says what failed and returns `status`. As text: the message, escaped,
    // since it may hold a device's or a module's own text, then `more`
    // (lines of their own, already escaped, such as the `bridges` to choose
    // from). With --json: one JSON error object instead, so that a script
    // gets structure on failure too.
    int Error(int status, const std::string& message, const std::string& more = "",
              const std::vector<BridgeInfo>& bridges = {}) {
        if (json_) {
            Json error{{"status", status}, {"message", JsonText(message)}};
            error["moduleText"] = moduleText_.empty() ? Json(nullptr) : Json(JsonText(moduleText_));
            if (!bridges.empty()) {
                Json listed = Json::array();
                for (const BridgeInfo& bridge : bridges) listed.push_back(BridgeJson(bridge));
                error["bridges"] = std::move(listed);
            }
            Json document = Document();
            if (opened_) {
                document["bridge"] = BridgeJson(bridge_);
            }
            document["error"] = std::move(error);
            err_ << JsonDocument(document);
            return status;
        }
        // A list of bridges to choose from follows its own line.
        err_ << program_ << ": " << TerminalText(message) << (bridges.empty() ? "\n" : ":\n")
             << more;
        return status;
    }
    int Usage(const std::string& message) {
        return Error(kMorlixExitUsage, message,
                     "Run '" + program_ + " --help' for more information.\n");
    }
    int Failed(const std::string& message) { return Error(kMorlixExitFailed, message); }

    // The bridges could not be listed; a backend that can reach none says why.
    int ListFailed(FT_STATUS listed) {
        std::string message =
            "cannot list the bridges: FT_CreateDeviceInfoList " + std::to_string(listed);
        if (const char* why = PlatformBackendError()) {
            message += std::string(": ") + why;
        }
        return Failed(message);
    }
    // Whether the words ask for --json (or -j, alone or among joined
    // flags), read before the line is checked: a usage error is then JSON too.
    static bool JsonAsked(const std::vector<std::string>& args) {
        for (const std::string& word : args) {
            if (word == "--") break;
            if (word == "--json" || (word.size() > 1 && word[0] == '-' && word[1] != '-' &&
                                     word.find('j') != std::string::npos)) {
                return true;
            }
        }
        return false;
    }

    // Why `module` failed: its message, the master's when the master failed
    // to carry the request, or its status byte when it left no message.
    // What the library said is kept for --json's error object.
    std::string Why(const ControlModule& module) {
        std::string text = WithoutLineEnd(module.errorText);
        // Fresh() cleared the master's message: one there now is this
        // operation's, such as the failed write that carried the request.
        if (&module != &master_ && master_.errorText[0] != '\0') {
            text += " (" + WithoutLineEnd(master_.errorText) + ")";
        }
        moduleText_ = text;
        if (text.empty()) {
            text = "the module answered with " + StatusText(module.status);
        }
        return text;
    }

    // Starts one operation on `module` with no stale message around.
    void Fresh(ControlModule& module) {
        module.errorText[0] = '\0';
        master_.errorText[0] = '\0';
    }

    // The master's Transfer succeeds whatever its status byte says; the
    // command does not.
    bool Succeeded(ControlModule& module, int result) {
        return result && module.status == CM_STATUS_OK;
    }

    int OpenMaster();
    int Open(const BridgeInfo& bridge);
    int OpenTarget(ControlModule*& module);

    int List();
    int Id();
    int SetId();
    int Scan();
    int Aux();
    int Settings();
    int Reset();
    int ReadPlan();
    int Renumber();

    std::string program_;
    std::ostream& out_;
    std::ostream& err_;
    std::function<int()> beforeDevices_;
    CommandLine line_;
    bool json_ = false;       // --json, known even when the line is bad
    std::string moduleText_;  // the library's message behind the failure
    Morlix master_;
    ControlModule child_;
    bool opened_ = false;         // the master behind bridge_ is open
    BridgeInfo bridge_;           // the bridge used, for --json to name
    std::vector<IdChange> plan_;  // renumber's changes, read and checked
    PlanOrder order_;
};

int Command::Run(int argc, char** argv) {
    const std::vector<std::string> args = argc > 1 && argv != nullptr
                                              ? std::vector<std::string>(argv + 1, argv + argc)
                                              : std::vector<std::string>();
    json_ = JsonAsked(args);
    try {
        line_ = ParseCommandLine(args);
    } catch (const UsageError& error) {
        return Usage(error.message);
    }
    if (line_.action == CommandLine::Action::Help) {
        out_ << HelpText(program_, line_.subcommand);
        return kMorlixExitOk;
    }
    if (line_.action == CommandLine::Action::Version) {
        out_ << program_ << " " << MORLIX_VERSION << '\n';
        return kMorlixExitOk;
    }
    master_.timeoutMs = line_.timeoutMs;
    std::unique_ptr<ExchangeLog> log;
    if (line_.verbose) {
        log = std::make_unique<ExchangeLog>(err_, program_);
    }
    // A bad plan is a usage error, found before any device is touched.
    if (line_.subcommand == Subcommand::Renumber) {
        if (const int status = ReadPlan()) {
            return status;
        }
    }
    if (beforeDevices_) {
        if (const int status = beforeDevices_()) {
            return status;
        }
    }
    switch (line_.subcommand) {
        case Subcommand::List:
            return List();
        case Subcommand::Id:
            return Id();
        case Subcommand::SetId:
            return SetId();
        case Subcommand::Scan:
            return Scan();
        case Subcommand::Aux:
            return Aux();
        case Subcommand::Settings:
            return Settings();
        case Subcommand::Reset:
            return Reset();
        case Subcommand::Renumber:
            return Renumber();
        case Subcommand::None:
            break;
    }
    return Usage("no subcommand given");
}

// Opens the master behind `bridge`: by its serial number when --device gave
// one, else by its location. Returns 0 with it open, else the exit status
// after a message.
int Command::Open(const BridgeInfo& bridge) {
    const bool bySerial = line_.device.kind == DeviceChoice::Kind::Serial;
    if (!(bySerial ? master_.OpenBySerial(line_.device.serial.c_str())
                   : master_.OpenByLocation(bridge.location))) {
        moduleText_ = WithoutLineEnd(master_.errorText);
        return Failed(moduleText_);
    }
    opened_ = true;
    bridge_ = bridge;
    return 0;
}

// Opens the master the arguments choose. Returns 0 with it open, else the
// exit status after a message.
int Command::OpenMaster() {
    std::vector<BridgeInfo> bridges;
    const FT_STATUS listed = ListBridges(bridges);
    if (listed != FT_OK) {
        return ListFailed(listed);
    }
    // Every master is asked for id:N, as list does: two reporting the ID
    // would otherwise leave the choice to the order of the bridges.
    const std::vector<MasterAnswer> answers =
        line_.device.kind == DeviceChoice::Kind::Id && !bridges.empty()
            ? AskAllMasters(bridges, line_.timeoutMs)
            : std::vector<MasterAnswer>();
    const BridgeChoice choice = ChooseBridge(line_.device, bridges, answers);
    switch (choice.outcome) {
        case BridgeChoice::Outcome::Chosen:
            return Open(bridges[choice.position]);
        case BridgeChoice::Outcome::NoBridge:
            return Error(kMorlixExitFailed, choice.problem, choice.choices);
        case BridgeChoice::Outcome::Unknown:
        case BridgeChoice::Outcome::Ambiguous:
            break;
    }
    std::vector<BridgeInfo> offered;
    for (const std::size_t i : choice.listed) offered.push_back(bridges[i]);
    return Error(kMorlixExitUsage, choice.problem, choice.choices, offered);
}

// Opens the master and, with --child, the child; `module` is then the one
// the subcommand acts on.
int Command::OpenTarget(ControlModule*& module) {
    if (const int status = OpenMaster()) {
        return status;
    }
    module = &master_;
    if (!line_.target.child) {
        return 0;
    }
    Fresh(child_);
    if (!child_.Open(&master_, line_.target.port, line_.target.id)) {
        return Failed("cannot open " + TargetName(line_.target) + ": " + Why(child_));
    }
    module = &child_;
    return 0;
}

int Command::List() {
    std::vector<BridgeInfo> bridges;
    const FT_STATUS listed = ListBridges(bridges);
    if (listed != FT_OK) {
        return ListFailed(listed);
    }
    std::vector<MasterAnswer> answers = AskAllMasters(bridges, line_.timeoutMs);
    if (line_.device.kind != DeviceChoice::Kind::Any) {
        // --device narrows the list to the bridges it names.
        std::vector<BridgeInfo> keptBridges;
        std::vector<MasterAnswer> keptAnswers;
        for (const std::size_t i : MatchingBridges(line_.device, bridges, answers)) {
            keptBridges.push_back(bridges[i]);
            keptAnswers.push_back(answers[i]);
        }
        if (keptBridges.empty()) {
            return Usage("no attached bridge matches --device");
        }
        bridges = std::move(keptBridges);
        answers = std::move(keptAnswers);
    }
    if (line_.json) {
        Json list = Json::array();
        for (std::size_t i = 0; i < bridges.size(); ++i) {
            list.push_back(BridgeJson(bridges[i], answers[i]));
        }
        Json json = Document();
        json["bridges"] = std::move(list);
        out_ << JsonDocument(json);
        return kMorlixExitOk;
    }
    if (bridges.empty()) {
        err_ << program_ << ": no bridge attached\n";
        return kMorlixExitOk;
    }
    out_ << BridgeTable(bridges, answers);
    return kMorlixExitOk;
}

int Command::Id() {
    ControlModule* module = nullptr;
    if (const int status = OpenTarget(module)) {
        return status;
    }
    Fresh(*module);
    if (!Succeeded(*module, module->GetModuleId())) {
        return Failed("cannot read the ID of " + TargetName(line_.target) + ": " + Why(*module));
    }
    if (line_.json) {
        Json json = Document(bridge_);
        json["target"] = ModuleJson(line_.target);
        json["target"]["reportedId"] = module->id;
        AddDeprecatedTarget(json, line_.target);
        json["id"] = module->id;
        out_ << JsonDocument(json);
    } else {
        out_ << unsigned{module->id} << '\n';
    }
    return kMorlixExitOk;
}

int Command::SetId() {
    ControlModule* module = nullptr;
    if (const int status = OpenTarget(module)) {
        return status;
    }
    if (line_.target.child && line_.newId != line_.target.id) {
        // Two children with one ID on a port answer together and can no
        // longer be told apart: refuse before writing.
        ChildBatch probe(master_, 1);
        ChildResult answer{};
        probe.GetModuleId(line_.target.port, line_.newId);
        if (probe.Send() && probe.Result(0, &answer) && answer.outcome == CHILD_BATCH_DONE) {
            return Failed("ID " + std::to_string(line_.newId) + " already answers on port " +
                          std::to_string(line_.target.port) + "; nothing written");
        }
    }
    Fresh(*module);
    if (!Succeeded(*module, module->SetModuleId(line_.newId))) {
        return Failed("cannot write ID " + std::to_string(line_.newId) + " to " +
                      TargetName(line_.target) + ": " + Why(*module));
    }
    // A child is now addressed by its new ID: the read-back finds it only
    // when it took the ID.
    Fresh(*module);
    if (!Succeeded(*module, module->GetModuleId())) {
        return Failed("wrote ID " + std::to_string(line_.newId) + " to " +
                      TargetName(line_.target) + " but cannot read it back: " + Why(*module));
    }
    if (module->id != line_.newId) {
        return Failed("wrote ID " + std::to_string(line_.newId) + " to " +
                      TargetName(line_.target) + " but it reports ID " +
                      std::to_string(module->id));
    }
    if (line_.json) {
        Json json = Document(bridge_);
        json["target"] = ModuleJson(line_.target);
        json["newId"] = module->id;
        AddDeprecatedTarget(json, line_.target);
        if (line_.target.child) {
            json["previousId"] = line_.target.id;
        }
        json["id"] = module->id;
        out_ << JsonDocument(json);
    } else {
        out_ << (line_.target.child ? "child on port " + std::to_string(line_.target.port)
                                    : "the master")
             << " now has ID " << unsigned{module->id} << '\n';
    }
    return kMorlixExitOk;
}

int Command::Scan() {
    if (const int status = OpenMaster()) {
        return status;
    }
    Fresh(master_);
    if (!Succeeded(master_, master_.GetModuleId())) {
        return Failed("cannot read the master's ID: " + Why(master_));
    }
    const uint8_t masterId = master_.id;
    const std::vector<ScanCandidate> candidates = ScanCandidates(line_.ports, line_.ids);

    ScanProgressCallback progress;
    std::unique_ptr<ProgressBar> bar;
    // --verbose's lines show the progress, and would run into the bar.
    if (&err_ == &std::cerr && StandardErrorIsTerminal() && !line_.verbose) {
        bar = std::make_unique<ProgressBar>(err_, TerminalColumns, TerminalErasesLines());
        progress = [&bar](const ScanProgress& p) { bar->Update(p); };
    }
    const ScanResult result = ScanChildren(master_, candidates, progress);
    bar.reset();  // off the screen before the results

    if (line_.json) {
        out_ << JsonDocument(ScanJson(bridge_, masterId, line_.ports, result));
    } else {
        DrawTree(out_, "master ID " + std::to_string(masterId), result.children,
                 line_.ascii || !LocaleIsUtf8());
    }
    const std::size_t unasked = result.unasked.size();
    const std::string pairs =
        std::to_string(unasked) + (unasked == 1 ? " port and ID pair" : " port and ID pairs");
    if (result.masterLost) {
        return Failed("the master stopped answering; " + pairs + " not asked: " + result.error);
    }
    if (unasked > 0) {
        return Failed(pairs + " could not be asked: " + result.error);
    }
    return kMorlixExitOk;
}

int Command::Aux() {
    ControlModule* module = nullptr;
    if (const int status = OpenTarget(module)) {
        return status;
    }
    if (line_.auxGiven) {
        Fresh(*module);
        if (!Succeeded(*module, module->WriteAuxByte(line_.aux))) {
            return Failed("cannot write the aux byte of " + TargetName(line_.target) + ": " +
                          Why(*module));
        }
    }
    Fresh(*module);
    if (!Succeeded(*module, module->ReadAuxByte())) {
        return Failed("cannot read the aux byte of " + TargetName(line_.target) + ": " +
                      Why(*module));
    }
    if (line_.auxGiven && module->auxByte != line_.aux) {
        return Failed("wrote aux byte " + std::to_string(line_.aux) + " to " +
                      TargetName(line_.target) + " but it reads back " +
                      std::to_string(module->auxByte));
    }
    if (line_.json) {
        Json json = Document(bridge_);
        json["target"] = ModuleJson(line_.target);
        json["aux"] = module->auxByte;
        AddDeprecatedTarget(json, line_.target);
        if (line_.target.child) {
            json["id"] = line_.target.id;
        }
        out_ << JsonDocument(json);
    } else {
        out_ << unsigned{module->auxByte} << '\n';
    }
    return kMorlixExitOk;
}

int Command::Settings() {
    ControlModule* module = nullptr;
    if (const int status = OpenTarget(module)) {
        return status;
    }
    ModuleSettings record{};
    if (line_.settingsGiven) {
        if (!line_.settings.bytesGiven || !line_.settings.timeGiven) {
            // A part not given keeps what the module holds.
            Fresh(*module);
            if (!Succeeded(*module, module->ReadSettings(&record))) {
                return Failed("cannot read the settings of " + TargetName(line_.target) + ": " +
                              Why(*module));
            }
        }
        if (line_.settings.bytesGiven) {
            std::memcpy(record.settingBytes, line_.settings.bytes.data(),
                        sizeof record.settingBytes);
        }
        if (line_.settings.timeGiven) {
            record.timeSeconds = line_.settings.time;
        }
        Fresh(*module);
        if (!Succeeded(*module, module->WriteSettings(&record))) {
            return Failed("cannot write the settings of " + TargetName(line_.target) + ": " +
                          Why(*module));
        }
    }
    ModuleSettings read{};
    Fresh(*module);
    if (!Succeeded(*module, module->ReadSettings(&read))) {
        return Failed("cannot read the settings of " + TargetName(line_.target) + ": " +
                      Why(*module));
    }
    if (line_.settingsGiven && std::memcmp(&read, &record, sizeof read) != 0) {
        return Failed("wrote settings to " + TargetName(line_.target) + " but they read back as " +
                      Hex(read.settingBytes, sizeof read.settingBytes) + " and " +
                      FloatText(read.timeSeconds) + " s");
    }
    const std::string bytes = Hex(read.settingBytes, sizeof read.settingBytes);
    const std::string time = FloatText(read.timeSeconds);
    if (line_.json) {
        Json json = Document(bridge_);
        json["target"] = ModuleJson(line_.target);
        json["bytes"] = bytes;
        // Through its shortest text, so that 2.3 shows as 2.3, not 2.2999999523.
        // JSON has no NaN or infinity: a module holding one shows null, never
        // a string; the text output says which it is.
        json["timeSeconds"] = std::isfinite(read.timeSeconds)
                                  ? Json(std::strtod(time.c_str(), nullptr))
                                  : Json(nullptr);
        AddDeprecatedTarget(json, line_.target);
        if (line_.target.child) {
            json["id"] = line_.target.id;
        }
        out_ << JsonDocument(json);
    } else {
        out_ << "bytes " << bytes << "\ntime " << time << '\n';
    }
    return kMorlixExitOk;
}

int Command::Reset() {
    ControlModule* module = nullptr;
    if (const int status = OpenTarget(module)) {
        return status;
    }
    Fresh(*module);
    // The master's Reset acts on its USB port and reads no status byte.
    const int result = module->Reset();
    if (!(line_.target.child ? Succeeded(*module, result) : result != 0)) {
        return Failed("cannot reset " + TargetName(line_.target) + ": " + Why(*module));
    }
    if (line_.json) {
        Json json = Document(bridge_);
        json["target"] = ModuleJson(line_.target);
        json["reset"] = true;
        AddDeprecatedTarget(json, line_.target);
        if (line_.target.child) {
            json["id"] = line_.target.id;
        }
        out_ << JsonDocument(json);
    } else {
        out_ << (line_.target.child ? TargetName(line_.target) : "the master's USB port")
             << " reset\n";
    }
    return kMorlixExitOk;
}

// Takes renumber's changes from the command line or --from, and checks
// what the plan says on its own.
int Command::ReadPlan() {
    plan_ = line_.changes;
    if (line_.fromGiven) {
        const bool fromInput = line_.from == "-";
        const std::string source = fromInput ? "standard input" : line_.from;
        std::ifstream file;
        errno = 0;
        if (!fromInput) {
            file.open(line_.from, std::ios::binary);
        }
        std::string text;
        try {
            text = ReadPlanInput(fromInput ? std::cin : file, source);
        } catch (const UsageError& error) {
            return Error(kMorlixExitUsage, error.message);
        }
        try {
            plan_ = ParsePlanText(text, source);
        } catch (const UsageError& error) {
            return Error(kMorlixExitUsage, error.message + "; nothing written");
        }
    }
    order_ = OrderPlan(plan_);
    if (!order_.error.empty()) {
        return Error(kMorlixExitUsage, order_.error + "; nothing written");
    }
    return 0;
}

int Command::Renumber() {
    if (const int status = OpenMaster()) {
        return status;
    }
    // Every child the plan names, and every ID it gives that no change
    // frees, asked before anything is written.
    const ScanResult probed = ScanChildren(master_, PlanProbes(plan_));
    if (!probed.unasked.empty()) {
        moduleText_ = probed.error;
        return Failed("cannot read the IDs on the ports before writing: " + probed.error +
                      "; nothing written");
    }
    const std::string problem = CheckPlanAgainstBus(plan_, probed.children, probed.unsound);
    if (!problem.empty()) {
        return Failed(problem + "; nothing written");
    }
    const RenumberResult result = RenumberChildren(master_, plan_, order_);
    const std::size_t requests = probed.forwardingRequests + result.forwardingRequests;
    const auto resultName = [](ChangeOutcome::Result r) {
        switch (r) {
            case ChangeOutcome::Result::Renumbered:
                return "renumbered";
            case ChangeOutcome::Result::Failed:
                return "failed";
            case ChangeOutcome::Result::NotWritten:
                break;
        }
        return "not written";
    };
    if (line_.json) {
        Json json = Document(bridge_);
        Json changes = Json::array();
        for (std::size_t i = 0; i < plan_.size(); ++i) {
            const ChangeOutcome& outcome = result.changes[i];
            Json entry;
            entry["target"] = ChildJson(plan_[i].port, plan_[i].oldId);
            entry["newId"] = plan_[i].newId;
            entry["result"] = resultName(outcome.result);
            entry["answersAt"] = outcome.answersAt >= 0 ? Json(outcome.answersAt) : Json(nullptr);
            entry["error"] = outcome.error.empty() ? Json(nullptr) : Json(JsonText(outcome.error));
            changes.push_back(std::move(entry));
        }
        json["changes"] = std::move(changes);
        json["renumbered"] = result.renumbered;
        json["failed"] = plan_.size() - result.renumbered;
        json["forwardingRequests"] = requests;
        out_ << JsonDocument(json);
    } else {
        std::vector<std::vector<std::string>> rows;
        for (std::size_t i = 0; i < plan_.size(); ++i) {
            const IdChange& c = plan_[i];
            const ChangeOutcome& outcome = result.changes[i];
            rows.push_back(
                {"child " + std::to_string(c.port) + ":" + std::to_string(c.oldId),
                 "-> " + std::to_string(c.newId),
                 resultName(outcome.result) +
                     (outcome.error.empty() ? std::string() : ": " + TerminalText(outcome.error))});
        }
        out_ << Table(rows) << result.renumbered << " of " << plan_.size()
             << (plan_.size() == 1 ? " child" : " children") << " renumbered in " << requests
             << (requests == 1 ? " forwarding request" : " forwarding requests") << '\n';
    }
    if (result.renumbered != plan_.size()) {
        const std::size_t failed = plan_.size() - result.renumbered;
        return Failed(std::to_string(failed) + " of " + std::to_string(plan_.size()) +
                      (plan_.size() == 1 ? " child" : " children") + " did not take the new ID");
    }
    return kMorlixExitOk;
}

std::string ProgramName(int argc, char** argv) {
    if (argc < 1 || argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0') {
        return "morlix";
    }
    const std::string path = argv[0];
#ifdef _WIN32
    // Windows gives the whole path, in either slash, and the .exe: messages
    // name the command as it is typed.
    const std::size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() > 4 && ::_stricmp(name.c_str() + name.size() - 4, ".exe") == 0) {
        name.resize(name.size() - 4);
    }
    return name;
#else
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
#endif
}

}  // namespace
}  // namespace morlixcli

int RunMorlixCommand(int argc, char** argv, std::ostream& out, std::ostream& err) {
    return RunMorlixCommand(argc, argv, out, err, nullptr);
}

int RunMorlixCommand(int argc, char** argv, std::ostream& out, std::ostream& err,
                     const std::function<int()>& beforeDevices) {
    if (&out == &std::cout && &err == &std::cerr) {
        morlixcli::PrepareStandardStreams();
    }
    morlixcli::Command command(morlixcli::ProgramName(argc, argv), out, err, beforeDevices);
    try {
        const int status = command.Run(argc, argv);
        // A script reading the results must not take a full disk or a closed
        // pipe for success.
        errno = 0;
        out.flush();
        if (!out) {
            const int error = errno;
            err << morlixcli::ProgramName(argc, argv) << ": cannot write the results"
                << (error != 0 ? std::string(": ") + std::strerror(error) : std::string()) << '\n';
            return status != kMorlixExitOk ? status : kMorlixExitFailed;
        }
        return status;
    } catch (const std::exception& error) {
        // Out of memory or a thread the system refused: say so, never abort.
        err << morlixcli::ProgramName(argc, argv) << ": " << error.what() << '\n';
        return kMorlixExitFailed;
    }
}
