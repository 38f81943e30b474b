/// \file
/// A station's whole tree as data: the master's ID, aux byte and settings,
/// and on each port the children with theirs. Taken from a bridge
/// (SnapshotStation), compared with a wanted tree and turned into the writes
/// that make the bridge match it (PlanStation), carried out with every write
/// read back (ApplyStation), and checked (VerifyStation). Included as
/// "morlix/tree/station.h"; its file, a JSON document, is read and written
/// by "morlix/tree/station_file.h".
///
///     const morlix::tree::StationPlan plan =
///         morlix::tree::PlanStation(master, wanted, history);
///     if (!plan.refusals.empty()) return;     // nothing was written
///     const morlix::tree::ApplyResult done =
///         morlix::tree::ApplyStation(master, plan, journal);
///
/// A child to be renumbered stands in the wanted tree at its new ID, with the
/// ID it answers at now beside it (StationChild::was). The plan moves IDs
/// first, with renumber's rules (morlix/tree/renumber.h), and moves IDs in a
/// cycle (a swap, 1:5 to 6 and 1:6 to 5) through a free temporary ID; then
/// it writes aux bytes and settings. It is refused whole, before anything is
/// written, when a module the wanted tree names does not answer, or a module
/// it does not name holds an ID it gives to another.
///
/// A cycle leaves the tree as it found it, its children aside: afterwards
/// nothing on the bus tells a finished cycle from one not begun. So a plan
/// with a cycle needs the journal of earlier applies (ApplyHistory), which
/// remembers its moves, also those of an apply that was killed midway: the
/// temporary ID it used, and whether the cycle got to its end.
///
/// Everything runs on the caller's thread; nothing prints or throws. Each
/// operation takes what it needs when it starts, sized by the tree; its
/// exchanges allocate nothing more, a failure its message.
#ifndef MORLIX_TREE_STATION_H
#define MORLIX_TREE_STATION_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "morlix/master/morlix.h"
#include "morlix/module/control_module.h"
#include "morlix/tree/scan.h"

