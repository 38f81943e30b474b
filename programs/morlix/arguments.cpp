/*
 * Turns the words of a command line into a checked CommandLine and throws UsageError, with a
 * message for the user, at the first thing it cannot accept. ParseCommandLine first sorts the
 * words into options and operands, then finds the subcommand, and last checks each option against
 * the tables and hands its value to one of the strict parsers above. HelpText prints from the same
 * tables, so what is accepted and what is shown stay in step. A plan named by --from is only noted
 * in the CommandLine; ReadPlanInput and ParsePlanText fetch and parse it as separate calls.
 */
#include "programs/morlix/arguments.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "morlix/master/morlix.h"

namespace morlixcli {
namespace {

// The largest settings time whose derived timeout, (t + 1) * 1000 ms, still
// fits the 32 bits of the master's timeout.
constexpr double kMaxTimeSeconds = 4294966.0;

// ASCII tests that take any char, the bytes of UTF-8 text included.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// True for empty text as well, so a caller that needs at least one digit must test for that
// itself.
bool AllDigits(const std::string& text) { return std::all_of(text.begin(), text.end(), IsDigit); }
bool AllHexDigits(const std::string& text) {
    return std::all_of(text.begin(), text.end(), IsHexDigit);
}

}  // namespace

// --- strict numbers ------------------------------------------------------

// Decimal digits only: no sign, blank, base prefix or fraction.
uint64_t ParseDecimal(const std::string& text, uint64_t max, const std::string& what,
                      uint64_t min) {
    const std::string range = "from " + std::to_string(min) + " to " + std::to_string(max);
    // Nineteen digits are at most 9999999999999999999, which still fits 64 bits, so the stoull
    // below cannot overflow and throw an exception of its own. Leading zeros count towards the 19.
    if (text.empty() || text.size() > 19 || !AllDigits(text)) {
        throw UsageError{what + " must be a decimal number " + range + ", not '" + text + "'"};
    }
    const uint64_t value = std::stoull(text);
    if (value < min || value > max) {
        throw UsageError{what + " must be " + range + ", not " + text};
    }
    return value;
}

// Gives the master's ID a message of its own before the general range check. The length test comes
// before stoull so that a long run of digits cannot overflow it; such text goes on to
// ParseDecimal, which refuses it as a usage error.
uint8_t ParseModuleId(const std::string& text, const std::string& what) {
    if (!text.empty() && AllDigits(text) && text.size() < 19 && std::stoull(text) == CM_MASTER_ID) {
        throw UsageError{what + " 255 is reserved for the master; module IDs are 0 to 254"};
    }
    return static_cast<uint8_t>(ParseDecimal(text, 254, what));
}

// The maximum of 255 makes the cast lossless; unlike a module ID, a port may be 255.
uint8_t ParsePort(const std::string& text, const std::string& what) {
    return static_cast<uint8_t>(ParseDecimal(text, 255, what));
}

// A byte in decimal (0 to 255) or in hex with 0x (0x00 to 0xff).
uint8_t ParseByte(const std::string& text, const std::string& what) {
    // A bare "0x" is too short for this branch and fails the decimal test below, because x is not
    // a digit.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const std::string digits = text.substr(2);
        // One or two digits: "0x5" is 5 and "0xff" is 255, while "0x005" is refused although its
        // value would fit.
        if (digits.size() <= 2 && AllHexDigits(digits)) {
            return static_cast<uint8_t>(std::stoul(digits, nullptr, 16));
        }
        throw UsageError{what + " must be a byte, 0 to 255 or 0x00 to 0xff, not '" + text + "'"};
    }
    // The tests run from left to right, so stoul sees one to three digits and cannot throw. "007"
    // is accepted as 7, "0007" is refused for its length.
    if (text.empty() || !AllDigits(text) || text.size() > 3 || std::stoul(text) > 255) {
        throw UsageError{what + " must be a byte, 0 to 255 or 0x00 to 0xff, not '" + text + "'"};
    }
    return static_cast<uint8_t>(std::stoul(text));
}

