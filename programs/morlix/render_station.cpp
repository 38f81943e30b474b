/*
 * Formats finished reports, each as one JSON document or as lines of text. The helpers mostly come
 * in pairs, one building Json and one building a string from the same arguments, and the four
 * public functions put them together. They keep no state between calls and ask no device: what
 * they show comes from the report and, in JSON, the bridge. Text from outside goes through
 * JsonText or TerminalText, according to the form being written.
 */
#include "programs/morlix/render_station.h"

#include <string>
#include <vector>

#include "morlix/tree/station_file.h"
#include "programs/morlix/device_text.h"
#include "programs/morlix/output.h"

namespace morlix::cli {
namespace {

using morlix::tree::FieldChange;
using morlix::tree::ModuleChange;
using morlix::tree::PlanStep;
using morlix::tree::StationField;
using morlix::tree::StepOutcome;

// Without a bridge the document starts from the plain Document(), so callers add their own keys in
// the same way in both cases.
Json Used(const std::optional<BridgeInfo>& bridge) {
    return bridge ? Document(*bridge) : Document();
}

// A settings record as the station file writes it, so that a diff's old
// and new read as the file's own.
Json SettingsJson(const ModuleSettings& settings) {
    // Parsing the text nests the record in the report as JSON of its own; the bare string would
    // come out as one quoted value.
    return Json::parse(morlix::tree::SettingsJsonText(settings));
}

// A value lives in one of two places: the record for Settings, the byte for any other field.
// Callers pass both without looking, and the one that does not apply is ignored.
Json ValueJson(StationField field, uint8_t value, const ModuleSettings& settings) {
    return field == StationField::Settings ? SettingsJson(settings) : Json(value);
}

// Makes the same choice as ValueJson. std::to_string takes the byte as a number, so 9 is written
// as "9"; streamed directly, a uint8_t would come out as a character, here a tab.
std::string ValueText(StationField field, uint8_t value, const ModuleSettings& settings) {
    return field == StationField::Settings ? morlix::tree::SettingsText(settings)
                                           : std::to_string(value);
}

// For the master a default Target is used and port and id are ignored, so callers need not clear
// them.
Json TargetJson(bool master, uint8_t port, uint8_t id) {
    return master ? ModuleJson(Target{}) : ChildJson(port, id);
}

std::string TargetText(bool master, uint8_t port, uint8_t id) {
    return master ? "master" : "child " + std::to_string(port) + ":" + std::to_string(id);
}

// Shared by RenderDiff and RenderApply, so that "modules" has one shape in both. Modules and their
// fields stay in the order of the plan.
Json ModulesJson(const std::vector<ModuleChange>& changes) {
    Json modules = Json::array();
    for (const ModuleChange& change : changes) {
        Json module;
        module["target"] = TargetJson(change.master, change.port, change.at);
        module["place"] = change.place;
        // Starting from an array, and not from a default Json, makes a module without fields show
        // an empty list, not null.
        Json fields = Json::array();
        for (const FieldChange& f : change.fields) {
            fields.push_back({{"field", morlix::tree::StationFieldName(f.field)},
                              {"old", ValueJson(f.field, f.from, f.fromSettings)},
                              {"new", ValueJson(f.field, f.to, f.toSettings)}});
        }
        module["fields"] = std::move(fields);
        modules.push_back(std::move(module));
    }
    return modules;
}

Json TemporariesJson(const std::vector<morlix::tree::ScanCandidate>& temporaries) {
    Json list = Json::array();
    for (const morlix::tree::ScanCandidate& t : temporaries)
        list.push_back(ChildJson(t.port, t.id));
    return list;
}

// Returns an empty string when there are none, so callers append it unconditionally. The leading
// space belongs to the result: 1:200 and 1:201 give " (cycles move through 1:200, 1:201)".
std::string TemporariesText(const std::vector<morlix::tree::ScanCandidate>& temporaries) {
    std::string text;
    for (const morlix::tree::ScanCandidate& t : temporaries) {
        // The separator is chosen while text still lacks this entry, so the first gets none.
        text += (text.empty() ? "" : ", ") + std::to_string(t.port) + ":" + std::to_string(t.id);
    }
    return text.empty() ? text : " (cycles move through " + text + ")";
}

// Only exactly 1 takes the singular: "1 child", but "0 children" and "2 children".
std::string Count(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A temporary step from 5 to 200 reads as the field's name, then "5 -> 200 (temporary)".
std::string StepText(const PlanStep& s) {
    return std::string(morlix::tree::StationFieldName(s.field)) + " " +
           ValueText(s.field, s.from, s.fromSettings) + " -> " +
           ValueText(s.field, s.to, s.toSettings) + (s.temporary ? " (temporary)" : "");
}

const char* ResultName(StepOutcome::Result result) {
    // There is no default case, so that a compiler can warn when a new Result is not handled.
    // NotWritten leaves the switch for the return below, which also gives every path a value.
    switch (result) {
        case StepOutcome::Result::Done:
            return "done";
        case StepOutcome::Result::Failed:
            return "failed";
        case StepOutcome::Result::NotWritten:
            break;
    }
    return "not written";
}

}  // namespace

void RenderExport(const ExportReport& report, const RenderStyle& style,
                  const std::optional<BridgeInfo>& bridge, std::ostream& out) {
    // This test comes before the one for JSON: with no output path the station file itself is the
    // result in either style. It is passed on as it is, with no escaping, bridge or added newline,
    // so that redirected output holds just the file's text.
    if (!report.output) {
        out << report.text;
        return;
    }
    const std::size_t ports = report.station.ports.size();
    if (!style.json) {
        out << "exported " << Count(report.children, "child", "children") << " on "
            << Count(ports, "port", "ports") << " to " << TerminalText(*report.output) << '\n';
        return;
    }
    Json json = Used(bridge);
    json["output"] = JsonText(*report.output);
    json["ports"] = ports;
    json["children"] = report.children;
    json["forwardingRequests"] = report.forwardingRequests;
    out << JsonDocument(json);
}

void RenderDiff(const DiffReport& report, const RenderStyle& style,
                const std::optional<BridgeInfo>& bridge, std::ostream& out) {
    // Whether the tree matches is read from plan.changes, while the number of writes is read from
    // plan.steps. The two need not agree in size, since a module may have several fields and a
    // step may be temporary.
    const morlix::tree::StationPlan& plan = report.plan;
    if (style.json) {
        Json json = Used(bridge);
        json["file"] = JsonText(report.file);
        json["matches"] = plan.changes.empty();
        json["modules"] = ModulesJson(plan.changes);
        json["writes"] = plan.steps.size();
        json["temporaries"] = TemporariesJson(plan.temporaries);
        json["forwardingRequests"] = plan.forwardingRequests;
        out << JsonDocument(json);
        return;
    }
    if (plan.changes.empty()) {
        out << "the tree matches " << TerminalText(report.file) << '\n';
        return;
    }
    for (const ModuleChange& change : plan.changes) {
        // The place in the file is added for children only; the master is named by its word alone.
        out << TargetText(change.master, change.port, change.at)
            << (change.master ? "" : " (" + change.place + ")") << '\n';
        // Rows are collected afresh for each module, so each gets a table of its own under its
        // heading, with the field names indented by two spaces.
        std::vector<std::vector<std::string>> rows;
        for (const FieldChange& f : change.fields) {
            rows.push_back({"  " + std::string(morlix::tree::StationFieldName(f.field)),
                            ValueText(f.field, f.from, f.fromSettings) + " -> " +
                                ValueText(f.field, f.to, f.toSettings)});
        }
        out << Table(rows);
    }
    // With two changed modules, three steps and one temporary at 1:200 this reads "2 modules
    // differ: 3 writes (cycles move through 1:200)".
    out << Count(plan.changes.size(), "module differs", "modules differ") << ": "
        << Count(plan.steps.size(), "write", "writes") << TemporariesText(plan.temporaries) << '\n';
}

// Steps and outcomes are parallel lists: outcome i belongs to step i. Every lookup goes through
// the lambda below, because the outcomes may be fewer than the steps.
void RenderApply(const ApplyReport& report, const RenderStyle& style,
                 const std::optional<BridgeInfo>& bridge, std::ostream& out) {
    const std::vector<PlanStep>& steps = report.plan.steps;
    const std::vector<StepOutcome>& outcomes = report.result.steps;
    // Null means that there is no outcome to show: always in a dry run, else when the list ends
    // before i. The pointer refers into the report and is only used during this call.
    const auto outcome = [&](std::size_t i) -> const StepOutcome* {
        return report.dryRun || i >= outcomes.size() ? nullptr : &outcomes[i];
    };
    // Counted from the outcomes for the JSON tally; it stays 0 in a dry run, where each lookup
    // gives null.
    std::size_t failed = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (outcome(i) != nullptr && outcome(i)->result == StepOutcome::Result::Failed) ++failed;
    }
    if (style.json) {
        Json json = Used(bridge);
        json["file"] = JsonText(report.file);
        json["dryRun"] = report.dryRun;
        json["modules"] = ModulesJson(report.plan.changes);
        Json writes = Json::array();
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const PlanStep& s = steps[i];
            Json write;
            write["target"] = TargetJson(s.master, s.port, s.at);
            write["field"] = morlix::tree::StationFieldName(s.field);
            write["old"] = ValueJson(s.field, s.from, s.fromSettings);
            write["new"] = ValueJson(s.field, s.to, s.toSettings);
            write["temporary"] = s.temporary;
            const StepOutcome* o = outcome(i);
            write["result"] = o == nullptr ? "planned" : ResultName(o->result);
            // The key is present for every write, null when there is no error, so a script can
            // read it without testing for it. Both branches are wrapped in Json because the
            // conditional operator needs one common type.
            write["error"] =
                o == nullptr || o->error.empty() ? Json(nullptr) : Json(JsonText(o->error));
            writes.push_back(std::move(write));
        }
        json["writes"] = std::move(writes);
        json["done"] = report.result.done;
        json["failed"] = failed;
        // What is left over: 5 steps with 3 done and 1 failed leave 1. The subtraction is
        // unsigned, so done and failed together must not exceed the number of steps. A dry run
        // attempts nothing and reports 0.
        json["notWritten"] = report.dryRun ? 0 : steps.size() - report.result.done - failed;
        json["temporaries"] = TemporariesJson(report.plan.temporaries);
        json["forwardingRequests"] = report.forwardingRequests;
        out << JsonDocument(json);
        return;
    }
    if (steps.empty()) {
        out << "the tree matches " << TerminalText(report.file) << ": nothing to write\n";
        return;
    }
    std::vector<std::vector<std::string>> rows;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const PlanStep& s = steps[i];
        std::vector<std::string> row = {TargetText(s.master, s.port, s.at), StepText(s)};
        // The third cell is added only where there is an outcome, so a dry run has two columns. An
        // error follows the result's name, as in "failed: " and the escaped message.
        if (const StepOutcome* o = outcome(i)) {
            row.push_back(ResultName(o->result) +
                          (o->error.empty() ? std::string() : ": " + TerminalText(o->error)));
        }
        rows.push_back(std::move(row));
    }
    out << Table(rows);
    // Returns before the tally of writes done, which would mean nothing for a dry run.
    if (report.dryRun) {
        out << "dry run: " << Count(steps.size(), "write", "writes") << " planned, none made"
            << TemporariesText(report.plan.temporaries) << '\n';
        return;
    }
    // The noun follows the total and not the number done: "1 of 3 writes done", "0 of 1 write
    // done".
    out << report.result.done << " of " << Count(steps.size(), "write", "writes") << " done in "
        << Count(report.forwardingRequests, "forwarding request", "forwarding requests") << '\n';
}

