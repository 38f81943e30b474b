// morlix-emulated as a user runs it: a fresh state directory, the bus kept
// between runs, exit status, standard output and standard error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "nlohmann/json.hpp"
#include "tests/programs/morlix/json_checks.h"
#include "tests/support/process_runner.h"

namespace morlix::cli::test {
namespace {

using morlix::test::Outcome;
using morlix::test::ReadFile;
using Args = std::vector<std::string>;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

class EmulatedCommand : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(scratch.path.empty()); }

    // Runs morlix-emulated with the scratch state and a UTF-8 or other
    // locale; its --json output is checked against the shipped schemas.
    Outcome Run(const Args& args, const std::string& locale = "C.UTF-8") {
        std::string command = Quoted(MORLIX_EMULATED);
        for (const std::string& arg : args) command += " " + Quoted(arg);
        const Outcome run = RunShell(command, locale);
        Args line = {"morlix-emulated"};
        line.insert(line.end(), args.begin(), args.end());
        CheckJsonAgainstSchemas(line, run.status, run.out, run.err);
        return run;
    }
    // Runs a shell command line in the scratch directory, with no input.
    Outcome RunShell(const std::string& command, const std::string& locale) {
        return morlix::test::RunShellLine("cd " + Quoted(scratch.path) + " && env " +
                                              Environment(locale) + " " + command +
                                              " < /dev/null 2> stderr",
                                          scratch.path + "/stderr");
    }
    std::string Environment(const std::string& locale) const {
        return "-u LANG -u LC_CTYPE LC_ALL=" + locale + " XDG_STATE_HOME=" + Quoted(StateHome());
    }
    std::string StateHome() const { return scratch.path + "/state"; }
    std::string StateFile() const { return StateHome() + "/morlix/emulated-bus.json"; }

    morlix::test::Scratch scratch;
};

// The name a program gives its messages: its file's.
std::string ProgramName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

nlohmann::json Json(const Outcome& run) {
    nlohmann::json json = nlohmann::json::parse(run.out, nullptr, false);
    EXPECT_FALSE(json.is_discarded()) << "not JSON: " << run.out;
    return json;
}

