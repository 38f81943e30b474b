// The morlix command built on the vendor's D2XX library (morlix-d2xx, and
// morlix.exe on Windows) as a user runs it, through the emulated stand-in for
// that library: the quick start's steps, on a bus that starts as the default
// bus in every run, and a library that is not there.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process_runner.h"

namespace morlix::cli::test {
namespace {

using morlix::test::Outcome;
using Args = std::vector<std::string>;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class D2xxCommand : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(scratch.path.empty()); }
    Outcome Run(const Args& args, const std::string& library = MORLIX_D2XX_STANDIN) {
        return morlix::test::RunProgram(MORLIX_D2XX, args, scratch.path,
                                        "LC_ALL=C.UTF-8 MORLIX_D2XX_LIBRARY='" + library + "'", "");
    }
    morlix::test::Scratch scratch;
};

TEST_F(D2xxCommand, ListsScansAndSetsThroughTheLibrary) {
    Outcome run = Run({"list"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(Contains(run.out, "MLX00001")) << run.out;
    EXPECT_TRUE(Contains(run.out, "ID 2")) << run.out;

    run = Run({"scan", "--device", "index:0"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "master ID 1\n"
              "\u251c\u2500\u2500 port 1\n"
              "\u2502   \u2514\u2500\u2500 ID 5\n"
              "\u2514\u2500\u2500 port 2\n"
              "    \u251c\u2500\u2500 ID 5\n"
              "    \u2514\u2500\u2500 ID 12\n");

    run = Run({"set-id", "9", "--device", "index:0", "--child", "1:5"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "child on port 1 now has ID 9\n");
    run = Run({"id", "--device", "serial:MLX00002"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "2\n");
}

TEST_F(D2xxCommand, AMissingLibraryIsNamedAndFails) {
    const std::string missing = scratch.path + "/no-such/libftd2xx.so";
    for (const Args& args : {Args{"list"}, Args{"scan", "--device", "index:0"}}) {
        const Outcome run = Run(args, missing);
        EXPECT_EQ(run.status, 1) << args[0];
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(Contains(run.err, std::string(MORLIX_D2XX_NAME) +
                                          ": cannot list the bridges: "
                                          "FT_CreateDeviceInfoList 18: the D2XX library " +
                                          missing + " could not be loaded ("))
            << run.err;
    }
}

// MORLIX_D2XX_LIBRARY as someone else may have left it, with a copy of the
// library planted where it leads. A relative path would be found from the
// current directory, where anyone who can write there could plant one: it
// is never loaded. On Linux a FIFO would hold the loader for ever, and a
// library (or its directory) that other users could replace is loaded with
// a warning before a bridge is used, since its code runs as this user.
TEST_F(D2xxCommand, ALibraryOthersCouldHavePlantedIsRefusedOrWarnedOf) {
    namespace fs = std::filesystem;
    const std::string name = fs::path(MORLIX_D2XX_STANDIN).filename().string();
    const std::string here = fs::path(scratch.path).filename().string();
    const std::string program = MORLIX_D2XX_NAME;
    const std::string relative =
        " could not be loaded (a relative path is never loaded; give an "
        "absolute one)";
    struct Case {
        const char* name;
        std::string library;    // as MORLIX_D2XX_LIBRARY names it
        std::string plantedAt;  // where the copy lies, from the scratch directory
        int fileMode;           // POSIX: the copy's mode; 0 for a FIFO there
        int directoryMode;      // POSIX: its directory's
        std::string refusal;    // what the message says, if it is refused
        std::string warning;    // what the warning says, if it is loaded with one
    };
    std::vector<Case> cases = {
        {"the current directory", "./" + name, name, 0644, 0755, relative, ""},
        {"below it", "sub/" + name, "sub/" + name, 0644, 0755, relative, ""},
        {"above it", "../" + here + "/sub/" + name, "sub/" + name, 0644, 0755, relative, ""},
    };
#ifndef _WIN32
    const std::string at = scratch.path + "/lib/" + name;
    const std::string uid = std::to_string(::geteuid());
    const std::vector<Case> posix = {
        {"a FIFO", at, "lib/" + name, 0, 0755, " could not be loaded (not a regular file)", ""},
        {"writable by all", at, "lib/" + name, 0666, 0755, "",
         "the D2XX library " + at + " can be replaced by other users (owner " + uid +
             ", mode 0666)"},
        {"writable by its group", at, "lib/" + name, 0664, 0755, "",
         "the D2XX library " + at + " can be replaced by other users (owner " + uid +
             ", mode 0664)"},
        {"in a directory writable by all", at, "lib/" + name, 0644, 0777, "",
         "the directory " + scratch.path + "/lib of the D2XX library " + at +
             " can be written by other users (owner " + uid + ", mode 0777)"},
        {"in a sticky directory", at, "lib/" + name, 0644, 01777, "", ""},
        {"safe", at, "lib/" + name, 0644, 0755, "", ""},
    };
    cases.insert(cases.end(), posix.begin(), posix.end());
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code error;
        for (const char* made : {"sub", "lib"}) fs::remove_all(scratch.path + "/" + made, error);
        const fs::path planted = fs::path(scratch.path) / c.plantedAt;
        fs::remove(planted, error);
        fs::create_directories(planted.parent_path());
#ifdef _WIN32
        ASSERT_TRUE(fs::copy_file(MORLIX_D2XX_STANDIN, planted));
#else
        if (c.fileMode == 0) {
            ASSERT_EQ(::mkfifo(planted.c_str(), 0644), 0);
        } else {
            ASSERT_TRUE(fs::copy_file(MORLIX_D2XX_STANDIN, planted));
            ASSERT_EQ(::chmod(planted.c_str(), static_cast<mode_t>(c.fileMode)), 0);
        }
        ASSERT_EQ(::chmod(planted.parent_path().c_str(), static_cast<mode_t>(c.directoryMode)), 0);
#endif
        std::string environment = "LC_ALL=C.UTF-8 MORLIX_D2XX_LIBRARY='" + c.library + "'";
#ifndef _WIN32
        environment += " timeout 20";  // a loader held by the FIFO must not hold the test
#endif
        const Outcome run =
            morlix::test::RunProgram(MORLIX_D2XX, {"list"}, scratch.path, environment, "");
        if (!c.refusal.empty()) {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_TRUE(Contains(run.err, "the D2XX library " + c.library + c.refusal)) << run.err;
            continue;
        }
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(Contains(run.out, "MLX00001")) << run.out;
        EXPECT_EQ(run.err, c.warning.empty() ? "" : program + ": warning: " + c.warning + "\n");
    }
}

}  // namespace
}  // namespace morlix::cli::test
