/*
 * Turns a finished Report into text for a terminal or into JSON, without changing it or printing
 * anything. The text form sorts findings into groups by GroupKey, puts a Heading over each and
 * ends with a count of actions. The JSON form keeps one flat list, where each finding carries its
 * own bridge. Strings that may hold device bytes pass through TerminalText in the one and JsonText
 * in the other, and new fields need the same treatment.
 */
#include "programs/morlix/doctor/doctor_render.h"

#include <vector>

#include "programs/morlix/device_text.h"

namespace morlix::cli::doctor {
namespace {

using Json = nlohmann::ordered_json;

// Which group of the text a finding goes in: the setup, or one bridge,
// known by its USB path where it has one.
std::string GroupKey(const Subject& subject) {
    if (!subject.bridge) return std::string();
    // The prefixes keep a serial number from matching an equal path or index. The path goes first
    // so that a finding that knows only the path joins one that also has an index. Bridges with
    // none of the three share one group.
    if (!subject.usbPath.empty()) return "usb " + subject.usbPath;
    if (!subject.serial.empty()) return "serial " + subject.serial;
    return subject.index ? "index " + std::to_string(*subject.index) : "bridge";
}

// A full heading reads "bridge index:0, USB path 1-2.3, serial A1"; unknown parts are left out. It
// is escaped as a whole because the serial number comes from the device.
std::string Heading(const Subject& subject) {
    if (!subject.bridge) return "setup";
    std::vector<std::string> parts;
    if (subject.index) parts.push_back("index:" + std::to_string(*subject.index));
    if (!subject.usbPath.empty()) parts.push_back("USB path " + subject.usbPath);
    if (!subject.serial.empty()) parts.push_back("serial " + subject.serial);
    std::string heading = "bridge";
    for (std::size_t i = 0; i < parts.size(); ++i) heading += (i == 0 ? " " : ", ") + parts[i];
    return morlix::cli::TerminalText(heading);
}

}  // namespace

const char* LevelName(Level level) {
    switch (level) {
        case Level::Note:
            return "note";
        case Level::Action:
            return "action";
        case Level::Ok:
            break;
    }
    return "ok";
}

const char* BuildName(Build build) {
    switch (build) {
        case Build::Tty:
            return "tty";
        case Build::Vendor:
            return "d2xx";
        case Build::Emulated:
            return "emulated";
        case Build::Libftdi:
            break;
    }
    return "libftdi";
}

std::string ReportText(const Report& report) {
    // Groups in the order they first appear, findings in theirs.
    std::vector<std::string> keys;
    // These point into report.findings, which stays unchanged while the text is built.
    std::vector<std::vector<const Finding*>> groups;
    for (const Finding& finding : report.findings) {
        const std::string key = GroupKey(finding.subject);
        // A linear search over a vector keeps the order of first appearance, which a sorted map
        // would lose.
        std::size_t at = 0;
        while (at < keys.size() && keys[at] != key) ++at;
        if (at == keys.size()) {
            keys.push_back(key);
            groups.emplace_back();
        }
        groups[at].push_back(&finding);
    }
    std::string text;
    int actions = 0;
    for (const auto& group : groups) {
        // The front exists because a group gets a finding as soon as it is made. The heading shows
        // only what that first finding knows of the bridge.
        text += Heading(group.front()->subject) + "\n";
        for (const Finding* f : group) {
            const bool action = f->level == Level::Action;
            actions += action ? 1 : 0;
            // Each label is ten columns wide, and the "to do" line is indented by the same ten.
            // The check name goes in unescaped, so it must stay a fixed word of the program.
            text += std::string(action                    ? "  ACTION  "
                                : f->level == Level::Note ? "  note    "
                                                          : "  ok      ") +
                    f->check + ": " + morlix::cli::TerminalText(f->text) + "\n";
            if (!f->advice.empty()) {
                text += "          to do: " + morlix::cli::TerminalText(f->advice) + "\n";
            }
        }
    }
    text += actions == 0   ? std::string("nothing needs action\n")
            : actions == 1 ? std::string("1 finding needs action\n")
                           : std::to_string(actions) + " findings need action\n";
    return text;
}

// JsonText is needed because the library's default dump throws on invalid UTF-8. Control
// characters may stay, since the library escapes them itself.
Json ReportJson(const Report& report) {
    Json findings = Json::array();
    for (const Finding& f : report.findings) {
        // A finding about the setup has null here. For a bridge, an unknown path is null, a
        // missing serial number is "", and an unknown index is left out.
        Json bridge = nullptr;
        if (f.subject.bridge) {
            bridge = Json::object();
            if (f.subject.index) bridge["index"] = *f.subject.index;
            bridge["usbPath"] = f.subject.usbPath.empty()
                                    ? Json(nullptr)
                                    : Json(morlix::cli::JsonText(f.subject.usbPath));
            bridge["serial"] = morlix::cli::JsonText(f.subject.serial);
        }
        // The library reads this list as an object only while every element is a pair that starts
        // with a string; one element of another shape would make it an array.
        Json item = {
            {"check", f.check},
            {"level", LevelName(f.level)},
            {"bridge", bridge},
            {"text", morlix::cli::JsonText(f.text)},
            {"advice", f.advice.empty() ? Json(nullptr) : Json(morlix::cli::JsonText(f.advice))}};
        // The facts below appear only when known, so a script must test for the key.
        if (!f.path.empty()) item["path"] = morlix::cli::JsonText(f.path);
        if (f.pid) item["pid"] = *f.pid;
        if (f.reportedId) item["reportedId"] = *f.reportedId;
        if (f.latencyMs) item["latencyMs"] = *f.latencyMs;
        findings.push_back(item);
    }
    return Json{{"format", 2},
                {"build", BuildName(report.build)},
                {"needsAction", report.NeedsAction()},
                {"findings", findings}};
}

}  // namespace morlix::cli::doctor
