// The station file and the journal as text: a file reads back as what was
// written and conforms to its shipped schema, every problem of a bad file is
// named at its place in the schema checker's own words (and those the schema
// cannot say, in ours), and journal lines read back as the entries written.
#include "morlix/tree/station_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "nlohmann/json.hpp"
#include "tests/support/json_schema.h"

namespace morlix::test {
namespace {

using namespace tree;

// The function-local static loads the schemas on the first call and keeps them for the rest of the
// run, so tests that share it don't read the directory again.
JsonSchemas& Schemas() {
    static JsonSchemas schemas(MORLIX_SCHEMA_DIR);
    return schemas;
}

// Sorting lets two problem lists compare equal whatever order they were found in. Repeated lines
// are kept, so a problem reported twice still differs from one reported once. A final newline adds
// no empty line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// An empty string means that no problem was listed. Problems that were counted but not listed do
// not show here; those are in the file's unlisted count.
std::string Problems(const StationFile& file) {
    std::string text;
    for (const StationProblem& p : file.problems) text += ProblemText(p) + "\n";
    return text;
}

// The times are chosen to be easy to lose on the way: 2.3 has no exact float, a NaN is unequal to
// itself, and -0.0 compares equal to 0.0.
TEST(StationFile, ReadsBackAsWrittenAndConformsToItsSchema) {
    const StationFile file = ParseStationFile(R"({
      "format": 2, "bridge": {"serial": "MLX00001", "usbPath": "1-1"},
      "master": {"id": 1, "aux": 0,
                 "settings": {"bytes": "00000000000000FF", "timeSeconds": 2.3}},
      "ports": [
        {"port": 1, "children": [
          {"id": 9, "was": 5, "aux": 3},
          {"id": 6, "settings": {"bytes": "0000000000000000", "timeSeconds": "0x7fc00001"}},
          {"id": 7, "settings": {"bytes": "0000000000000000", "timeSeconds": -0.0}}]},
        {"port": 0, "children": []}]})");
    // This has to stop the test on failure, because the lines below dereference optionals and
    // index vectors that a refused file leaves empty.
    ASSERT_EQ(Problems(file), "");
    const Station& s = file.station;
    EXPECT_EQ(s.bridge.serial, "MLX00001");
    EXPECT_EQ(*s.master.id, 1);
    // The 16 hex digits are eight bytes in the order written, so the final pair FF lands at index
    // 7.
    EXPECT_EQ(s.master.settings->settingBytes[7], 0xff);
    // The f suffix matters: 2.3f widened to double is not the double 2.3, so comparing with a
    // plain 2.3 would fail.
    EXPECT_EQ(s.master.settings->timeSeconds, 2.3f);
    ASSERT_EQ(s.ports.size(), 2u);
    // Ports and children keep the file's order rather than being sorted, so index 0 is port 1
    // although port 0 is also listed.
    EXPECT_EQ(*s.ports[0].children[0].was, 5);
    // A member left out stays an empty optional, which is different from a value of 0 such as the
    // master's aux.
    EXPECT_FALSE(s.ports[0].children[1].aux.has_value());
    uint32_t bits = 0;
    // The bits are copied out because comparing the floats themselves would fail for a NaN even if
    // it had survived intact.
    std::memcpy(&bits, &s.ports[0].children[1].settings->timeSeconds, sizeof bits);
    EXPECT_EQ(bits, 0x7fc00001u);  // the NaN's own bits, not any NaN
    EXPECT_TRUE(std::signbit(s.ports[0].children[2].settings->timeSeconds));

