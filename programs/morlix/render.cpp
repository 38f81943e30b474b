/*
 * Writes a finished report, as text or as JSON, and returns the exit status. Render first deals
 * with the warnings, then has std::visit pick the Renderer overload for the kind of result, which
 * writes to `out`, and last hands a failure to RenderFailure, which writes to `err`. With JSON,
 * warnings and notes are gathered first, so that `err` gets at most one document, either the
 * failure with its notes or the notes alone. The station and doctor reports are passed on to
 * renderers of their own.
 */
#include "programs/morlix/render.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "programs/morlix/bridge_choice.h"
#include "programs/morlix/device_text.h"
#include "programs/morlix/doctor/doctor_render.h"
#include "programs/morlix/output.h"
#include "programs/morlix/render_station.h"
#include "programs/morlix/tree.h"

namespace morlix::cli {
namespace {

// Each result once as text and once as JSON; `bridge` is the one used, for
// the documents that name it.
class Renderer {
  public:
    Renderer(const RenderStyle& style, const std::optional<BridgeInfo>& bridge, std::ostream& out)
        : style_(style), bridge_(bridge), out_(out) {}

    // An empty result writes nothing to `out`; Render still goes on to the failure and the notes.
    void operator()(const std::monostate&) {}

    // Help and version come out as plain text also with --json.
    void operator()(const HelpReport& help) { out_ << help.text; }

    void operator()(const VersionReport& version) {
        out_ << style_.program << " " << version.version << '\n';
    }

    void operator()(const ListReport& list) {
        if (style_.json) {
            Json bridges = Json::array();
            // Answers are matched to bridges by position, so both vectors must have the same
            // length and order.
            for (std::size_t i = 0; i < list.bridges.size(); ++i) {
                bridges.push_back(BridgeJson(list.bridges[i], list.answers[i]));
            }
            // Document() rather than Used(): the rows describe many bridges, and no single one was
            // used.
            Json json = Document();
            json["bridges"] = std::move(bridges);
            out_ << JsonDocument(json);
        } else {
            out_ << BridgeTable(list.bridges, list.answers);
        }
    }

    void operator()(const IdReport& id) {
        if (!style_.json) {
            // Widened because a stream writes a uint8_t as a character: ID 65 would come out as
            // "A".
            out_ << unsigned{id.reportedId} << '\n';
            return;
        }
        Json json = Used();
        json["target"] = ModuleJson(id.target);
        // Inside "target", "id" is the address a child was asked at and "reportedId" what it
        // answered. The deprecated "id" at the top level repeats the reported one, unlike in aux,
        // settings and reset, where it is the address.
        json["target"]["reportedId"] = id.reportedId;
        AddDeprecatedTarget(json, id.target);
        json["id"] = id.reportedId;
        out_ << JsonDocument(json);
    }

    void operator()(const SetIdReport& set) {
        if (!style_.json) {
            out_ << (set.target.child ? "child on port " + std::to_string(set.target.port)
                                      : "the master")
                 << " now has ID " << unsigned{set.newId} << '\n';
            return;
        }
        Json json = Used();
        // The target still carries the address from before the write. For child 1:5 given ID 9,
        // "target" and "previousId" say 5, while "newId" and the deprecated "id" say 9. The master
        // is not addressed by an ID, so it gets no "previousId".
        json["target"] = ModuleJson(set.target);
        json["newId"] = set.newId;
        AddDeprecatedTarget(json, set.target);
        if (set.target.child) {
            json["previousId"] = set.target.id;
        }
        json["id"] = set.newId;
        out_ << JsonDocument(json);
    }

    void operator()(const ScanReport& scan) {
        if (!style_.json) {
            // Plain characters are used when asked for, and also when the locale is not UTF-8 and
            // could not show the line drawing.
            DrawTree(out_, "master ID " + std::to_string(scan.masterId), scan.result.children,
                     style_.ascii || !LocaleIsUtf8());
            return;
        }
        const morlix::tree::ScanResult& result = scan.result;
        Json json = Used();
        json["master"] = MasterJson(scan.masterId);
        json["ports"] = scan.ports;
        json["candidates"] = result.candidates;
        json["forwardingRequests"] = result.forwardingRequests;
        // Started as an array, so that a scan that finds nothing gives [] and not null; "unasked"
        // does the same.
        Json children = Json::array();
        for (const morlix::tree::ScanChild& c : result.children) {
            Json entry = ChildJson(c.port, c.id);
            // Written only when it differs from the address: a child that answers at 5 and reports
            // 5 has no "reportedId" member.
            if (c.reportedId != c.id) {
                entry["reportedId"] = c.reportedId;
            }
            children.push_back(std::move(entry));
        }
        json["children"] = std::move(children);
        Json unasked = Json::array();
        for (const morlix::tree::ScanCandidate& c : result.unasked) {
            unasked.push_back(ChildJson(c.port, c.id));
        }
        json["unasked"] = std::move(unasked);
        json["masterId"] = scan.masterId;
        out_ << JsonDocument(json);
    }

