// apply as a user's program runs it, killed with SIGKILL at random moments:
// morlix-emulated on a bus kept in a scratch state directory, whose every
// write a module takes is in the state file at once, as on real modules.
// Whenever the kill lands, a second apply of the same file with the same
// journal finishes the job: no ID held twice, no child lost, and a third
// apply has nothing left to write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nlohmann/json.hpp"
#include "tests/programs/morlix/json_checks.h"
#include "tests/support/process_runner.h"

extern char** environ;

namespace morlix::cli::test {
namespace {

using morlix::test::Outcome;
using morlix::test::ReadFile;
using morlix::test::WriteFile;

// Bridge MLX00001, master 1: on port 1 the children 1 to 20, on port 2 the
// children 3, 4, 7, 12 and 20, on port 3 the children 1 to 40; each child's
// aux byte is port * 100 + ID (mod 256; on port 3, 150 + ID), so that it can
// be followed wherever it moves.
std::string Bus() {
    nlohmann::json children = nlohmann::json::array();
    const auto add = [&children](int port, int id) {
        children.push_back({{"port", port},
                            {"id", id},
                            {"aux", port == 3 ? 150 + id : (port * 100 + id) % 256},
                            {"settings", "000000000000000000000000"}});
    };
    for (int id = 1; id <= 20; ++id) add(1, id);
    for (const int id : {3, 4, 7, 12, 20}) add(2, id);
    for (int id = 1; id <= 40; ++id) add(3, id);
    nlohmann::json bus = {
        {"version", 1},
        {"bridges",
         {{{"serialNumber", "MLX00001"},
           {"description", "Morlix USB bridge"},
           {"master", {{"id", 1}, {"aux", 0}, {"settings", "000000000000000000000000"}}},
           {"children", children}}}}};
    return bus.dump(2);
}

// Port 1: a chain 30 <- 1 <- 2 <- 3, a swap of 5 and 6, and each of 10 to 20
// moved up by 40; port 2: a three-cycle 3 -> 4 -> 7 -> 3 and a swap of 12
// and 20; port 3: each child moved up by 100; the master's aux byte, a
// child's aux byte and another's settings. 67 writes, the cycles each
// through a temporary ID.
const char kStation[] = R"({"format": 2, "master": {"aux": 9}, "ports": [
  {"port": 1, "children": [
    {"id": 30, "was": 1}, {"id": 1, "was": 2}, {"id": 2, "was": 3},
    {"id": 6, "was": 5}, {"id": 5, "was": 6},
    {"id": 50, "was": 10}, {"id": 51, "was": 11}, {"id": 52, "was": 12}, {"id": 53, "was": 13},
    {"id": 54, "was": 14}, {"id": 55, "was": 15}, {"id": 56, "was": 16}, {"id": 57, "was": 17},
    {"id": 58, "was": 18}, {"id": 59, "was": 19}, {"id": 60, "was": 20, "aux": 7}]},
  {"port": 2, "children": [
    {"id": 4, "was": 3}, {"id": 7, "was": 4}, {"id": 3, "was": 7},
    {"id": 20, "was": 12, "settings": {"bytes": "0102030405060708", "timeSeconds": 1.5}},
    {"id": 12, "was": 20}]},
  {"port": 3, "children": [PORT3]}]})";

// Where each child (by its first aux byte) is to end, as "port:id".
std::map<int, std::string> Wanted() {
    std::map<int, std::string> wanted;
    const auto at = [&wanted](int port, int from, int to) {
        wanted[port == 3 ? 150 + from : (port * 100 + from) % 256] =
            std::to_string(port) + ":" + std::to_string(to);
    };
    for (int id = 1; id <= 20; ++id) at(1, id, id);
    at(1, 1, 30);
    at(1, 2, 1);
    at(1, 3, 2);
    at(1, 5, 6);
    at(1, 6, 5);
    for (int id = 10; id <= 20; ++id) at(1, id, id + 40);
    at(2, 3, 4);
    at(2, 4, 7);
    at(2, 7, 3);
    at(2, 12, 20);
    at(2, 20, 12);
    for (int id = 1; id <= 40; ++id) at(3, id, id + 100);
    return wanted;
}

