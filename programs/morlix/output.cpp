/*
 * Turns bridges, modules and raw values into the JSON objects and text cells that the renderers
 * print. The JSON builders stack: a document starts with its format number, may gain a bridge, and
 * the renderers add their own members before JsonDocument makes the final text. For text,
 * BridgeTable fills rows of cells and Table lines them up. Texts read from a device pass through
 * JsonText or TerminalText on the way in. No function keeps state between calls.
 */
#include "programs/morlix/output.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <system_error>

#include "programs/morlix/device_text.h"

namespace morlix::cli {

std::string JsonDocument(const Json& json) {
    // Device texts are made valid UTF-8 (JsonText) as they go in; a byte
    // that slipped past still comes out as U+FFFD rather than throw.
    return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string Hex(const uint8_t* bytes, std::size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        // The high half goes first and a small byte keeps its zero: 0x0a gives "0a".
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

// The largest float has 39 digits before the point.
std::string FloatText(float value) {
    // Small values are long in fixed notation too: 1e-38 takes 40 characters, "0." and 38
    // decimals.
    char text[64];
    auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    if (result.ec != std::errc()) {
        result = std::to_chars(text, text + sizeof text, value);
    }
    // to_chars writes no terminating null, so the end has to come from result.ptr.
    return std::string(text, result.ptr);
}

std::string StatusText(uint8_t status) {
    std::string text = "status " + std::to_string(status);
    // Blank to tilde; 0x7f is a control character, so it shows as a number alone.
    if (status >= 0x20 && status < 0x7f) {
        text += std::string(" ('") + static_cast<char>(status) + "')";
    }
    return text;
}

Json Document() { return Json{{"format", kJsonFormat}}; }

Json Document(const BridgeInfo& bridge) {
    Json json = Document();
    json["bridge"] = BridgeJson(bridge);
    return json;
}

Json ModuleJson(const Target& target) {
    return target.child ? ChildJson(target.port, target.id) : Json{{"role", "master"}};
}

Json ChildJson(uint8_t port, uint8_t id) {
    return Json{{"role", "child"}, {"port", port}, {"id", id}};
}

Json MasterJson(uint8_t reportedId) { return Json{{"role", "master"}, {"reportedId", reportedId}}; }

void AddDeprecatedTarget(Json& json, const Target& target) {
    json["module"] = target.child ? "child" : "master";
    if (target.child) {
        json["port"] = target.port;
    }
}

Json BridgeJson(const BridgeInfo& b) {
    // Upper and lower 16 bits as four digits each: 0x04036001 gives "0403:6001", nine characters
    // and the null.
    char hex[16];
    std::snprintf(hex, sizeof hex, "%04x:%04x", b.usbId >> 16, b.usbId & 0xffff);
    Json entry;
    entry["index"] = b.index;
    entry["serial"] = JsonText(b.serial);
    entry["description"] = JsonText(b.description);
    entry["location"] = b.location;
    entry["usbPath"] = UsbPath(b.location);
    entry["usbId"] = hex;
    entry["inUse"] = (b.flags & FT_FLAGS_OPENED) != 0;
    return entry;
}

Json BridgeJson(const BridgeInfo& b, const MasterAnswer& answer) {
    Json entry = BridgeJson(b);
    entry["master"] = answer.answered ? MasterJson(answer.id) : Json(nullptr);
    // Exactly one of "master" and "error" is null, so a script can test either.
    entry["error"] = answer.answered ? Json(nullptr) : Json(JsonText(answer.error));
    entry["latencyMs"] = answer.latencyMs >= 0 ? Json(answer.latencyMs) : Json(nullptr);
    entry["masterId"] = answer.answered ? Json(answer.id) : Json(nullptr);
    return entry;
}

std::string Table(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        // Rows may differ in length; the widths grow to the longest row and never shrink.
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (std::size_t c = 0; c < row.size(); ++c) {
            widths[c] = std::max(widths[c], DisplayWidth(row[c]));
        }
    }
    std::string text;
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            // The last cell of a row stays unpadded, so lines carry no padding at their end.
            text += c + 1 < row.size() ? PadToWidth(row[c], widths[c] + 2) : row[c];
        }
        text += '\n';
    }
    return text;
}

std::string BridgeTable(const std::vector<BridgeInfo>& bridges,
                        const std::vector<MasterAnswer>& answers) {
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"INDEX", "SERIAL", "DESCRIPTION", "USB", "LOCATION", "LATENCY", "MASTER"});
    for (std::size_t i = 0; i < bridges.size(); ++i) {
        const BridgeInfo& b = bridges[i];
        const MasterAnswer& answer = answers[i];
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08x", b.location);
        // An answer wins over the in-use flag, and the flag over the error text: a held bridge
        // shows "in use" and its error appears only in the JSON. An empty serial becomes "-" so
        // that the column is not blank.
        rows.push_back({std::to_string(b.index), b.serial.empty() ? "-" : TerminalText(b.serial),
                        TerminalText(b.description), UsbPath(b.location), hex,
                        answer.latencyMs >= 0 ? std::to_string(answer.latencyMs) + " ms" : "-",
                        answer.answered ? "ID " + std::to_string(answer.id)
                        : b.InUse()     ? std::string("in use")
                                        : "no answer: " + TerminalText(answer.error)});
    }
    return Table(rows);
}

}  // namespace morlix::cli
