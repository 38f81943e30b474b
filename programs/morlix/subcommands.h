// The subcommands of the morlix command: for each, what it is asked (its
// options, which the command line fills in), what it reports (what it
// found, what it wrote, what failed) and the function that does its work.
// A subcommand never writes to a stream: render.h turns its report into
// text or JSON, so that a subcommand and its output are each in one place.
//
// To add a subcommand NAME (see command.h for the whole list of steps):
// its Options and Report here with `Report Run(Session&, const NAMEOptions&)`,
// its file NAME.cpp, its alternative in SubcommandOptions and Result below,
// its render case in render.cpp, and its row in option_table.h.
#ifndef PROGRAMS_MORLIX_SUBCOMMANDS_H
#define PROGRAMS_MORLIX_SUBCOMMANDS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "morlix/master/bridge_selector.h"
#include "morlix/module/control_module.h"
#include "morlix/tree/renumber.h"
#include "morlix/tree/scan.h"
#include "morlix/tree/station.h"
#include "programs/morlix/command.h"
#include "programs/morlix/doctor/doctor.h"

namespace morlix::cli {

using morlix::master::BridgeInfo;
using morlix::master::BridgeSelector;
using morlix::master::MasterAnswer;
using morlix::tree::IdChange;

class Session;

/// The subcommands, in the order help lists them, then help itself.
enum class Subcommand {
    None,
    List,
    Id,
    SetId,
    Scan,
    Aux,
    Settings,
    Reset,
    Renumber,
    Export,
    Diff,
    Apply,
    Verify,
    Doctor,
    Help
};

/// The module a subcommand acts on: the master, or a child with --child.
struct Target {
    bool child = false;  ///< false: the master
    uint8_t port = 0;    ///< the child's port
    uint8_t id = 0;      ///< the child's ID
};

/// What failed, for the renderer to say.
struct Failure {
    int status = kExitFailed;  ///< kExitFailed, kExitUsage, or an interrupt's (130 for Ctrl-C)
    std::string message;       ///< what failed, without the program's name or a line end
    /// The library's or the module's own message that it rests on, which
    /// `message` quotes, for JSON's "moduleText"; none (null) when the
    /// failure is the command's own finding.
    std::optional<std::string> moduleText;
    /// The bridges to choose from, listed after the message.
    std::vector<BridgeInfo> offered;
    /// A usage error of the words themselves: the text points at --help.
    bool helpHint = false;
    /// Each of several problems, listed after the message, and how many
    /// more there are than the list holds.
    std::vector<std::string> problems;
    std::size_t moreProblems = 0;
};

// --- help and version -------------------------------------------------------

/// `help [SUBCOMMAND]`, --help and -h.
struct HelpOptions {
    Subcommand about = Subcommand::None;  ///< None: the command's own help
};
struct HelpReport {
    std::string text;  ///< the help, every line ended
};

/// --version and -V.
struct VersionOptions {};
struct VersionReport {
    std::string version;  ///< the version number
};

// --- list -------------------------------------------------------------------

struct ListOptions {};
struct ListReport {
    std::vector<BridgeInfo> bridges;    ///< those --device names (every one without it)
    std::vector<MasterAnswer> answers;  ///< their masters' answers, in their order
};

// --- id ---------------------------------------------------------------------

struct IdOptions {
    Target target;  ///< --child
};
struct IdReport {
    Target target;
    uint8_t reportedId = 0;  ///< the ID the module reported
};

// --- set-id -----------------------------------------------------------------

struct SetIdOptions {
    Target target;      ///< --child
    uint8_t newId = 0;  ///< NEW
};
struct SetIdReport {
    Target target;      ///< by the ID it had
    uint8_t newId = 0;  ///< the ID written and read back
};

// --- scan -------------------------------------------------------------------

struct ScanOptions {
    std::vector<uint8_t> ports;  ///< --ports, 1-4 when not given
    std::vector<uint8_t> ids;    ///< --ids, 0-254 when not given
};
struct ScanReport {
    uint8_t masterId = 0;        ///< the master's own ID
    std::vector<uint8_t> ports;  ///< the ports scanned
    morlix::tree::ScanResult result;
};

// --- aux --------------------------------------------------------------------

struct AuxOptions {
    Target target;               ///< --child
    std::optional<uint8_t> set;  ///< --set's byte
};
struct AuxReport {
    Target target;
    uint8_t aux = 0;  ///< the byte read (back)
};

// --- settings ---------------------------------------------------------------

/// What settings --set writes; a part not given keeps what the module holds.
struct SettingsChange {
    bool bytesGiven = false;         ///< bytes= was given
    std::array<uint8_t, 8> bytes{};  ///< the setting bytes
    bool timeGiven = false;          ///< time= was given
    float time = 0;                  ///< the time in seconds
};
struct SettingsOptions {
    Target target;                      ///< --child
    std::optional<SettingsChange> set;  ///< --set's parts
};
struct SettingsReport {
    Target target;
    ModuleSettings settings{};  ///< the record read (back)
};

// --- reset ------------------------------------------------------------------

struct ResetOptions {
    Target target;  ///< --child
};
struct ResetReport {
    Target target;
};

// --- renumber ---------------------------------------------------------------

struct RenumberOptions {
    std::vector<IdChange> changes;    ///< the operands, or (after Prepare) --from's
    std::optional<std::string> from;  ///< --from's FILE, "-" for standard input
    // From Prepare:
    morlix::tree::PlanOrder order;   ///< the plan's order
    std::vector<std::size_t> lines;  ///< --from: the line of each change in the file
    std::string source;              ///< --from: the file as messages name it
};
struct RenumberReport {
    std::vector<IdChange> plan;
    morlix::tree::RenumberResult result;
    std::size_t forwardingRequests = 0;  ///< the run's, the probes' included
};

// --- export, diff, apply, verify: a station's tree as a file ----------------

struct ExportOptions {
    std::vector<uint8_t> ports;         ///< --ports, 1-4 when not given
    std::vector<uint8_t> ids;           ///< --ids, 0-254 when not given
    std::optional<std::string> output;  ///< -o FILE; none: standard output
};
struct ExportReport {
    morlix::tree::Station station;      ///< the tree read
    std::string text;                   ///< its file
    std::optional<std::string> output;  ///< where the file went; none: standard output
    std::size_t children = 0;           ///< children in it
    std::size_t forwardingRequests = 0;
};

/// A station file as diff, apply and verify take it (FILE, "-" for
/// standard input), read by their Prepare.
struct StationInput {
    std::string path;               ///< FILE as given
    morlix::tree::Station station;  ///< what it says
};

struct DiffOptions {
    StationInput file;
    std::optional<std::string> journal;  ///< --journal FILE, read only
    morlix::tree::ApplyHistory history;  ///< its entries, from Prepare
};
struct DiffReport {
    std::string file;                ///< FILE as given
    morlix::tree::StationPlan plan;  ///< what apply would write
};

struct ApplyOptions {
    StationInput file;
    bool dryRun = false;                 ///< --dry-run: plan, write nothing
    std::optional<std::string> journal;  ///< --journal FILE, appended to
    morlix::tree::ApplyHistory history;  ///< its entries, from Prepare
};
struct ApplyReport {
    std::string file;  ///< FILE as given
    bool dryRun = false;
    morlix::tree::StationPlan plan;
    morlix::tree::ApplyResult result;    ///< one outcome per step; none on a dry run
    std::size_t forwardingRequests = 0;  ///< the plan's asking and the writes'
};

struct VerifyOptions {
    StationInput file;
};
struct VerifyReport {
    std::string file;  ///< FILE as given
    morlix::tree::VerifyResult result;
};

// --- doctor -----------------------------------------------------------------

struct DoctorOptions {};
struct DoctorReport {
    doctor::Report report;  ///< every finding, with what to do (doctor/doctor.h)
};

// ----------------------------------------------------------------------------

/// What the command line asks a subcommand to do.
using SubcommandOptions =
    std::variant<HelpOptions, VersionOptions, ListOptions, IdOptions, SetIdOptions, ScanOptions,
                 AuxOptions, SettingsOptions, ResetOptions, RenumberOptions, ExportOptions,
                 DiffOptions, ApplyOptions, VerifyOptions, DoctorOptions>;

/// What a subcommand found or wrote; monostate when it got nowhere.
using Result =
    std::variant<std::monostate, HelpReport, VersionReport, ListReport, IdReport, SetIdReport,
                 ScanReport, AuxReport, SettingsReport, ResetReport, RenumberReport, ExportReport,
                 DiffReport, ApplyReport, VerifyReport, DoctorReport>;

/// One run of a subcommand: what it has to show and what failed, both
/// possible at once (a scan that could not ask every pair shows the rest).
struct Report {
    // Out of line (session.cpp): GCC 12 at -O2 takes the optional members'
    // moves inlined into each subcommand's return for reads of unset
    // values, a false -Wmaybe-uninitialized.
    Report();
    Report(const Report&);
    Report(Report&&) noexcept;
    Report& operator=(const Report&);
    Report& operator=(Report&&) noexcept;
    ~Report();

