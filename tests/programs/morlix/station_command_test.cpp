// export, diff, apply and verify as the command runs them in-process: an
// exported file applied back writes nothing (counted by the frame trace's
// tap), an edited one shows its diff and takes it, the exit statuses, and
// every --json output checked against its schema by Command().
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "programs/morlix/exchange_tap.h"
#include "tests/programs/morlix/cli_fixture.h"
#include "tests/support/process_runner.h"
#include "tests/support/writing_frames.h"

namespace morlix::cli::test {
namespace {

class StationCommand : public TwoBridges {
  protected:
    void SetUp() override {
        TwoBridges::SetUp();
        ASSERT_FALSE(scratch.path.empty());
        ObserveExchanges([this](const Exchange& e) {
            if (e.call == Exchange::Call::Write && e.bytes != nullptr && e.status == FT_OK) {
                writes += morlix::test::WritingFramesIn(e.bytes, e.done);
            }
        });
    }
    void TearDown() override {
        ObserveExchanges({});
        TwoBridges::TearDown();
    }
    std::string Path(const std::string& name) const { return scratch.path + "/" + name; }
    std::string Write(const std::string& name, const std::string& text) const {
        morlix::test::WriteFile(Path(name), text);
        return Path(name);
    }
    // Runs on the first bridge.
    Result On(std::vector<std::string> args) {
        args.push_back("--device");
        args.push_back("index:0");
        return Command(args);
    }

    morlix::test::Scratch scratch;
    int writes = 0;  // writing frames sent since the test began or was reset
};

TEST_F(StationCommand, AnExportAppliedBackWritesNothing) {
    first->module.auxByte = 9;
    first->module.FindChild(2, 12)->settings[8] = 0x3f;  // a time of 7.5e-39
    const std::string file = Path("station.json");
    const Result exported = On({"export", "-o", file});
    ASSERT_EQ(exported.status, kExitOk) << exported.err;
    EXPECT_EQ(exported.out, "exported 3 children on 2 ports to " + file + "\n");
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
    // Standard output gives the same file, with --json or without.
    EXPECT_EQ(On({"export"}).out, morlix::test::ReadFile(file));
    EXPECT_EQ(On({"--json", "export"}).out, morlix::test::ReadFile(file));
    EXPECT_EQ(On({"--json", "export", "--output", file}).status, kExitOk);

    for (const char* subcommand : {"diff", "apply", "verify"}) {
        const Result run = On({subcommand, file});
        EXPECT_EQ(run.status, kExitOk) << subcommand << ": " << run.err;
        EXPECT_TRUE(Contains(run.out, "the tree matches " + file)) << run.out;
        const Result json = On({"--json", subcommand, file});
        EXPECT_EQ(json.status, kExitOk) << subcommand << ": " << json.err;
        const nlohmann::json shown = Parsed(json);
        EXPECT_TRUE(subcommand[0] == 'a' ? shown["writes"].empty() : shown["matches"] == true)
            << subcommand;
    }
    EXPECT_EQ(writes, 0);
}

// diff shows a module's settings as the station file holds them, whatever
// time the module holds: numbers and the bits of a NaN or infinity alike.
// A file naming many modules that do not answer is refused with the first
// 50 of them named and the rest counted, as a file's own problems are.
TEST_F(StationCommand, ARefusalNamesFiftyProblemsAndCountsTheRest) {
    std::string children;
    for (int id = 100; id < 160; ++id) {
        children +=
            std::string(children.empty() ? "" : ", ") + "{\"id\": " + std::to_string(id) + "}";
    }
    const std::string file = Write(
        "absent.json", R"({"format": 2, "ports": [{"port": 1, "children": [)" + children + "]}]}");
    for (const char* subcommand : {"diff", "apply"}) {
        const Result run = On({"--json", subcommand, file});
        EXPECT_EQ(run.status, kExitFailed) << subcommand << run.err;
        const nlohmann::json error = nlohmann::json::parse(run.err, nullptr, false)["error"];
        EXPECT_EQ(error["problems"].size(), 50u) << subcommand;
        EXPECT_EQ(error["moreProblems"], 10) << subcommand;
    }
}

TEST_F(StationCommand, ADiffShowsSettingsAsTheFileHoldsThem) {
    const std::string file = Write("bytes.json", R"({"format": 2, "ports": [{"port": 2,
        "children": [{"id": 12, "settings": {"bytes": "00000000000000ff", "timeSeconds": 1}}]}]})");
    for (const uint32_t bits :
         {0x7fc00001u, 0xff800000u, 0x80000000u, 0x00000001u, 0x3eaaaaabu, 0x4b800001u}) {
        std::memcpy(first->module.FindChild(2, 12)->settings + 8, &bits, sizeof bits);
        const nlohmann::json exported = Parsed(On({"--json", "export", "--ports", "2"}));
        const nlohmann::json diff = Parsed(On({"--json", "diff", file}));
        ASSERT_EQ(diff["modules"].size(), 1u) << diff;
        EXPECT_EQ(diff["modules"][0]["fields"][0]["old"],
                  exported["ports"][0]["children"][1]["settings"])
            << std::hex << bits;
    }
}

