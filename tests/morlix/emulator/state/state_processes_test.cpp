// The emulated tools' state store with forked writers: concurrent or
// interrupted saves never leave a broken file or a temporary one behind.
// POSIX only, for fork and kill; the Windows build runs the store's other
// tests (emulated_state_test.cpp) and its own lock and replace cases.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "morlix/emulator/emulator.h"
#include "morlix/emulator/state/emulated_state.h"
#include "morlix/master/morlix.h"
#include "tests/support/process_runner.h"

namespace {

using morlix::test::ReadFile;
using morlix::test::Scratch;
using nlohmann::json;

class StateStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(scratch.path.empty());
        ::setenv("XDG_STATE_HOME", scratch.path.c_str(), 1);
        directory = scratch.path + "/morlix";
        path = directory + "/emulated-bus.json";
        ASSERT_EQ(morlix::emu::state::EmulatedStatePath(), path);
    }
    void TearDown() override {
        morlix::emu::Bus::Get().SetChangeListener(nullptr);
        morlix::emu::Bus::Get().Clear();
    }

    json Saved() const { return json::parse(ReadFile(path), nullptr, false); }

    // Names in the state directory other than the state file itself.
    std::vector<std::string> Others() const {
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(directory.c_str())) {
            while (const dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                // A lock file per bridge stays, as Windows' lock file does.
                const bool lock = name.size() > 5 && name.rfind("emulated-bus.", 0) == 0 &&
                                  name.compare(name.size() - 5, 5, ".lock") == 0;
                if (name != "." && name != ".." && name != "emulated-bus.json" && !lock)
                    names.push_back(name);
            }
            ::closedir(dir);
        }
        return names;
    }

    Scratch scratch;
    std::string directory;
    std::string path;
};

// Each child process sets one master's aux byte many times over; both
// series end up in the file, which is sound JSON after every save.
TEST_F(StateStoreTest, TwoProgramsWritingAtOnceKeepEachOthersWrites) {
    constexpr int kWrites = 60;
    std::vector<pid_t> children;
    for (const char* serial : {"MLX00001", "MLX00002"}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (morlix::emu::state::PrepareEmulatedBus("writer") != 0) ::_exit(2);
            Morlix master;
            if (!master.OpenBySerial(serial)) ::_exit(3);
            for (int i = 1; i <= kWrites; ++i) {
                if (!master.WriteAuxByte(static_cast<uint8_t>(i))) ::_exit(4);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const json saved = Saved();
    ASSERT_FALSE(saved.is_discarded());
    EXPECT_EQ(saved["bridges"][0]["master"]["aux"], kWrites);
    EXPECT_EQ(saved["bridges"][1]["master"]["aux"], kWrites);
    EXPECT_TRUE(Others().empty());
}

TEST_F(StateStoreTest, AnInterruptedSaveLeavesASoundFileAndNoTemporary) {
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(ready[0]);
            if (morlix::emu::state::PrepareEmulatedBus("writer") != 0) ::_exit(2);
            Morlix master;
            if (!master.Open(CM_MASTER_ID)) ::_exit(3);
            for (unsigned i = 0;; ++i) {
                master.WriteAuxByte(static_cast<uint8_t>(i));
                if (i == 0) (void)!::write(ready[1], "x", 1);
            }
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ::usleep(static_cast<useconds_t>(500 + round * 700));
        ::kill(pid, round % 2 == 0 ? SIGTERM : SIGINT);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_FALSE(Saved().is_discarded());
        EXPECT_TRUE(Others().empty()) << Others()[0];
    }
}

}  // namespace
