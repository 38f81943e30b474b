/*
 * Turns the text of a plan into a list of ID changes. ReadPlanInput takes in a whole stream within
 * a size limit, and ParsePlanText cuts such text into lines and words and hands each word to
 * ParseIdChange. Problems are thrown as UsageError, so a caller gets a complete list or none. How
 * changes relate to each other is not examined here.
 */
#include "programs/morlix/renumber_plan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace morlix::cli {

IdChange ParseIdChange(const std::string& text) {
    // The first colon and first equals sign divide the text: in "1:5=9" they are at 1 and 3,
    // giving "1", "5" and "9". Text such as "5=1:9" is refused by the order test.
    const std::size_t colon = text.find(':');
    const std::size_t equals = text.find('=');
    if (colon == std::string::npos || equals == std::string::npos || equals < colon) {
        throw UsageError{"a change is PORT:OLD=NEW, such as 1:5=9, not '" + text + "'"};
    }
    const std::string what = "in the change '" + text + "', ";
    IdChange change;
    change.port = ParsePort(text.substr(0, colon), what + "the port");
    change.oldId = ParseModuleId(text.substr(colon + 1, equals - colon - 1), what + "the old ID");
    change.newId = ParseModuleId(text.substr(equals + 1), what + "the new ID");
    return change;
}

std::string ReadPlanInput(std::istream& in, const std::string& source) {
    const std::string what = "cannot read the changes from " + source;
    const auto failed = [&what] {
        // Copied before the message is built, since building strings may change errno. Zero means
        // no known reason, and none is added.
        const int error = errno;
        return UsageError{what +
                          (error != 0 ? std::string(": ") + std::strerror(error) : std::string())};
    };
    // A file that did not open: errno says why.
    if (!in) throw failed();
    std::string text;
    char chunk[64 * 1024];
    errno = 0;
    // A failed read (a directory opens as a file on POSIX systems, and only
    // reading it fails) sets the stream's badbit; errno says why.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
        // Checked after each chunk, so endless input is stopped at most one chunk past the limit.
        if (text.size() > kMaxPlanBytes) {
            throw UsageError{what + ": it holds more than " +
                             std::to_string(kMaxPlanBytes / (1024 * 1024)) +
                             " MiB, the most a plan may"};
        }
    }
    // Only a clean end of input counts as success.
    if (in.bad() || !in.eof()) throw failed();
    return text;
}

std::vector<IdChange> ParsePlanText(const std::string& text, const std::string& source) {
    std::vector<IdChange> plan;
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    // A last line without a newline ends at text.size(), through std::min; start then becomes size
    // + 1 and the loop stops.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        ++lineNumber;
        std::string line = text.substr(start, end - start);
        // Without a '#' find gives npos, and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        std::size_t word = 0;
        while (true) {
            word = line.find_first_not_of(" \t\r", word);
            if (word == std::string::npos) break;
            const std::size_t wordEnd = std::min(line.find_first_of(" \t\r", word), line.size());
            try {
                plan.push_back(ParseIdChange(line.substr(word, wordEnd - word)));
            } catch (const UsageError& error) {
                // Thrown again with the source and line, which ParseIdChange does not know.
                throw UsageError{source + ", line " + std::to_string(lineNumber) + ": " +
                                 error.message};
            }
            word = wordEnd;
        }
        start = end + 1;
    }
    return plan;
}

}  // namespace morlix::cli
