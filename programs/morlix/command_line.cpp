/*
 * Turns the argument words of a run into one checked CommandLine, or throws a UsageError at the
 * first mistake. ParseCommandLine splits the words with ReadWords, chooses the subcommand, applies
 * the common options and then fills the options struct of the subcommand chosen. The last two
 * steps read the same Words and divide the options by their table row: those marked kEvery go to
 * ApplyCommonOptions, the others to OwnOptions. Help and the version return as soon as the
 * subcommand is settled, so the later checks do not run for them. When a line has several
 * mistakes, the order of the steps decides which is reported.
 */
#include "programs/morlix/command_line.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "morlix/master/morlix.h"
#include "programs/morlix/command_words.h"
#include "programs/morlix/option_table.h"
#include "programs/morlix/renumber_plan.h"

namespace morlix::cli {
namespace {

// Compares the whole name exactly, so an abbreviation or other letter case finds nothing. The
// result points into kSubcommands.
const SubcommandRow* FindSubcommand(const std::string& name) {
    for (const SubcommandRow& s : kSubcommands) {
        if (name == s.name) return &s;
    }
    return nullptr;
}

// "a", "a and b", "a, b and c".
std::string Enumeration(const std::vector<std::string>& items) {
    // The separator goes before each item. With three items, i = 1 adds ", " and i = 2 adds " and
    // " since i + 1 == 3; a single item gets neither, because i == 0 is tested first. No items
    // give an empty text.
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    }
    return text;
}

// Read from the table, so a new row there shows up in the messages without a change here.
std::string SubcommandList() {
    std::vector<std::string> names;
    for (const SubcommandRow& s : kSubcommands) names.push_back(s.name);
    return Enumeration(names);
}

// Used for repeats, where the count is 2 or more: 3 gives "3 times".
std::string Times(std::size_t count) {
    return count == 2 ? "twice" : std::to_string(count) + " times";
}

// Step 1: the subcommand, or help or the version instead, which win over
// all else but a word that could not be read. Returns whether a subcommand
// is to run, with its operands (the words after its name) in `rest`.
bool ChooseSubcommand(const Words& words, CommandLine& line, std::vector<std::string>& rest) {
    const std::vector<std::string>& operands = words.operands;
    // Index of the subcommand's name among the operands: 0 in "scan", 1 in "help scan".
    std::size_t first = 0;
    const bool helpWord = !operands.empty() && operands[0] == "help";
    if (helpWord) {
        first = 1;
        if (operands.size() > 2) {
            throw UsageError{"help takes one subcommand, not " + Quoted(operands[2]) + " too"};
        }
    }
    // "help help" is settled before the table is searched, so it needs no row there.
    if (helpWord && operands.size() > 1 && operands[1] == "help") {
        line.subcommand = Subcommand::Help;
    } else if (operands.size() > first) {
        // The name is looked up before --help and --version are considered, so an unknown
        // subcommand is an error even with --help.
        const SubcommandRow* named = FindSubcommand(operands[first]);
        if (named == nullptr) {
            throw UsageError{"unknown subcommand " + Quoted(operands[first]) +
                             "; the subcommands are " + SubcommandList()};
        }
        line.subcommand = named->subcommand;
    }
    // Help is tested ahead of the version, so --help wins when both are given. With no name after
    // it, line.subcommand is still None and HelpOptions carries that.
    if (helpWord || words.Has(OptionName::Help)) {
        line.options = HelpOptions{line.subcommand};
        return false;
    }
    if (words.Has(OptionName::Version)) {
        line.options = VersionOptions{};
        return false;
    }
    if (line.subcommand == Subcommand::None) {
        throw UsageError{"no subcommand given; the subcommands are " + SubcommandList()};
    }
    // Only a line with a known subcommand and no help word gets here, so there is at least one
    // operand and begin() + 1 is valid.
    rest.assign(operands.begin() + 1, operands.end());
    return true;
}

// Always throws. The count covers the whole line, not just the part read so far: with three
// --timeout options the caller stops at the second, yet the message says "3 times". The long
// spelling is shown even when the short form was typed.
void RefuseRepeat(const Words& words, const OptionRow& row) {
    throw UsageError{std::string(row.spelling) + " is given " + Times(words.Count(row.name)) +
                     "; give it once"};
}

// Step 2: the options every subcommand takes. A flag may be given again;
// an option with a value only once.
void ApplyCommonOptions(const Words& words, CommonOptions& common) {
    std::vector<OptionName> seen;
    for (const Given& g : words.given) {
        const OptionRow& row = *g.option;
        if (row.takers != kEvery) continue;
        // Tested before the value is parsed, so a second --timeout is refused as a repeat whatever
        // its value. The first has been parsed by then, so a bad first value is reported instead
        // of the repeat.
        if (row.value != nullptr && std::find(seen.begin(), seen.end(), row.name) != seen.end()) {
            RefuseRepeat(words, row);
        }
        seen.push_back(row.name);
        switch (row.name) {
            case OptionName::Json:
                common.json = true;
                break;
            case OptionName::Ascii:
                common.ascii = true;
                break;
            case OptionName::Verbose:
                common.verbose = true;
                break;
            case OptionName::Device:
                common.device = ParseDevice(g.value);
                break;
            case OptionName::Timeout:
                // 0 would mean no limit to D2XX: a silent module would hang the command.
                common.timeoutMs =
                    static_cast<uint32_t>(ParseDecimal(g.value, kMaxTimeoutMs, "--timeout", 1));
                break;
            default:
                break;
        }
    }
    // Zero can mean "not given" here because the lower limit of 1 above keeps a typed 0 out.
    if (common.timeoutMs == 0) {
        common.timeoutMs = MORLIX_DEFAULT_TIMEOUT_MS;
    }
}

// The subcommand's own options as given, each checked to be one it takes,
// at most once unless it says otherwise.
class OwnOptions {
  public:
    // All checks happen here, so an OwnOptions that exists holds only options the subcommand
    // takes. ReadWords stored the first row of each name, but a name can have several rows with
    // different takers; every row of that name is therefore searched for this subcommand's bit.
    OwnOptions(const Words& words, Subcommand subcommand) {
        const std::string name = SubcommandName(subcommand);
        std::vector<const OptionRow*> seen;
        for (const Given& g : words.given) {
            if (g.option->takers == kEvery) continue;
            const OptionRow* row = nullptr;
            std::vector<std::string> takers;
            for (const OptionRow& o : kOptions) {
                if (o.name != g.option->name) continue;
                if ((o.takers & Bit(subcommand)) != 0) row = &o;
                // Gathered over all rows of the name, so that a refusal can list every subcommand
                // that does take the option.
                for (const SubcommandRow& s : kSubcommands) {
                    if ((o.takers & Bit(s.subcommand)) != 0) takers.push_back(s.name);
                }
            }
            if (row == nullptr) {
                throw UsageError{name + " takes no " + g.option->spelling + "; " +
                                 Enumeration(takers) + (takers.size() == 1 ? " does" : " do")};
            }
            // Several --set add up for settings; aux reads a single value, so there a second one
            // is refused.
            const bool repeatable =
                row->name == OptionName::Set && subcommand == Subcommand::Settings;
            // Comparing row pointers is enough: within one subcommand, each use of a name ends at
            // the same row.
            if (!repeatable && std::find(seen.begin(), seen.end(), row) != seen.end()) {
                RefuseRepeat(words, *row);
            }
            seen.push_back(row);
            given_.push_back({row->name, g.value});
        }
    }