    const std::string written = WriteStationFile(s);
    // The newline in the searched text rules out trailing digits: the float printed as a double
    // would read 2.299999952316284.
    EXPECT_NE(written.find("\"timeSeconds\": 2.3\n"), std::string::npos) << written;
    // JSON has no number for a NaN, so it is written as a string of its bits.
    EXPECT_NE(written.find("\"timeSeconds\": \"0x7fc00001\""), std::string::npos) << written;
    EXPECT_EQ(Schemas().Check(nlohmann::json::parse(written), "morlix-station"), "") << written;
    const StationFile again = ParseStationFile(written);
    ASSERT_EQ(Problems(again), "");
    // The station holds a NaN, so SameStation can't pass here by comparing the times with a plain
    // ==.
    EXPECT_TRUE(SameStation(again.station, s));
    EXPECT_EQ(WriteStationFile(again.station), written);
}

// Each bad file with every problem it has. Where the schema can say it, the
// schema checker names the same problems at the same places.
TEST(StationFile, NamesEveryProblemAtItsPlace) {
    // This opens the file up to the value of port 1's children; a case that uses it appends the
    // array and then closes the port, the list and the file with "}]}".
    const std::string children = R"({"format": 2, "ports": [{"port": 1, "children": )";
    const struct {
        std::string file;
        std::string problems;
        // When true, the schema checker must give the same lines as the parser. When false, only
        // the parser's result is compared.
        bool schemaSaysIt;
    } cases[] = {
        {"[]", "/: is array, not \"object\"\n", true},
        {"{}", "/: lacks \"format\"\n", true},
        {R"({"format": 1, "extra": {}})",
         "/format: 1 is not 2\n/: has the unknown member \"extra\"\n", true},
        {children + R"([{"id": 300, "aux": 256, "colour": 1}, {"id": -1.5}, {"was": "5"}]}]})",
         "/ports/0/children/0/id: 300 > 254\n/ports/0/children/0/aux: 256 > 255\n"
         "/ports/0/children/0: has the unknown member \"colour\"\n"
         "/ports/0/children/1/id: is number, not \"integer\"\n/ports/0/children/1/id: -1.5 < 0\n"
         "/ports/0/children/2: lacks \"id\"\n"
         "/ports/0/children/2/was: is string, not \"integer\"\n",
         true},
        {R"({"format": 2, "master": {"id": 255}, "ports": [{"port": 256}]})",
         "/master/id: 255 > 254\n/ports/0: lacks \"children\"\n/ports/0/port: 256 > 255\n", true},
        {children + R"([{"id": 1, "settings": {"bytes": "12", "timeSeconds": true}},
                        {"id": 2, "settings": {"bytes": "0000000000000000", "timeSeconds": "nan"}},
                        {"id": 3, "settings": {"timeSeconds": 1}}]}]})",
         "/ports/0/children/0/settings/bytes: \"12\" does not match \"^[0-9a-fA-F]{16}$\"\n"
         "/ports/0/children/0/settings/timeSeconds: is boolean, not [\"number\",\"string\"]\n"
         "/ports/0/children/1/settings/timeSeconds: \"nan\" does not match "
         "\"^0x[0-9a-fA-F]{8}$\"\n"
         "/ports/0/children/2/settings: lacks \"bytes\"\n",
         true},
        {[] {
             std::string many = R"({"format": 2, "ports": [{"port": 0, "children": []})";
             // Counting from 1 allows for the entry already there, so the file has 300 ports. Port
             // 1 is repeated 299 times, yet the size is the one problem expected.
             for (int i = 1; i < 300; ++i) many += R"(, {"port": 1, "children": []})";
             return many + "]}";
         }(),
         "/ports: has more than 256 items\n", false},
        // What the schema cannot say.
        {R"({"format": 2, "ports": [{"port": 1, "children": []}, {"port": 1, "children": []}]})",
         "/ports/1/port: port 1 is listed twice (also /ports/0/port)\n", false},
        {children + R"([{"id": 9, "was": 5}, {"id": 9}, {"id": 5}]}]})",
         "/ports/0/children/1/id: ID 9 is given to two children on port 1 (also "
         "/ports/0/children/0/id)\n"
         "/ports/0/children/2/id: the child that answers at 5 on port 1 now is named twice "
         "(also /ports/0/children/0/was)\n",
         false},
        {children + R"([{"id": 1, "settings": {"bytes": "0000000000000000",
                                              "timeSeconds": 1e300}}]}]})",
         "/ports/0/children/0/settings/timeSeconds: 1e+300 does not fit a 32-bit float\n", false},
        {R"({"format": 2, "master": {"id": 1, "aux": 2, "id": 3}})",
         "/master: has the member \"id\" twice\n", false},
        {R"({"format": 2,)"
         "\n"
         R"(  "ports": [})",
         "/: not JSON: parse error at line 2, column 13: syntax error while parsing value - "
         "unexpected '}'; expected '[', '{', or a literal\n",
         false},
        {std::string(100, '[') + std::string(100, ']'),
         "/0/0/0/0/0/0/0: nests deeper than 8 levels, which no station file does\n", false},
    };
    for (const auto& c : cases) {
        const StationFile file = ParseStationFile(c.file);
        EXPECT_EQ(Lines(Problems(file)), Lines(c.problems)) << c.file;
        // One problem anywhere is enough to leave the station without ports, so a caller can't act
        // on the sound half of a bad file.
        EXPECT_TRUE(file.station.ports.empty()) << c.file;
        // The false turns exceptions off, so the case that is not JSON yields a discarded value
        // instead of ending the test. That case skips the schema check below.
        const nlohmann::json json = nlohmann::json::parse(c.file, nullptr, false);
        if (c.schemaSaysIt) {
            EXPECT_EQ(Lines(Schemas().Check(json, "morlix-station")), Lines(c.problems)) << c.file;
        }
    }
}

