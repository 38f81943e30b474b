// help and the version: the help made from the words' own table, so that
// it names every option the command line takes and no other.
#include <string>

#include "programs/morlix/option_table.h"
#include "programs/morlix/session.h"
#include "programs/morlix/subcommands.h"

#ifndef MORLIX_VERSION
// A build that defines no version still compiles, and --version then prints "unknown".
#define MORLIX_VERSION "unknown"
#endif

namespace morlix::cli {

std::string HelpText(const std::string& program, Subcommand subcommand) {
    std::string text;
    // The help text starts at column 24. "  -h, --help" is 12 characters long and gets 12 blanks;
    // "  renumber [PORT:OLD=NEW...]" is 28 long, so its help goes to the next line behind 24
    // blanks. A left side of exactly 24 wraps as well, or the two would touch.
    const auto row = [&](const std::string& left, const char* help) {
        std::string shown = "  " + left;
        shown +=
            shown.size() < 24 ? std::string(24 - shown.size(), ' ') : "\n" + std::string(24, ' ');
        text += shown + help + "\n";
    };
    const SubcommandRow* named = nullptr;
    for (const SubcommandRow& s : kSubcommands) {
        if (s.subcommand == subcommand) named = &s;
    }
    // The table has no row for Subcommand::None, so the pointer stays null for it and the help of
    // the whole command is made.
    if (named == nullptr) {
        text +=
            "Finds, chooses, scans and configures Morlix modules behind FTDI USB bridges.\n"
            "Usage: " +
            program +
            " [OPTIONS] SUBCOMMAND\n"
            "       " +
            program + " help [SUBCOMMAND]\n\nSubcommands:\n";
        for (const SubcommandRow& s : kSubcommands) row(s.name + std::string(s.operands), s.help);
    } else {
        text += std::string(named->help) + "\nUsage: " + program + " " + named->name +
                " [OPTIONS]" + named->operands + "\n";
    }
    text += "\nOptions:\n";
    for (const OptionRow& o : kOptions) {
        // The general help lists just the rows marked kEvery. A subcommand's help lists the rows
        // whose mask holds its bit, and kEvery has all bits set, so the common options appear
        // there too. Of the two --set rows, aux gets VALUE and settings gets KEY=VALUE.
        if (named == nullptr ? o.takers != kEvery : (o.takers & Bit(subcommand)) == 0) continue;
        std::string left = o.letter != 0 ? "-" + std::string(1, o.letter) + ", " : "";
        left += o.spelling;
        if (o.value != nullptr) left += " " + std::string(o.value);
        row(left, o.help);
    }
    text +=
        "\nCommon options go before or after the subcommand; short flags may be joined, as -jv.\n\n"
        "DEVICE is index:N (the bridge at that place in `list`), serial:TEXT (its USB serial\n"
        "number), id:N (the bridge whose master reports ID N), usb:PATH (its USB port, such\n"
        "as 1-2.3) or location:N (its location ID, as `list` shows it). With one bridge\n"
        "attached it is taken; with several, every subcommand but list and doctor needs\n"
        "--device.\n\n"
        "Exit status: 0 success, 1 a device or module failed (doctor: a finding needs action),\n"
        "2 a usage error (nothing written).\n";
    return text;
}

Report Run(Session& session, const HelpOptions& options) {
    Report report;
    report.result = HelpReport{HelpText(session.program(), options.about)};
    return report;
}

Report Run(Session&, const VersionOptions&) {
    Report report;
    report.result = VersionReport{MORLIX_VERSION};
    return report;
}

}  // namespace morlix::cli
