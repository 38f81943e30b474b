// What the morlix command writes: each object it reports (a bridge, a
// module, a scan) described once, and rendered as text for a person or as
// JSON for a script. Device texts are escaped here for text and made valid
// UTF-8 here for JSON; table columns are padded by display width here.
#ifndef MORLIX_CLI_OUTPUT_H
#define MORLIX_CLI_OUTPUT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "programs/morlix/arguments.h"
#include "programs/morlix/bridges.h"
#include "programs/morlix/exchange_tap.h"
#include "programs/morlix/scan.h"

namespace morlixcli {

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

/// "the master" or "child PORT:ID".
std::string TargetName(const Target& target);

/// Adds "module": "master" or "child" and, for a child, "port".
void AddTarget(Json& json, const Target& target);

/// One bridge: "index", "serial", "description", "location", "usbPath",
/// "usbId" and "inUse"; the texts valid UTF-8 (JsonText).
Json BridgeJson(const BridgeInfo& bridge);

/// One bridge and its master's answer as a member of list's "bridges":
/// BridgeJson, then "masterId" (null without an answer) and "error" (null
/// with one).
Json BridgeJson(const BridgeInfo& bridge, const MasterAnswer& answer);

/// list's table: a header and one row per bridge, columns padded by the
/// columns the terminal gives them, device texts escaped.
std::string BridgeTable(const std::vector<BridgeInfo>& bridges,
                        const std::vector<MasterAnswer>& answers);

/// `rows` as lines of columns two blanks apart, each padded by DisplayWidth.
std::string Table(const std::vector<std::vector<std::string>>& rows);

/// The scan's result as JSON.
Json ScanJson(uint8_t masterId, const std::vector<uint8_t>& ports, const ScanResult& result);

/// --verbose's line for one exchange with bridge number `device` (numbered
/// as the command first met them), `sinceStart` into the run: "   12.345 ms
/// #1 read 2 of 2 bytes in 2.617 ms: 64 01", ", status N" added when the
/// call failed. No line end.
std::string ExchangeLine(const Exchange& exchange, int device,
                         std::chrono::steady_clock::duration sinceStart);

}  // namespace morlixcli

#endif  // MORLIX_CLI_OUTPUT_H
