// The emulated tools' state store inside one program, on POSIX systems and on
// Windows: a write is on disk as soon as the module has taken it, the next
// program finds it, a file it cannot use is moved aside, and a save keeps
// what another program wrote meanwhile. Forked writers are in
// state_processes_test.cpp, POSIX only.
#include "morlix/emulator/state/emulated_state.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "morlix/emulator/emulator.h"
#include "morlix/master/morlix.h"
#include "tests/morlix/emulator/state/state_test_files.h"

namespace {

using morlix::emu::state::EmulatedStatePath;
using morlix::emu::state::PrepareEmulatedBus;
using morlix::test::Exists;
using morlix::test::kSeparator;
using morlix::test::ReadFile;
using morlix::test::WriteFile;
using nlohmann::json;

const std::string kZeros = "000000000000000000000000";

class StateStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(scratch.path.empty());
        UseStateHome(scratch.path);
    }
    void TearDown() override {
        morlix::emu::Bus::Get().SetChangeListener(nullptr);
        morlix::emu::Bus::Get().Clear();
    }

    void UseStateHome(const std::string& home) {
        morlix::test::SetVariable(morlix::test::kStateVariable, home.c_str());
        directory = home + morlix::test::kBelowVariable;
        path = directory + kSeparator + "emulated-bus.json";
        ASSERT_EQ(EmulatedStatePath(), path);
    }

    json Saved() const { return json::parse(ReadFile(path), nullptr, false); }

    // Names in the state directory other than the state file itself and the
    // lock files: the one Windows saves need, and one per bridge opened.
    std::vector<std::string> Others() const {
        std::vector<std::string> names = morlix::test::Names(directory);
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [](const std::string& name) {
                                       return name == "emulated-bus.json" ||
                                              (name.rfind("emulated-bus.", 0) == 0 &&
                                               name.size() > 5 &&
                                               name.compare(name.size() - 5, 5, ".lock") == 0);
                                   }),
                    names.end());
        return names;
    }

    void WriteState(const std::string& text) {
        if (!Exists(directory)) {
            ASSERT_TRUE(morlix::test::MakeDirectory(directory));
        }
        ASSERT_TRUE(WriteFile(path, text));
    }

    morlix::test::Scratch scratch;
    std::string directory;
    std::string path;
};

TEST_F(StateStoreTest, EachWriteIsSavedAsSoonAsTheModuleTakesIt) {
    ASSERT_EQ(PrepareEmulatedBus("test"), 0);
    EXPECT_FALSE(Exists(path)) << "nothing is saved before a write";

    Morlix master;
    ASSERT_EQ(master.Open(CM_MASTER_ID), 1) << master.errorText;
    ASSERT_EQ(master.SetModuleId(7), 1);
    EXPECT_EQ(Saved()["bridges"][0]["master"]["id"], 7) << "saved before the reply is read";

    ASSERT_EQ(master.WriteAuxByte(0xA5), 1);
    EXPECT_EQ(Saved()["bridges"][0]["master"]["aux"], 0xA5);

    ControlModule child;
    ASSERT_EQ(child.Open(&master, 2, 12), 1) << child.errorText;
    ModuleSettings settings = {{1, 2, 3, 4, 5, 6, 7, 8}, 1.5f};
    ASSERT_EQ(child.WriteSettings(&settings), 1) << child.errorText;
    EXPECT_EQ(Saved()["bridges"][0]["children"][2]["settings"], "01020304050607080000c03f");
    ASSERT_EQ(child.SetModuleId(9), 1);
    EXPECT_EQ(Saved()["bridges"][0]["children"][2]["id"], 9);
    EXPECT_EQ(Saved()["bridges"][0]["children"][2]["port"], 2);

    // A refused write changes nothing on disk.
    const std::string before = ReadFile(path);
    EXPECT_EQ(master.SetModuleId(CM_MASTER_ID), 0);
    EXPECT_EQ(ReadFile(path), before);
    master.Close();

    // The next program finds the bus as it was left.
    morlix::emu::Bus::Get().Clear();
    ASSERT_EQ(PrepareEmulatedBus("test"), 0);
    morlix::emu::Bus& bus = morlix::emu::Bus::Get();
    EXPECT_EQ(bus.bridge(0).module.id, 7);
    EXPECT_EQ(bus.bridge(0).module.auxByte, 0xA5);
    ASSERT_NE(bus.bridge(0).module.FindChild(2, 9), nullptr);
    EXPECT_EQ(bus.bridge(0).module.FindChild(2, 9)->settings[11], 0x3F);
    EXPECT_EQ(bus.bridge(1).serialNumber, "MLX00002");
    EXPECT_TRUE(Others().empty());
}