    // The value of `name`, if given.
    std::optional<std::string> Value(OptionName name) const {
        // A flag is stored with an empty value, so a flag given yields "" and one not given yields
        // nullopt.
        for (const auto& [option, value] : given_) {
            if (option == name) return value;
        }
        return std::nullopt;
    }
    // Every value of `name`, in the order given.
    std::vector<std::string> Values(OptionName name) const {
        std::vector<std::string> values;
        for (const auto& [option, value] : given_) {
            if (option == name) values.push_back(value);
        }
        return values;
    }
    // --child's module, the master when not given.
    Target Child() const {
        // An empty value, as in "--child=", still counts as given and goes to ParseChild, not to
        // the default.
        const std::optional<std::string> child = Value(OptionName::Child);
        return child ? ParseChild(*child) : Target{};
    }

  private:
    std::vector<std::pair<OptionName, std::string>> given_;
};

void NoOperands(Subcommand subcommand, const std::vector<std::string>& rest) {
    if (!rest.empty()) {
        throw UsageError{std::string(SubcommandName(subcommand)) + " takes no arguments, not " +
                         Quoted(rest[0])};
    }
}

// The one FILE that diff, apply and verify take.
std::string StationFileOperand(Subcommand subcommand, const std::vector<std::string>& rest) {
    const std::string name = SubcommandName(subcommand);
    // An empty word counts as a missing FILE. "-" is returned as it stands, for the code that
    // opens the path to interpret.
    if (rest.empty() || rest[0].empty()) {
        throw UsageError{name + " needs the station FILE, or - for standard input"};
    }
    if (rest.size() > 1) {
        throw UsageError{name + " takes one FILE, not '" + rest[1] + "' too"};
    }
    return rest[0];
}

// Not given stays nullopt and an empty value is refused, so a journal that is set has a non-empty
// path.
std::optional<std::string> JournalOption(const OwnOptions& own) {
    std::optional<std::string> journal = own.Value(OptionName::Journal);
    if (journal && journal->empty()) {
        throw UsageError{"--journal needs a FILE"};
    }
    return journal;
}

// --ports and --ids, the pairs asked, as scan and export take them.
template <typename Options>
void ReadPairs(const OwnOptions& own, Options& options) {
    // The defaults are written as a user would type them and pass through the same ParseList. They
    // stand in only for an option not given: "--ports=" hands ParseList an empty text.
    options.ports = ParseList(own.Value(OptionName::Ports).value_or("1-4"), 255, "--ports");
    options.ids = ParseList(own.Value(OptionName::Ids).value_or("0-254"), 254, "--ids");
}

// Step 3: the subcommand's operands and its own options, into its options.
SubcommandOptions ReadSubcommand(Subcommand subcommand, const std::vector<std::string>& rest,
                                 const Words& words) {
    switch (subcommand) {
        case Subcommand::List:
            NoOperands(subcommand, rest);
            // Built only for the checks in its constructor, which refuse options list does not
            // take; the object itself is dropped.
            OwnOptions{words, subcommand};
            return ListOptions{};
        case Subcommand::Id: {
            NoOperands(subcommand, rest);
            return IdOptions{OwnOptions(words, subcommand).Child()};
        }
        case Subcommand::SetId: {
            if (rest.empty()) {
                throw UsageError{"set-id needs the NEW ID, 0 to 254"};
            }
            if (rest.size() > 1) {
                throw UsageError{"set-id takes one NEW ID, not " + Quoted(rest[1]) + " too"};
            }
            SetIdOptions options;
            options.target = OwnOptions(words, subcommand).Child();
            // Parsed after the options, so an option set-id does not take is reported ahead of a
            // bad ID.
            options.newId = ParseModuleId(rest[0], "the new ID");
            return options;
        }
        case Subcommand::Scan: {
            NoOperands(subcommand, rest);
            const OwnOptions own(words, subcommand);
            ScanOptions options;
            ReadPairs(own, options);
            return options;
        }
        case Subcommand::Aux: {
            NoOperands(subcommand, rest);
            const OwnOptions own(words, subcommand);
            AuxOptions options;
            options.target = own.Child();
            if (const std::optional<std::string> set = own.Value(OptionName::Set)) {
                options.set = ParseByte(*set, "--set");
            }
            return options;
        }
        case Subcommand::Settings: {
            NoOperands(subcommand, rest);
            const OwnOptions own(words, subcommand);
            SettingsOptions options;
            options.target = own.Child();
            std::vector<std::string> items;
            for (const std::string& value : own.Values(OptionName::Set)) {
                std::size_t start = 0;
                // Splits one value at its commas. For "x,y" the first pass finds the comma at 1
                // and adds "x", then start is 2, no comma is found and substr runs to the end,
                // adding "y". Empty pieces are kept and passed on to ParseSettingsChange.
                while (true) {
                    const std::size_t comma = value.find(',', start);
                    items.push_back(value.substr(start, comma - start));
                    if (comma == std::string::npos) break;
                    start = comma + 1;
                }
            }
            // Each --set adds at least one item, even an empty one, so no items means that --set
            // was not given and options.set stays unset.
            if (!items.empty()) options.set = ParseSettingsChange(items);
            return options;
        }
        case Subcommand::Reset:
            NoOperands(subcommand, rest);
            return ResetOptions{OwnOptions(words, subcommand).Child()};
        case Subcommand::Renumber: {
            RenumberOptions options;
            for (const std::string& word : rest) options.changes.push_back(ParseIdChange(word));
            options.from = OwnOptions(words, subcommand).Value(OptionName::From);
            // The changes must come from exactly one source; this test and the next refuse both
            // and neither.
            if (options.from && !options.changes.empty()) {
                throw UsageError{
                    "renumber takes its changes from the command line or from --from, "
                    "not both"};
            }
            if (!options.from && options.changes.empty()) {
                throw UsageError{"renumber needs the changes PORT:OLD=NEW, or --from FILE"};
            }
            if (options.from && options.from->empty()) {
                throw UsageError{"--from needs a FILE, or - for standard input"};
            }
            return options;
        }
        case Subcommand::Export: {
            NoOperands(subcommand, rest);
            const OwnOptions own(words, subcommand);
            ExportOptions options;
            ReadPairs(own, options);
            options.output = own.Value(OptionName::Output);
            if (options.output && options.output->empty()) {
                throw UsageError{"--output needs a FILE"};
            }
            return options;
        }
        case Subcommand::Diff: {
            DiffOptions options;
            options.file.path = StationFileOperand(subcommand, rest);
            options.journal = JournalOption(OwnOptions(words, subcommand));
            return options;
        }
        case Subcommand::Apply: {
            // The options are checked before the FILE here, while diff and verify look at the FILE
            // first.
            const OwnOptions own(words, subcommand);
            ApplyOptions options;
            options.file.path = StationFileOperand(subcommand, rest);
            options.journal = JournalOption(own);
            // Presence is what counts, since a flag's value is empty.
            options.dryRun = own.Value(OptionName::DryRun).has_value();
            return options;
        }
        case Subcommand::Verify: {
            VerifyOptions options;
            options.file.path = StationFileOperand(subcommand, rest);
            OwnOptions{words, subcommand};
            return options;
        }
        case Subcommand::Doctor:
            NoOperands(subcommand, rest);
            OwnOptions{words, subcommand};
            // It looks at every bridge: one named would look like a choice.
            for (const Given& g : words.given) {
                // --device is a common option, which OwnOptions skips, so it has to be looked for
                // in the words themselves.
                if (g.option->name == OptionName::Device) {
                    throw UsageError{"doctor looks at every bridge; it takes no --device"};
                }
            }
            return DoctorOptions{};
        case Subcommand::None:
        case Subcommand::Help:  // the help word never runs: it asks for help
            break;
    }
    // A Subcommand value without a case above also ends here, so a new subcommand needs its case
    // or it is reported as not given.
    throw UsageError{"no subcommand given; the subcommands are " + SubcommandList()};
}

}  // namespace

// Gives "" rather than null when no row matches, so callers can build a std::string from it
// directly.
const char* SubcommandName(Subcommand subcommand) {
    for (const SubcommandRow& s : kSubcommands) {
        if (s.subcommand == subcommand) return s.name;
    }
    return subcommand == Subcommand::Help ? "help" : "";
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    const Words words = ReadWords(args);
    CommandLine line;
    std::vector<std::string> rest;
    // For help and the version, line.common keeps its defaults and a bad --timeout goes
    // unreported.
    if (!ChooseSubcommand(words, line, rest)) {
        return line;
    }
    ApplyCommonOptions(words, line.common);
    line.options = ReadSubcommand(line.subcommand, rest, words);
    return line;
}

}  // namespace morlix::cli