// What a new user does first, from the README.
TEST_F(EmulatedCommand, TheQuickStartWorksOnAFreshState) {
    Outcome run = Run({"list"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(Contains(run.out, "MLX00001")) << run.out;
    EXPECT_TRUE(Contains(run.out, "MLX00002")) << run.out;
    EXPECT_TRUE(Contains(run.out, "ID 1")) << run.out;
    EXPECT_TRUE(Contains(run.out, "ID 2")) << run.out;

    run = Run({"scan", "--device", "index:0"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");  // no terminal, no progress bar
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

    run = Run({"--json", "scan", "--device", "index:0"});
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json scan = Json(run);
    bool found = false;
    for (const nlohmann::json& child : scan["children"]) {
        found = found || (child["port"] == 1 && child["id"] == 9);
        EXPECT_FALSE(child["port"] == 1 && child["id"] == 5) << scan.dump();
    }
    EXPECT_TRUE(found) << scan.dump();

    const std::string kept = ReadFile(StateFile());
    run = Run({"set-id", "3"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(Contains(run.err, "2 bridges are attached")) << run.err;
    EXPECT_EQ(ReadFile(StateFile()), kept);
}

TEST_F(EmulatedCommand, EverySubcommandKeepsItsWritesForTheNextRun) {
    EXPECT_EQ(Run({"--device", "index:1", "set-id", "44"}).status, 0);
    EXPECT_EQ(Run({"--device", "serial:MLX00002", "id"}).out, "44\n");
    EXPECT_EQ(Run({"--device", "id:44", "aux", "--set", "7"}).status, 0);
    EXPECT_EQ(Run({"--device", "index:1", "aux"}).out, "7\n");
    EXPECT_EQ(Run({"--device", "index:0", "settings", "--child", "2:12", "--set",
                   "bytes=a1a2a3a4a5a6a7a8,time=3"})
                  .status,
              0);
    const nlohmann::json settings =
        Json(Run({"--device", "index:0", "--json", "settings", "--child", "2:12"}));
    EXPECT_EQ(settings["bytes"], "a1a2a3a4a5a6a7a8");
    EXPECT_EQ(settings["timeSeconds"], 3.0);
    EXPECT_EQ(Run({"--device", "index:0", "reset"}).status, 0);
    EXPECT_EQ(Run({"--device", "index:0", "reset", "--child", "1:5"}).status, 0);

    const nlohmann::json list = Json(Run({"list", "--json"}));
    EXPECT_EQ(list["bridges"][1]["master"]["reportedId"], 44);
    EXPECT_EQ(list["bridges"][0]["master"]["reportedId"], 1);
}

// morlix-setid-emulated opens the first bridge and waits at its prompt,
// holding it as a program holds a real bridge: another program can neither
// open it nor write through it, and sees it in use, while the other bridge
// is free. The dialogue's own write then keeps what went to the other
// bridge meanwhile. Killed at its prompt, a program lets go of the bridge
// as a closed USB handle does.
TEST_F(EmulatedCommand, ABridgeIsHeldByOneProgramFromOpenToCloseAcrossPrograms) {
    const std::string morlix = Quoted(MORLIX_EMULATED);
    const std::string atPrompt =
        "mkfifo typed && { " + Quoted(MORLIX_SETID_EMULATED) +
        " < typed > dialogue 2> dialogue-err & } && pid=$! && printf %s $pid > holder && "
        "exec 3> typed && "
        "for i in $(seq 200); do grep -q Input dialogue && break; sleep 0.05; done && ";
    const std::string script =
        atPrompt + morlix + " --json list > list.json; " + morlix +
        " --json doctor > doctor.json; echo \"doctor $?\"; " + morlix +
        " aux --set 77 --device index:0 > /dev/null 2> refused; echo \"held $?\" && " + morlix +
        " aux --set 78 --device index:1 > /dev/null && echo 33 >&3 && exec 3>&- && wait";
    const Outcome writers = RunShell("sh -c " + Quoted(script), "C");
    ASSERT_EQ(writers.status, 0) << writers.out << writers.err;
    EXPECT_EQ(writers.out, "doctor 1\nheld 1\n");
    // Named, by the process the lock file's lock belongs to.
    EXPECT_EQ(ReadFile(scratch.path + "/refused"),
              "morlix-emulated: another program holds bridge index:0 (serial MLX00001): PID " +
                  ReadFile(scratch.path + "/holder") + " (morlix-setid-em)\n");
    EXPECT_TRUE(Contains(ReadFile(scratch.path + "/dialogue"), "Set new ID OK"));
    const nlohmann::json list =
        nlohmann::json::parse(ReadFile(scratch.path + "/list.json"), nullptr, false);
    ASSERT_FALSE(list.is_discarded());
    EXPECT_EQ(SchemaFaults(list, "morlix-list"), "") << list.dump();
    EXPECT_EQ(list["bridges"][0]["inUse"], true) << list.dump();
    EXPECT_EQ(list["bridges"][0]["master"], nullptr) << list.dump();
    EXPECT_EQ(list["bridges"][1]["inUse"], false) << list.dump();
    // doctor names the holder by the lock on the bridge's lock file.
    const nlohmann::json doctor =
        nlohmann::json::parse(ReadFile(scratch.path + "/doctor.json"), nullptr, false);
    ASSERT_FALSE(doctor.is_discarded());
    EXPECT_EQ(SchemaFaults(doctor, "morlix-doctor"), "") << doctor.dump();
    EXPECT_EQ(doctor["needsAction"], true);
    int holders = 0;
    for (const nlohmann::json& finding : doctor["findings"]) {
        if (finding["check"] != "holder") continue;
        ++holders;
        EXPECT_EQ(finding["pid"], std::stoll(ReadFile(scratch.path + "/holder"))) << doctor.dump();
        EXPECT_EQ(finding["bridge"]["serial"], "MLX00001");
        EXPECT_EQ(finding["text"], "another program holds the bridge: PID " +
                                       ReadFile(scratch.path + "/holder") + " (morlix-setid-em)");
    }
    EXPECT_EQ(holders, 1) << doctor.dump();

    EXPECT_EQ(Run({"--device", "index:0", "id"}).out, "33\n");
    EXPECT_EQ(Run({"--device", "index:0", "aux"}).out, "0\n");
    EXPECT_EQ(Run({"--device", "index:1", "aux"}).out, "78\n");

    ASSERT_EQ(::system(("rm -f " + Quoted(scratch.path + "/typed") + " " +
                        Quoted(scratch.path + "/dialogue"))
                           .c_str()),
              0);
    const std::string killed = atPrompt + "kill -KILL $pid; wait $pid; echo \"killed $?\"; " +
                               morlix + " --json list > list.json";
    const Outcome kill = RunShell("sh -c " + Quoted(killed), "C");
    EXPECT_EQ(kill.out, "killed 137\n") << kill.err;
    const nlohmann::json after =
        nlohmann::json::parse(ReadFile(scratch.path + "/list.json"), nullptr, false);
    ASSERT_FALSE(after.is_discarded());
    EXPECT_EQ(SchemaFaults(after, "morlix-list"), "") << after.dump();
    EXPECT_EQ(after["bridges"][0]["inUse"], false) << after.dump();
    EXPECT_EQ(after["bridges"][0]["master"]["reportedId"], 33) << after.dump();
    EXPECT_EQ(Run({"--device", "index:0", "aux", "--set", "5"}).status, 0);
}

// Programs, not threads, at once on one module: one sets the time, one the
// bytes of child 2:12's settings, each reading the rest from the module. A
// program that finds the bridge held fails as on hardware; every write that
// exited 0 is in the file afterwards.
TEST_F(EmulatedCommand, ConcurrentPartialSettingsWritesKeepEveryWriteThatSucceeded) {
    const std::string morlix = Quoted(MORLIX_EMULATED);
    int kept = 0;
    for (int round = 1; round <= 20; ++round) {
        SCOPED_TRACE(round);
        char bytes[17];
        for (int i = 0; i < 8; ++i) std::snprintf(bytes + 2 * i, 3, "%02x", round);
        const std::string common = " settings --device index:0 --child 2:12 --set ";
        const std::string script = "{ " + morlix + common + "time=" + std::to_string(round) +
                                   " > /dev/null 2> time-err & } && a=$! && { " + morlix + common +
                                   "bytes=" + bytes +
                                   " > /dev/null 2> bytes-err & } && b=$! && "
                                   "wait $a; x=$?; wait $b; echo \"$x $?\"";
        const Outcome run = RunShell("sh -c " + Quoted(script), "C");
        int timeStatus = -1;
        int bytesStatus = -1;
        ASSERT_EQ(std::sscanf(run.out.c_str(), "%d %d", &timeStatus, &bytesStatus), 2) << run.out;
        EXPECT_TRUE(timeStatus == 0 || bytesStatus == 0) << "one of them holds the bridge";
        const nlohmann::json saved = nlohmann::json::parse(ReadFile(StateFile()), nullptr, false);
        ASSERT_FALSE(saved.is_discarded());
        const std::string settings = saved["bridges"][0]["children"][2]["settings"];
        if (bytesStatus == 0) {
            EXPECT_EQ(settings.substr(0, 16), bytes) << "a reported write was lost";
            ++kept;
        } else {
            EXPECT_EQ(bytesStatus, 1) << ReadFile(scratch.path + "/bytes-err");
        }
        if (timeStatus == 0) {
            const float seconds = static_cast<float>(round);
            unsigned char raw[4];
            std::memcpy(raw, &seconds, sizeof raw);
            char hex[9];
            std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", raw[0], raw[1], raw[2], raw[3]);
            EXPECT_EQ(settings.substr(16), hex) << "a reported write was lost";
            ++kept;
        } else {
            EXPECT_EQ(timeStatus, 1) << ReadFile(scratch.path + "/time-err");
        }
    }
    EXPECT_GE(kept, 20);
}

// Eight programs at once give the ID 200 to eight children on port 1: a
// child that answers to 200 is refused by the set-id that finds it, and a
// bridge held is refused, so no two children end up with one ID.
TEST_F(EmulatedCommand, ConcurrentSetIdToOneIdGivesItToOneChildAtMost) {
    const std::string morlix = Quoted(MORLIX_EMULATED);
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE(round);
        nlohmann::json children = nlohmann::json::array();
        for (int id = 10; id < 18; ++id) {
            children.push_back(
                {{"port", 1}, {"id", id}, {"aux", 0}, {"settings", std::string(24, '0')}});
        }
        const nlohmann::json bus = {
            {"version", 1},
            {"bridges",
             {{{"serialNumber", "MLX00001"},
               {"description", "Morlix USB bridge"},
               {"master", {{"id", 1}, {"aux", 0}, {"settings", std::string(24, '0')}}},
               {"children", children}}}}};
        ASSERT_EQ(::system(("mkdir -p " + Quoted(StateHome() + "/morlix")).c_str()), 0);
        morlix::test::WriteFile(StateFile(), bus.dump());
        std::string script;
        for (int id = 10; id < 18; ++id) {
            script += "{ " + morlix + " set-id 200 --child 1:" + std::to_string(id) +
                      " > /dev/null 2>&1; echo $? > status-" + std::to_string(id) + "; } & ";
        }
        script += "wait; cat status-*";
        const Outcome run = RunShell("sh -c " + Quoted(script), "C");
        int succeeded = 0;
        for (const char c : run.out) succeeded += c == '0' ? 1 : 0;
        const nlohmann::json saved = nlohmann::json::parse(ReadFile(StateFile()), nullptr, false);
        ASSERT_FALSE(saved.is_discarded());
        int with200 = 0;
        for (const nlohmann::json& child : saved["bridges"][0]["children"]) {
            with200 += child["id"] == 200 ? 1 : 0;
        }
        EXPECT_LE(succeeded, 1) << run.out;
        EXPECT_LE(with200, 1) << saved.dump();
        EXPECT_EQ(with200, succeeded) << "every set-id that exited 0 is in the file";
    }
}

// A state file that is there but cannot be read is an error for every
// subcommand, the read-only ones too: exit 1, nothing written, the file
// where it is. A damaged one is only reported by a read, and moved aside by
// the first write.
TEST_F(EmulatedCommand, AnUnreadableStateFileIsAnErrorAndADamagedOneMovesOnlyAtAWrite) {
    ASSERT_EQ(::system(("mkdir -p " + Quoted(StateHome() + "/morlix") + " && truncate -s 17M " +
                        Quoted(StateFile()))
                           .c_str()),
              0);
    for (const Args& args : {Args{"list"}, Args{"--device", "index:0", "id"},
                             Args{"--device", "index:0", "set-id", "9"}}) {
        const Outcome run = Run(args);
        EXPECT_EQ(run.status, 1) << args.back();
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "morlix-emulated: " + StateFile() +
                               " cannot be read (File too large); nothing is written and the "
                               "file is left as it is\n");
        EXPECT_EQ(ReadFile(StateFile()).size(), 17u * 1024 * 1024);
    }

    morlix::test::WriteFile(StateFile(), "damaged");
    Outcome run = Run({"--device", "index:0", "id"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "1\n");
    EXPECT_TRUE(Contains(run.err, "is damaged (not JSON); using the default emulated bus"))
        << run.err;
    EXPECT_EQ(ReadFile(StateFile()), "damaged");
    run = Run({"--device", "index:0", "set-id", "9"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(
        Contains(run.err, "moved the damaged " + StateFile() + " to " + StateFile() + ".damaged"))
        << run.err;
    EXPECT_EQ(ReadFile(StateFile() + ".damaged"), "damaged");
    EXPECT_EQ(Run({"--device", "index:0", "id"}).out, "9\n");
}

// A state file that cannot be read when a bridge opens, long after the
// start (here: no descriptor left for it), stops the program as one that
// cannot be read at the start does: one message, status 1 (0 for
// morlix-setid-emulated, whose 1 says that an ID was written), and no
// bridge shown as silent on standard output.
TEST_F(EmulatedCommand, AStateFileThatTurnsUnreadableStopsTheProgram) {
#ifdef __SANITIZE_ADDRESS__
    // Their runtime checks a virtual call through a pipe of its own, and
    // with no descriptor left for it reports every such call as a fault.
    GTEST_SKIP() << "the sanitizers need descriptors that this test takes away";
#endif
    ASSERT_EQ(Run({"--device", "index:0", "aux", "--set", "3"}).status, 0);
    const std::string kept = ReadFile(StateFile());
    const struct {
        std::string program;
        std::string args;
        int status;
        const char* out;
    } cases[] = {
        {MORLIX_EMULATED, "list", 1, ""},
        {MORLIX_EMULATED, "--device index:0 id", 1, ""},
        // The dialogue says what it opens before it opens it.
        {MORLIX_SETID_EMULATED, "", 0, "Open Morlix "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + " " + c.args);
        // Descriptors 0 to 3: the start reads the file with 3, and a bridge's
        // open holds its lock with it and finds none left for the file.
        const Outcome run = RunShell(
            "sh -c " + Quoted("exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n 4 && exec " +
                              Quoted(c.program) + " " + c.args),
            "C");
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, ProgramName(c.program) + ": " + StateFile() +
                               " cannot be read (Too many open files); nothing is written and "
                               "the file is left as it is\n");
        EXPECT_EQ(ReadFile(StateFile()), kept);
    }
}

// Another user who can write to the state directory could plant a link
// where a program makes its lock files, and have a file made wherever it
// points; so such a directory is refused, nothing read or made in it. A
// sticky one keeps others from replacing what is ours.
TEST_F(EmulatedCommand, AStateDirectoryOthersCanWriteToIsRefused) {
    const std::string directory = StateHome() + "/morlix";
    const struct {
        const char* name;
        const char* make;  // run in the state home, where morlix is the state directory
        const char* refusal;
        bool rootOnly = false;  // chown needs root
    } cases[] = {
        {"world-writable", "mkdir -m 0777 morlix", " can be written by other users (mode 0777)"},
        {"group-writable", "mkdir -m 0770 morlix", " can be written by other users (mode 0770)"},
        {"another user's", "mkdir -m 0755 morlix && chown 65534 morlix",
         " belongs to another user (uid 65534)", true},
        {"a link that is another user's",
         "mkdir -m 0700 real && ln -s real morlix && "
         "chown -h 65534 morlix",
         " is a link that belongs to another user (uid 65534)", true},
        {"sticky and world-writable", "mkdir -m 1777 morlix", nullptr},
        {"a link of ours", "mkdir -m 0700 real && ln -s real morlix", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.rootOnly && ::geteuid() != 0) continue;
        ASSERT_EQ(
            std::system(("rm -rf " + Quoted(StateHome()) + " && mkdir -p " + Quoted(StateHome()) +
                         " && cd " + Quoted(StateHome()) + " && " + c.make)
                            .c_str()),
            0);
        for (const Args& args : {Args{"list"}, Args{"--device", "index:0", "aux", "--set", "4"}}) {
            const Outcome run = Run(args);
            if (c.refusal == nullptr) {
                EXPECT_EQ(run.status, 0) << run.err;
                continue;
            }
            EXPECT_EQ(run.status, 1) << args[0];
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "morlix-emulated: " + directory + c.refusal +
                                   "; nothing is read or written there\n");
            EXPECT_EQ(ReadFile(StateFile()), "") << "nothing made there";
            EXPECT_EQ(ReadFile(directory + "/emulated-bus.MLX00001.lock"), "");
        }
        EXPECT_EQ(::access((directory + "/emulated-bus.MLX00001.lock").c_str(), F_OK) == 0,
                  c.refusal == nullptr);
    }
}

// A link, or anything but a file, planted as a bridge's lock file is never
// followed nor opened for what it is: that bridge does not open, and
// nothing is made where the link points. A FIFO does not hold it up.
TEST_F(EmulatedCommand, ALockFileThatIsNoFileIsRefusedAndNeverFollowed) {
    const std::string directory = StateHome() + "/morlix";
    const std::string lock = directory + "/emulated-bus.MLX00001.lock";
    const std::string target = scratch.path + "/planted";
    const struct {
        const char* name;
        std::string make;
        std::string refusal;
    } cases[] = {
        {"a link to a file to be made", "ln -s " + Quoted(target) + " " + Quoted(lock),
         " is a symbolic link, which is never followed; remove it"},
        {"a link to a file there",
         "touch " + Quoted(target) + " && ln -s " + Quoted(target) + " " + Quoted(lock),
         " is a symbolic link, which is never followed; remove it"},
        {"a FIFO", "mkfifo " + Quoted(lock), " is not a regular file; remove it"},
        {"a directory", "mkdir " + Quoted(lock), " is not a regular file; remove it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(std::system(("rm -rf " + Quoted(StateHome()) + " " + Quoted(target) +
                               " && mkdir -p -m 0700 " + Quoted(directory) + " && " + c.make)
                                  .c_str()),
                  0);
        const bool targetWasThere = ::access(target.c_str(), F_OK) == 0;
        const Outcome run = RunShell(
            "timeout 20 " + Quoted(MORLIX_EMULATED) + " --device index:0 aux --set 6", "C");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(Contains(
            run.err, "morlix-emulated: bridge MLX00001 cannot be held: " + lock + c.refusal + "\n"))
            << run.err;
        EXPECT_EQ(::access(target.c_str(), F_OK) == 0, targetWasThere) << "made at the link's end";
        EXPECT_EQ(ReadFile(target), "");
        EXPECT_EQ(Run({"--device", "index:1", "aux"}).out, "0\n") << "the other bridge opens";
    }
}

// A bus on a read-only file system (a read-only bind mount here, in a mount
// namespace of its own) serves every read: a bridge is held with the lock
// file that is there, and where none is and none can be made it opens
// unheld, as nothing can be written meanwhile. A write fails as ever.
TEST_F(EmulatedCommand, AReadOnlyBusServesReadsAndRefusesWrites) {
    if (std::system("unshare -rm true > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no mount namespace can be made here (unshare -rm)";
    }
    const std::string directory = StateHome() + "/morlix";
    const std::string morlix = Quoted(MORLIX_EMULATED);
    for (const bool lockFiles : {true, false}) {
        SCOPED_TRACE(lockFiles ? "with its lock files" : "without lock files");
        ASSERT_EQ(std::system(("rm -rf " + Quoted(StateHome())).c_str()), 0);
        ASSERT_EQ(Run({"--device", "index:1", "set-id", "44"}).status, 0);
        ASSERT_EQ(Run({"list"}).status, 0);  // both lock files made
        if (!lockFiles) {
            ASSERT_EQ(std::system(("rm " + Quoted(directory) + "/*.lock").c_str()), 0);
        }
        const std::string kept = ReadFile(StateFile());
        const std::string script = "mount --bind -o ro " + Quoted(directory) + " " +
                                   Quoted(directory) + " && " + morlix + " list && " + morlix +
                                   " --device index:1 id && { " + morlix +
                                   " --device index:0 aux --set 5 > /dev/null 2>&1; echo \"$?\"; }";
        const Outcome run = RunShell("unshare -rm sh -c " + Quoted(script), "C");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(Contains(run.out, "ID 1\n")) << run.out;
        EXPECT_TRUE(Contains(run.out, "ID 44\n")) << run.out;
        EXPECT_TRUE(Contains(run.out, "\n44\n1\n")) << "the write fails: " << run.out;
        const std::string unheld =
            "morlix-emulated: bridge MLX00002 is opened without holding "
            "it against other programs: its lock file cannot be made "
            "(Read-only file system)\n";
        EXPECT_EQ(Contains(run.err, unheld), !lockFiles) << run.err;
        EXPECT_FALSE(Contains(run.err, "cannot be held")) << run.err;
        EXPECT_EQ(ReadFile(StateFile()), kept);
    }
}

// The state is read only when a subcommand will use the bus: help, the
// version and a usage error neither report a damaged file nor move it.
TEST_F(EmulatedCommand, ArgumentsAreCheckedBeforeTheStateIsTouched) {
    ASSERT_EQ(std::system(("mkdir -p " + Quoted(StateHome() + "/morlix")).c_str()), 0);
    morlix::test::WriteFile(StateFile(), "damaged");
    const std::vector<std::pair<Args, int>> cases = {
        {{"--help"}, 0},
        {{"--version"}, 0},
        {{"set-id", "abc", "--device", "index:0"}, 2},
        {{"aux", "--set", "300"}, 2},
    };
    for (const auto& [args, status] : cases) {
        const Outcome run = Run(args);
        EXPECT_EQ(run.status, status) << args[0];
        EXPECT_FALSE(Contains(run.err, "emulated-bus.json")) << run.err;
        EXPECT_EQ(ReadFile(StateFile()), "damaged") << args[0];
    }
    const Outcome run = Run({"--device", "index:0", "id"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "1\n");
    EXPECT_TRUE(Contains(run.err, "is damaged")) << run.err;
    EXPECT_EQ(ReadFile(StateFile()), "damaged") << "a read moves nothing";
}

TEST_F(EmulatedCommand, ResultsThatCannotBeWrittenFail) {
    for (const char* subcommand : {"id", "list"}) {
        const Outcome run = RunShell(
            Quoted(MORLIX_EMULATED) + " " + subcommand + " --device index:0 > /dev/full", "C");
        EXPECT_EQ(run.status, 1) << subcommand;
        EXPECT_EQ(run.err, "morlix-emulated: cannot write the results: No space left on device\n");
    }
}

// A save that fails is a write the module did not take: exit 1, the reason
// on standard error, and the old value on the next run.
TEST_F(EmulatedCommand, AWriteThatCannotBeSavedFails) {
    ASSERT_EQ(std::system(("mkdir -p " + Quoted(StateHome()) + " && touch " +
                           Quoted(StateHome() + "/morlix"))
                              .c_str()),
              0);
    const std::vector<Args> writes = {{"set-id", "8"},
                                      {"aux", "--set", "9"},
                                      {"settings", "--set", "time=4"},
                                      {"set-id", "9", "--child", "1:5"}};
    for (Args args : writes) {
        args.insert(args.end(), {"--device", "index:0"});
        const Outcome run = Run(args);
        EXPECT_EQ(run.status, 1) << args[0];
        EXPECT_EQ(run.out, "") << args[0];
        EXPECT_TRUE(Contains(run.err, "morlix-emulated: cannot save the emulated bus to "))
            << run.err;
    }
    EXPECT_EQ(Run({"--device", "index:0", "id"}).out, "1\n");
    EXPECT_EQ(Run({"--device", "index:0", "aux"}).out, "0\n");
    EXPECT_EQ(Run({"--device", "index:0", "id", "--child", "1:5"}).out, "5\n");
}

// Another program holds the state lock; SIGTERM ends the run waiting for it
// at once, and the write it was saving is not kept.
TEST_F(EmulatedCommand, ASignalEndsTheWaitForTheStateLock) {
    const std::string script =
        "mkdir -p state/morlix && "
        "{ flock state/morlix sh -c 'touch held; while [ ! -e release ]; do sleep 0.05; done' & "
        "} && while [ ! -e held ]; do sleep 0.05; done && { " +
        Quoted(MORLIX_EMULATED) +
        " aux --set 5 --device index:0 & } && pid=$! && "
        // Once the lock's directory is open, the run waits in flock.
        "for i in $(seq 200); do ls -l /proc/$pid/fd 2>/dev/null | grep -q 'state/morlix$' && "
        "break; sleep 0.05; done && sleep 0.2 && kill -TERM $pid && "
        "for i in $(seq 200); do kill -0 $pid 2>/dev/null || break; sleep 0.05; done; "
        "kill -0 $pid 2>/dev/null && echo 'still waiting'; "
        "touch release; wait $pid; echo \"status $?\"; wait";
    const Outcome run = RunShell("sh -c " + Quoted(script), "C");
    EXPECT_EQ(run.out, "status 143\n") << run.err;
    EXPECT_EQ(Run({"--device", "index:0", "aux"}).out, "0\n");
}

// Another program holds the state lock for longer than --timeout: the write
// waits that long, is not kept, and fails as a module that does not answer.
// The holder lets go after 5 s by itself, so a run that ignored the timeout
// fails instead of waiting for ever.
TEST_F(EmulatedCommand, TheWaitForTheStateLockEndsWithTheTimeout) {
    const std::string script =
        "mkdir -p state/morlix && "
        "{ flock state/morlix sh -c 'touch held; n=0; while [ ! -e release ] && [ $n -lt 100 ]; do "
        "sleep 0.05; n=$((n+1)); done' & "
        "} && while [ ! -e held ]; do sleep 0.05; done; " +
        Quoted(MORLIX_EMULATED) +
        " aux --set 5 --device index:0 --timeout 300; echo \"status $?\"; touch release; wait";
    const Outcome run = RunShell("sh -c " + Quoted(script), "C");
    EXPECT_EQ(run.out, "status 1\n");
    EXPECT_EQ(run.err, "morlix-emulated: cannot save the emulated bus to " + StateFile() +
                           ": another program held the lock of the emulated bus for 300 ms\n"
                           "morlix-emulated: cannot write the aux byte of the master: No reply "
                           "from the module\n");
    EXPECT_EQ(Run({"--device", "index:0", "aux"}).out, "0\n");
}

// A module may take a write and its reply still miss the read's timeout:
// "No reply" does not say that nothing changed, as the README and the man
// page warn. At 1 and 2 ms the reply is always later than the timeout.
TEST_F(EmulatedCommand, AWriteWhoseReplyMissesTheTimeoutMayStillBeKept) {
    for (const char* timeout : {"1", "2"}) {
        SCOPED_TRACE(timeout);
        const std::string value = std::string("4") + timeout;
        const Outcome run =
            Run({"--device", "index:0", "--timeout", timeout, "aux", "--set", value});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err,
                  "morlix-emulated: cannot write the aux byte of the master: No reply from the "
                  "module\n");
        EXPECT_EQ(Run({"--device", "index:0", "aux"}).out, value + "\n") << "kept all the same";
    }
}

TEST_F(EmulatedCommand, AnIdSetByMorlixSetidEmulatedShowsInList) {
    const Outcome setid =
        morlix::test::RunProgram(MORLIX_SETID_EMULATED, scratch.path, Environment("C"), "7\n");
    ASSERT_EQ(setid.status, 1) << setid.out << setid.err;
    const nlohmann::json list = Json(Run({"--json", "list"}));
    EXPECT_EQ(list["bridges"][0]["master"]["reportedId"], 7);
}

TEST_F(EmulatedCommand, FailuresExitOneWithTheMessageOnStandardError) {
    Outcome run = Run({"--device", "index:0", "id", "--child", "1:77"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(Contains(run.err, "morlix-emulated: cannot open child 1:77")) << run.err;
    EXPECT_TRUE(Contains(run.err, "Unable to open ID=77 module")) << run.err;

    run = Run({"--device", "index:0", "set-id", "9", "--child", "3:5"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
}

TEST_F(EmulatedCommand, BadArgumentsWriteNothing) {
    ASSERT_EQ(Run({"--device", "index:0", "aux", "--set", "1"}).status, 0);
    const std::string kept = ReadFile(StateFile());
    const std::vector<Args> cases = {
        {"set-id", "255", "--device", "index:0"},
        {"set-id", "-1", "--device", "index:0"},
        {"set-id", "seven", "--device", "index:0"},
        {"set-id", "9", "--device", "index:0", "--child", "1:255"},
        {"aux", "--set", "300", "--device", "index:0"},
        {"settings", "--set", "time=-2", "--device", "index:0"},
        {"--device", "index:5", "set-id", "9"},
        {"--device", "serial:XYZ", "aux", "--set", "2"},
        {"--device", "id:99", "set-id", "9"},
        {"--timeout", "1.5", "set-id", "9", "--device", "index:0"},
        {"frobnicate"},
    };
    for (const Args& args : cases) {
        const Outcome run = Run(args);
        EXPECT_EQ(run.status, 2) << args[0] << " " << args[1];
        EXPECT_EQ(run.out, "") << args[0];
        EXPECT_TRUE(Contains(run.err, "morlix-emulated: ")) << run.err;
        EXPECT_EQ(ReadFile(StateFile()), kept) << args[0];
    }
}

TEST_F(EmulatedCommand, TreesArePlainAsciiOutsideAUtf8Locale) {
    const std::string ascii =
        "master ID 1\n"
        "|-- port 1\n"
        "|   `-- ID 5\n"
        "`-- port 2\n"
        "    |-- ID 5\n"
        "    `-- ID 12\n";
    EXPECT_EQ(Run({"scan", "--device", "index:0"}, "C").out, ascii);
    EXPECT_EQ(Run({"scan", "--device", "index:0", "--ascii"}).out, ascii);
}

TEST_F(EmulatedCommand, HelpAndVersion) {
    Outcome run = Run({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(Contains(run.out, "Usage: morlix-emulated")) << run.out;
    EXPECT_EQ(run.err, "");
    run = Run({"set-id", "--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(Contains(run.out, "NEW")) << run.out;
    run = Run({"--version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("morlix-emulated ", 0), 0u) << run.out;
}

// On a terminal the scan shows its progress on standard error; script(1)
// gives the program one.
TEST_F(EmulatedCommand, ProgressBarOnlyOnATerminal) {
    if (std::system("command -v script > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "script(1) is not installed";
    }
    const std::string scan = Quoted(MORLIX_EMULATED) + " scan --device index:0 --ports 1-2";
    const Outcome run = RunShell("script -qec " + Quoted(scan) + " /dev/null", "C.UTF-8");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out, "510/510 asked, 3 found")) << run.out;
    EXPECT_TRUE(Contains(run.out, "ID 12")) << run.out;
}

// On a narrow terminal the bar is cut to one column less than its width, so
// that it never wraps; a dumb terminal gets no erase sequence.
TEST_F(EmulatedCommand, ProgressBarFitsANarrowOrDumbTerminal) {
    if (std::system("command -v script > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "script(1) is not installed";
    }
    for (const char* term : {"xterm", "dumb"}) {
        const std::string scan = "stty cols 40; TERM=" + std::string(term) + " " +
                                 Quoted(MORLIX_EMULATED) + " scan --device index:0 --ports 1-2";
        const Outcome run = RunShell("script -qec " + Quoted(scan) + " /dev/null", "C.UTF-8");
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        const std::string bar = run.out.substr(0, run.out.find("master ID"));
        std::size_t start = 0;
        while ((start = bar.find('\r', start)) != std::string::npos) {
            ++start;
            std::string line = bar.substr(start, bar.find_first_of("\r\n", start) - start);
            if (line.empty()) continue;  // the cursor back at the start, the bar gone
            const std::size_t erase = line.find("\x1b[K");
            EXPECT_EQ(erase == std::string::npos, std::string(term) == "dumb") << line;
            if (erase != std::string::npos) line.erase(erase);
            EXPECT_LE(line.size(), 39u) << term << ": " << line;
        }
        EXPECT_TRUE(Contains(bar, "] 510/51")) << bar;
    }
}

// At 40 columns the bar gives way before the figures: the count of all
// 65280 candidates shows whole on every redraw, never cut inside a number.
TEST_F(EmulatedCommand, ProgressBarNeverCutsTheCount) {
    if (std::system("command -v script > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "script(1) is not installed";
    }
    const std::string scan = "stty cols 40; TERM=xterm " + Quoted(MORLIX_EMULATED) +
                             " scan --device index:0 --ports 0-255";
    const Outcome run = RunShell("script -qec " + Quoted(scan) + " /dev/null", "C.UTF-8");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const std::string bar = run.out.substr(0, run.out.find("master ID"));
    std::size_t start = 0;
    int lines = 0;
    while ((start = bar.find('\r', start)) != std::string::npos) {
        ++start;
        const std::string line = bar.substr(start, bar.find_first_of("\r\n", start) - start);
        if (line.find_first_of("0123456789") == std::string::npos) continue;
        ++lines;
        EXPECT_TRUE(Contains(line, "/65280")) << line;
    }
    EXPECT_GT(lines, 0) << bar;
}

// renumber as a script drives it: the plan on a pipe, in a file, and a bad
// plan that leaves the kept bus as it was.
TEST_F(EmulatedCommand, RenumberTakesItsPlanFromAPipeOrAFileAndKeepsTheResult) {
    const std::string morlix = Quoted(MORLIX_EMULATED);
    const std::string piped = "printf '# two moves\\n2:5=6\\r\\n2:12=5 1:5=9\\n' | " + morlix +
                              " --device index:0 --json renumber --from -";
    const Outcome run = RunShell("sh -c " + Quoted(piped), "C.UTF-8");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    CheckJsonAgainstSchemas({"morlix", "--json", "renumber", "--from", "-"}, run.status, run.out,
                            run.err);
    const nlohmann::json json = Json(run);
    EXPECT_EQ(json["renumbered"], 3) << json.dump();
    EXPECT_EQ(json["bridge"]["serial"], "MLX00001");
    EXPECT_EQ(Run({"--device", "index:0", "scan", "--ascii"}).out,
              "master ID 1\n"
              "|-- port 1\n"
              "|   `-- ID 9\n"
              "`-- port 2\n"
              "    |-- ID 5\n"
              "    `-- ID 6\n");

    const std::string kept = ReadFile(StateFile());
    const Outcome swap = RunShell(
        "sh -c " + Quoted("echo '2:5=6 2:6=5' | " + morlix + " --device index:0 renumber --from -"),
        "C.UTF-8");
    EXPECT_EQ(swap.status, 2);
    EXPECT_EQ(swap.out, "");
    EXPECT_TRUE(Contains(swap.err, "cycle")) << swap.err;
    EXPECT_EQ(ReadFile(StateFile()), kept);

    {
        std::ofstream plan(scratch.path + "/plan");
        plan << "1:9=5\n";
    }
    const Outcome fromFile = Run({"--device", "index:0", "renumber", "--from", "plan"});
    EXPECT_EQ(fromFile.status, 0) << fromFile.err;
    EXPECT_EQ(fromFile.out,
              "child 1:9  -> 5  renumbered\n"
              "1 of 1 child renumbered in 2 forwarding requests\n");
    // An input that never ends is refused at the cap, at once.
    const Outcome endless =
        RunShell("timeout 20 " + morlix + " --device index:0 renumber --from /dev/zero", "C.UTF-8");
    EXPECT_EQ(endless.status, 2);
    EXPECT_EQ(endless.err,
              "morlix-emulated: cannot read the changes from /dev/zero: it holds more than 16 MiB, "
              "the most a plan may\n");
    EXPECT_EQ(endless.out, "");
    EXPECT_EQ(Run({"--device", "index:0", "--json", "renumber", "1:7=8"}).status, 1);
    EXPECT_EQ(Run({"--device", "index:0", "--json", "renumber", "1:5=255"}).status, 2);
}

}  // namespace
}  // namespace morlix::cli::test
