// What the command line asks of the morlix command: the strict number and
// argument parsers, and the words of the command line read into one value.
// Pure functions, so that each rule is tested by a table of cases; a bad
// argument is a UsageError that names it in the command's own words.
#ifndef PROGRAMS_MORLIX_ARGUMENTS_H
#define PROGRAMS_MORLIX_ARGUMENTS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "morlix/tree/renumber.h"

namespace morlixcli {

/// A bad argument, found before anything is opened.
struct UsageError {
    std::string message;  ///< what is wrong, without the program's name
};

/// Decimal digits only, from `min` to `max`: no sign, blank, base prefix or
/// fraction. `what` names the argument in the message.
uint64_t ParseDecimal(const std::string& text, uint64_t max, const std::string& what,
                      uint64_t min = 0);

/// A module ID, 0 to 254 (255 is the master's own).
uint8_t ParseModuleId(const std::string& text, const std::string& what);

/// A port of the master, 0 to 255.
uint8_t ParsePort(const std::string& text, const std::string& what);

/// A byte in decimal (0 to 255) or in hex with 0x (0x00 to 0xff).
uint8_t ParseByte(const std::string& text, const std::string& what);

/// "1,3,5-7": numbers and ranges from 0 to `max`, sorted, each once.
std::vector<uint8_t> ParseList(const std::string& text, uint64_t max, const std::string& what);

/// A time in seconds, 0 to 4294966: digits with at most one decimal point
/// and digits on at least one side of it ("5", "5.", ".5", "1.25"); no sign
/// or exponent.
float ParseSeconds(const std::string& text);

/// Eight bytes as 16 hex digits, optionally with ':' between the bytes.
std::array<uint8_t, 8> ParseSettingBytes(const std::string& text);

/// Which bridge --device names.
struct DeviceChoice {
    enum class Kind { Any, Index, Serial, Id } kind = Kind::Any;  ///< Any: --device not given
    uint32_t index = 0;  ///< Index: the place in the device list
    std::string serial;  ///< Serial: the USB serial number
    uint8_t id = 0;      ///< Id: the ID its master reports
};

/// index:N, serial:TEXT or id:N.
DeviceChoice ParseDevice(const std::string& text);

/// The module a subcommand acts on: the master, or a child with --child.
struct Target {
    bool child = false;  ///< false: the master
    uint8_t port = 0;    ///< the child's port
    uint8_t id = 0;      ///< the child's ID
};

/// PORT:ID, such as 1:5.
Target ParseChild(const std::string& text);

/// One change of a plan, the library's: the child on `port` with ID `oldId`
/// is to get `newId`.
using morlix::tree::IdChange;

/// "PORT:OLD=NEW", each part decimal: PORT 0 to 255, OLD and NEW 0 to 254.
/// Throws UsageError naming the change.
IdChange ParseIdChange(const std::string& text);

/// The most a plan file may hold, as much as the emulated bus's state file:
/// far more than a change for every child of 256 ports takes.
constexpr std::size_t kMaxPlanBytes = 16 * 1024 * 1024;

/// Reads a whole plan from `in` (an open file, or standard input), which
/// `source` names in messages. It reads in pieces and stops at the first
/// byte past kMaxPlanBytes, so an input that never ends (/dev/zero) is
/// refused at once. Throws UsageError "cannot read the changes from SOURCE"
/// with the system's reason (errno as the open left it, for a stream
/// that did not open), or with the cap when the input is larger.
std::string ReadPlanInput(std::istream& in, const std::string& source);

/// A plan as --from gives it: changes separated by blanks, tabs or line
/// ends (LF or CRLF); '#' begins a comment that runs to the line's end.
/// `source` names the file in messages, which give the line number. Throws
/// UsageError.
std::vector<IdChange> ParsePlanText(const std::string& text, const std::string& source);

/// What settings --set writes; a part not given keeps what the module holds.
struct SettingsChange {
    bool bytesGiven = false;         ///< bytes= was given
    std::array<uint8_t, 8> bytes{};  ///< the setting bytes
    bool timeGiven = false;          ///< time= was given
    float time = 0;                  ///< the time in seconds
};

/// bytes=HEX and time=SECONDS, each at most once, from the --set values
/// (each already split at ',').
SettingsChange ParseSettingsChange(const std::vector<std::string>& items);

/// The subcommands, in the order help lists them.
enum class Subcommand { None, List, Id, SetId, Scan, Aux, Settings, Reset, Renumber };

/// A subcommand's name as typed, "" for None.
const char* SubcommandName(Subcommand subcommand);

/// The largest --timeout, an hour, far beyond any module.
constexpr uint64_t kMaxTimeoutMs = 3600000;

/// The whole command line, checked.
struct CommandLine {
    enum class Action { Run, Help, Version } action = Action::Run;  ///< what to do
    /// Run: the one to run. Help: whose help (None for the command's own).
    Subcommand subcommand = Subcommand::None;
    bool json = false;              ///< --json, -j
    bool ascii = false;             ///< --ascii
    bool verbose = false;           ///< --verbose, -v
    DeviceChoice device;            ///< --device; kind Any when not given
    uint32_t timeoutMs = 0;         ///< --timeout; 0 when not given
    Target target;                  ///< --child
    uint8_t newId = 0;              ///< set-id's NEW
    std::vector<uint8_t> ports;     ///< scan --ports (1-4 when not given)
    std::vector<uint8_t> ids;       ///< scan --ids (0-254 when not given)
    bool auxGiven = false;          ///< aux --set was given
    uint8_t aux = 0;                ///< aux --set's byte
    bool settingsGiven = false;     ///< settings --set was given
    SettingsChange settings;        ///< settings --set's parts
    std::vector<IdChange> changes;  ///< renumber's changes given as operands
    bool fromGiven = false;         ///< renumber --from was given
    std::string from;               ///< renumber --from's FILE, "-" for standard input
};

/// Reads the arguments after the program's name. Options go before or after
/// the subcommand; "--name=value" is "--name value"; short flags may be
/// joined ("-jv"); after "--" every word is an operand (the subcommand, then
/// its own). `help [SUBCOMMAND]` asks for help as --help does. Throws
/// UsageError for the first thing wrong: an unknown option or subcommand,
/// an option the subcommand does not take, an option without its value or
/// given twice, an operand too many, or a value out of its range.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

/// The help of the command (`subcommand` None) or of one subcommand, for a
/// program called `program`.
std::string HelpText(const std::string& program, Subcommand subcommand);

}  // namespace morlixcli

#endif  // PROGRAMS_MORLIX_ARGUMENTS_H
