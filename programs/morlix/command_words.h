// The first step of reading the morlix command's line: its words split
// into the options given, each found in the option table, and the operands.
// Nothing is checked here but that each word can be read.
#ifndef PROGRAMS_MORLIX_COMMAND_WORDS_H
#define PROGRAMS_MORLIX_COMMAND_WORDS_H

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "programs/morlix/option_table.h"

namespace morlix::cli {

/// The option spelled `spelling` ("--device"), or null.
const OptionRow* FindLong(const std::string& spelling);
/// The option with the short form `letter` ('j'), or null.
const OptionRow* FindShort(char letter);

/// Whether `word` is one of the options, so that an option left without its
/// value does not take the next option for it.
bool IsOption(const std::string& word);

/// One option as given.
struct Given {
    const OptionRow* option;  // the first row of its name
    std::string shown;        // as typed, for messages
    std::string value;
};

/// The words as read: the options given, in their order, and the operands.
struct Words {
    std::vector<Given> given;
    std::vector<std::string> operands;

    bool Has(OptionName name) const {
        return std::any_of(given.begin(), given.end(),
                           [&](const Given& g) { return g.option->name == name; });
    }
    std::size_t Count(OptionName name) const {
        return static_cast<std::size_t>(std::count_if(
            given.begin(), given.end(), [&](const Given& g) { return g.option->name == name; }));
    }
};

/// Splits the words into options and operands. Throws UsageError for a word
/// that cannot be read: an unknown option, a flag given a value, an option
/// without one.
Words ReadWords(const std::vector<std::string>& args);

}  // namespace morlix::cli

#endif  // PROGRAMS_MORLIX_COMMAND_WORDS_H
