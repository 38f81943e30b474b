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

#include "nlohmann/json.hpp"
#include "tests/support/json_schema.h"
#include "tests/support/process_runner.h"

namespace morlix::cli::test {
namespace {

using morlix::test::Outcome;
using Args = std::vector<std::string>;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

morlix::test::JsonSchemas& Schemas() {
    static morlix::test::JsonSchemas schemas(MORLIX_SCHEMA_DIR);
    return schemas;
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

// list shows the latency timer as the library holds it once the bridge is
// open: 1 ms where it takes the 0 asked for, 2 ms where it holds to its
// documented range of 2 to 255 (the strict stand-in), never its 16.
TEST_F(D2xxCommand, ListShowsTheLatencyTimerTheLibraryKept) {
    const struct {
        const char* library;
        int ms;
    } cases[] = {{MORLIX_D2XX_STANDIN, 1}, {MORLIX_D2XX_STANDIN_STRICT, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library);
        Outcome run = Run({"list"}, c.library);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string shown = "  " + std::to_string(c.ms) + " ms ";
        EXPECT_TRUE(Contains(run.out, "0x01100000" + shown)) << run.out;
        EXPECT_TRUE(Contains(run.out, "0x01200000" + shown)) << run.out;
        run = Run({"--json", "list"}, c.library);
        ASSERT_EQ(run.status, 0) << run.err;
        const nlohmann::json json = nlohmann::json::parse(run.out, nullptr, false);
        ASSERT_TRUE(json.is_object()) << run.out;
        EXPECT_EQ(Schemas().Check(json, "morlix-list"), "") << run.out;
        for (const nlohmann::json& bridge : json["bridges"]) EXPECT_EQ(bridge["latencyMs"], c.ms);
    }
}

// doctor on the vendor build, with the stand-in library and without it:
// which library the backend loaded and that it loads, or that there is none;
// the bridges behind it asked. On Linux the machine's own sysfs and rules
// are looked at too, so only the findings of the library and the bridges
// are held to here, and the status to what the findings say.
TEST_F(D2xxCommand, DoctorNamesTheLibraryItLoadedOrThatThereIsNone) {
    const std::string missing =
        scratch.path + "/no-such/" + std::filesystem::path(MORLIX_D2XX_STANDIN).filename().string();
    const struct {
        std::string library;
        const char* level;
        std::string text;
        int masters;
    } cases[] = {
        {MORLIX_D2XX_STANDIN, "ok", " loads", 2},
        {MORLIX_D2XX_STANDIN_STRICT, "ok", " loads", 2},
        {missing, "action",
         "no " + missing + " found: the D2XX library " + missing + " could not be loaded (", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library);
        const Outcome run = Run({"doctor", "--json"}, c.library);
        const nlohmann::json json = nlohmann::json::parse(run.out, nullptr, false);
        ASSERT_TRUE(json.is_object()) << run.out << run.err;
        EXPECT_EQ(Schemas().Check(json, "morlix-doctor"), "") << run.out;
        EXPECT_EQ(json["build"], "d2xx");
        EXPECT_EQ(run.status, json["needsAction"] == true ? 1 : 0) << run.out;
        int libraries = 0, masters = 0;
        for (const nlohmann::json& finding : json["findings"]) {
            if (finding["check"] == "vendor-library") {
                ++libraries;
                EXPECT_EQ(finding["level"], c.level) << finding.dump();
                EXPECT_TRUE(Contains(finding["text"], c.text)) << finding.dump();
                if (c.masters > 0) {
                    std::error_code ignored;
                    EXPECT_TRUE(std::filesystem::equivalent(
                        std::filesystem::u8path(finding["path"].get<std::string>()),
                        std::filesystem::u8path(c.library), ignored))
                        << finding.dump();
                }
            }
            if (finding["check"] == "master") {
                ++masters;
                EXPECT_EQ(finding["level"], "ok") << finding.dump();
            }
            if (finding["check"] == "latency") {
                EXPECT_EQ(finding["level"], "ok") << finding.dump();
            }
        }
        EXPECT_EQ(libraries, 1) << run.out;
        EXPECT_EQ(masters, c.masters) << run.out;
        if (c.masters == 0) {
            EXPECT_EQ(run.status, 1);
        }
    }
#ifdef _WIN32
    // Windows has nothing else to look at: with the library, nothing needs
    // action, and the text says so.
    const Outcome text = Run({"doctor"});
    EXPECT_EQ(text.status, 0) << text.out;
    EXPECT_TRUE(Contains(text.out, "\nnothing needs action\n")) << text.out;
#endif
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
