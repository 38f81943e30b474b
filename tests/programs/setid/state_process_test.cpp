// The emulated tools' state file as an operator meets it: an ID file of an
// earlier version, a damaged or foreign file, a path that is no file at all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/process_runner.h"

namespace {

using morlix::test::Outcome;
using morlix::test::ReadFile;
using morlix::test::RunProgram;
using morlix::test::Scratch;
using morlix::test::WriteFile;

const std::string kLeave = "Morlix Close OK\r\n";
std::string Head(int id) {
    return "Open Morlix OK\nCurrent ID:" + std::to_string(id) +
           "\r\nInput New ID 0-254(Exit: 255):";
}

class StateFile : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(scratch.path.empty());
        directory = scratch.path + "/state/morlix";
        path = directory + "/emulated-bus.json";
        ASSERT_EQ(std::system(("mkdir -p '" + directory + "'").c_str()), 0);
    }
    // A FIFO must never make the program wait, so every run has a deadline.
    Outcome Setid(const std::string& typed) {
        return RunProgram(MORLIX_SETID_EMULATED, scratch.path,
                          "XDG_STATE_HOME='" + scratch.path + "/state' timeout 20", typed);
    }
    int SavedMasterId() const {
        const auto saved = nlohmann::json::parse(ReadFile(path), nullptr, false);
        if (saved.is_discarded()) return -1;
        return saved.at("bridges").at(0).at("master").at("id").get<int>();
    }
    bool Exists(const std::string& name) const { return ::access(name.c_str(), F_OK) == 0; }

    Scratch scratch;
    std::string directory;
    std::string path;
};

TEST_F(StateFile, AnEarlierIdFileGivesTheFirstMasterItsIdUntilTheBusIsSaved) {
    WriteFile(directory + "/emulated-master-id", "42\n");
    Outcome run = Setid("9\n");
    EXPECT_EQ(run.out, Head(42) + "Set new ID OK\r\nClose Morlix OK\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(SavedMasterId(), 9);
    EXPECT_EQ(ReadFile(directory + "/emulated-master-id"), "42\n") << "only read";

    run = Setid("255\n");
    EXPECT_EQ(run.out, Head(9) + kLeave) << "the saved bus comes first";
}

// `count` members more for an object, each a number under a name of its own.
std::string Members(int count) {
    std::string members;
    for (int i = 0; i < count; ++i) members += ", \"later " + std::to_string(i) + "\": 0";
    return members;
}

TEST_F(StateFile, ADamagedFileIsReportedMovedAsideAndTheDefaultUsed) {
    const std::string master =
        R"("master": {"id": 7, "aux": 0, "settings": "000000000000000000000000"})";
    const std::string bridge =
        R"({"serialNumber": "A", "description": "B", "children": [], )" + master + "}";
    const struct {
        const char* name;
        std::string text;
        const char* why = nullptr;  // what the message says, when it matters
    } cases[] = {
        {"empty", ""},
        {"cut short", R"({"version": 1, "bridges": [)"},
        {"not an object", "[]"},
        {"no version", R"({"bridges": []})"},
        {"version as text", R"({"version": "1", "bridges": []})"},
        {"no bridges", R"({"version": 1})"},
        {"ID 255",
         R"({"version": 1, "bridges": [)" + bridge.substr(0, bridge.size() - 1) +
             R"(, "master": {"id": 255, "aux": 0, "settings": "000000000000000000000000"}}]})"},
        {"short settings",
         R"({"version": 1, "bridges": [{"serialNumber": "A", "description": "B", "children": [],
             "master": {"id": 7, "aux": 0, "settings": "00"}}]})"},
        {"child without a port",
         R"({"version": 1, "bridges": [{"serialNumber": "A", "description": "B", )" + master +
             R"(, "children": [{"id": 5, "aux": 0, "settings": "000000000000000000000000"}]}]})"},
        {"serial too long",
         R"({"version": 1, "bridges": [{"serialNumber": "0123456789abcdef", "description": "B",
             "children": [], )" +
             master + "}]}"},
        {"ID -1",
         R"({"version": 1, "bridges": [{"serialNumber": "A", "description": "B", "children": [],
             "master": {"id": -1, "aux": 0, "settings": "000000000000000000000000"}}]})",
         "\"id\" is -1, outside 0 to 254"},
        {"port -1",
         R"({"version": 1, "bridges": [{"serialNumber": "A", "description": "B", )" + master +
             R"(, "children": [{"port": -1, "id": 5, "aux": 0,
             "settings": "000000000000000000000000"}]}]})",
         "\"port\" is -1, outside 0 to 255"},
        // A sound bus but for a key of its own whose value nests 50,000
        // arrays deep: built and written back, it overflowed the stack.
        {"nested 50,000 deep",
         R"({"version": 1, "bridges": [)" + bridge + R"(], "later": )" + std::string(50000, '[') +
             std::string(50000, ']') + "}",
         "nests deeper than 64 levels"},
        {"an object of 65 members", R"({"version": 1, "bridges": [])" + Members(63) + "}",
         "an object holds more than 64 members"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path, c.text);
        ::unlink((path + ".damaged").c_str());
        // Leaving at the prompt writes nothing: the file stays where it is.
        Outcome run = Setid("255\n");
        EXPECT_EQ(run.out, Head(1) + kLeave);
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.err.find("morlix-setid-emulated: " + path + " is damaged (" +
                               (c.why != nullptr ? c.why : "")),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("using the default emulated bus, and the file is moved aside at "
                               "the first write"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(ReadFile(path), c.text);
        EXPECT_FALSE(Exists(path + ".damaged"));
        // A write moves it aside, then saves the bus.
        run = Setid("7\n");
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("moved the damaged " + path + " to " + path + ".damaged"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(ReadFile(path + ".damaged"), c.text);
        EXPECT_EQ(SavedMasterId(), 7);
    }
    // A second damaged file does not replace the first one moved aside.
    WriteFile(path, "second");
    Outcome again = Setid("7\n");
    EXPECT_NE(again.err.find("to " + path + ".damaged.1"), std::string::npos) << again.err;
    EXPECT_EQ(ReadFile(path + ".damaged.1"), "second");
    EXPECT_EQ(ReadFile(path + ".damaged"), cases[std::size(cases) - 1].text);

    // A sound file with the same shape is taken as it is.
    WriteFile(path, R"({"version": 1, "bridges": [)" + bridge + "]}");
    const Outcome run = Setid("255\n");
    EXPECT_EQ(run.out, Head(7) + kLeave);
    EXPECT_EQ(run.err, "");
}

