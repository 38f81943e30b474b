// The words of the morlix command: each subcommand and each option once,
// with what help says of it. The command line is read by these rows
// (command_line.cpp) and the help is made from them (help.cpp), so that the
// two never disagree.
#ifndef PROGRAMS_MORLIX_OPTION_TABLE_H
#define PROGRAMS_MORLIX_OPTION_TABLE_H

#include <string>

#include "programs/morlix/subcommands.h"

namespace morlix::cli {

constexpr unsigned Bit(Subcommand s) { return 1u << static_cast<unsigned>(s); }
constexpr unsigned kEvery = ~0u;
constexpr unsigned kChildTakers = Bit(Subcommand::Id) | Bit(Subcommand::SetId) |
                                  Bit(Subcommand::Aux) | Bit(Subcommand::Settings) |
                                  Bit(Subcommand::Reset);

struct SubcommandRow {
    Subcommand subcommand;
    const char* name;
    const char* operands;  // as the usage line shows them
    const char* help;
};

inline constexpr SubcommandRow kSubcommands[] = {
    {Subcommand::List, "list", "", "Every attached bridge and the ID its master reports"},
    {Subcommand::Id, "id", "", "The master's ID, or a child's with --child"},
    {Subcommand::SetId, "set-id", " NEW",
     "Write an ID (NEW, 0 to 254) and succeed only when the module reads it back"},
    {Subcommand::Scan, "scan", "", "Which child IDs answer on which ports of the master"},
    {Subcommand::Aux, "aux", "", "Read or write the auxiliary byte"},
    {Subcommand::Settings, "settings", "",
     "Read or write the settings record: 8 raw bytes and a time in seconds"},
    {Subcommand::Reset, "reset", "", "Reset the master's USB port, or a child with --child"},
    {Subcommand::Renumber, "renumber", " [PORT:OLD=NEW...]",
     "Give many children new IDs in one go, the whole plan checked before any write"},
    {Subcommand::Export, "export", "",
     "The whole tree as a station file: master and children, IDs, aux bytes, settings"},
    {Subcommand::Diff, "diff", " FILE",
     "What apply would write to match FILE (status 0 matches, 1 differs, 2 bad FILE)"},
    {Subcommand::Apply, "apply", " FILE",
     "Make the tree match FILE: IDs first, then aux bytes and settings, every write read back"},
    {Subcommand::Verify, "verify", " FILE",
     "Ask what FILE names (status 0 when all matches, 1 with the differences)"},
    {Subcommand::Doctor, "doctor", "",
     "What stands between this user and the bridges, each finding with what to do"},
};

enum class OptionName {
    Help,
    Version,
    Device,
    Timeout,
    Json,
    Ascii,
    Verbose,
    Child,
    Ports,
    Ids,
    Set,
    From,
    Output,
    Journal,
    DryRun
};

struct OptionRow {
    OptionName name;
    const char* spelling;  // "--device"
    char letter;           // its short form, or 0
    const char* value;     // what its value is called, or null for a flag
    unsigned takers;       // the subcommands that take it; kEvery: a common option
    const char* help;
};

// One row per option and subcommand group that describes it its own way.
inline constexpr OptionRow kOptions[] = {
    {OptionName::Help, "--help", 'h', nullptr, kEvery, "Show this help and exit"},
    {OptionName::Version, "--version", 'V', nullptr, kEvery, "Show the version and exit"},
    {OptionName::Device, "--device", 0, "DEVICE", kEvery,
     "Bridge to use: index:N, serial:TEXT, id:N, usb:PATH or location:N"},
    {OptionName::Timeout, "--timeout", 0, "MS", kEvery,
     "Read and write timeout in milliseconds (default 2000)"},
    {OptionName::Json, "--json", 'j', nullptr, kEvery, "Write the result as JSON"},
    {OptionName::Ascii, "--ascii", 0, nullptr, kEvery, "Draw trees with plain ASCII characters"},
    {OptionName::Verbose, "--verbose", 'v', nullptr, kEvery,
     "Show each exchange on standard error: its bytes in hex, with times"},
    {OptionName::Child, "--child", 0, "PORT:ID", kChildTakers,
     "Act on the child with this port and ID instead of the master"},
    {OptionName::Ports, "--ports", 0, "LIST", Bit(Subcommand::Scan) | Bit(Subcommand::Export),
     "Ports to scan, such as 1-4 or 1,3 (default 1-4)"},
    {OptionName::Ids, "--ids", 0, "LIST", Bit(Subcommand::Scan) | Bit(Subcommand::Export),
     "IDs to ask on each port (default 0-254)"},
    {OptionName::Set, "--set", 0, "VALUE", Bit(Subcommand::Aux),
     "Write this byte (0 to 255 or 0x00 to 0xff), then read it back"},
    {OptionName::Set, "--set", 0, "KEY=VALUE", Bit(Subcommand::Settings),
     "bytes=HEX (8 bytes) and/or time=SECONDS; a part not given is kept"},
    {OptionName::From, "--from", 0, "FILE", Bit(Subcommand::Renumber),
     "Read the changes from FILE (- for standard input) instead of the command line"},
    {OptionName::Output, "--output", 'o', "FILE", Bit(Subcommand::Export),
     "Write the station file to FILE (replaced whole) instead of standard output"},
    {OptionName::Journal, "--journal", 0, "FILE", Bit(Subcommand::Diff),
     "The journal of earlier applies, which says how far a cycle of IDs came"},
    {OptionName::Journal, "--journal", 0, "FILE", Bit(Subcommand::Apply),
     "Log each write to FILE before it goes and after its read-back (a cycle of IDs needs it)"},
    {OptionName::DryRun, "--dry-run", 0, nullptr, Bit(Subcommand::Apply),
     "Show the writes apply would make, and make none"},
};

/// The help of the command (`subcommand` None) or of one subcommand, for a
/// program called `program` (help.cpp).
std::string HelpText(const std::string& program, Subcommand subcommand);

}  // namespace morlix::cli

#endif  // PROGRAMS_MORLIX_OPTION_TABLE_H