// "1,3,5-7": numbers and ranges from 0 to `max`, sorted, each once.
std::vector<uint8_t> ParseList(const std::string& text, uint64_t max, const std::string& what) {
    // One flag for each possible value makes overlaps and repeats collapse and gives the sorted
    // order for free: "5-7,1,6" comes out as 1, 5, 6, 7. A max above 255 would be cut off by the
    // cast to a byte further down.
    std::vector<bool> chosen(max + 1, false);
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        // After the last comma the count is npos - start, which substr clips to the end of the
        // text. An empty item, as in "1,,3" or after a trailing comma, is refused by ParseDecimal.
        const std::string item = text.substr(start, comma - start);
        const std::size_t dash = item.find('-');
        uint64_t first = 0;
        uint64_t last = 0;
        if (dash == std::string::npos) {
            first = last = ParseDecimal(item, max, what);
        } else {
            // The split is at the first dash, so "1-2-3" leaves "2-3" as the upper end and "-5"
            // leaves an empty lower end; ParseDecimal refuses both.
            first = ParseDecimal(item.substr(0, dash), max, what);
            last = ParseDecimal(item.substr(dash + 1), max, what);
            if (first > last) {
                throw UsageError{what + " range '" + item + "' runs backwards"};
            }
        }
        for (uint64_t value = first; value <= last; ++value) {
            chosen[value] = true;
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    std::vector<uint8_t> values;
    for (uint64_t value = 0; value <= max; ++value) {
        if (chosen[value]) {
            values.push_back(static_cast<uint8_t>(value));
        }
    }
    return values;
}

// A time in seconds: digits with at most one decimal point, no sign or
// exponent; digits on at least one side of the point.
float ParseSeconds(const std::string& text) {
    const std::string why =
        "time must be seconds from 0 to 4294966, such as 1.5, not '" + text + "'";
    const std::size_t point = text.find('.');
    // Without a point, substr gets npos as its count and takes the whole text.
    const std::string whole = text.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    const auto digits = AllDigits;
    // "5." and ".5" are both times; "." alone is none.
    if (text.empty() || text.size() > 32 || (whole.empty() && fraction.empty()) || !digits(whole) ||
        !digits(fraction)) {
        throw UsageError{why};
    }
    // The checks above let through digits and one point at most, so the forms strtod would also
    // read, such as "1e3", "inf" or "0x10", do not get here.
    const double value = std::strtod(text.c_str(), nullptr);
    // Put as a negated range so that a value that compares false with everything would be refused
    // too.
    if (!(value >= 0.0 && value <= kMaxTimeSeconds)) {
        throw UsageError{why};
    }
    // Rounding to float cannot push the time over the limit: 4294966 is below 2^24, so a float
    // holds it exactly and smaller values round to it at most.
    return static_cast<float>(value);
}

// Eight bytes as 16 hex digits, optionally with ':' between the bytes.
std::array<uint8_t, 8> ParseSettingBytes(const std::string& text) {
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Colons are dropped only where a separator belongs, at positions 2, 5, 8 and so on. One
        // at any other place stays in the digits and fails the hex test.
        if (text[i] == ':' && i % 3 == 2) {
            continue;
        }
        digits += text[i];
    }
    const bool separated = text.find(':') != std::string::npos;
    // With separators the length must be 16 digits plus 7 colons, 23 in all. This refuses text
    // separated in part: "00:11223344556677" yields 16 digits but is 17 characters long.
    if (digits.size() != 16 || !AllHexDigits(digits) || (separated && text.size() != 23)) {
        throw UsageError{
            "bytes must be 8 bytes in hex, such as 0011223344556677 or "
            "00:11:22:33:44:55:66:77, not '" +
            text + "'"};
    }
    std::array<uint8_t, 8> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Byte i comes from digits 2i and 2i + 1, so the bytes keep the order in which they were
        // typed.
        bytes[i] = static_cast<uint8_t>(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
    }
    return bytes;
}

// --- what the arguments ask for -----------------------------------------