TEST_F(StateFile, ADamagedIdFileOfAnEarlierVersionIsReportedToo) {
    WriteFile(directory + "/emulated-master-id", "garbage\n");
    Outcome run = Setid("255\n");
    EXPECT_EQ(run.out, Head(1) + kLeave);
    EXPECT_NE(run.err.find("emulated-master-id does not hold an ID from 0 to 254; using the "
                           "default emulated bus"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(ReadFile(directory + "/emulated-master-id"), "garbage\n");
    run = Setid("7\n");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(ReadFile(directory + "/emulated-master-id.damaged"), "garbage\n");
}

TEST_F(StateFile, APathThatIsNoRegularFileIsRefusedWithoutWaiting) {
    const struct {
        const char* name;
        const char* file;
        bool fifo;
    } cases[] = {
        {"FIFO", "emulated-bus.json", true},
        {"directory", "emulated-bus.json", false},
        {"FIFO for the earlier ID file", "emulated-master-id", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string at = directory + "/" + c.file;
        ASSERT_EQ(c.fifo ? ::mkfifo(at.c_str(), 0600) : ::mkdir(at.c_str(), 0700), 0);
        const Outcome run = Setid("7\n");
        EXPECT_EQ(run.status, 0);  // 1 would say an ID was written
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err,
                  "morlix-setid-emulated: " + at +
                      " is not a regular file; remove it to keep the emulated bus there\n");
        ASSERT_EQ(::rmdir(at.c_str()) == 0 || ::unlink(at.c_str()) == 0, true);
    }
}

TEST_F(StateFile, AFileOfANewerFormatIsLeftAlone) {
    const std::string newer = R"({"version": 2, "bridges": "elsewhere"})";
    WriteFile(path, newer);
    const Outcome run = Setid("7\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("is in format version 2, which this program does not know"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(ReadFile(path), newer);
}

// A state file that is there but cannot be read (for a moment, or for good)
// may hold a bus of many modules: the program stops before its dialogue,
// writes nothing and leaves the file where it is. Its exit status is 0, as
// 1 would say that an ID was written. A file too big to be ours and a link
// that loops cannot be read even by root.
TEST_F(StateFile, AnUnreadableFileIsAnErrorAndLeftAlone) {
    const struct {
        const char* name;
        const char* make;
        const char* reason;
    } cases[] = {
        {"too big", "truncate -s 17M emulated-bus.json", "File too large"},
        {"a link that loops", "ln -s emulated-bus.json emulated-bus.json",
         "Too many levels of symbolic links"},
        {"no read permission", "echo '{}' > emulated-bus.json && chmod 0 emulated-bus.json",
         "Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.reason) == "Permission denied" && ::geteuid() == 0) continue;
        ASSERT_EQ(std::system(
                      ("cd '" + directory + "' && rm -f emulated-bus.json* && " + c.make).c_str()),
                  0);
        const std::string before = ReadFile(path);
        const Outcome run = Setid("7\n");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "") << "no dialogue on a bus that could not be read";
        EXPECT_EQ(run.err, "morlix-setid-emulated: " + path + " cannot be read (" + c.reason +
                               "); nothing is written and the file is left as it is\n");
        EXPECT_EQ(ReadFile(path), before);
        EXPECT_FALSE(Exists(path + ".damaged"));
    }
}

TEST_F(StateFile, WithoutAStateDirectoryTheBusIsNotKeptAndThatIsSaid) {
    const Outcome run =
        RunProgram(MORLIX_SETID_EMULATED, scratch.path, "-u XDG_STATE_HOME -u HOME", "7\n");
    EXPECT_EQ(run.out, Head(1) + "Set new ID OK\r\nClose Morlix OK\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "morlix-setid-emulated: neither XDG_STATE_HOME nor HOME names an absolute "
              "directory; the emulated bus is not kept\n");
}

// A module whose memory cannot keep a write does not take it: the dialogue
// reads the old ID back and says so, and the next run still has it.
TEST_F(StateFile, AWriteThatCannotBeSavedIsNotTaken) {
    ASSERT_EQ(std::system(("rm -rf '" + directory + "' && touch '" + directory + "'").c_str()), 0);
    Outcome run = Setid("8\n");
    EXPECT_EQ(run.out, Head(1) + "Set new ID Failed\r\nClose Morlix OK\n");
    EXPECT_EQ(run.err.rfind("morlix-setid-emulated: cannot save the emulated bus to " + path, 0),
              0u)
        << run.err;
    run = Setid("255\n");
    EXPECT_EQ(run.out, Head(1) + kLeave);
}

}  // namespace