TEST_F(StateStoreTest, TemporariesLeftByAKilledSaveGoAtTheNextSave) {
    ASSERT_EQ(PrepareEmulatedBus("test"), 0);
    ASSERT_TRUE(morlix::test::MakeDirectory(directory));
    ASSERT_TRUE(WriteFile(directory + kSeparator + "emulated-bus.json.tmp.AbC123", "{\"half"));
    Morlix master;
    ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
    ASSERT_EQ(master.WriteAuxByte(3), 1);
    EXPECT_TRUE(Others().empty());
    EXPECT_EQ(Saved()["bridges"][0]["master"]["aux"], 3);
}

// Only a write moves a damaged file aside: a program that only reads uses the
// default bus and leaves the file where it is.
TEST_F(StateStoreTest, ADamagedFileIsMovedAsideByTheFirstWriteBesideAnEarlierOne) {
    WriteState(R"({"version": 1, "bridges": [)");
    ASSERT_EQ(PrepareEmulatedBus("test"), 0);
    EXPECT_EQ(morlix::emu::Bus::Get().bridge(0).module.id,
              morlix::emu::DefaultBusState().bridges[0].master.id);
    Morlix master;
    ASSERT_EQ(master.Open(CM_MASTER_ID), 1) << master.errorText;
    ASSERT_EQ(master.GetModuleId(), 1);
    EXPECT_EQ(ReadFile(path), R"({"version": 1, "bridges": [)") << "a read moves nothing";
    EXPECT_FALSE(Exists(path + ".damaged"));
    ASSERT_EQ(master.WriteAuxByte(4), 1) << master.errorText;
    EXPECT_EQ(ReadFile(path + ".damaged"), R"({"version": 1, "bridges": [)");
    EXPECT_EQ(Saved()["bridges"][0]["master"]["aux"], 4);
    master.Close();

    morlix::emu::Bus::Get().Clear();
    WriteState("second");
    ASSERT_EQ(PrepareEmulatedBus("test"), 0);
    ASSERT_EQ(master.Open(CM_MASTER_ID), 1) << master.errorText;
    ASSERT_EQ(master.SetModuleId(8), 1) << master.errorText;
    EXPECT_EQ(ReadFile(path + ".damaged.1"), "second");
    EXPECT_EQ(ReadFile(path + ".damaged"), R"({"version": 1, "bridges": [)");
    EXPECT_EQ(Saved()["bridges"][0]["master"]["id"], 8);
}

// A state file that is there but cannot be read may hold a bus of many
// modules: no program starts from the default bus over it, and the file
// stays where it is. A file too big to be ours and a symbolic link that
// loops are unreadable even for root.
TEST_F(StateStoreTest, AFileThatCannotBeReadIsRefusedAndLeftAlone) {
    WriteState("{}");
    const std::string big(17 * 1024 * 1024, ' ');
    ASSERT_TRUE(WriteFile(path, big));
    EXPECT_EQ(PrepareEmulatedBus("test"), 1);
    EXPECT_EQ(ReadFile(path).size(), big.size());
    EXPECT_TRUE(Others().empty()) << Others()[0];
}