TEST(StationFile, ListsFiftyProblemsAndCountsTheRest) {
    std::string file = R"({"format": 2, "ports": [{"port": 1, "children": [)";
    for (int i = 0; i < 60; ++i) file += std::string(i == 0 ? "" : ", ") + R"({"id": 300})";
    const StationFile read = ParseStationFile(file + "]}]}");
    EXPECT_EQ(read.problems.size(), kMaxStationProblems);
    // Each of the 60 children gives one problem, 300 being over 254, so 50 listed leaves 10. The
    // repeated ID 300 adds no problem of its own.
    EXPECT_EQ(read.unlisted, 10u);
}

TEST(StationJournal, LinesReadBackAsTheEntriesWritten) {
    // A journal entry points to its cycle and settings instead of holding them, so these locals
    // must outlive the calls that write the lines.
    const uint8_t cycle[] = {5, 6};
    const ModuleSettings before{{1, 2, 3, 4, 5, 6, 7, 8}, 1.5f};
    const ModuleSettings after{{0, 0, 0, 0, 0, 0, 0, 0}, -2.0f};
    // Phase and result are left at their defaults, which come out as "sending" in the line and as
    // Phase::Sending when read back.
    JournalEntry move;
    move.port = 1;
    move.id = 5;
    move.from = 5;
    move.to = 254;
    move.temporary = true;
    move.cycle = cycle;
    move.cycleLength = 2;
    JournalEntry taken = move;
    taken.phase = JournalEntry::Phase::ReadBack;
    taken.result = JournalEntry::Result::Failed;
    taken.error = "Fail in FT_Read 4";
    JournalEntry settings;
    settings.phase = JournalEntry::Phase::ReadBack;
    settings.result = JournalEntry::Result::Done;
    settings.master = true;
    settings.id = 1;
    settings.field = StationField::Settings;
    settings.fromSettings = &before;
    settings.toSettings = &after;

    // WriteJournalLine ends each line with its own newline, so the three can simply be joined.
    const std::string text = WriteJournalLine(move, "MLX00001", "2024-05-01T10:00:00.000Z") +
                             WriteJournalLine(taken, "MLX00001", "t") +
                             WriteJournalLine(settings, "MLX00002", "t");
    // This compares text, so the order of the members counts too. The entry's from and to appear
    // as "old" and "new".
    EXPECT_EQ(text.substr(0, text.find('\n')),
              R"({"time":"2024-05-01T10:00:00.000Z","bridge":"MLX00001","role":"child","port":1,)"
              R"("id":5,"field":"id","old":5,"new":254,"result":"sending","temporary":true,)"
              R"("cycle":[5,6]})");
    for (const std::string& line : Lines(text)) {
        EXPECT_EQ(Schemas().Check(nlohmann::json::parse(line), "morlix-journal"), "") << line;
    }
    // A last line cut short was being written when the program stopped.
    const JournalFile journal = ParseJournal(text + R"({"time":"t","bri)");
    EXPECT_TRUE(journal.problems.empty());
    EXPECT_TRUE(journal.lastLineCut);
    // The cut line adds no fourth record, and the records before it are still usable.
    ASSERT_EQ(journal.records.size(), 3u);
    const JournalRecord& r = journal.records[0];
    EXPECT_EQ(r.bridge, "MLX00001");
    EXPECT_EQ(r.phase, JournalEntry::Phase::Sending);
    EXPECT_EQ(r.port, 1);
    EXPECT_EQ(r.from, 5);
    EXPECT_EQ(r.to, 254);
    EXPECT_TRUE(r.temporary);
    // The record holds its cycle as a vector, rebuilt from the text without the pointer and length
    // of the entry.
    EXPECT_EQ(r.cycle, (std::vector<uint8_t>{5, 6}));
    EXPECT_EQ(journal.records[1].result, JournalEntry::Result::Failed);
    EXPECT_TRUE(journal.records[2].master);
    EXPECT_EQ(journal.records[2].field, StationField::Settings);

    // One damaged in the middle is not to be trusted.
    const JournalFile damaged = ParseJournal(text + "{\"time\"\n" + text);
    EXPECT_EQ(damaged.problems, (std::vector<std::string>{"line 4: is not JSON"}));
}

}  // namespace
}  // namespace morlix::test