#ifndef _WIN32
// -o names what the operator keeps: a link kept in version control stays a
// link, and a pipe or device gets the file written into it, not renamed
// over it (which would put a regular file where the node was).
TEST_F(StationCommand, AnExportIntoALinkOrAPipeWritesThroughIt) {
    const std::string target = Write("kept.json", "old\n");
    const std::string link = Path("link.json");
    ASSERT_EQ(symlink("kept.json", link.c_str()), 0);
    ASSERT_EQ(On({"export", "-o", link}).status, kExitOk);
    struct stat status {};
    ASSERT_EQ(lstat(link.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode)) << "the link was replaced";
    EXPECT_EQ(morlix::test::ReadFile(target), On({"export"}).out);

    const std::string pipe = Path("pipe");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const Result exported = On({"export", "-o", pipe});
    EXPECT_EQ(exported.status, kExitOk) << exported.err;
    std::string got(1 << 16, '\0');
    const ssize_t n = read(reader, &got[0], got.size());
    close(reader);
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_EQ(got, On({"export"}).out);
    ASSERT_EQ(lstat(pipe.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode)) << "the pipe was replaced";
    EXPECT_FALSE(std::filesystem::exists(pipe + ".tmp"));
}

// The file written first and renamed over the target has a name no one can
// plant beforehand: a link waiting where a fixed name would go leads nowhere.
TEST_F(StationCommand, AnExportNeverWritesThroughALinkPlantedBesideItsFile) {
    const std::string victim = Write("victim", "mine\n");
    const std::string file = Path("station.json");
    ASSERT_EQ(symlink(victim.c_str(), (file + ".tmp").c_str()), 0);
    const Result exported = On({"export", "-o", file});
    EXPECT_EQ(exported.status, kExitOk) << exported.err;
    EXPECT_EQ(morlix::test::ReadFile(victim), "mine\n");
    struct stat status {};
    ASSERT_EQ(lstat(file.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(morlix::test::ReadFile(file), On({"export"}).out);
    // An ordinary file's mode, not the private one of a temporary file.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
}
#endif

TEST_F(StationCommand, AnEditedFileGivesItsDiffThenTakesIt) {
    const std::string file = Write("edited.json", R"({"format": 2, "master": {"aux": 4},
        "ports": [{"port": 1, "children": [{"id": 9, "was": 5, "aux": 7}]},
                  {"port": 2, "children": [{"id": 12, "settings": {"bytes": "00000000000000ff",
                                                                   "timeSeconds": 1.5}}]}]})");
    const Result diff = On({"diff", file});
    EXPECT_EQ(diff.status, kExitFailed);
    EXPECT_EQ(diff.out,
              "master\n"
              "  aux  0 -> 4\n"
              "child 1:5 (/ports/0/children/0)\n"
              "  id   5 -> 9\n"
              "  aux  0 -> 7\n"
              "child 2:12 (/ports/1/children/0)\n"
              "  settings  0000000000000000 and 0 s -> 00000000000000ff and 1.5 s\n"
              "3 modules differ: 4 writes\n");
    EXPECT_EQ(diff.err, "morlix: the tree differs from " + file + ": 3 modules, 4 writes\n");
    const Result json = On({"--json", "diff", file});
    EXPECT_EQ(json.status, kExitFailed);
    EXPECT_EQ(Parsed(json)["modules"][1]["fields"][0],
              nlohmann::json::parse(R"({"field": "id", "old": 5, "new": 9})"));
    EXPECT_EQ(writes, 0);

    const Result dry = On({"apply", "--dry-run", file});
    EXPECT_EQ(dry.status, kExitOk) << dry.err;
    EXPECT_TRUE(Contains(dry.out, "dry run: 4 writes planned, none made")) << dry.out;
    EXPECT_EQ(writes, 0);

    const Result applied = On({"apply", file});
    EXPECT_EQ(applied.status, kExitOk) << applied.err;
    EXPECT_TRUE(Contains(applied.out, "4 of 4 writes done in ")) << applied.out;
    EXPECT_EQ(writes, 4);
    EXPECT_EQ(first->module.auxByte, 4);
    EXPECT_EQ(first->module.FindChild(1, 9)->auxByte, 7);
    EXPECT_EQ(On({"diff", file}).status, kExitOk);
    EXPECT_EQ(On({"verify", file}).status, kExitOk);
    EXPECT_EQ(On({"apply", file}).status, kExitOk);
    EXPECT_EQ(writes, 4);
}

TEST_F(StationCommand, VerifySaysWhatDiffersAndExitsOne) {
    const std::string file = Write("wanted.json", R"({"format": 2, "ports": [
        {"port": 1, "children": [{"id": 5, "aux": 3}, {"id": 6}]}]})");
    const Result verify = On({"verify", file});
    EXPECT_EQ(verify.status, kExitFailed);
    EXPECT_EQ(verify.out,
              "/ports/0/children/0/aux: the aux byte of the child at 1:5 is 0, not 3\n"
              "/ports/0/children/1/id: no child answers at 1:6\n");
    EXPECT_EQ(verify.err, "morlix: the tree differs from " + file + " in 2 fields\n");
    const Result json = On({"--json", "verify", file});
    EXPECT_EQ(Parsed(json)["differences"][1]["target"],
              nlohmann::json::parse(R"({"role": "child", "port": 1, "id": 6})"));
}

