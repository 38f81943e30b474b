/// \file
/// A station's file and its apply journal: the JSON text of a Station
/// (morlix/tree/station.h) and of the journal's entries, read and written.
/// Included as "morlix/tree/station_file.h".
///
/// A station file, as `morlix export` writes it (packaging/schemas/
/// morlix-station.schema.json describes it):
///
///     {
///       "format": 2,
///       "bridge": {"serial": "MLX00001", "usbPath": "1-1"},
///       "master": {"id": 1, "aux": 0,
///                  "settings": {"bytes": "0000000000000000", "timeSeconds": 0.0}},
///       "ports": [
///         {"port": 1, "children": [{"id": 9, "was": 5, "aux": 3}]}
///       ]
///     }
///
/// Every member but "format" may be left out, and so may a module's fields:
/// what is not named is neither asked nor written. A time that is not a
/// finite number (no JSON number holds it) is written as the float's 32 bits
/// in hex, "0x7fc00000".
///
/// Reading never throws and never trusts the text: every problem is named
/// with its place in the file as a JSON pointer, as a JSON Schema validator
/// names it ("/ports/0/children/1/id: 300 > 254"), and a file nested deeper,
/// or with longer arrays or more members, than any station file has is
/// refused as soon as that shows, before more of it is built.
#ifndef MORLIX_TREE_STATION_FILE_H
#define MORLIX_TREE_STATION_FILE_H

#include <cstddef>
#include <string>
#include <vector>

#include "morlix/tree/station.h"

namespace morlix::tree {

/// The most problems a read lists; the rest are counted.
constexpr std::size_t kMaxStationProblems = 50;

/// What a station file read as.
struct StationFile {
    /// The station; empty unless `problems` is.
    Station station;
    /// Every problem (at most kMaxStationProblems), an object's own before
    /// those of its members; empty when the file is valid, structure (as the
    /// schema says) and meaning (CheckStation) alike. Meaning is checked only
    /// once the structure is sound.
    std::vector<StationProblem> problems;
    /// Problems found past the listed ones.
    std::size_t unlisted = 0;
};

/// Reads a station file. Allocates as it likes; never throws.
StationFile ParseStationFile(const std::string& text);

/// The station as a file that ParseStationFile reads back as the same
/// station: indented by two, members in the order above, ending in a line
/// end. Members not named (an empty bridge text, a field not given) are left
/// out.
std::string WriteStationFile(const Station& station);

/// A settings record as the station file and the journal hold it, as
/// compact JSON: {"bytes":"0011223344556677","timeSeconds":1.5}, the time the
/// shortest number that reads back as the same float, or "0x7fc00000" when
/// no JSON number holds it. For programs that show settings beside a file's.
std::string SettingsJsonText(const ModuleSettings& settings);

/// One journal entry as a line of JSON ending in "\n":
///
///     {"time":"2024-05-01T10:00:00.123Z","bridge":"MLX00001","role":"child","port":1,
///      "id":5,"field":"id","old":5,"new":254,"result":"sending","temporary":true,
///      "cycle":[5,6]}
///
/// "result" is "sending" before the write goes, then "done", "not taken" or
/// "failed" (with "error"); settings are objects as in the station file.
/// `time` is the caller's (the library has no clock), `bridge` the serial
/// number of the bridge written to.
std::string WriteJournalLine(const JournalEntry& entry, const std::string& bridge,
                             const std::string& time);

/// What a journal read as.
struct JournalFile {
    std::vector<JournalRecord> records;  ///< oldest first
    /// A line that is not an entry, as "line 3: why"; a journal with one is
    /// not to be trusted. A last line without its line end is not counted
    /// here: it was being written when its program stopped, before the write
    /// it announces was sent.
    std::vector<std::string> problems;
    bool lastLineCut = false;  ///< the last line had no line end and was left out
};

/// Reads a journal of WriteJournalLine's lines. Never throws.
JournalFile ParseJournal(const std::string& text);

}  // namespace morlix::tree

#endif  // MORLIX_TREE_STATION_FILE_H