DeviceChoice ParseDevice(const std::string& text) {
    // The split is at the first colon, so a serial number may hold colons itself: "serial:A:B"
    // asks for "A:B".
    DeviceChoice choice;
    const std::size_t colon = text.find(':');
    const std::string kind = text.substr(0, colon);
    const std::string value = colon == std::string::npos ? "" : text.substr(colon + 1);
    if (colon == std::string::npos) {
        throw UsageError{"--device takes index:N, serial:TEXT or id:N, not '" + text + "'"};
    }
    if (kind == "index") {
        choice.kind = DeviceChoice::Kind::Index;
        choice.index = static_cast<uint32_t>(ParseDecimal(value, 0x7fffffff, "--device index"));
    } else if (kind == "serial") {
        if (value.empty()) {
            throw UsageError{"--device serial: needs a serial number"};
        }
        choice.kind = DeviceChoice::Kind::Serial;
        choice.serial = value;
    } else if (kind == "id") {
        choice.kind = DeviceChoice::Kind::Id;
        choice.id = ParseModuleId(value, "--device id");
    } else {
        throw UsageError{"--device takes index:N, serial:TEXT or id:N, not '" + text + "'"};
    }
    return choice;
}

// Everything after the first colon has to be the ID, so "1:5:6" fails on "5:6". The target's child
// flag is what tells it from the master.
Target ParseChild(const std::string& text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        throw UsageError{"--child takes PORT:ID, such as 1:5, not '" + text + "'"};
    }
    Target target;
    target.child = true;
    target.port = ParsePort(text.substr(0, colon), "--child port");
    target.id = ParseModuleId(text.substr(colon + 1), "--child ID");
    return target;
}

// Takes the parts in either order. The two given flags tell a part that was set from one to be
// kept, so a value alone must not be read without its flag.
SettingsChange ParseSettingsChange(const std::vector<std::string>& items) {
    SettingsChange change;
    for (const std::string& item : items) {
        const std::size_t equals = item.find('=');
        const std::string key = item.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : item.substr(equals + 1);
        // A key that was already given fails this test and falls through to the error at the end,
        // which is how a repeat is refused.
        if (equals != std::string::npos && key == "bytes" && !change.bytesGiven) {
            change.bytes = ParseSettingBytes(value);
            change.bytesGiven = true;
        } else if (equals != std::string::npos && key == "time" && !change.timeGiven) {
            change.time = ParseSeconds(value);
            change.timeGiven = true;
        } else {
            throw UsageError{"--set takes bytes=HEX and time=SECONDS, each at most once, not '" +
                             item + "'"};
        }
    }
    return change;
}

// Reads one PORT:OLD=NEW. In "1:5=9" the colon is at 1 and the equals sign at 3, which gives port
// 1, old ID 5 and new ID 9. It looks at this change alone: equal old and new IDs pass, as do
// clashes with other changes.
IdChange ParseIdChange(const std::string& text) {
    const std::size_t colon = text.find(':');
    const std::size_t equals = text.find('=');
    // The equals sign must follow the colon; otherwise the length taken for the old ID below would
    // wrap around.
    if (colon == std::string::npos || equals == std::string::npos || equals < colon) {
        throw UsageError{"a change is PORT:OLD=NEW, such as 1:5=9, not '" + text + "'"};
    }
    // Quotes the whole change in each message, since a plan can hold many of them.
    const std::string what = "in the change '" + text + "', ";
    IdChange change;
    change.port = ParsePort(text.substr(0, colon), what + "the port");
    change.oldId = ParseModuleId(text.substr(colon + 1, equals - colon - 1), what + "the old ID");
    change.newId = ParseModuleId(text.substr(equals + 1), what + "the new ID");
    return change;
}

