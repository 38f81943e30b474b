// The morlix command built on the vendor's D2XX library (morlix-d2xx, and
// morlix.exe on Windows) as a user runs it, through the emulated stand-in for
// that library: the quick start's steps, on a bus that starts as the default
// bus in every run, and a library that is not there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/process_runner.h"

namespace {

using tooltest::Outcome;
using Args = std::vector<std::string>;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class D2xxCommand : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(scratch.path.empty()); }
    Outcome Run(const Args& args, const std::string& library = MORLIX_D2XX_STANDIN) {
        return tooltest::RunProgram(MORLIX_D2XX, args, scratch.path,
                                    "LC_ALL=C.UTF-8 MORLIX_D2XX_LIBRARY='" + library + "'", "");
    }
    tooltest::Scratch scratch;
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

}  // namespace
