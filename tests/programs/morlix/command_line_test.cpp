// The command line read into what it asks for: each strict parser by a
// table of what it takes and what it refuses, and the usage errors of the
// whole line, each naming what is wrong.
#include "programs/morlix/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "programs/morlix/option_table.h"

namespace morlix::cli::test {
namespace {

using Args = std::vector<std::string>;

// The message of the UsageError that `parse` throws, or "" when none.
template <typename Parse>
std::string Refusal(Parse parse) {
    // Only UsageError is caught. Any other exception passes through and fails the calling test, so
    // a parser that throws the wrong type is not mistaken for one that refuses properly.
    try {
        parse();
    } catch (const UsageError& error) {
        // An empty message is replaced by visible text, because "" is this helper's sign that
        // nothing was thrown.
        return error.message.empty() ? "(empty message)" : error.message;
    }
    return "";
}

// The second argument of ParseDecimal is the largest value allowed, the third names the number,
// and the optional fourth is the smallest value allowed.
TEST(StrictNumbers, DecimalsBytesAndLists) {
    EXPECT_EQ(ParseDecimal("0", 10, "n"), 0u);
    EXPECT_EQ(ParseDecimal("0010", 10, "n"), 10u);
    // Nineteen nines are above the signed 64-bit maximum but below the unsigned one, so the value
    // has to be gathered in an unsigned type.
    EXPECT_EQ(ParseDecimal("9999999999999999999", ~0ull, "n"), 9999999999999999999ull);
    // Most of these are malformed, but "11" is a good number just above the limit of 10, and the
    // twenty nines do not fit in 64 bits at all.
    for (const char* bad :
         {"", "-1", "+1", " 1", "1 ", "0x1", "1.0", "11", "1e1", "99999999999999999999"}) {
        EXPECT_NE(Refusal([&] { ParseDecimal(bad, 10, "n"); }), "") << bad;
    }
    // The lower limit is inclusive: with a minimum of 5, the text "5" passes and "4" is refused.
    EXPECT_EQ(ParseDecimal("5", 10, "n", 5), 5u);
    EXPECT_NE(Refusal([] { ParseDecimal("4", 10, "n", 5); }), "");

    // The expected value is an int so that -1 can mark a refusal beside the whole range 0 to 255.
    // Hex needs its prefix, so "ff" is refused, and "0x-1" checks that no sign slips in behind the
    // prefix.
    const struct {
        const char* text;
        int byte;  // -1: refused
    } bytes[] = {{"0", 0},    {"255", 255}, {"0x00", 0},   {"0xff", 255},
                 {"0XA", 10}, {"0x", -1},   {"0x100", -1}, {"256", -1},
                 {"-1", -1},  {"", -1},     {"ff", -1},    {"0x-1", -1}};
    for (const auto& c : bytes) {
        if (c.byte < 0) {
            EXPECT_NE(Refusal([&] { ParseByte(c.text, "b"); }), "") << c.text;
        } else {
            EXPECT_EQ(ParseByte(c.text, "b"), c.byte) << c.text;
        }
    }
    // 254 is the last ID a module may be given. 255 still fits in a byte, so it needs a refusal
    // with a reason of its own, not just the one for a number out of range.
    EXPECT_EQ(ParseModuleId("254", "id"), 254);
    EXPECT_NE(Refusal([] { ParseModuleId("255", "id"); }).find("reserved for the master"),
              std::string::npos);

    // The list comes back sorted and without duplicates: 3, 1, then 2 to 4, then 1 again leaves 1,
    // 2, 3, 4.
    EXPECT_EQ(ParseList("3,1,2-4,1", 10, "l"), (std::vector<uint8_t>{1, 2, 3, 4}));
    // Both ends of a range are included, so 0-254 holds 255 values.
    EXPECT_EQ(ParseList("0-254", 254, "l").size(), 255u);
    // Besides empty items and open ranges, this covers a range that runs backwards (3-1), one with
    // three ends (1-2-3) and a value above the limit of 10.
    for (const char* bad : {"", ",", "1,", ",1", "1,,2", "1-", "-1", "3-1", "1-2-3", "11", "a"}) {
        EXPECT_NE(Refusal([&] { ParseList(bad, 10, "l"); }), "") << bad;
    }
}

// Leading zeros are one rule for every number, whatever their count: 007
// is 7 and 0255 is 255 as a byte, in decimal and in hex, and a 7 padded to
// 25 digits is 7 too.
TEST(StrictNumbers, LeadingZerosAreOneRuleForEveryNumber) {
    // The width is a minimum: padded("7", 3) gives "007", while padded("254", 1) gives "254"
    // unchanged. Comparing before subtracting keeps the unsigned difference from wrapping to a
    // huge count of zeros.
    const auto padded = [](const std::string& digits, std::size_t width) {
        return std::string(width > digits.size() ? width - digits.size() : 0, '0') + digits;
    };
    // Width 1 adds nothing, 3 pads only the shorter numbers, and 4 pads a full byte such as 0255.
    // With 25, the text is longer than the 20 digits of the largest 64-bit number, so a parser
    // that judged size by length would fail here.
    for (const std::size_t width : {1, 3, 4, 25}) {
        SCOPED_TRACE(width);
        EXPECT_EQ(ParseDecimal(padded("7", width), 10, "n"), 7u);
        EXPECT_EQ(ParseModuleId(padded("254", width), "id"), 254);
        // The reserved ID has to be recognised by its value, since 0255 must get the same
        // explanation as 255.
        EXPECT_NE(Refusal([&] {
                      ParseModuleId(padded("255", width), "id");
                  }).find("reserved for the master"),
                  std::string::npos);
        // A port may be 255, unlike a module ID, so the two parsers cannot share one limit.
        EXPECT_EQ(ParsePort(padded("255", width), "port"), 255);
        EXPECT_EQ(ParseByte(padded("255", width), "b"), 255);
        EXPECT_EQ(ParseByte("0x" + padded("7", width), "b"), 7);
        EXPECT_EQ(ParseByte("0x" + padded("ff", width), "b"), 255);
        // Padding must not hide a value that is too large: 0256 and 0x0100 are refused just as 256
        // and 0x100 are.
        EXPECT_NE(Refusal([&] { ParseByte(padded("256", width), "b"); }), "");
        EXPECT_NE(Refusal([&] { ParseByte("0x" + padded("100", width), "b"); }), "");
        EXPECT_EQ(ParseSeconds(padded("1", width) + ".5"), 1.5f);
        EXPECT_EQ(ParseList(padded("3", width) + "-" + padded("4", width), 10, "l"),
                  (std::vector<uint8_t>{3, 4}));
        // The same rule is followed through the whole command line: in an option's value, in the
        // number inside a --device selector and in an operand.
        const CommandLine line =
            ParseCommandLine({"--timeout", padded("50", width), "--device",
                              "index:" + padded("1", width), "set-id", padded("9", width)});
        EXPECT_EQ(line.common.timeoutMs, 50u);
        EXPECT_EQ(line.common.device.index, 1u);
        EXPECT_EQ(std::get<SetIdOptions>(line.options).newId, 9);
    }
}

// A negative number in the table marks text that must be refused. The largest whole number taken
// is 4294966, and 4294967 is already too much; both are below 2^24, so a float holds each exactly
// and can tell them apart.
TEST(StrictNumbers, TimesAndSettingBytes) {
    const struct {
        const char* text;
        float seconds;  // < 0: refused
    } times[] = {{"0", 0},
                 {"1.5", 1.5f},
                 {".5", 0.5f},
                 {"5.", 5},
                 {"4294966", 4294966},
                 {"0.0001", 0.0001f},
                 {".", -1},
                 {"", -1},
                 {"-1", -1},
                 {"+1", -1},
                 {"1e3", -1},
                 {"nan", -1},
                 {"inf", -1},
                 {"1.2.3", -1},
                 {"4294967", -1},
                 {"1,5", -1},
                 {" 1", -1}};
    for (const auto& c : times) {
        if (c.seconds < 0) {
            EXPECT_NE(Refusal([&] { ParseSeconds(c.text); }), "") << c.text;
        } else {
            // The comparison is exact, so a text such as 0.0001 must be rounded to the same float
            // as the literal in the table.
            EXPECT_EQ(ParseSeconds(c.text), c.seconds) << c.text;
        }
    }
    const std::array<uint8_t, 8> bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    // The eight bytes may be written as sixteen hex digits in a row or as pairs with a colon
    // between every two; both must give the same array, in the order written.
    EXPECT_EQ(ParseSettingBytes("0011223344556677"), bytes);
    EXPECT_EQ(ParseSettingBytes("00:11:22:33:44:55:66:77"), bytes);
    // The near misses are one digit too few, one too many, a colon in only one place, a last pair
    // cut in half, letters that are not hex, and a colon left over at the end.
    for (const char* bad :
         {"", "00", "001122334455667", "00112233445566778", "0011:223344556677",
          "00:11:22:33:44:55:66:7", "zz11223344556677", "00:11:22:33:44:55:66:77:"}) {
        EXPECT_NE(Refusal([&] { ParseSettingBytes(bad); }), "") << bad;
    }
}

// Options common to the subcommands may stand before or after the subcommand, flags may be joined
// as in -jv, and a value may be its own word or follow an equals sign. A repeated flag such as
// --json is harmless, while a repeated option with a value can be an error, as the table of usage
// errors shows.
TEST(CommandLine, ReadsEveryFormOfTheOptions) {
    // Where a row gives no --timeout, the 2000 is the default in milliseconds.
    const struct {
        Args args;
        Subcommand subcommand;
        bool json;
        bool verbose;
        uint32_t timeoutMs;
    } cases[] = {
        {{"list"}, Subcommand::List, false, false, 2000},
        {{"--json", "list"}, Subcommand::List, true, false, 2000},
        {{"list", "-j"}, Subcommand::List, true, false, 2000},
        {{"-jv", "id"}, Subcommand::Id, true, true, 2000},
        {{"id", "--verbose", "--timeout", "50"}, Subcommand::Id, false, true, 50},
        {{"--timeout=7", "reset"}, Subcommand::Reset, false, false, 7},
        {{"--", "list"}, Subcommand::List, false, false, 2000},  // operands after --
        {{"scan", "--json", "--json"}, Subcommand::Scan, true, false, 2000},
    };
    for (const auto& c : cases) {
        const CommandLine line = ParseCommandLine(c.args);
        EXPECT_FALSE(std::holds_alternative<HelpOptions>(line.options)) << c.args[0];
        EXPECT_EQ(line.subcommand, c.subcommand) << c.args[0];
        EXPECT_EQ(line.common.json, c.json) << c.args[0];
        EXPECT_EQ(line.common.verbose, c.verbose) << c.args[0];
        EXPECT_EQ(line.common.timeoutMs, c.timeoutMs) << c.args[0];
    }
    // Only the first colon ends the kind of device, so serial:A:B names the serial number "A:B".
    // In --child the two numbers are the port and then the ID.
    CommandLine line = ParseCommandLine({"set-id", "--child=2:7", "--device", "serial:A:B", "9"});
    // This is a reference into line.options, so its checks must stay ahead of the next assignment
    // to line. If the line held another subcommand's options, std::get would throw and fail the
    // test.
    const auto& setId = std::get<SetIdOptions>(line.options);
    EXPECT_EQ(setId.newId, 9);
    EXPECT_TRUE(setId.target.child);
    EXPECT_EQ(setId.target.port, 2);
    EXPECT_EQ(setId.target.id, 7);
    EXPECT_EQ(line.common.device.kind, BridgeSelector::Kind::Serial);
    EXPECT_EQ(line.common.device.serial, "A:B");
    // A USB path as list shows it, and a location in either base.
    line = ParseCommandLine({"scan", "--device=usb:01-2.3"});
    EXPECT_EQ(line.common.device.kind, BridgeSelector::Kind::Usb);
    EXPECT_EQ(line.common.device.usbPath, "1-2.3");
    line = ParseCommandLine({"reset", "--device", "location:0x01200000"});
    EXPECT_EQ(line.common.device.kind, BridgeSelector::Kind::Location);
    EXPECT_EQ(line.common.device.location, 0x01200000u);
    // 18874368 is 0x01200000 in decimal, so both spellings must select the same location.
    line = ParseCommandLine({"renumber", "1:5=6", "--device", "location:18874368"});
    EXPECT_EQ(line.common.device.location, 0x01200000u);
    // For settings, two --set options are merged into one request as long as they give different
    // parts. For aux a second --set is refused.
    line = ParseCommandLine({"settings", "--set", "time=1", "--set=bytes=0011223344556677"});
    const auto& settings = std::get<SettingsOptions>(line.options);
    // The first operand tests that there is a request at all before its members are read through
    // the arrow.
    EXPECT_TRUE(settings.set && settings.set->timeGiven && settings.set->bytesGiven);
    line = ParseCommandLine({"scan"});
    // Without options, scan tries ports 1 to 4 and 255 IDs on each.
    EXPECT_EQ(std::get<ScanOptions>(line.options).ports, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(std::get<ScanOptions>(line.options).ids.size(), 255u);
    // Here the -- comes after the subcommand, and the word behind it must still be read as the new
    // ID.
    line = ParseCommandLine({"set-id", "--", "5"});
    EXPECT_EQ(std::get<SetIdOptions>(line.options).newId, 5);
    // -o takes its value joined, as the next word, or last among joined flags.
    for (const Args& args : {Args{"export", "-ofile"}, Args{"export", "-o", "file"},
                             Args{"-jo", "file", "export"}, Args{"export", "--output=file"}}) {
        line = ParseCommandLine(args);
        EXPECT_EQ(std::get<ExportOptions>(line.options).output, "file") << args[1];
    }
    // The word that belongs to no option is the file, even with options after it, while --journal
    // takes the next word as its value.
    line = ParseCommandLine({"apply", "station.json", "--dry-run", "--journal", "j"});
    const auto& apply = std::get<ApplyOptions>(line.options);
    EXPECT_EQ(apply.file.path, "station.json");
    EXPECT_TRUE(apply.dryRun);
    EXPECT_EQ(apply.journal, "j");
}

// Help and version are reported as their own option types, but the subcommand is kept beside them,
// so that help can be about that subcommand. A bare set-id is a usage error in the table below,
// yet set-id -h must be accepted.
TEST(CommandLine, HelpAndVersionWinOverTheRest) {
    enum class Action { Run, Help, Version };
    const struct {
        Args args;
        Action action;
        Subcommand subcommand;
    } cases[] = {
        {{"help"}, Action::Help, Subcommand::None},
        {{"help", "scan"}, Action::Help, Subcommand::Scan},
        {{"scan", "--help"}, Action::Help, Subcommand::Scan},
        {{"-h"}, Action::Help, Subcommand::None},
        {{"set-id", "-h"}, Action::Help, Subcommand::SetId},  // NEW not needed
        {{"-V"}, Action::Version, Subcommand::None},
        {{"id", "--version"}, Action::Version, Subcommand::Id},
    };
    for (const auto& c : cases) {
        const CommandLine line = ParseCommandLine(c.args);
        // The action is derived from which type the variant holds; everything that is neither help
        // nor version counts as a normal run.
        const Action action = std::holds_alternative<HelpOptions>(line.options) ? Action::Help
                              : std::holds_alternative<VersionOptions>(line.options)
                                  ? Action::Version
                                  : Action::Run;
        EXPECT_EQ(action, c.action) << c.args[0];
        EXPECT_EQ(line.subcommand, c.subcommand) << c.args[0];
    }
    // The help for one subcommand shows only the options it takes: --ports appears for scan and
    // must be absent for id. The general help lists the subcommands with their operands.
    EXPECT_NE(HelpText("morlix", Subcommand::Scan).find("--ports LIST"), std::string::npos);
    EXPECT_EQ(HelpText("morlix", Subcommand::Id).find("--ports"), std::string::npos);
    EXPECT_NE(HelpText("morlix", Subcommand::None).find("set-id NEW"), std::string::npos);
}

// Each usage error names the real problem, in the command's own words.
TEST(CommandLine, UsageErrorsNameWhatIsWrong) {
    // Some rows sit right at a limit. 4294967296 is 2^32, one more than a 32-bit location can
    // hold, and port 16 in usb:1-16 does not fit the single hex digit a location has for each
    // port. The next word is not taken as a value when it is an option, as in --set --device, but
    // -1 counts as a number. Repeats are counted across both spellings, so --set twice and --set=
    // once make 3.
    const struct {
        Args args;
        const char* message;
    } cases[] = {
        {{},
         "no subcommand given; the subcommands are list, id, set-id, scan, aux, settings, "
         "reset, renumber, export, diff, apply, verify and doctor"},
        {{"doctor", "--device", "index:0"}, "doctor looks at every bridge; it takes no --device"},
        {{"doctor", "now"}, "doctor takes no arguments, not 'now'"},
        {{"doctor", "--child", "1:5"},
         "doctor takes no --child; id, set-id, aux, settings and reset do"},
        {{"renumber"}, "renumber needs the changes PORT:OLD=NEW, or --from FILE"},
        {{"renumber", "1:5=9", "--from", "plan"},
         "renumber takes its changes from the command line or from --from, not both"},
        {{"renumber", "1:5"}, "a change is PORT:OLD=NEW, such as 1:5=9, not '1:5'"},
        {{"renumber", "1:5=9", "--child", "1:5"}, "renumber takes no --child"},
        {{"id", "--from", "plan"}, "id takes no --from; renumber does"},
        {{"renumber", "--from"}, "--from needs a value (FILE)"},
        {{"renumber", "--from="}, "--from needs a FILE, or - for standard input"},
        {{"--json"}, "no subcommand given"},
        {{"frob"}, "unknown subcommand 'frob'"},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"list", "-x"}, "unknown option '-x'"},
        {{"-jx", "list"}, "unknown option '-x' in '-jx'"},
        {{"--json=yes", "list"}, "--json takes no value, not 'yes'"},
        {{"settings", "--set", "--device", "index:0"},
         "--set needs a value, not the option --device"},
        {{"id", "--device"}, "--device needs a value (DEVICE)"},
        {{"reset", "--set", "1"}, "reset takes no --set; aux and settings do"},
        {{"scan", "--child", "1:5"},
         "scan takes no --child; id, set-id, aux, settings and reset do"},
        {{"id", "--ports", "1"}, "id takes no --ports; scan and export do"},
        {{"export", "-o"}, "-o needs a value (FILE)"},
        {{"export", "-o", "-j"}, "-o needs a value, not the option -j"},
        {{"verify", "f", "--journal", "j"}, "verify takes no --journal; diff and apply do"},
        {{"diff", "--dry-run", "f"}, "diff takes no --dry-run; apply does"},
        {{"id", "--child", "1:5", "--child", "1:6"}, "--child is given twice; give it once"},
        {{"aux", "--set", "1", "--set", "2", "--set=3"}, "--set is given 3 times; give it once"},
        {{"id", "extra"}, "id takes no arguments, not 'extra'"},
        {{"set-id"}, "set-id needs the NEW ID, 0 to 254"},
        {{"set-id", "1", "2"}, "set-id takes one NEW ID, not '2' too"},
        {{"help", "frob"}, "unknown subcommand 'frob'"},
        {{"help", "id", "scan"}, "help takes one subcommand, not 'scan' too"},
        {{"--", "--json", "list"}, "unknown subcommand '--json'"},
        {{"set-id", "255"}, "the new ID 255 is reserved for the master"},
        // A negative number is a bad number, not an option.
        {{"set-id", "-1"}, "the new ID must be a decimal number from 0 to 254, not '-1'"},
        {{"set-id", "-7", "--child", "1:5"},
         "the new ID must be a decimal number from 0 to 254, not '-7'"},
        {{"renumber", "2:5=-1"},
         "in the change '2:5=-1', the new ID must be a decimal number from 0 to 254, not '-1'"},
        {{"id", "-1"}, "id takes no arguments, not '-1'"},
        {{"id", "--timeout", "0"}, "--timeout must be from 1 to 3600000, not 0"},
        {{"id", "--device", "index"},
         "--device takes index:N, serial:TEXT, id:N, usb:PATH or location:N, not 'index'"},
        {{"id", "--device", "port:1-2"},
         "--device takes index:N, serial:TEXT, id:N, usb:PATH or location:N, not 'port:1-2'"},
        {{"id", "--device", "usb:"}, "--device usb: takes a USB port path such as 1-2.3, not ''"},
        {{"id", "--device", "usb:1-2..3"},
         "--device usb: takes a USB port path such as 1-2.3, not '1-2..3'"},
        {{"scan", "--device", "usb:1-16"},
         "--device usb: takes a USB port path such as 1-2.3, not '1-16'"},
        {{"id", "--device", "location:0"},
         "--device location: takes a location ID such as 0x01230000, not '0'"},
        {{"list", "--device", "location:0x1g"},
         "--device location: takes a location ID such as 0x01230000, not '0x1g'"},
        {{"set-id", "3", "--device", "location:4294967296"},
         "--device location: takes a location ID such as 0x01230000, not '4294967296'"},
        {{"settings", "--set", "time=1,time=2"},
         "--set takes bytes=HEX and time=SECONDS, each at most once, not 'time=2'"},
    };
    for (const auto& c : cases) {
        // If the line is accepted, the message is "", which begins with none of the expected
        // texts, so a missing refusal fails as well.
        const std::string message = Refusal([&] { ParseCommandLine(c.args); });
        // Brackets around each argument show in a failure where one word ends and the next begins.
        std::string shown;
        for (const std::string& arg : c.args) shown += " [" + arg + "]";
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test, and the table may leave out whatever follows. An empty expected message would
        // match anything, so each row needs real text.
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << shown << ": " << message;
    }
}

}  // namespace
}  // namespace morlix::cli::test