// A cycle goes through a free ID once, and the journal keeps a second apply
// from swapping it back.
TEST_F(StationCommand, ASwapTakesItsJournalAndIsNotDoneTwice) {
    first->module.FindChild(2, 5)->auxByte = 50;
    first->module.FindChild(2, 12)->auxByte = 120;
    const std::string file = Write("swap.json", R"({"format": 2, "ports": [
        {"port": 2, "children": [{"id": 12, "was": 5}, {"id": 5, "was": 12}]}]})");
    const std::string journal = Path("journal.jsonl");
    const Result applied = On({"--json", "apply", file, "--journal", journal});
    ASSERT_EQ(applied.status, kExitOk) << applied.err;
    EXPECT_EQ(Parsed(applied)["temporaries"],
              nlohmann::json::parse(R"([{"role": "child", "port": 2, "id": 254}])"));
    EXPECT_EQ(first->module.FindChild(2, 12)->auxByte, 50);
    EXPECT_EQ(first->module.FindChild(2, 5)->auxByte, 120);
    const std::string lines = morlix::test::ReadFile(journal);
    std::size_t count = 0;
    for (std::size_t at = 0; (at = lines.find('\n', at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(count, 6u);  // three writes, each before and after
    for (std::size_t start = 0, end; (end = lines.find('\n', start)) != std::string::npos;
         start = end + 1) {
        const nlohmann::json line = nlohmann::json::parse(lines.substr(start, end - start));
        EXPECT_EQ(SchemaFaults(line, "morlix-journal"), "") << line;
    }
    EXPECT_EQ(writes, 3);
    for (const char* subcommand : {"diff", "apply"}) {
        const Result again = On({subcommand, file, "--journal", journal});
        EXPECT_EQ(again.status, kExitOk) << subcommand << ": " << again.err;
    }
    EXPECT_EQ(writes, 3);
    EXPECT_EQ(first->module.FindChild(2, 12)->auxByte, 50);
}

// A file that cannot be used is a usage error found before any bridge is
// touched, with every problem at its place.
TEST_F(StationCommand, AFileThatCannotBeUsedExitsTwoWithNothingTouched) {
    const std::string bad = Write("bad.json", R"({"format": 2, "ports": [{"port": 1,
        "children": [{"id": 300}, {"id": 4, "colour": 1}]}]})");
    const std::string swap = Write("swap.json", R"({"format": 2, "ports": [
        {"port": 2, "children": [{"id": 12, "was": 5}, {"id": 5, "was": 12}]}]})");
    const std::string damaged = Write("damaged.jsonl", "{\"time\"\n{}\n");
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"diff", Path("none.json")},
         "morlix: cannot read the station file " + Path("none.json") +
             ": No such file or directory\n"},
        {{"verify", bad},
         "morlix: " + bad +
             " is not a valid station file; nothing written:\n"
             "  /ports/0/children/0/id: 300 > 254\n"
             "  /ports/0/children/1: has the unknown member \"colour\"\n"},
        {{"apply", swap},
         "morlix: apply of " + swap +
             " needs --journal FILE; nothing written:\n"
             "  /ports/0/children/0/was: 2:5=12 and 2:12=5 move IDs in a cycle, which needs a "
             "journal: without one, a later apply could not tell the cycle done from one not "
             "begun\n"},
        {{"apply", swap, "--journal", damaged},
         "morlix: the journal " + damaged +
             " cannot be trusted: line 1: is not JSON; nothing written\n"},
        {{"diff"},
         "morlix: diff needs the station FILE, or - for standard input\n"
         "Run 'morlix --help' for more information.\n"},
        {{"apply", swap, swap},
         "morlix: apply takes one FILE, not '" + swap +
             "' too\n"
             "Run 'morlix --help' for more information.\n"},
    };
    for (const auto& c : cases) {
        bus().ClearLog();
        const Result run = On(c.args);
        EXPECT_EQ(run.status, kExitUsage) << c.args[0];
        EXPECT_EQ(run.err, c.err);
        EXPECT_TRUE(bus().LogOf("FT_Open").empty()) << c.args[0];
        const Result json = On([&] {
            std::vector<std::string> args = c.args;
            args.insert(args.begin(), "--json");
            return args;
        }());
        EXPECT_EQ(json.status, kExitUsage);
    }
    EXPECT_EQ(writes, 0);
}

}  // namespace
}  // namespace morlix::cli::test