class KilledApply : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(scratch.path.empty()); }

    std::string State() const { return scratch.path + "/state/morlix/emulated-bus.json"; }
    std::string Station() const { return scratch.path + "/station.json"; }
    std::string Journal() const { return scratch.path + "/journal.jsonl"; }

    void Fresh() {
        std::filesystem::create_directories(scratch.path + "/state/morlix");
        std::filesystem::permissions(scratch.path + "/state", std::filesystem::perms::owner_all);
        std::filesystem::permissions(scratch.path + "/state/morlix",
                                     std::filesystem::perms::owner_all);
        WriteFile(State(), Bus());
        std::string station = kStation;
        std::string port3;
        for (int id = 1; id <= 40; ++id) {
            port3 += (id == 1 ? "" : ", ") + std::string("{\"id\": ") + std::to_string(id + 100) +
                     ", \"was\": " + std::to_string(id) + "}";
        }
        station.replace(station.find("PORT3"), 5, port3);
        WriteFile(Station(), station);
        std::filesystem::remove(Journal());
    }

    // Starts `morlix-emulated ARGS`, its output thrown away; its pid.
    pid_t Start(const std::vector<std::string>& args) const {
        std::vector<std::string> words = {MORLIX_EMULATED};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        std::vector<std::string> env = {"XDG_STATE_HOME=" + scratch.path + "/state",
                                        "LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin"};
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            // The sanitizers' settings travel with the program under test.
            if (entry.rfind("ASAN_", 0) == 0 || entry.rfind("UBSAN_", 0) == 0) env.push_back(entry);
        }
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&files);
        return pid;
    }
    static int Wait(pid_t pid) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::vector<std::string> Apply() const {
        return {"apply", Station(), "--device", "index:0", "--journal", Journal()};
    }

    // The bus in the state file: no ID held twice on a port, and each child
    // (by its first aux byte, which the file writes only for 1:20's) where
    // it is to be; "" when so.
    std::string WhatIsWrong() const {
        const nlohmann::json bus = nlohmann::json::parse(ReadFile(State()), nullptr, false);
        if (bus.is_discarded()) return "the state file does not parse";
        std::set<std::string> held;
        std::map<int, std::string> found;
        std::string wrong;
        for (const nlohmann::json& child : bus["bridges"][0]["children"]) {
            const std::string at = child["port"].dump() + ":" + child["id"].dump();
            if (!held.insert(at).second) wrong += at + " held twice; ";
            int aux = child["aux"].get<int>();
            if (at == "1:60" && aux == 7) aux = 120;
            found[aux] = at;
        }
        if (found != Wanted()) {
            for (const auto& [aux, at] : found) wrong += std::to_string(aux) + "@" + at + " ";
        }
        return wrong;
    }

    morlix::test::Scratch scratch;
};

TEST_F(KilledApply, AtAnyMomentIsFinishedByTheNextApply) {
    // How long a whole apply takes here, and when its first write goes
    // (its journal's first line), so that the kills fall across the writes:
    // starting the program and asking the tree may take most of the time
    // (under the sanitizers they do).
    Fresh();
    const auto started = std::chrono::steady_clock::now();
    const pid_t timed = Start(Apply());
    ASSERT_GT(timed, 0);
    constexpr std::size_t kLines = 2 * 67;  // each write before and after
    auto firstWrite = std::chrono::steady_clock::duration::zero();
    auto lastWrite = firstWrite;
    int status = 0;
    while (waitpid(timed, &status, WNOHANG) == 0) {
        const std::string lines =
            std::filesystem::exists(Journal()) ? ReadFile(Journal()) : std::string();
        const auto count = static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
        const auto now = std::chrono::steady_clock::now() - started;
        if (count > 0 && firstWrite == firstWrite.zero()) firstWrite = now;
        if (count >= kLines && lastWrite == lastWrite.zero()) lastWrite = now;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const auto whole = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitOk);
    ASSERT_EQ(WhatIsWrong(), "");
    const std::string journal = ReadFile(Journal());
    const auto writes = static_cast<std::size_t>(std::count(journal.begin(), journal.end(), '\n'));
    ASSERT_EQ(writes, kLines);

    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    using std::chrono::duration_cast;
    using std::chrono::microseconds;
    const long long end = duration_cast<microseconds>(whole).count();
    const long long first = duration_cast<microseconds>(firstWrite).count();
    const long long last =
        lastWrite == lastWrite.zero() ? end : duration_cast<microseconds>(lastWrite).count();
    // Three kills in four while the writes go, the rest at any moment.
    std::uniform_int_distribution<long long> anyMoment(0, end);
    std::uniform_int_distribution<long long> whileWriting(first * 9 / 10,
                                                          std::min(end, last + last / 10));
    std::uniform_int_distribution<int> which(0, 3);
    constexpr int kRuns = 40;
    int midway = 0;  // kills after some writes were sent and before the last
    for (int run = 0; run < kRuns; ++run) {
        Fresh();
        const long long after = which(random) == 0 ? anyMoment(random) : whileWriting(random);
        const pid_t pid = Start(Apply());
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(after));
        kill(pid, SIGKILL);
        const int killed = Wait(pid);
        const std::string lines =
            std::filesystem::exists(Journal()) ? ReadFile(Journal()) : std::string();
        const std::size_t entries =
            static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
        if (killed == 128 + SIGKILL && entries > 0 && entries < writes) ++midway;
        const std::string name = "seed " + std::to_string(seed) + ", run " + std::to_string(run) +
                                 ", killed after " + std::to_string(after) + " us, " +
                                 std::to_string(entries) + " journal lines";

        ASSERT_EQ(Wait(Start(Apply())), kExitOk) << name;
        EXPECT_EQ(WhatIsWrong(), "") << name;
        const Outcome third = morlix::test::RunShellLine(
            "env XDG_STATE_HOME='" + scratch.path + "/state' '" MORLIX_EMULATED "' --json apply '" +
                Station() + "' --device index:0 --journal '" + Journal() + "' 2>/dev/null",
            "/dev/null");
        const nlohmann::json json = nlohmann::json::parse(third.out, nullptr, false);
        ASSERT_FALSE(json.is_discarded()) << name << ": " << third.out;
        EXPECT_EQ(json["writes"].size(), 0u) << name;
    }
    // The kills must have fallen inside applies, not all before or after.
    EXPECT_GE(midway, kRuns / 8) << "seed " << seed << ": only " << midway << " kills midway";
}

}  // namespace
}  // namespace morlix::cli::test