namespace morlix::tree {

/// 1 when two settings records hold the same 12 bytes (a time that is not a
/// number equals itself here, as it does on the module).
bool SameSettings(const ModuleSettings& a, const ModuleSettings& b);

/// A settings time as its shortest decimal text that reads back as the same
/// float ("2.3", not "2.29999995"); "nan", "inf" or "-inf" for the others.
std::string TimeText(float seconds);

/// A settings record for messages: its 8 bytes in lower-case hex, then its
/// time, as "0011223344556677 and 2.5 s".
std::string SettingsText(const ModuleSettings& settings);

/// The bridge a station sits behind, as the device list names it; an empty
/// text names nothing.
struct StationBridge {
    std::string serial;   ///< USB serial number
    std::string usbPath;  ///< USB port path, such as 1-2.3
};

/// The master's fields; one not given is neither asked nor written.
struct StationMaster {
    std::optional<uint8_t> id;               ///< its module ID, 0 to 254
    std::optional<uint8_t> aux;              ///< its aux byte
    std::optional<ModuleSettings> settings;  ///< its settings record
};

/// One child on a port.
struct StationChild {
    uint8_t id = 0;              ///< the ID it answers at, or is to answer at
    std::optional<uint8_t> was;  ///< the ID it answers at now, when it is to be renumbered
    std::optional<uint8_t> aux;  ///< its aux byte; not given: neither asked nor written
    std::optional<ModuleSettings> settings;  ///< its settings; not given: neither
};

/// The children on one port of the master.
struct StationPort {
    uint8_t port = 0;                    ///< the master's port
    std::vector<StationChild> children;  ///< in the order of the file
};

/// A station: its bridge, master and children.
struct Station {
    StationBridge bridge;            ///< which bridge; the operations here do not use it
    StationMaster master;            ///< the master's fields
    std::vector<StationPort> ports;  ///< each port once, in the order of the file
};

/// The most ports a station has (0 to 255), and children on one port (IDs 0
/// to 254).
constexpr std::size_t kMaxStationPorts = 256;
constexpr std::size_t kMaxChildrenOnPort = 255;

/// 1 when both name the same bridge, fields and children in the same order.
bool SameStation(const Station& a, const Station& b);

/// Where something lies in a station's file, as a JSON pointer:
/// "/ports/0/children/1" for ports[0].children[1], "/master" for the master.
std::string ChildPlace(std::size_t portIndex, std::size_t childIndex);

/// A problem with a file or a wanted tree: its place as a JSON pointer ("" for
/// the whole document) and what is wrong there.
struct StationProblem {
    std::string place;    ///< JSON pointer into the file
    std::string message;  ///< without a line end
};

/// "PLACE: MESSAGE", with "/" for the whole document.
std::string ProblemText(const StationProblem& problem);

/// What is wrong with a station as a wanted tree, each problem at its place
/// in the station's file: an ID 255, a port listed twice, two children
/// given one ID on a port, or one child named twice by the ID it answers at
/// now (its `was`, or its ID when it keeps it). Empty when none.
std::vector<StationProblem> CheckStation(const Station& station);

/// What SnapshotStation found.
struct StationSnapshot {
    /// The master's ID, aux and settings, and every child found with its aux
    /// and settings; ports in ascending order, children by ID, ports with no
    /// child left out. The bridge is the caller's to fill in.
    Station station;
    /// Empty when everything was read; else why not (the first failure, the
    /// library's message without its line end), and `station` holds what was.
    std::string error;
    /// Candidates that answered, but not soundly: not in `station`.
    std::vector<ScanCandidate> unsound;
    std::size_t forwardingRequests = 0;  ///< forwarding requests sent, failed ones included
};

/// Reads the master's ID, aux byte and settings, scans `candidates` as
/// ScanChildren does (`progress` hears it as ScanChildren's does), and reads
/// each child's aux byte and settings, as many to a forwarding request as
/// fit. Writes nothing.
StationSnapshot SnapshotStation(Morlix& master, const std::vector<ScanCandidate>& candidates,
                                const ScanProgressCallback& progress = {});

/// A field of a module.
enum class StationField : uint8_t {
    Id,        ///< its module ID
    Aux,       ///< its aux byte
    Settings,  ///< its settings record
};

/// "id", "aux" or "settings": the field's name in files and journals.
const char* StationFieldName(StationField field);

/// One field that differs: what the module holds and what it is to hold.
struct FieldChange {
    StationField field = StationField::Id;  ///< which field
    uint8_t from = 0;                       ///< Id, Aux: the value now
    uint8_t to = 0;                         ///< Id, Aux: the value wanted
    ModuleSettings fromSettings{};          ///< Settings: the record now
    ModuleSettings toSettings{};            ///< Settings: the record wanted
};

/// A module whose fields differ from the wanted tree's, with its fields.
struct ModuleChange {
    bool master = false;              ///< the master, or a child
    uint8_t port = 0;                 ///< a child's port
    uint8_t at = 0;                   ///< the ID a child answers at now
    uint8_t id = 0;                   ///< the ID it is to answer at
    std::string place;                ///< its place in the file ("/master", ChildPlace)
    std::vector<FieldChange> fields;  ///< in the order Id, Aux, Settings
};

/// One write of a plan, read back when it is carried out.
struct PlanStep {
    bool master = false;                    ///< a write to the master, sent directly
    StationField field = StationField::Id;  ///< what it writes
    uint8_t port = 0;                       ///< a child's port
    uint8_t at = 0;                         ///< the ID a child answers at when it is written
    uint8_t from = 0;                       ///< Id, Aux: the value before
    uint8_t to = 0;                         ///< Id, Aux: the value written
    ModuleSettings fromSettings{};          ///< Settings: the record before
    ModuleSettings toSettings{};            ///< Settings: the record written
    /// The step that must have been read back as written first (the move that
    /// frees the ID this one writes, or the module's last move), or -1.
    long after = -1;
    std::size_t change = 0;  ///< the ModuleChange it belongs to
    /// A move to or from a cycle's temporary ID.
    bool temporary = false;
    /// A move of a cycle: its IDs in order, smallest first, each child moving
    /// to the next ID and the last to the first. Empty for other steps.
    std::vector<uint8_t> cycle;
};

/// A write as the journal hook hears of it, before it is sent and after its
/// read-back. Points into the plan and the apply: valid during the call.
struct JournalEntry {
    /// Sending: the write is about to go. ReadBack: it went and was read back
    /// (or could not be).
    enum class Phase : uint8_t { Sending, ReadBack };
    /// What came of it, once read back.
    enum class Result : uint8_t {
        Pending,   ///< Sending
        Done,      ///< read back as written
        NotTaken,  ///< read back, but not as written
        Failed,    ///< the exchange failed: it may or may not have been taken
    };
    Phase phase = Phase::Sending;                  ///< which of the two
    bool master = false;                           ///< the master, or a child
    uint8_t port = 0;                              ///< a child's port
    uint8_t id = 0;                                ///< the ID it answers at when written
    StationField field = StationField::Id;         ///< the field written
    uint8_t from = 0;                              ///< Id, Aux: the value before
    uint8_t to = 0;                                ///< Id, Aux: the value written
    const ModuleSettings* fromSettings = nullptr;  ///< Settings: the record before
    const ModuleSettings* toSettings = nullptr;    ///< Settings: the record written
    Result result = Result::Pending;               ///< ReadBack: what came of it
    const char* error = "";                        ///< NotTaken, Failed: why, without a line end
    bool temporary = false;                        ///< PlanStep::temporary
    const uint8_t* cycle = nullptr;                ///< PlanStep::cycle, null when empty
    std::size_t cycleLength = 0;                   ///< its length
};

/// Hears every write. Returning false before a write (Phase::Sending) stops
/// the apply there: that write and every later one is not sent, and what was
/// already queued goes out and is read back. Its answer after a read-back is
/// not used. It must not use the master.
using JournalHook = std::function<bool(const JournalEntry&)>;

/// One entry of a journal as read back from its file, with its bridge.
struct JournalRecord {
    std::string bridge;                                           ///< the bridge's serial number
    JournalEntry::Phase phase = JournalEntry::Phase::Sending;     ///< JournalEntry::phase
    bool master = false;                                          ///< JournalEntry::master
    uint8_t port = 0;                                             ///< JournalEntry::port
    uint8_t id = 0;                                               ///< JournalEntry::id
    StationField field = StationField::Id;                        ///< JournalEntry::field
    uint8_t from = 0;                                             ///< Id, Aux: JournalEntry::from
    uint8_t to = 0;                                               ///< Id, Aux: JournalEntry::to
    JournalEntry::Result result = JournalEntry::Result::Pending;  ///< JournalEntry::result
    bool temporary = false;                                       ///< JournalEntry::temporary
    std::vector<uint8_t> cycle;                                   ///< JournalEntry::cycle
};

/// What earlier applies wrote into the journal that this one appends to.
struct ApplyHistory {
    /// A journal is kept: this apply's writes are heard by a hook that
    /// appends them to where `records` came from. Without one, a plan with a
    /// cycle is refused.
    bool kept = false;
    /// The serial number of the bridge applied to; only its records count.
    std::string bridge;
    std::vector<JournalRecord> records;  ///< oldest first
};

/// What PlanStation found: the differences, and the writes that remove them.
struct StationPlan {
    /// Why the plan cannot be carried out, each at its place in the file;
    /// when not empty, `changes` and `steps` are empty and nothing may be
    /// written.
    std::vector<StationProblem> refusals;
    /// Every module whose fields differ, the master first, then the
    /// children in the order of the file; empty when the bridge matches.
    std::vector<ModuleChange> changes;
    /// The writes: the master's ID and aux byte, the children's IDs in the
    /// order they can be written, their aux bytes and settings, the master's
    /// settings last (they set the bridge's timeouts).
    std::vector<PlanStep> steps;
    /// Temporary IDs the cycles move through, one per cycle, as (port, ID).
    std::vector<ScanCandidate> temporaries;
    std::size_t forwardingRequests = 0;  ///< forwarding requests sent asking
};

/// What PlanStation refuses, from the tree alone, when no journal is kept:
/// each cycle of IDs, at its place. Empty when a journal is kept, when there
/// is no cycle, or when `wanted` is not valid (CheckStation says why).
std::vector<StationProblem> JournalNeeds(const Station& wanted, const ApplyHistory& history);

/// Asks the bridge what `wanted` names (the IDs its children answer at now
/// and are to answer at, their aux bytes and settings when named, free IDs
/// for the cycles' temporaries), works out where each child stands (after an
/// apply that stopped midway too: see ApplyHistory), and plans the writes.
/// Writes nothing. `wanted` must be valid as ParseStationFile checks it (each
/// port once, no ID given twice on a port); one that is not is refused.
StationPlan PlanStation(Morlix& master, const Station& wanted, const ApplyHistory& history);

/// What became of one step of a plan.
struct StepOutcome {
    /// Whether it took.
    enum class Result : uint8_t {
        Done,        ///< written and read back as written
        Failed,      ///< written, but not read back as written
        NotWritten,  ///< the step it waits for failed, the apply stopped first, or not tried
    };
    Result result = Result::NotWritten;  ///< whether it took
    std::string error;                   ///< why not; empty when Done
};

/// The outcome of ApplyStation.
struct ApplyResult {
    std::vector<StepOutcome> steps;  ///< one per step of the plan
    std::size_t done = 0;            ///< steps Done
    bool stopped = false;            ///< the journal hook stopped it
    /// The master stopped answering: the steps not yet sent were not written.
    bool masterLost = false;
    std::size_t forwardingRequests = 0;  ///< forwarding requests sent, failed ones included
};

/// Carries out a plan of PlanStation (which must not be refused) through
/// `master`: the master's own writes directly, the children's in full
/// forwarding requests, each write with its read-back behind it in the same
/// request. A step goes once the step it waits for has been read back as
/// written, and is not written when that one failed, so that two children
/// never share an ID. A move the read-back did not confirm is asked again
/// at its new and its old ID. `hook`, when set, hears every write before it
/// is sent and after its read-back, and may stop the apply (JournalHook).
/// Allocates when it starts, sized by the plan; each forwarding request
/// allocates nothing more.
ApplyResult ApplyStation(Morlix& master, const StationPlan& plan, const JournalHook& hook = {});

/// One field that does not match.
struct StationDifference {
    std::string place;                      ///< where the field is named in the file
    bool master = false;                    ///< the master, or a child
    uint8_t port = 0;                       ///< a child's port
    uint8_t id = 0;                         ///< the ID it is to answer at
    StationField field = StationField::Id;  ///< which field
    /// What was found: for Id, the ID the module reports, or nothing when no
    /// module answers at `id` (or, for a child's old ID, "still answers");
    /// the text says it.
    std::string message;
};

/// The outcome of VerifyStation.
struct VerifyResult {
    std::vector<StationDifference> differences;  ///< in the order of the file
    /// Empty when everything named was asked; else why not. Differences found
    /// are kept.
    std::string error;
    std::size_t forwardingRequests = 0;  ///< forwarding requests sent, failed ones included
};

/// Asks only what `wanted` names, as many to a forwarding request as fit:
/// the master's fields given; each child's ID, aux byte and settings as
/// given, at the ID it is to answer at; and at each old ID (`was`) that no
/// child is to take, that nothing answers there any more. Writes nothing.
VerifyResult VerifyStation(Morlix& master, const Station& wanted);

}  // namespace morlix::tree

#endif  // MORLIX_TREE_STATION_H