    void operator()(const AuxReport& aux) {
        if (!style_.json) {
            out_ << unsigned{aux.aux} << '\n';
            return;
        }
        Json json = Used();
        json["target"] = ModuleJson(aux.target);
        json["aux"] = aux.aux;
        AddDeprecatedTarget(json, aux.target);
        if (aux.target.child) {
            json["id"] = aux.target.id;
        }
        out_ << JsonDocument(json);
    }

    void operator()(const SettingsReport& settings) {
        const ModuleSettings& read = settings.settings;
        // sizeof counts the bytes because settingBytes is an array inside the struct; through a
        // pointer it would give the pointer's size. Eight bytes make 16 digits.
        const std::string bytes = Hex(read.settingBytes, sizeof read.settingBytes);
        const std::string time = FloatText(read.timeSeconds);
        if (!style_.json) {
            out_ << "bytes " << bytes << "\ntime " << time << '\n';
            return;
        }
        Json json = Used();
        json["target"] = ModuleJson(settings.target);
        json["bytes"] = bytes;
        // Through its shortest text, so that 2.3 shows as 2.3, not 2.2999999523.
        // JSON has no NaN or infinity: a module holding one shows null, never
        // a string; the text output says which it is.
        json["timeSeconds"] = std::isfinite(read.timeSeconds)
                                  ? Json(std::strtod(time.c_str(), nullptr))
                                  : Json(nullptr);
        AddDeprecatedTarget(json, settings.target);
        if (settings.target.child) {
            json["id"] = settings.target.id;
        }
        out_ << JsonDocument(json);
    }

    void operator()(const ResetReport& reset) {
        if (!style_.json) {
            out_ << (reset.target.child ? TargetName(reset.target) : "the master's USB port")
                 << " reset\n";
            return;
        }
        Json json = Used();
        json["target"] = ModuleJson(reset.target);
        json["reset"] = true;
        AddDeprecatedTarget(json, reset.target);
        if (reset.target.child) {
            json["id"] = reset.target.id;
        }
        out_ << JsonDocument(json);
    }

    void operator()(const RenumberReport& renumber) {
        using morlix::tree::ChangeOutcome;
        // The words serve twice: as "result" values in the JSON and as the prefix looked for in
        // the error text below. Changing one affects both. NotWritten leaves the switch and takes
        // the return after it, so every path returns a text.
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
        const std::vector<IdChange>& plan = renumber.plan;
        const morlix::tree::RenumberResult& result = renumber.result;
        if (style_.json) {
            Json json = Used();
            Json changes = Json::array();
            for (std::size_t i = 0; i < plan.size(); ++i) {
                // Outcome i belongs to change i of the plan, so the result must hold an entry for
                // each planned change, also for those never written.
                const ChangeOutcome& outcome = result.changes[i];
                Json entry;
                entry["target"] = ChildJson(plan[i].port, plan[i].oldId);
                entry["newId"] = plan[i].newId;
                entry["result"] = resultName(outcome.result);
                // A negative value stands for no known address and becomes null, since 0 is a
                // valid ID.
                entry["answersAt"] =
                    outcome.answersAt >= 0 ? Json(outcome.answersAt) : Json(nullptr);
                entry["error"] =
                    outcome.error.empty() ? Json(nullptr) : Json(JsonText(outcome.error));
                changes.push_back(std::move(entry));
            }
            json["changes"] = std::move(changes);
            json["renumbered"] = result.renumbered;
            // Counts everything that was not renumbered, including changes never written: of 5
            // changes with 3 renumbered, 1 failed and 1 not written, this says 2. The "result" of
            // each change tells the two apart.
            json["failed"] = plan.size() - result.renumbered;
            json["forwardingRequests"] = renumber.forwardingRequests;
            out_ << JsonDocument(json);
            return;
        }
        std::vector<std::vector<std::string>> rows;
        for (std::size_t i = 0; i < plan.size(); ++i) {
            const IdChange& c = plan[i];
            const ChangeOutcome& outcome = result.changes[i];
            // The library's reason for an unwritten change says so already.
            const std::string name = resultName(outcome.result);
            std::string said = name;
            // rfind with position 0 matches only at the start. An error "not written: X" is shown
            // as it is, while an error "X" on a failed change becomes "failed: X"; without the
            // test the first would say "not written" twice.
            if (outcome.error.rfind(name + ": ", 0) == 0) {
                said = TerminalText(outcome.error);
            } else if (!outcome.error.empty()) {
                said += ": " + TerminalText(outcome.error);
            }
            rows.push_back({"child " + std::to_string(c.port) + ":" + std::to_string(c.oldId),
                            "-> " + std::to_string(c.newId), said});
        }
        const std::size_t requests = renumber.forwardingRequests;
        out_ << Table(rows) << result.renumbered << " of " << plan.size()
             << (plan.size() == 1 ? " child" : " children") << " renumbered in " << requests
             << (requests == 1 ? " forwarding request" : " forwarding requests") << '\n';
    }

