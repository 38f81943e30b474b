// The pieces of what the morlix command writes: each object it reports (a
// bridge, a module) described once, as text for a person or as JSON for a
// script; render.h puts them together. Device texts are escaped here for text and made valid
// UTF-8 here for JSON; table columns are padded by display width here.
#ifndef PROGRAMS_MORLIX_OUTPUT_H
#define PROGRAMS_MORLIX_OUTPUT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "programs/morlix/bridges.h"
#include "programs/morlix/subcommands.h"

namespace morlix::cli {

/// JSON objects keep their members in the order written.
using Json = nlohmann::ordered_json;

/// `json` as the command prints it: indented by two, one line end after it.
/// Never throws: a string that is not UTF-8 comes out with U+FFFD.
std::string JsonDocument(const Json& json);

/// Bytes as lowercase hex digits, two per byte.
std::string Hex(const uint8_t* bytes, std::size_t count);

/// The shortest decimal text that reads back as the same float, in fixed
/// notation (0.0001, not 1e-04), as an operator types a time; "nan", "inf"
/// and "-inf" for what is no number.
std::string FloatText(float value);

/// "status 100 ('d')": a module's status byte, with its character when it
/// is printable.
std::string StatusText(uint8_t status);

/// The version of the --json vocabulary, the "format" member of every
/// document. 1 (no member) named the master's ID "masterId" in list and scan
/// but "id" in id and set-id, and "id" meant the reported ID in one place and
/// the address in another; 2 names the objects once (bridge, module, result).
/// The names of 1 stay beside those of 2 for this release, as deprecated
/// members, so that scripts have a release to move.
constexpr int kJsonFormat = 2;

/// A document that begins {"format": kJsonFormat}.
Json Document();

/// A document about the bridge a subcommand used: Document() and "bridge".
Json Document(const BridgeInfo& bridge);

/// One module: {"role": "master"} or {"role": "child", "port": P, "id": A},
/// where "id" is always the ID a child is addressed by (the one it answered
/// to when the command began). An ID read from the module is "reportedId".
Json ModuleJson(const Target& target);

/// A child on `port` addressed by `id`: ModuleJson of that child.
Json ChildJson(uint8_t port, uint8_t id);

/// The master, with the ID it reported: {"role": "master", "reportedId": N}.
Json MasterJson(uint8_t reportedId);

/// Adds format 1's names of the module a subcommand acted on, deprecated:
/// "module" ("master" or "child") and, for a child, "port".
void AddDeprecatedTarget(Json& json, const Target& target);

/// One bridge: "index", "serial", "description", "location", "usbPath",
/// "usbId" and "inUse"; the texts valid UTF-8 (JsonText).
Json BridgeJson(const BridgeInfo& bridge);

/// One bridge and its master's answer as a member of list's "bridges":
/// BridgeJson, then "master" (MasterJson, null without an answer), "error"
/// (null with one), "latencyMs" (the latency timer read back, null where it
/// was not) and the deprecated "masterId".
Json BridgeJson(const BridgeInfo& bridge, const MasterAnswer& answer);

/// list's table: a header and one row per bridge, columns padded by the
/// columns the terminal gives them, device texts escaped.
std::string BridgeTable(const std::vector<BridgeInfo>& bridges,
                        const std::vector<MasterAnswer>& answers);

/// `rows` as lines of columns two blanks apart, each padded by DisplayWidth.
std::string Table(const std::vector<std::vector<std::string>>& rows);

}  // namespace morlix::cli

#endif  // PROGRAMS_MORLIX_OUTPUT_H