// Reads the stream to its end and returns the text unparsed. The caller opens the stream and
// should not disturb errno before the call, as the first check reports it.
std::string ReadPlanInput(std::istream& in, const std::string& source) {
    const std::string what = "cannot read the changes from " + source;
    const auto failed = [&what] {
        // Copied before the message is built, because the string work could change errno.
        const int error = errno;
        return UsageError{what +
                          (error != 0 ? std::string(": ") + std::strerror(error) : std::string())};
    };
    // A file that did not open: errno says why.
    if (!in) throw failed();
    std::string text;
    char chunk[64 * 1024];
    // Cleared so that an error left from earlier is not blamed for a failed read.
    errno = 0;
    // A failed read (a directory opens as a file on POSIX systems, and only
    // reading it fails) sets the stream's badbit; errno says why.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        // The last block is usually short: read then reports failure, but gcount still tells how
        // many bytes came, and they must be kept.
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
        // Checked after each block, so an endless input is dropped at most 64 KiB past the limit.
        if (text.size() > kMaxPlanBytes) {
            throw UsageError{what + ": it holds more than " +
                             std::to_string(kMaxPlanBytes / (1024 * 1024)) +
                             " MiB, the most a plan may"};
        }
    }
    // The loop also ends when a read fails, so the text counts as complete only if the end of the
    // input was reached without an error.
    if (in.bad() || !in.eof()) throw failed();
    return text;
}

// Splits the text into lines and the lines into blank-separated words, each of them one change, so
// a line may hold several. Text without changes gives an empty plan, not an error.
std::vector<IdChange> ParsePlanText(const std::string& text, const std::string& source) {
    std::vector<IdChange> plan;
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        // The last line may lack its newline; find then gives npos and min turns that into the end
        // of the text.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        ++lineNumber;
        std::string line = text.substr(start, end - start);
        // Cuts the comment off. Without a '#', npos keeps the whole line.
        line = line.substr(0, line.find('#'));
        std::size_t word = 0;
        while (true) {
            // The carriage return counts as a blank so that lines ending in CR LF parse too.
            word = line.find_first_not_of(" \t\r", word);
            if (word == std::string::npos) break;
            const std::size_t wordEnd = std::min(line.find_first_of(" \t\r", word), line.size());
            try {
                plan.push_back(ParseIdChange(line.substr(word, wordEnd - word)));
            } catch (const UsageError& error) {
                // Thrown again with the source and the line, which ParseIdChange does not know.
                throw UsageError{source + ", line " + std::to_string(lineNumber) + ": " +
                                 error.message};
            }
            word = wordEnd;
        }
        // At the end of the text this becomes size + 1 and ends the loop. A final newline costs
        // one more pass over an empty line, which adds nothing.
        start = end + 1;
    }
    return plan;
}