// Keys this version does not know, as a later one may add, leave the bus
// usable rather than damaged.
TEST_F(StateStoreTest, KeysItDoesNotKnowAreIgnored) {
    WriteState(R"({"version": 1, "written by": "a later tool", "bridges": [
        {"serialNumber": "A", "description": "B", "colour": "blue",
         "master": {"id": 7, "aux": 3, "settings": ")" +
               kZeros + R"(", "firmware": 2},
         "children": [{"port": 4, "id": 5, "aux": 0, "settings": ")" +
               kZeros + R"(", "note": null}]}]})");
    ASSERT_EQ(PrepareEmulatedBus("test"), 0);
    EXPECT_FALSE(Exists(path + ".damaged"));
    morlix::emu::Bus& bus = morlix::emu::Bus::Get();
    ASSERT_EQ(bus.BridgeCount(), 1u);
    EXPECT_EQ(bus.bridge(0).module.id, 7);
    EXPECT_EQ(bus.bridge(0).module.auxByte, 3);
    EXPECT_NE(bus.bridge(0).module.FindChild(4, 5), nullptr);
}

// Another program sets the first master's ID and the second master's aux
// byte after this one loaded the bus; this one's aux byte write keeps both.
TEST_F(StateStoreTest, ASaveKeepsTheFieldsAnotherProgramWroteMeanwhile) {
    ASSERT_EQ(PrepareEmulatedBus("test"), 0);
    Morlix master;
    ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
    ASSERT_EQ(master.WriteAuxByte(5), 1);

    json other = Saved();
    other["bridges"][0]["master"]["id"] = 33;
    other["bridges"][1]["master"]["aux"] = 9;
    ASSERT_TRUE(WriteFile(path, other.dump()));

    ASSERT_EQ(master.WriteAuxByte(6), 1);
    const json saved = Saved();
    EXPECT_EQ(saved["bridges"][0]["master"]["aux"], 6) << "ours";
    EXPECT_EQ(saved["bridges"][0]["master"]["id"], 33) << "the other program's, same module";
    EXPECT_EQ(saved["bridges"][1]["master"]["aux"], 9) << "the other program's module";
}

// Another program sets the child's settings bytes after this one loaded the
// bus. A module keeps its memory where it is: this program's read finds the
// other's bytes, and writing back only the time keeps them.
TEST_F(StateStoreTest, AModuleIsReadAndWrittenAsTheFileHoldsItNow) {
    ASSERT_EQ(PrepareEmulatedBus("test"), 0);
    Morlix master;
    ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
    ASSERT_EQ(master.WriteAuxByte(5), 1);  // the file now holds the bus
    master.Close();

    json other = Saved();
    other["bridges"][0]["children"][2]["settings"] =
        "1111111111111111"
        "00000000";
    other["bridges"][0]["master"]["id"] = 33;
    ASSERT_TRUE(WriteFile(path, other.dump()));

    ASSERT_EQ(master.Open(33), 1) << master.errorText;
    ControlModule child;
    ASSERT_EQ(child.Open(&master, 2, 12), 1) << child.errorText;
    ModuleSettings settings{};
    ASSERT_EQ(child.ReadSettings(&settings), 1) << child.errorText;
    EXPECT_EQ(settings.settingBytes[0], 0x11) << "the other program's bytes";
    settings.timeSeconds = 9.0f;
    ASSERT_EQ(child.WriteSettings(&settings), 1) << child.errorText;
    EXPECT_EQ(Saved()["bridges"][0]["children"][2]["settings"], "111111111111111100001041");
    EXPECT_EQ(Saved()["bridges"][0]["master"]["id"], 33);
}