void RenderVerify(const VerifyReport& report, const RenderStyle& style,
                  const std::optional<BridgeInfo>& bridge, std::ostream& out) {
    const morlix::tree::VerifyResult& result = report.result;
    if (style.json) {
        Json json = Used(bridge);
        json["file"] = JsonText(report.file);
        // An empty list of differences is not enough for a match: result.error must be empty too.
        // The text branch below uses the same test, so both forms agree.
        json["matches"] = result.differences.empty() && result.error.empty();
        Json differences = Json::array();
        for (const morlix::tree::StationDifference& d : result.differences) {
            differences.push_back({{"place", d.place},
                                   {"target", TargetJson(d.master, d.port, d.id)},
                                   {"field", morlix::tree::StationFieldName(d.field)},
                                   {"message", JsonText(d.message)}});
        }
        json["differences"] = std::move(differences);
        json["forwardingRequests"] = result.forwardingRequests;
        out << JsonDocument(json);
        return;
    }
    if (result.differences.empty() && result.error.empty()) {
        out << "the tree matches " << TerminalText(report.file) << '\n';
        return;
    }
    // With an error but no differences this loop writes nothing, so no match is claimed on out.
    for (const morlix::tree::StationDifference& d : result.differences) {
        out << d.place << ": " << TerminalText(d.message) << '\n';
    }
}

}  // namespace morlix::cli