    void operator()(const ExportReport& report) { RenderExport(report, style_, bridge_, out_); }
    void operator()(const DiffReport& report) { RenderDiff(report, style_, bridge_, out_); }
    void operator()(const ApplyReport& report) { RenderApply(report, style_, bridge_, out_); }
    void operator()(const VerifyReport& report) { RenderVerify(report, style_, bridge_, out_); }
    void operator()(const DoctorReport& found) {
        // The doctor report brings its whole document from ReportJson, so neither Document() nor
        // the bridge is added here.
        if (style_.json) {
            out_ << JsonDocument(doctor::ReportJson(found.report));
        } else {
            out_ << doctor::ReportText(found.report);
        }
    }

  private:
    // A document about the bridge the subcommand used.
    Json Used() const { return bridge_ ? Document(*bridge_) : Document(); }

    // The style, bridge and stream are references to Render's arguments, so a Renderer must not
    // outlive that call; Render makes it as a temporary for one std::visit.
    const RenderStyle& style_;
    const std::optional<BridgeInfo>& bridge_;
    std::ostream& out_;
};

// The messages of the run besides its result, in their order.
void AddNotes(Json& document, const std::vector<std::string>& notes) {
    // Without notes the member is left out altogether rather than written as an empty list.
    if (notes.empty()) return;
    Json list = Json::array();
    for (const std::string& note : notes) list.push_back(JsonText(note));
    document["notes"] = std::move(list);
}

}  // namespace

int RenderFailure(const Failure& failure, const RenderStyle& style, std::ostream& err,
                  const std::optional<BridgeInfo>& bridge, const std::vector<std::string>& notes) {
    if (style.json) {
        Json error{{"status", failure.status}, {"message", JsonText(failure.message)}};
        error["moduleText"] =
            failure.moduleText ? Json(JsonText(*failure.moduleText)) : Json(nullptr);
        // The lists of bridges and problems appear only when they have entries, whereas
        // "moduleText" is always there and null when the module said nothing.
        if (!failure.offered.empty()) {
            Json listed = Json::array();
            for (const BridgeInfo& offered : failure.offered) listed.push_back(BridgeJson(offered));
            error["bridges"] = std::move(listed);
        }
        if (!failure.problems.empty()) {
            Json problems = Json::array();
            for (const std::string& problem : failure.problems)
                problems.push_back(JsonText(problem));
            error["problems"] = std::move(problems);
            // The number of problems beyond those listed, so the total is this plus the length of
            // "problems".
            error["moreProblems"] = failure.moreProblems;
        }
        Json document = Document();
        // A failure can come before any bridge was chosen, and the document then has no "bridge"
        // member.
        if (bridge) {
            document["bridge"] = BridgeJson(*bridge);
        }
        document["error"] = std::move(error);
        AddNotes(document, notes);
        err << JsonDocument(document) << std::flush;
        return failure.status;
    }
    // A list of bridges to choose from, or of problems, follows its own line.
    const bool listed = !failure.offered.empty() || !failure.problems.empty();
    err << style.program << ": " << TerminalText(failure.message) << (listed ? ":\n" : "\n")
        << BridgeLines(failure.offered);
    for (const std::string& problem : failure.problems) {
        err << "  " << TerminalText(problem) << '\n';
    }
    if (failure.moreProblems > 0) {
        err << "  and " << failure.moreProblems << " more\n";
    }
    if (failure.helpHint) {
        err << "Run '" << style.program << " --help' for more information.\n";
    }
    return failure.status;
}

int Render(const Report& report, const RenderStyle& style, std::ostream& out, std::ostream& err,
           const std::vector<std::string>& notes) {
    // A warning is a note: with --json it goes into the one document on
    // standard error, as text otherwise; nothing else comes there unless
    // something fails.
    std::vector<std::string> said = notes;
    if (style.json) {
        // Warnings join after the notes, marked by their prefix, since both end up in the same
        // "notes" list.
        for (const std::string& warning : report.warnings) said.push_back("warning: " + warning);
    } else {
        // As text, warnings are written at once, ahead of the result. The notes are not printed
        // from here in this mode; only the JSON documents carry them.
        for (const std::string& warning : report.warnings) {
            err << style.program << ": warning: " << TerminalText(warning) << '\n';
        }
    }
    // The result is written before the failure is looked at, so a run that failed halfway, such as
    // a renumbering with some children done, still shows what it did on `out`.
    std::visit(Renderer(style, report.bridge, out), report.result);
    if (report.failure) {
        // The failure's own status becomes the exit status, and report.status is not used then.
        return RenderFailure(*report.failure, style, err, report.bridge, said);
    }
    // Reached only without a failure, which would have taken the notes into its own document; a
    // second one here would break the single document on `err`.
    if (style.json && !said.empty()) {
        Json document = Document();
        AddNotes(document, said);
        err << JsonDocument(document) << std::flush;
    }
    return report.status;
}

}  // namespace morlix::cli