// What another program leaves at the state path after this one started is
// taken only for what it is: another bridge's modules are never this
// bridge's, a child on another port is not this child though its ID is the
// same, a sound file that replaced a damaged one is not moved aside, and
// something that is not a file is never replaced. A write that the file no
// longer has a place for fails, and the file stays as the other left it.
TEST_F(StateStoreTest, WhatAnotherProgramLeftIsTakenOnlyForWhatItIs) {
    // The default bus as a save writes it, changed by `change`.
    ASSERT_EQ(PrepareEmulatedBus("test"), 0);
    {
        Morlix master;
        ASSERT_EQ(master.Open(CM_MASTER_ID), 1) << master.errorText;
        ASSERT_EQ(master.WriteAuxByte(0), 1);
    }
    const json standard = Saved();
    const auto bus = [&standard](const std::function<void(json&)>& change) {
        json file = standard;
        change(file);
        return file.dump(2);
    };
    const std::string anotherSerial = bus([](json& file) {
        file["bridges"][0]["serialNumber"] = "MLX00009";
        file["bridges"][0]["master"]["id"] = 33;
    });
    const std::string anotherPort =
        bus([](json& file) { file["bridges"][0]["children"][0]["port"] = 3; });
    const std::string sound = bus([](json& file) { file["bridges"][1]["master"]["aux"] = 9; });
    // What is at the path: a file's text, or what else it is (a FIFO is
    // never opened here, as a read of it would wait for a writer).
    const auto contents = [&]() -> std::string {
#ifndef _WIN32
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode)) return "a FIFO";
#endif
        return ReadFile(path);
    };
    const struct {
        const char* name;
        std::string atStart;  // empty: no file
        std::function<void()> meanwhile;
        bool afterOpen;  // the other program comes once the bridge is open
        bool child;      // the write goes to the child 1:5, else to the master
        bool kept;
        std::string left = "";  // the file after the write; empty: what the other left
    } cases[] = {
        {"another bridge at its index", "", [&] { WriteState(anotherSerial); }, false, false,
         false},
        {"its child moved to another port", "", [&] { WriteState(anotherPort); }, true, true,
         false},
        {"a sound file over a damaged one", "{", [&] { WriteState(sound); }, false, false, true,
         bus([](json& file) {
             file["bridges"][0]["master"]["aux"] = 4;
             file["bridges"][1]["master"]["aux"] = 9;
         })},
#ifndef _WIN32
        {"a FIFO", "",
         [&] {
             std::remove(path.c_str());
             ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
         },
         true, false, false},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        morlix::test::RemoveTree(directory);
        morlix::emu::Bus::Get().Clear();
        if (!c.atStart.empty()) WriteState(c.atStart);
        ASSERT_EQ(PrepareEmulatedBus("test"), 0);
        if (!c.afterOpen) c.meanwhile();
        Morlix master;
        ASSERT_EQ(master.Open(CM_MASTER_ID), 1) << master.errorText;
        ControlModule child;
        ASSERT_EQ(child.Open(&master, 1, 5), 1) << child.errorText;
        if (c.afterOpen) c.meanwhile();
        ASSERT_EQ(master.GetModuleId(), 1) << master.errorText;
        EXPECT_EQ(master.id, 1) << "this bridge's master";
        const std::string left = contents();
        // The master's exchange itself goes well: its status says the module failed.
        ControlModule& written = c.child ? child : master;
        written.WriteAuxByte(4);
        EXPECT_EQ(written.status, c.kept ? morlix::emu::kStatusOk : morlix::emu::kStatusFailed);
        if (c.left.empty()) {
            EXPECT_EQ(contents(), left);
        } else {
            EXPECT_EQ(Saved(), json::parse(c.left));
        }
        EXPECT_FALSE(Exists(path + ".damaged"));
    }
}

// A write changes its own field in the file and nothing else: keys that this
// version does not know, as a later one or a user may add, stay.
TEST_F(StateStoreTest, AWriteKeepsKeysItDoesNotKnow) {
    WriteState(R"({"version": 1, "note": "keep", "bridges": [
        {"serialNumber": "A", "description": "B", "colour": "blue",
         "master": {"id": 7, "aux": 3, "settings": ")" +
               kZeros + R"(", "firmware": 2},
         "children": [{"port": 4, "id": 5, "aux": 0, "settings": ")" +
               kZeros + R"(", "note": "keep"}]}]})");
    ASSERT_EQ(PrepareEmulatedBus("test"), 0);
    Morlix master;
    ASSERT_EQ(master.Open(CM_MASTER_ID), 1) << master.errorText;
    ASSERT_EQ(master.WriteAuxByte(9), 1);
    ControlModule child;
    ASSERT_EQ(child.Open(&master, 4, 5), 1) << child.errorText;
    ASSERT_EQ(child.SetModuleId(6), 1) << child.errorText;
    json saved = Saved();  // not const: a key that is gone reads as null
    EXPECT_EQ(saved["note"], "keep");
    EXPECT_EQ(saved["bridges"][0]["colour"], "blue");
    EXPECT_EQ(saved["bridges"][0]["master"]["firmware"], 2);
    EXPECT_EQ(saved["bridges"][0]["master"]["aux"], 9);
    EXPECT_EQ(saved["bridges"][0]["children"][0]["note"], "keep");
    EXPECT_EQ(saved["bridges"][0]["children"][0]["id"], 6);
}

