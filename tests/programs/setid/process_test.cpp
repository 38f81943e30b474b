// The two programs as an operator runs them: exact bytes on standard output,
// the exit status, and the emulated master's ID kept between runs.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/process_runner.h"

namespace {

using morlix::test::Outcome;
using morlix::test::ReadFile;
using morlix::test::RunProgram;
using morlix::test::Scratch;
using morlix::test::WriteFile;

// The first master's ID in the saved emulated bus, -1 when there is none.
int SavedMasterId(const std::string& stateHome) {
    const auto saved =
        nlohmann::json::parse(ReadFile(stateHome + "/morlix/emulated-bus.json"), nullptr, false);
    if (saved.is_discarded()) return -1;
    return saved.at("bridges").at(0).at("master").at("id").get<int>();
}

// The environment that puts the emulated bus's state below `stateHome`, as
// `stateHome`/morlix/emulated-bus.json.
std::string StateHomeIs(const std::string& stateHome) {
#ifdef _WIN32
    return "LOCALAPPDATA='" + stateHome + "'";
#else
    return "XDG_STATE_HOME='" + stateHome + "'";
#endif
}

#ifndef _WIN32
// Runs `program` as RunProgram does, with standard input from the shell
// text `input` instead (such as "< /dev/zero"), killed after 60 seconds.
Outcome RunProgramFrom(const std::string& program, const std::string& dir,
                       const std::string& environment, const std::string& input) {
    return morlix::test::RunShellLine("cd '" + dir + "' && " + input + " timeout 60 env " +
                                          environment + " '" + program + "' 2> stderr" +
                                          (input.back() == '|' ? "" : " " + input),
                                      dir + "/stderr");
}
#endif

const std::string kHead1 = "Open Morlix OK\nCurrent ID:1\r\nInput New ID 0-254(Exit: 255):";
const std::string kHead7 = "Open Morlix OK\nCurrent ID:7\r\nInput New ID 0-254(Exit: 255):";
const std::string kWrittenOk = "Set new ID OK\r\nClose Morlix OK\n";
const std::string kLeave = "Morlix Close OK\r\n";

#if defined(MORLIX_SETID) && !defined(_WIN32)
// Whether an FTDI bridge is attached, in which case the hardware program
// would talk to it.
bool FtdiAttached() {
    DIR* devices = ::opendir("/sys/bus/usb/devices");
    if (devices == nullptr) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(devices)) {
        const std::string vendor =
            ReadFile(std::string("/sys/bus/usb/devices/") + entry->d_name + "/idVendor");
        found = found || vendor.rfind("0403", 0) == 0;
    }
    ::closedir(devices);
    return found;
}