    Result result;
    std::optional<Failure> failure;
    /// The bridge the subcommand used, once its master was open; the
    /// command fills it in from the session.
    std::optional<BridgeInfo> bridge;
    /// The exit status when nothing failed: kExitOk, or doctor's
    /// kExitFailed when a finding needs action.
    int status = kExitOk;
    /// What the user should know though nothing failed, each without the
    /// program's name or a line end; shown on standard error.
    std::vector<std::string> warnings;
};

/// Whether a subcommand stops between its steps at an interrupt, to say
/// what it wrote before the program ends (Session::interrupted): renumber,
/// whose writes go out in many forwarding requests.
template <typename Options>
constexpr bool StopsAtInterrupts(const Options&) {
    return false;
}
constexpr bool StopsAtInterrupts(const RenumberOptions&) { return true; }

/// Whether a subcommand touches a device: help and version never do.
template <typename Options>
constexpr bool UsesDevices(const Options&) {
    return true;
}
constexpr bool UsesDevices(const HelpOptions&) { return false; }
constexpr bool UsesDevices(const VersionOptions&) { return false; }

/// What a subcommand checks before any device is touched, so that its
/// failure is a usage error that leaves everything as it was; none unless
/// it says so.
template <typename Options>
std::optional<Failure> Prepare(Options&) {
    return std::nullopt;
}
/// Reads --from and orders the plan (renumber.cpp).
std::optional<Failure> Prepare(RenumberOptions& options);
/// Read the station file, and the journal when one is given (station_io.cpp).
std::optional<Failure> Prepare(DiffOptions& options);
std::optional<Failure> Prepare(ApplyOptions& options);
std::optional<Failure> Prepare(VerifyOptions& options);

Report Run(Session& session, const HelpOptions& options);      // help.cpp
Report Run(Session& session, const VersionOptions& options);   // help.cpp
Report Run(Session& session, const ListOptions& options);      // list.cpp
Report Run(Session& session, const IdOptions& options);        // id.cpp
Report Run(Session& session, const SetIdOptions& options);     // set_id.cpp
Report Run(Session& session, const ScanOptions& options);      // scan.cpp
Report Run(Session& session, const AuxOptions& options);       // aux.cpp
Report Run(Session& session, const SettingsOptions& options);  // settings.cpp
Report Run(Session& session, const ResetOptions& options);     // reset.cpp
Report Run(Session& session, const RenumberOptions& options);  // renumber.cpp
Report Run(Session& session, const ExportOptions& options);    // export.cpp
Report Run(Session& session, const DiffOptions& options);      // diff.cpp
Report Run(Session& session, const ApplyOptions& options);     // apply.cpp
Report Run(Session& session, const VerifyOptions& options);    // verify.cpp
Report Run(Session& session, const DoctorOptions& options);    // doctor.cpp

/// "the master" or "child PORT:ID".
std::string TargetName(const Target& target);

/// A report of `failure` alone.
Report Failed(Failure failure);

}  // namespace morlix::cli

#endif  // PROGRAMS_MORLIX_SUBCOMMANDS_H