namespace {

// Gives each subcommand its own bit in a takers mask, which needs enumerator values smaller than
// the number of bits in unsigned.
constexpr unsigned Bit(Subcommand s) { return 1u << static_cast<unsigned>(s); }
// With all bits set, an option covers a newly added subcommand too. HelpText also compares with
// this exact value to find the common options.
constexpr unsigned kEvery = ~0u;
constexpr unsigned kChildTakers = Bit(Subcommand::Id) | Bit(Subcommand::SetId) |
                                  Bit(Subcommand::Aux) | Bit(Subcommand::Settings) |
                                  Bit(Subcommand::Reset);

// One row feeds the name lookup, the error messages and the help. The operands text begins with
// its own blank because HelpText appends it directly.
struct SubcommandEntry {
    Subcommand subcommand;
    const char* name;
    const char* operands;  // as the usage line shows them
    const char* help;
};

// The order of the rows is the order in the help and in messages that list subcommands.
constexpr SubcommandEntry kSubcommands[] = {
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
};

// Names what an option means, apart from its row: --set has two rows, one for aux and one for
// settings, that share Name::Set.
enum class Name {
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
    From
};

// A null value text makes the option a flag, and the parser relies on it to decide whether to take
// the next word. Rows with the same spelling must agree on this, since the first one found decides
// before the subcommand is known.
struct OptionSpec {
    Name name;
    const char* spelling;  // "--device"
    char letter;           // its short form, or 0
    const char* value;     // what its value is called, or null for a flag
    unsigned takers;       // the subcommands that take it
    const char* help;
};

// One row per option and subcommand group that describes it its own way.
constexpr OptionSpec kOptions[] = {
    {Name::Help, "--help", 'h', nullptr, kEvery, "Show this help and exit"},
    {Name::Version, "--version", 'V', nullptr, kEvery, "Show the version and exit"},
    {Name::Device, "--device", 0, "DEVICE", kEvery, "Bridge to use: index:N, serial:TEXT or id:N"},
    {Name::Timeout, "--timeout", 0, "MS", kEvery,
     "Read and write timeout in milliseconds (default 2000)"},
    {Name::Json, "--json", 'j', nullptr, kEvery, "Write the result as JSON"},
    {Name::Ascii, "--ascii", 0, nullptr, kEvery, "Draw trees with plain ASCII characters"},
    {Name::Verbose, "--verbose", 'v', nullptr, kEvery,
     "Show each exchange on standard error: its bytes in hex, with times"},
    {Name::Child, "--child", 0, "PORT:ID", kChildTakers,
     "Act on the child with this port and ID instead of the master"},
    {Name::Ports, "--ports", 0, "LIST", Bit(Subcommand::Scan),
     "Ports to scan, such as 1-4 or 1,3 (default 1-4)"},
    {Name::Ids, "--ids", 0, "LIST", Bit(Subcommand::Scan),
     "IDs to ask on each port (default 0-254)"},
    {Name::Set, "--set", 0, "VALUE", Bit(Subcommand::Aux),
     "Write this byte (0 to 255 or 0x00 to 0xff), then read it back"},
    {Name::Set, "--set", 0, "KEY=VALUE", Bit(Subcommand::Settings),
     "bytes=HEX (8 bytes) and/or time=SECONDS; a part not given is kept"},
    {Name::From, "--from", 0, "FILE", Bit(Subcommand::Renumber),
     "Read the changes from FILE (- for standard input) instead of the command line"},
};

// Returns the first row with this spelling. For --set that is the aux row even under settings;
// ParseCommandLine looks up the right row by name later.
const OptionSpec* FindLong(const std::string& spelling) {
    for (const OptionSpec& o : kOptions) {
        if (spelling == o.spelling) return &o;
    }
    return nullptr;
}

const OptionSpec* FindShort(char letter) {
    for (const OptionSpec& o : kOptions) {
        // The test for 0 keeps rows without a short form from matching a null character.
        if (o.letter != 0 && o.letter == letter) return &o;
    }
    return nullptr;
}

// Matches whole names, without abbreviations. The word "help" has no row, so ParseCommandLine
// treats it on its own.
const SubcommandEntry* FindSubcommand(const std::string& name) {
    for (const SubcommandEntry& s : kSubcommands) {
        if (name == s.name) return &s;
    }
    return nullptr;
}

// "a", "a and b", "a, b and c".
std::string Enumeration(const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    }
    return text;
}

std::string SubcommandList() {
    std::vector<std::string> names;
    for (const SubcommandEntry& s : kSubcommands) names.push_back(s.name);
    return Enumeration(names);
}

// Whether `word` is one of the options, so that an option left without its
// value does not take the next option for it.
bool IsOption(const std::string& word) {
    if (word == "--") return true;
    // The name ends at '=', so "--timeout=5" counts as an option as well.
    if (word.rfind("--", 0) == 0) return FindLong(word.substr(0, word.find('='))) != nullptr;
    if (word.size() < 2 || word[0] != '-') return false;
    // Every letter must be known: "-jv" is an option, "-5" is not and may be taken as a value, to
    // be judged by that value's own parser.
    return std::all_of(word.begin() + 1, word.end(),
                       [](char c) { return FindShort(c) != nullptr; });
}

// One option as given.
struct Given {
    // Points into the constant table, so it stays valid. It may be another subcommand's row of the
    // same name.
    const OptionSpec* option;
    std::string shown;  // as typed, for messages
    std::string value;
};

// Called for counts of two or more, so there is no form for one.
std::string Times(std::size_t count) {
    return count == 2 ? "twice" : std::to_string(count) + " times";
}

}  // namespace

// The text belongs to the constant table. A value without a row, such as None, gives an empty
// string rather than null.
const char* SubcommandName(Subcommand subcommand) {
    for (const SubcommandEntry& s : kSubcommands) {
        if (s.subcommand == subcommand) return s.name;
    }
    return "";
}