TEST(SetIdProcess, WithoutDeviceSaysSoAndExitsZero) {
    if (FtdiAttached()) GTEST_SKIP() << "an FTDI device is attached";
    Scratch scratch;
    ASSERT_FALSE(scratch.path.empty());
    const Outcome run = RunProgram(MORLIX_SETID, scratch.path, "", "7\n");
    EXPECT_EQ(run.out, "Open Morlix Error:No FT device found\r\n\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
}
#endif

class EmulatedProcess : public ::testing::Test {
  protected:
    Outcome Setid(const std::string& typed) {
        return RunProgram(MORLIX_SETID_EMULATED, scratch.path, StateHomeIs(scratch.path + "/state"),
                          typed);
    }
    Scratch scratch;
};

TEST_F(EmulatedProcess, KeepsTheWrittenIdForTheNextRun) {
    ASSERT_FALSE(scratch.path.empty());
    Outcome run = Setid("7\n");
    EXPECT_EQ(run.out, kHead1 + kWrittenOk);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(SavedMasterId(scratch.path + "/state"), 7);

    run = Setid("255\n");
    EXPECT_EQ(run.out, kHead7 + kLeave);
    EXPECT_EQ(run.status, 0);
}

TEST_F(EmulatedProcess, TextWritesNothing) {
    ASSERT_FALSE(scratch.path.empty());
    ASSERT_EQ(Setid("7\n").status, 1);
    const Outcome run = Setid("abc\n");
    EXPECT_EQ(run.out, kHead7 + "Not a number between 0 and 254; nothing written\r\n" + kLeave);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(SavedMasterId(scratch.path + "/state"), 7);
}

// As a Windows console ends the line, and as Unix does: the same answer.
TEST_F(EmulatedProcess, CrLfEndsTheAnswerAsLfDoes) {
    ASSERT_FALSE(scratch.path.empty());
    Outcome run = Setid("7\r\n");
    EXPECT_EQ(run.out, kHead1 + kWrittenOk);
    EXPECT_EQ(run.status, 1);
    run = Setid("255\r\n");
    EXPECT_EQ(run.out, kHead7 + kLeave);
    EXPECT_EQ(run.status, 0);
}

#ifndef _WIN32
// A shell's redirections and pipes.
// An answer without a line end is refused as soon as it cannot be one,
// instead of being read until the input ends (which /dev/zero never does).
TEST_F(EmulatedProcess, EndlessInputIsRefusedAtOnce) {
    ASSERT_FALSE(scratch.path.empty());
    const std::string environment = "XDG_STATE_HOME='" + scratch.path + "/state'";
    const struct {
        const char* name;
        const char* input;  // a redirection, or a command piped in
    } cases[] = {
        {"zero bytes", "< /dev/zero"},
        {"endless digits", "tr '\\0' 7 < /dev/zero |"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run =
            RunProgramFrom(MORLIX_SETID_EMULATED, scratch.path, environment, c.input);
        EXPECT_EQ(run.out, kHead1 + "Not a number between 0 and 254; nothing written\r\n" + kLeave);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(::access((scratch.path + "/state/morlix/emulated-master-id").c_str(), F_OK), 0);
    }
}

#endif

TEST_F(EmulatedProcess, DamagedStateStartsFromTheDefault) {
    ASSERT_FALSE(scratch.path.empty());
    ASSERT_TRUE(std::filesystem::create_directories(scratch.path + "/state/morlix"));
    for (const char* damaged : {"", "garbage\n", "255\n", "7x\n", "1234\n", "-3\n"}) {
        WriteFile(scratch.path + "/state/morlix/emulated-master-id", damaged);
        const Outcome run = Setid("255\n");
        EXPECT_EQ(run.out, kHead1 + kLeave) << '"' << damaged << '"';
        // Said, not passed over in silence.
        EXPECT_NE(run.err.find("emulated-master-id"), std::string::npos) << run.err;
    }
}

#ifndef _WIN32
// A relative XDG_STATE_HOME is ignored, as the XDG convention asks, and the
// state goes under $HOME/.local/state instead of the working directory.
TEST_F(EmulatedProcess, RelativeStateHomeFallsBackToHome) {
    ASSERT_FALSE(scratch.path.empty());
    const std::string environment = "XDG_STATE_HOME=relative HOME='" + scratch.path + "/home'";
    Outcome run = RunProgram(MORLIX_SETID_EMULATED, scratch.path, environment, "42\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(SavedMasterId(scratch.path + "/home/.local/state"), 42);
    EXPECT_NE(::access((scratch.path + "/relative").c_str(), F_OK), 0);

    run = RunProgram(MORLIX_SETID_EMULATED, scratch.path, environment, "255\n");
    EXPECT_EQ(run.out.substr(0, 30), "Open Morlix OK\nCurrent ID:42\r\n");
}

#endif

TEST_F(EmulatedProcess, UnsavableStateIsReportedOnStandardErrorOnly) {
    ASSERT_FALSE(scratch.path.empty());
    WriteFile(scratch.path + "/file", "");
    const Outcome run =
        RunProgram(MORLIX_SETID_EMULATED, scratch.path, StateHomeIs(scratch.path + "/file"), "7\n");
    // The module did not take an ID it could not keep, and the read-back says so.
    EXPECT_EQ(run.out, kHead1 + "Set new ID Failed\r\nClose Morlix OK\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("cannot save"), std::string::npos) << run.err;
}

#ifdef MORLIX_SETID_D2XX
// The build on the vendor's D2XX library, here the emulated stand-in, whose
// bus lives in memory and starts as the default bus in every run.
TEST(SetIdD2xxProcess, RunsTheDialogueThroughTheLibrary) {
    Scratch scratch;
    ASSERT_FALSE(scratch.path.empty());
    const std::string library = std::string("MORLIX_D2XX_LIBRARY='") + MORLIX_D2XX_STANDIN + "'";
    Outcome run = RunProgram(MORLIX_SETID_D2XX, scratch.path, library, "7\n");
    EXPECT_EQ(run.out, kHead1 + kWrittenOk);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 1);
    run = RunProgram(MORLIX_SETID_D2XX, scratch.path, library, "255\n");
    EXPECT_EQ(run.out, kHead1 + kLeave);
    EXPECT_EQ(run.status, 0);
}

#ifndef _WIN32
// A library that other users could replace is still loaded, with a warning
// on standard error before the dialogue; standard output stays the dialogue's.
TEST(SetIdD2xxProcess, ALibraryOthersCanReplaceIsWarnedOf) {
    Scratch scratch;
    ASSERT_FALSE(scratch.path.empty());
    const std::string copy = scratch.path + "/libftd2xx.so";
    std::filesystem::copy_file(MORLIX_D2XX_STANDIN, copy);
    ASSERT_EQ(::chmod(copy.c_str(), 0666), 0);
    const Outcome run =
        RunProgram(MORLIX_SETID_D2XX, scratch.path, "MORLIX_D2XX_LIBRARY='" + copy + "'", "255\n");
    EXPECT_EQ(run.out, kHead1 + kLeave);
    EXPECT_EQ(run.err, "morlix-setid-d2xx: warning: the D2XX library " + copy +
                           " can be replaced by other users (owner " + std::to_string(::geteuid()) +
                           ", mode 0666)\n");
    EXPECT_EQ(run.status, 0);
}
#endif

TEST(SetIdD2xxProcess, AMissingLibraryIsNamedAndWritesNothing) {
    Scratch scratch;
    ASSERT_FALSE(scratch.path.empty());
    const std::string missing = scratch.path + "/no-such/libftd2xx.so";
    const Outcome run =
        RunProgram(MORLIX_SETID_D2XX, scratch.path, "MORLIX_D2XX_LIBRARY='" + missing + "'", "7\n");
    const std::string head = "Open Morlix Error:No FT device found: the D2XX library " + missing +
                             " could not be loaded (";
    EXPECT_EQ(run.out.rfind(head, 0), 0u) << run.out;
    EXPECT_EQ(run.out.substr(run.out.size() - 4), ")\r\n\n") << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
}

// With MORLIX_D2XX_LIBRARY empty the program looks for the library by its
// default name where the system keeps libraries: on Windows the program's own
// directory among them, on Linux the loader's paths. Never in the current
// directory, where anyone who can write there could plant a library of that
// name.
TEST(SetIdD2xxProcess, TheDefaultNameIsLookedForBesideTheProgramNeverInTheCurrentDirectory) {
    namespace fs = std::filesystem;
    Scratch scratch;
    ASSERT_FALSE(scratch.path.empty());
    const fs::path standin = MORLIX_D2XX_STANDIN;
    const fs::path program = MORLIX_SETID_D2XX;
    const fs::path app = fs::path(scratch.path) / "app";
    const fs::path planted = fs::path(scratch.path) / "cwd";
    fs::create_directories(app);
    fs::create_directories(planted);
    fs::copy_file(program, app / program.filename());
    fs::copy_file(standin, planted / standin.filename());
#ifdef _WIN32
    fs::copy_file(standin, app / standin.filename());
    const std::string found = "MORLIX_D2XX_LIBRARY=";
#else
    const std::string found =
        "MORLIX_D2XX_LIBRARY= LD_LIBRARY_PATH='" + standin.parent_path().string() + "'";
#endif
    const std::string copy = (app / program.filename()).generic_string();
    Outcome run = RunProgram(copy, scratch.path, found, "255\n");
    EXPECT_EQ(run.out, kHead1 + kLeave) << run.out;

    // The library in the current directory only: not taken.
    fs::remove(app / standin.filename());
    run = RunProgram(copy, planted.generic_string(), "MORLIX_D2XX_LIBRARY=", "255\n");
    EXPECT_EQ(run.out.rfind("Open Morlix Error:No FT device found: the D2XX library " +
                                standin.filename().string() + " could not be loaded (",
                            0),
              0u)
        << run.out;
    EXPECT_EQ(run.status, 0);
}
#endif

}  // namespace
