/*
 * Splits the argument words, left to right, into options matched to their table rows and operands
 * kept in order. ReadWords does the walk, finding rows through FindLong and FindShort and asking
 * IsOption before it takes the following word as a value. Whether the subcommand takes an option,
 * or its value makes sense, is left to the code that reads the resulting Words.
 */
#include "programs/morlix/command_words.h"

#include "programs/morlix/values.h"

namespace morlix::cli {

// Returns the first row with this spelling; later rows of the same option may name other takers,
// so its takers alone do not settle who accepts it.
const OptionRow* FindLong(const std::string& spelling) {
    for (const OptionRow& o : kOptions) {
        if (spelling == o.spelling) return &o;
    }
    return nullptr;
}

// A letter of 0 marks a row without a short form and must never match.
const OptionRow* FindShort(char letter) {
    for (const OptionRow& o : kOptions) {
        if (o.letter != 0 && o.letter == letter) return &o;
    }
    return nullptr;
}

bool IsOption(const std::string& word) {
    if (word == "--") return true;
    if (word.rfind("--", 0) == 0) return FindLong(word.substr(0, word.find('='))) != nullptr;
    // A lone "-" is no option, so "--from -" can take it as its value.
    if (word.size() < 2 || word[0] != '-') return false;
    // Flags joined, perhaps ending in one that takes a value ("-jo").
    return FindShort(word[1]) != nullptr &&
           std::all_of(word.begin() + 1, word.end() - 1,
                       [](char c) {
                           const OptionRow* row = FindShort(c);
                           return row != nullptr && row->value == nullptr;
                       }) &&
           FindShort(word.back()) != nullptr;
}

Words ReadWords(const std::vector<std::string>& args) {
    Words words;
    bool optionsEnd = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        // A negative number ("-1") is an operand, so that it is refused as
        // the number it is, not as an unknown option.
        if (optionsEnd || word.empty() || word[0] != '-' || word == "-" ||
            (word[1] >= '0' && word[1] <= '9')) {
            words.operands.push_back(word);
            continue;
        }
        if (word == "--") {
            // The "--" itself is dropped; all later words become operands, even "--json".
            optionsEnd = true;
            continue;
        }
        if (word[1] != '-') {
            // Short flags, one or several in one word.
            for (std::size_t c = 1; c < word.size(); ++c) {
                const OptionRow* option = FindShort(word[c]);
                if (option == nullptr) {
                    throw UsageError{"unknown option " + Quoted("-" + std::string(1, word[c])) +
                                     (word.size() > 2 ? " in " + Quoted(word) : "")};
                }
                const std::string shown = "-" + std::string(1, word[c]);
                if (option->value == nullptr) {
                    words.given.push_back({option, shown, ""});
                    continue;
                }
                // One with a value takes the rest of the word ("-ofile"), or
                // the next word.
                if (c + 1 < word.size()) {
                    // The value is all that follows the letter, so in "-o=file" the "=" belongs to
                    // it.
                    words.given.push_back({option, shown, word.substr(c + 1)});
                } else if (i + 1 == args.size()) {
                    throw UsageError{shown + " needs a value (" + option->value + ")"};
                } else if (IsOption(args[i + 1])) {
                    throw UsageError{shown + " needs a value, not the option " + args[i + 1]};
                } else {
                    // Advancing i here keeps the value from being read again as a word of its own.
                    words.given.push_back({option, shown, args[++i]});
                }
                break;
            }
            continue;
        }
        // Cut at the first "=", so "--set=a=1" gives "--set" and the value "a=1".
        const std::size_t equals = word.find('=');
        const std::string spelling = word.substr(0, equals);
        const OptionRow* option = FindLong(spelling);
        if (option == nullptr) {
            throw UsageError{"unknown option " + Quoted(spelling)};
        }
        if (option->value == nullptr) {
            if (equals != std::string::npos) {
                throw UsageError{spelling + " takes no value, not " +
                                 Quoted(word.substr(equals + 1))};
            }
            words.given.push_back({option, spelling, ""});
            continue;
        }
        if (equals != std::string::npos) {
            // A value joined by "=" skips the IsOption test, so it may look like an option, or be
            // empty.
            words.given.push_back({option, spelling, word.substr(equals + 1)});
            continue;
        }
        if (i + 1 == args.size()) {
            throw UsageError{spelling + " needs a value (" + option->value + ")"};
        }
        if (IsOption(args[i + 1])) {
            throw UsageError{spelling + " needs a value, not the option " + args[i + 1]};
        }
        words.given.push_back({option, spelling, args[++i]});
    }
    return words;
}

}  // namespace morlix::cli