// Collects options and operands before it interprets them, because options may stand before the
// subcommand that decides whether they are allowed. Values are parsed after help and version are
// dealt with, so "--timeout abc --help" still shows the help, while an unknown option fails at
// once.
CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    std::vector<Given> given;
    std::vector<std::string> operands;
    bool optionsEnd = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        // A lone "-" is an operand, and so is an empty word. This also guarantees two characters
        // or more for the test of word[1] below.
        if (optionsEnd || word.empty() || word[0] != '-' || word == "-") {
            operands.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnd = true;
            continue;
        }
        if (word[1] != '-') {
            // Short flags, one or several in one word.
            for (std::size_t c = 1; c < word.size(); ++c) {
                const OptionSpec* option = FindShort(word[c]);
                if (option == nullptr) {
                    throw UsageError{"unknown option '-" + std::string(1, word[c]) + "'" +
                                     (word.size() > 2 ? " in '" + word + "'" : "")};
                }
                // Short forms are stored without a value, so a row that has a letter must be a
                // flag.
                given.push_back({option, "-" + std::string(1, word[c]), ""});
            }
            continue;
        }
        const std::size_t equals = word.find('=');
        const std::string spelling = word.substr(0, equals);
        const OptionSpec* option = FindLong(spelling);
        if (option == nullptr) {
            throw UsageError{"unknown option '" + spelling + "'"};
        }
        if (option->value == nullptr) {
            if (equals != std::string::npos) {
                throw UsageError{spelling + " takes no value, not '" + word.substr(equals + 1) +
                                 "'"};
            }
            given.push_back({option, spelling, ""});
            continue;
        }
        // The form with '=' takes any text, even empty or spelled like an option; the test on the
        // next word applies to the separate form alone.
        if (equals != std::string::npos) {
            given.push_back({option, spelling, word.substr(equals + 1)});
            continue;
        }
        if (i + 1 == args.size()) {
            throw UsageError{spelling + " needs a value (" + option->value + ")"};
        }
        if (IsOption(args[i + 1])) {
            throw UsageError{spelling + " needs a value, not the option " + args[i + 1]};
        }
        // Steps over the value so that the loop does not read it again as a word of its own.
        given.push_back({option, spelling, args[++i]});
    }

    CommandLine line;
    const auto has = [&](Name name) {
        return std::any_of(given.begin(), given.end(),
                           [&](const Given& g) { return g.option->name == name; });
    };
    // help [SUBCOMMAND], --help and --version win over all else but a word
    // that could not be read.
    std::size_t first = 0;
    // Tells where the subcommand stands: "help scan" has it at operand 1, "scan --help" at operand
    // 0, and both end in the help for scan.
    const bool helpWord = !operands.empty() && operands[0] == "help";
    if (helpWord) {
        first = 1;
        if (operands.size() > 2) {
            throw UsageError{"help takes one subcommand, not '" + operands[2] + "' too"};
        }
    }
    if (operands.size() > first) {
        const SubcommandEntry* named = FindSubcommand(operands[first]);
        if (named == nullptr) {
            throw UsageError{"unknown subcommand '" + operands[first] + "'; the subcommands are " +
                             SubcommandList()};
        }
        line.subcommand = named->subcommand;
    }
    // Tested before the version, so help wins when both are asked for. With no subcommand named,
    // the general help is shown.
    if (helpWord || has(Name::Help)) {
        line.action = CommandLine::Action::Help;
        return line;
    }
    if (has(Name::Version)) {
        line.action = CommandLine::Action::Version;
        return line;
    }
    if (line.subcommand == Subcommand::None) {
        throw UsageError{"no subcommand given; the subcommands are " + SubcommandList()};
    }
    const char* name = SubcommandName(line.subcommand);
    // There is at least one operand here: the subcommand came from operand 0, since a leading
    // "help" has already returned.
    const std::vector<std::string> rest(operands.begin() + 1, operands.end());
    if (line.subcommand == Subcommand::SetId) {
        if (rest.empty()) {
            throw UsageError{"set-id needs the NEW ID, 0 to 254"};
        }
        if (rest.size() > 1) {
            throw UsageError{"set-id takes one NEW ID, not '" + rest[1] + "' too"};
        }
    } else if (line.subcommand == Subcommand::Renumber) {
        for (const std::string& word : rest) line.changes.push_back(ParseIdChange(word));
    } else if (!rest.empty()) {
        throw UsageError{std::string(name) + " takes no arguments, not '" + rest[0] + "'"};
    }

    // Each option given is one the subcommand takes, and at most once
    // unless it says otherwise; its row then says how.
    std::vector<std::string> settingsItems;
    std::vector<const OptionSpec*> seen;
    for (const Given& g : given) {
        // Looks through all rows of this name for the one the subcommand takes, and gathers who
        // takes the option for the message. "scan --set 5" finds no row and reads "scan takes no
        // --set; aux and settings do".
        const OptionSpec* row = nullptr;
        std::vector<std::string> takers;
        for (const OptionSpec& o : kOptions) {
            if (o.name != g.option->name) continue;
            if ((o.takers & Bit(line.subcommand)) != 0) row = &o;
            for (const SubcommandEntry& s : kSubcommands) {
                if ((o.takers & Bit(s.subcommand)) != 0) takers.push_back(s.name);
            }
        }
        if (row == nullptr) {
            throw UsageError{std::string(name) + " takes no " + g.option->spelling + "; " +
                             Enumeration(takers) + (takers.size() == 1 ? " does" : " do")};
        }
        // Settings may give bytes and time in separate --set options; ParseSettingsChange refuses
        // a repeated key.
        const bool repeatable = row->name == Name::Set && line.subcommand == Subcommand::Settings;
        // Repeated flags pass, since setting the same flag again changes nothing.
        if (row->value != nullptr && !repeatable &&
            std::find(seen.begin(), seen.end(), row) != seen.end()) {
            // Counts over the whole command line, so the message gives the full number although
            // the second one already stops the loop.
            const auto count = std::count_if(given.begin(), given.end(), [&](const Given& other) {
                return other.option->name == row->name;
            });
            throw UsageError{std::string(row->spelling) + " is given " +
                             Times(static_cast<std::size_t>(count)) + "; give it once"};
        }
        seen.push_back(row);
        switch (row->name) {
            case Name::Json:
                line.json = true;
                break;
            case Name::Ascii:
                line.ascii = true;
                break;
            case Name::Verbose:
                line.verbose = true;
                break;
            case Name::Device:
                line.device = ParseDevice(g.value);
                break;
            case Name::Timeout:
                // 0 would mean no limit to D2XX: a silent module would hang the command.
                line.timeoutMs =
                    static_cast<uint32_t>(ParseDecimal(g.value, kMaxTimeoutMs, "--timeout", 1));
                break;
            case Name::Child:
                line.target = ParseChild(g.value);
                break;
            case Name::Ports:
                line.ports = ParseList(g.value, 255, "--ports");
                break;
            case Name::Ids:
                line.ids = ParseList(g.value, 254, "--ids");
                break;
            case Name::Set:
                // The row check leaves two subcommands that can come here with --set, so what is
                // not aux is settings.
                if (line.subcommand == Subcommand::Aux) {
                    line.aux = ParseByte(g.value, "--set");
                    line.auxGiven = true;
                } else {
                    std::size_t start = 0;
                    while (true) {
                        // Parts may also share one option, as in
                        // "bytes=0011223344556677,time=1.5". An empty part is passed on and
                        // refused by ParseSettingsChange.
                        const std::size_t comma = g.value.find(',', start);
                        settingsItems.push_back(g.value.substr(start, comma - start));
                        if (comma == std::string::npos) break;
                        start = comma + 1;
                    }
                }
                break;
            case Name::From:
                line.fromGiven = true;
                line.from = g.value;
                break;
            // Both have returned above; the cases keep the switch complete.
            case Name::Help:
            case Name::Version:
                break;
        }
    }
    // A given timeout is at least 1, so 0 here means that none was given.
    if (line.timeoutMs == 0) {
        line.timeoutMs = MORLIX_DEFAULT_TIMEOUT_MS;
    }
    if (line.subcommand == Subcommand::SetId) {
        // The presence of this operand was checked above, but its value is parsed after the
        // options, so a wrong option is reported first.
        line.newId = ParseModuleId(rest[0], "the new ID");
    }
    if (line.subcommand == Subcommand::Scan) {
        // The defaults run through the same parser as typed lists: 4 ports with 255 IDs each, 1020
        // pairs in all. Giving one list leaves the default of the other in place.
        if (!has(Name::Ports)) line.ports = ParseList("1-4", 255, "--ports");
        if (!has(Name::Ids)) line.ids = ParseList("0-254", 254, "--ids");
    }
    if (line.subcommand == Subcommand::Renumber) {
        // Needs the flag rather than the text of --from, because "--from=" gives an empty name,
        // which has its own message below.
        if (line.fromGiven && !line.changes.empty()) {
            throw UsageError{
                "renumber takes its changes from the command line or from --from, "
                "not both"};
        }
        if (!line.fromGiven && line.changes.empty()) {
            throw UsageError{"renumber needs the changes PORT:OLD=NEW, or --from FILE"};
        }
        if (line.fromGiven && line.from.empty()) {
            throw UsageError{"--from needs a FILE, or - for standard input"};
        }
    }
    if (!settingsItems.empty()) {
        line.settings = ParseSettingsChange(settingsItems);
        line.settingsGiven = true;
    }
    return line;
}

