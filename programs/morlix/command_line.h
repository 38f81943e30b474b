// What the command line asks of the morlix command, read in three steps:
// the subcommand chosen (help and the version included), the common options
// applied, then that subcommand's own operands and options checked into its
// options struct (subcommands.h). Pure functions; a bad argument is a
// UsageError that names it in the command's own words.
#ifndef PROGRAMS_MORLIX_COMMAND_LINE_H
#define PROGRAMS_MORLIX_COMMAND_LINE_H

#include <cstdint>
#include <string>
#include <vector>

#include "programs/morlix/subcommands.h"
#include "programs/morlix/values.h"

namespace morlix::cli {

/// The largest --timeout, an hour, far beyond any module.
constexpr uint64_t kMaxTimeoutMs = 3600000;

/// The options every subcommand takes.
struct CommonOptions {
    bool json = false;       ///< --json, -j
    bool ascii = false;      ///< --ascii
    bool verbose = false;    ///< --verbose, -v
    BridgeSelector device;   ///< --device; kind Any when not given
    uint32_t timeoutMs = 0;  ///< --timeout; MORLIX_DEFAULT_TIMEOUT_MS when not given
};

/// The whole command line, checked.
struct CommandLine {
    Subcommand subcommand = Subcommand::None;  ///< the one named (for help, whose help)
    CommonOptions common;
    SubcommandOptions options;  ///< what to do: help, the version or a subcommand
};

/// A subcommand's name as typed, "" for None.
const char* SubcommandName(Subcommand subcommand);

/// Reads the arguments after the program's name. Options go before or after
/// the subcommand; "--name=value" is "--name value"; short flags may be
/// joined ("-jv"); after "--" every word is an operand (the subcommand, then
/// its own). `help [SUBCOMMAND]` asks for help as --help does. Throws
/// UsageError for the first thing wrong in the order of the steps: a word
/// that cannot be read (an unknown option, one without its value), the
/// subcommand (unknown, or none), a common option (given twice, a bad
/// value), then the subcommand's own operands and options (one it does not
/// take, one given twice, an operand too many, a value out of its range).
CommandLine ParseCommandLine(const std::vector<std::string>& args);

}  // namespace morlix::cli

#endif  // PROGRAMS_MORLIX_COMMAND_LINE_H