// A bridge that another program holds does not open, as a real one that a
// program has open does not, and the device list shows it in use; once that
// program lets go, it opens.
TEST_F(StateStoreTest, ABridgeAnotherProgramHoldsIsInUse) {
    ASSERT_EQ(PrepareEmulatedBus("test"), 0);
    ASSERT_TRUE(morlix::test::MakeDirectory(directory));
    morlix::test::BridgeHeld other(directory, "MLX00001");
    ASSERT_TRUE(other.held);
    FT_HANDLE handle = nullptr;
    EXPECT_EQ(FT_Open(0, &handle), FT_DEVICE_NOT_OPENED);
    uint32_t count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(count, 2u);
    uint32_t flags[2] = {};
    for (uint32_t i = 0; i < 2; ++i) {
        ASSERT_EQ(FT_GetDeviceInfoDetail(i, &flags[i], nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr),
                  FT_OK);
    }
    EXPECT_EQ(flags[0] & FT_FLAGS_OPENED, FT_FLAGS_OPENED);
    EXPECT_EQ(flags[1] & FT_FLAGS_OPENED, 0u);

    // This program's own hold keeps the other one out in turn.
    ASSERT_EQ(FT_Open(1, &handle), FT_OK);
    morlix::test::BridgeHeld third(directory, "MLX00002");
    EXPECT_FALSE(third.held);
    ASSERT_EQ(FT_Close(handle), FT_OK);
    morlix::test::BridgeHeld fourth(directory, "MLX00002");
    EXPECT_TRUE(fourth.held) << "closing lets go";
    fourth.Release();

    other.Release();
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

TEST_F(StateStoreTest, AStatePathThatIsADirectoryIsRefused) {
    ASSERT_TRUE(morlix::test::MakeDirectory(directory));
    ASSERT_TRUE(morlix::test::MakeDirectory(path));
    EXPECT_EQ(PrepareEmulatedBus("test"), 1);
    EXPECT_TRUE(Exists(path));
    EXPECT_FALSE(Exists(path + ".damaged"));
}

// The user name in the path is not ASCII, as in many a home directory.
TEST_F(StateStoreTest, APathInAnyScriptWorks) {
    const std::string home =
        scratch.path + kSeparator + "Zo\u00eb \u0141\u00f3d\u017a \u6771\u4eac";
    ASSERT_TRUE(morlix::test::MakeDirectory(home));
    UseStateHome(home);
    ASSERT_EQ(PrepareEmulatedBus("test"), 0);
    Morlix master;
    ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
    ASSERT_EQ(master.SetModuleId(44), 1);
    EXPECT_EQ(Saved()["bridges"][0]["master"]["id"], 44);
    EXPECT_EQ(morlix::test::Names(home), std::vector<std::string>{"morlix"});
    master.Close();

    morlix::emu::Bus::Get().Clear();
    ASSERT_EQ(PrepareEmulatedBus("test"), 0);
    EXPECT_EQ(morlix::emu::Bus::Get().bridge(0).module.id, 44);
}

// Another program's save holds the lock: this one's write waits for it, and
// then goes to disk after the other's.
TEST_F(StateStoreTest, ASaveWaitsForTheLockAnotherSaveHolds) {
    ASSERT_EQ(PrepareEmulatedBus("test"), 0);
    Morlix master;
    ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
    ASSERT_EQ(master.WriteAuxByte(1), 1);

    morlix::test::LockHeld other(directory);
    ASSERT_TRUE(other.held);
    int written = -1;
    std::thread writer([&] { written = master.WriteAuxByte(2); });
    // Long enough for a save that ignored the lock to have finished.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Saved()["bridges"][0]["master"]["aux"], 1) << "written under another's lock";
    other.Release();
    writer.join();
    EXPECT_EQ(written, 1);
    EXPECT_EQ(Saved()["bridges"][0]["master"]["aux"], 2);
}

#ifdef _WIN32
// Windows will not replace a file that any program holds open, whatever it
// shares. Another program's store holds it only while it reads it at start,
// outside the lock, so a save waits a moment for it; one that holds on makes
// the write fail, as a memory that fails, and the file stays as it was.
TEST_F(StateStoreTest, ASaveWaitsAMomentForAReaderOfTheFile) {
    ASSERT_EQ(PrepareEmulatedBus("test"), 0);
    Morlix master;
    ASSERT_EQ(master.Open(CM_MASTER_ID), 1);
    ASSERT_EQ(master.WriteAuxByte(1), 1);
    const struct {
        const char* name;
        int readForMs;  // -1: until the write is over
        uint8_t written;
        int kept;
    } cases[] = {
        {"a reader that lets go", 100, 2, 2},
        {"a reader that holds on", -1, 3, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HANDLE reader = ::CreateFileW(morlix::test::Wide(path).c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(reader, INVALID_HANDLE_VALUE);
        std::thread closer;
        if (c.readForMs >= 0) {
            closer = std::thread([&c, reader] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.readForMs));
                ::CloseHandle(reader);
            });
        }
        master.WriteAuxByte(c.written);
        if (closer.joinable()) {
            closer.join();
        } else {
            ::CloseHandle(reader);
        }
        EXPECT_EQ(Saved()["bridges"][0]["master"]["aux"], c.kept);
        EXPECT_EQ(morlix::emu::Bus::Get().bridge(0).module.auxByte, c.kept);
        EXPECT_TRUE(Others().empty()) << Others()[0];
    }
}
#endif