// Builds the help from the tables: for one subcommand if it has a row, otherwise the general text
// with the list of subcommands.
std::string HelpText(const std::string& program, Subcommand subcommand) {
    std::string text;
    const auto row = [&](const std::string& left, const char* help) {
        std::string shown = "  " + left;
        // Descriptions start at column 24. "  -j, --json" has 12 characters and gets 12 blanks;
        // the renumber row has 28, so its description moves to the next line, indented by 24.
        shown +=
            shown.size() < 24 ? std::string(24 - shown.size(), ' ') : "\n" + std::string(24, ' ');
        text += shown + help + "\n";
    };
    const SubcommandEntry* named = nullptr;
    for (const SubcommandEntry& s : kSubcommands) {
        if (s.subcommand == subcommand) named = &s;
    }
    if (named == nullptr) {
        text +=
            "Finds, chooses, scans and configures Morlix modules behind FTDI USB bridges.\n"
            "Usage: " +
            program +
            " [OPTIONS] SUBCOMMAND\n"
            "       " +
            program + " help [SUBCOMMAND]\n\nSubcommands:\n";
        for (const SubcommandEntry& s : kSubcommands) row(s.name + std::string(s.operands), s.help);
    } else {
        text += std::string(named->help) + "\nUsage: " + program + " " + named->name +
                " [OPTIONS]" + named->operands + "\n";
    }
    text += "\nOptions:\n";
    for (const OptionSpec& o : kOptions) {
        // The general help shows the options common to all subcommands. The help for one shows
        // whatever it takes, so --set appears there with the row written for that subcommand.
        if (named == nullptr ? o.takers != kEvery : (o.takers & Bit(subcommand)) == 0) continue;
        std::string left = o.letter != 0 ? "-" + std::string(1, o.letter) + ", " : "";
        left += o.spelling;
        if (o.value != nullptr) left += " " + std::string(o.value);
        row(left, o.help);
    }
    text +=
        "\nCommon options go before or after the subcommand; short flags may be joined, as -jv.\n\n"
        "DEVICE is index:N (the bridge at that place in `list`), serial:TEXT (its USB serial\n"
        "number) or id:N (the bridge whose master reports ID N). With one bridge attached it is\n"
        "taken; with several, every subcommand but list needs --device.\n\n"
        "Exit status: 0 success, 1 a device or module failed, 2 a usage error (nothing written).\n";
    return text;
}

}  // namespace morlixcli