struct PathCase {
    const char* name;
    const char* value;  // nullptr: unset
    const char* expected;
};

std::string PathCaseName(const ::testing::TestParamInfo<PathCase>& param) {
    return param.param.name;
}

class StatePathTest : public ::testing::TestWithParam<PathCase> {};

// Only an absolute directory is taken: a relative one would move with the
// current directory, and each run would find another bus.
TEST_P(StatePathTest, FromTheEnvironment) {
    const PathCase& c = GetParam();
#ifndef _WIN32
    morlix::test::SetVariable("HOME", "relative/home");
#endif
    morlix::test::SetVariable(morlix::test::kStateVariable, c.value);
    EXPECT_EQ(EmulatedStatePath(), c.expected);
}

#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(
    LocalAppData, StatePathTest,
    ::testing::Values(PathCase{"Drive", "C:\\Users\\ana\\AppData\\Local",
                               "C:\\Users\\ana\\AppData\\Local\\morlix\\emulated-bus.json"},
                      PathCase{"TrailingSeparator", "D:\\state\\",
                               "D:\\state\\morlix\\emulated-bus.json"},
                      PathCase{"ForwardSlashes", "c:/state", "c:/state\\morlix\\emulated-bus.json"},
                      PathCase{"Share", "\\\\server\\home\\ana",
                               "\\\\server\\home\\ana\\morlix\\emulated-bus.json"},
                      PathCase{"DriveRelative", "C:state", ""}, PathCase{"Relative", "state", ""},
                      PathCase{"RootOfTheCurrentDrive", "\\state", ""}, PathCase{"Empty", "", ""},
                      PathCase{"Unset", nullptr, ""}),
    PathCaseName);
#else
INSTANTIATE_TEST_SUITE_P(
    XdgStateHome, StatePathTest,
    ::testing::Values(PathCase{"Absolute", "/var/x", "/var/x/morlix/emulated-bus.json"},
                      PathCase{"Relative", "var/x", ""}, PathCase{"Empty", "", ""},
                      PathCase{"Unset", nullptr, ""}),
    PathCaseName);
#endif

}  // namespace
