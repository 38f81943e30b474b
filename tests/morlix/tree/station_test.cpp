// A station's tree on the emulated bus: a snapshot applied back writes
// nothing, an edited tree gives its diff and takes it, swaps and cycles go
// through a temporary ID, a tree that does not fit the bus is refused with
// nothing written, and an apply stopped after any of its writes is finished
// by the next, never leaving two children on one ID or losing one.
#include "morlix/tree/station.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "morlix/tree/station_file.h"
#include "tests/morlix/tree/tree_fixture.h"
#include "tests/support/writing_frames.h"

namespace morlix::test {
namespace {

using namespace tree;

// The writes in the frames the host sent, read from the bus's log of
// FT_Write: the frame trace's count of writes.
int WritingFrames() {
    int writes = 0;
    for (const std::string& line : bus().LogOf("FT_Write(")) {
        const std::size_t comma = line.find(',');
        const std::size_t close = line.rfind(')');
        if (comma == std::string::npos || close == std::string::npos || close < comma) continue;
        std::vector<uint8_t> bytes;
        std::istringstream hex(line.substr(comma + 1, close - comma - 1));
        unsigned byte = 0;
        while (hex >> std::hex >> byte) bytes.push_back(static_cast<uint8_t>(byte));
        writes += WritingFramesIn(bytes.data(), bytes.size());
    }
    return writes;
}

// The children as "port:id=aux " in the order of port and ID; the aux bytes
// tell the children apart, so that a child that moved shows where it went.
std::string Tree(const emu::Bridge& bridge) {
    std::map<std::pair<int, int>, int> children;
    for (const auto& [port, child] : bridge.module.Children()) {
        children[{port, child->id}] = child->auxByte;
    }
    std::string text;
    for (const auto& [at, aux] : children) {
        text += std::to_string(at.first) + ":" + std::to_string(at.second) + "=" +
                std::to_string(aux) + " ";
    }
    return text;
}

// Where two children share an ID on a port, as "port:id "; empty when none.
std::string Doubled(const emu::Bridge& bridge) {
    std::set<std::pair<int, int>> seen;
    std::string doubled;
    for (const auto& [port, child] : bridge.module.Children()) {
        if (!seen.insert({port, child->id}).second) {
            doubled += std::to_string(port) + ":" + std::to_string(child->id) + " ";
        }
    }
    return doubled;
}

Station Parsed(const std::string& text) {
    const StationFile file = ParseStationFile(text);
    std::string problems;
    for (const StationProblem& p : file.problems) problems += ProblemText(p) + "\n";
    EXPECT_EQ(problems, "") << text;
    return file.station;
}

// The plan's changes as "1:5 id 5>9, aux 0>3; master aux 0>4; ".
std::string Changes(const StationPlan& plan) {
    std::string text;
    for (const ModuleChange& change : plan.changes) {
        text += change.master ? std::string("master")
                              : std::to_string(change.port) + ":" + std::to_string(change.at);
        for (std::size_t i = 0; i < change.fields.size(); ++i) {
            const FieldChange& f = change.fields[i];
            text += std::string(i == 0 ? " " : ", ") + StationFieldName(f.field) + " ";
            text += f.field == StationField::Settings
                        ? TimeText(f.fromSettings.timeSeconds) + ">" +
                              TimeText(f.toSettings.timeSeconds)
                        : std::to_string(f.from) + ">" + std::to_string(f.to);
        }
        text += "; ";
    }
    return text;
}

std::string Refusals(const StationPlan& plan) {
    std::string text;
    for (const StationProblem& p : plan.refusals) text += ProblemText(p) + "\n";
    return text;
}

// A master whose children carry aux bytes of their own, so that each can be
// followed as it moves: on port 1 the children 5, 6, 12 and 20, on port 2
// the children 3, 4, 7 and 30.
class StationBus : public ::testing::Test {
  protected:
    void SetUp() override {
        bus().Clear();
        bridge = &bus().Attach(1);
        bridge->serialNumber = "MLX00001";
        for (const auto& [port, id] : std::vector<std::pair<uint8_t, uint8_t>>{
                 {1, 5}, {1, 6}, {1, 12}, {1, 20}, {2, 3}, {2, 4}, {2, 7}, {2, 30}}) {
            emu::ModuleFirmware& child = bridge->module.AddChild(port, id);
            child.auxByte = static_cast<uint8_t>(port * 100 + id);
            child.settings[0] = id;
        }
        Open();
        history.bridge = "MLX00001";
    }
    void TearDown() override {
        master.Close();
        bus().Clear();
    }
    void Open() { ASSERT_TRUE(master.OpenByLocation(bridge->locationId)) << master.errorText; }

    // Applies `wanted` with the journal kept in `journal`; the plan must take.
    ApplyResult Apply(const Station& wanted, const JournalHook& also = {}) {
        history.kept = true;
        history.records = ParseJournal(journal).records;
        const StationPlan plan = PlanStation(master, wanted, history);
        EXPECT_EQ(Refusals(plan), "");
        return ApplyStation(master, plan, [&](const JournalEntry& e) {
            journal += WriteJournalLine(e, "MLX00001", "t");
            return also ? also(e) : true;
        });
    }

    emu::Bridge* bridge = nullptr;
    Morlix master;
    ApplyHistory history;
    std::string journal;
};

ScanCandidate C(uint8_t port, uint8_t id) { return {port, id}; }

std::vector<ScanCandidate> AllOf(std::initializer_list<uint8_t> ports) {
    std::vector<ScanCandidate> all;
    for (const uint8_t port : ports) {
        for (int id = 0; id < 255; ++id) all.push_back(C(port, static_cast<uint8_t>(id)));
    }
    return all;
}

TEST_F(StationBus, ASnapshotAppliedBackWritesNothing) {
    bridge->module.auxByte = 7;
    bridge->module.settings[11] = 0x7f;  // a time that is not a number
    bridge->module.settings[10] = 0xc0;
    const StationSnapshot snapshot = SnapshotStation(master, AllOf({1, 2, 3}));
    ASSERT_EQ(snapshot.error, "");
    ASSERT_EQ(snapshot.station.ports.size(), 2u);
    EXPECT_EQ(snapshot.station.ports[1].children[3].id, 30);
    EXPECT_EQ(*snapshot.station.ports[1].children[3].aux, 230);
    EXPECT_EQ(*snapshot.station.master.aux, 7);
    // Through its file, as export writes it and apply reads it.
    const Station wanted = Parsed(WriteStationFile(snapshot.station));
    EXPECT_TRUE(SameStation(wanted, snapshot.station));

    bus().ClearLog();
    const StationPlan plan = PlanStation(master, wanted, history);
    EXPECT_EQ(Refusals(plan), "");
    EXPECT_EQ(Changes(plan), "");
    EXPECT_TRUE(plan.steps.empty());
    const ApplyResult done = ApplyStation(master, plan);
    EXPECT_EQ(done.forwardingRequests, 0u);
    EXPECT_EQ(WritingFrames(), 0);
    EXPECT_TRUE(VerifyStation(master, wanted).differences.empty());
    EXPECT_EQ(WritingFrames(), 0);
}

TEST_F(StationBus, AnEditedTreeGivesExactlyItsDiffAndTakesIt) {
    const Station wanted = Parsed(R"({"format": 2,
        "master": {"aux": 4},
        "ports": [
          {"port": 1, "children": [{"id": 9, "was": 5}, {"id": 5, "was": 6, "aux": 33},
                                   {"id": 12}]},
          {"port": 2, "children": [{"id": 30, "aux": 230,
                                    "settings": {"bytes": "1e00000000000000", "timeSeconds": 2.5}}]}
        ]})");
    bus().ClearLog();
    const StationPlan plan = PlanStation(master, wanted, history);
    ASSERT_EQ(Refusals(plan), "");
    EXPECT_EQ(WritingFrames(), 0);
    EXPECT_EQ(Changes(plan),
              "master aux 0>4; 1:5 id 5>9; 1:6 id 6>5, aux 106>33; 2:30 settings 0>2.5; ");
    ASSERT_EQ(plan.steps.size(), 5u);

    bus().ClearLog();
    const ApplyResult done = ApplyStation(master, plan);
    EXPECT_EQ(done.done, 5u);
    EXPECT_EQ(WritingFrames(), 5);
    EXPECT_EQ(Tree(*bridge), "1:5=33 1:9=105 1:12=112 1:20=120 2:3=203 2:4=204 2:7=207 2:30=230 ");
    EXPECT_EQ(bridge->module.auxByte, 4);
    EXPECT_EQ(bridge->module.FindChild(2, 30)->settings[0], 0x1e);
    EXPECT_TRUE(VerifyStation(master, wanted).differences.empty());

    // The file still says was: the bus shows the chain done, so nothing more.
    bus().ClearLog();
    const StationPlan again = PlanStation(master, wanted, history);
    EXPECT_EQ(Refusals(again), "");
    EXPECT_EQ(Changes(again), "");
    EXPECT_EQ(WritingFrames(), 0);
}

TEST_F(StationBus, SwapsAndCyclesGoThroughATemporaryId) {
    const Station wanted = Parsed(R"({"format": 2, "ports": [
        {"port": 1, "children": [{"id": 12, "was": 20}, {"id": 20, "was": 12}]},
        {"port": 2, "children": [{"id": 4, "was": 3}, {"id": 7, "was": 4}, {"id": 3, "was": 7}]}
        ]})");
    // Without a journal a second apply could not tell them done.
    const StationPlan unkept = PlanStation(master, wanted, history);
    EXPECT_EQ(Refusals(unkept),
              "/ports/0/children/1/was: 1:12=20 and 1:20=12 move IDs in a cycle, which needs a "
              "journal: without one, a later apply could not tell the cycle done from one not "
              "begun\n"
              "/ports/1/children/0/was: 2:3=4, 2:4=7 and 2:7=3 move IDs in a cycle, which needs "
              "a journal: without one, a later apply could not tell the cycle done from one not "
              "begun\n");
    EXPECT_TRUE(unkept.steps.empty());

    bus().ClearLog();
    const ApplyResult done = Apply(wanted);
    EXPECT_EQ(done.done, 3u + 4);
    EXPECT_EQ(WritingFrames(), 7);
    EXPECT_EQ(Tree(*bridge), "1:5=105 1:6=106 1:12=120 1:20=112 2:3=207 2:4=203 2:7=204 2:30=230 ");
    // Each cycle's three and four moves wait on each other; the two cycles
    // go side by side, each through a free ID of its port.
    EXPECT_EQ(done.forwardingRequests, 4u);
    EXPECT_TRUE(VerifyStation(master, wanted).differences.empty());

    // The journal says both got to their end: nothing more, swapped back or not.
    bus().ClearLog();
    const ApplyResult again = Apply(wanted);
    EXPECT_EQ(again.steps.size(), 0u);
    EXPECT_EQ(WritingFrames(), 0);
}

TEST_F(StationBus, ATreeThatDoesNotFitTheBusIsRefusedWithNothingWritten) {
    bridge->module.AddChild(1, 40);  // a child no file below names
    const struct {
        const char* name;
        const char* file;
        const char* refusals;
    } cases[] = {
        {"a named child missing", R"({"format": 2, "ports": [{"port": 1, "children": [
             {"id": 5}, {"id": 8}]}]})",
         "/ports/0/children/1: no child answers at 1:8\n"},
        {"a child to move missing", R"({"format": 2, "ports": [{"port": 1, "children": [
             {"id": 9, "was": 8}]}]})",
         "/ports/0/children/0: no child answers at 1:8 nor at its new ID 9\n"},
        {"an unnamed child in the way", R"({"format": 2, "ports": [{"port": 1, "children": [
             {"id": 40, "was": 5}]}]})",
         "/ports/0/children/0/id: ID 40 on port 1 is held by a module the file does not name\n"},
        {"an unnamed child in a chain's way", R"({"format": 2, "ports": [{"port": 1,
             "children": [{"id": 40, "was": 6}, {"id": 6, "was": 5}]}]})",
         "/ports/0/children/0/id: ID 40 on port 1 is held by a module the file does not name\n"},
        {"a child on a port with none", R"({"format": 2, "ports": [{"port": 3, "children": [
             {"id": 5, "aux": 1}]}]})",
         "/ports/0/children/0: no child answers at 3:5\n"},
    };
    for (const auto& c : cases) {
        const Station wanted = Parsed(c.file);
        bus().ClearLog();
        const StationPlan plan = PlanStation(master, wanted, history);
        EXPECT_EQ(Refusals(plan), c.refusals) << c.name;
        EXPECT_TRUE(plan.steps.empty()) << c.name;
        const ApplyResult done = ApplyStation(master, plan);
        EXPECT_EQ(done.done, 0u) << c.name;
        EXPECT_EQ(WritingFrames(), 0) << c.name;
    }
    EXPECT_EQ(Tree(*bridge),
              "1:5=105 1:6=106 1:12=112 1:20=120 1:40=0 2:3=203 2:4=204 2:7=207 2:30=230 ");
}

// Verify asks what the file names where the file puts it, and says each
// field that differs at its place.
TEST_F(StationBus, VerifyNamesEachFieldThatDiffers) {
    bridge->module.FindChild(2, 30)->settings[8] = 1;  // a time other than 0
    const Station wanted = Parsed(R"({"format": 2, "master": {"id": 2, "aux": 0},
        "ports": [{"port": 1, "children": [
          {"id": 5, "aux": 105}, {"id": 6, "aux": 7}, {"id": 8}, {"id": 9, "was": 12},
          {"id": 12, "was": 20}]},
        {"port": 2, "children": [
          {"id": 30, "settings": {"bytes": "1e00000000000000", "timeSeconds": 0}}]}]})");
    bus().ClearLog();
    const VerifyResult result = VerifyStation(master, wanted);
    EXPECT_EQ(result.error, "");
    std::string text;
    for (const StationDifference& d : result.differences) text += d.place + ": " + d.message + "\n";
    EXPECT_EQ(text,
              "/master/id: the master's ID is 1, not 2\n"
              "/ports/0/children/1/aux: the aux byte of the child at 1:6 is 106, not 7\n"
              "/ports/0/children/2/id: no child answers at 1:8\n"
              "/ports/0/children/3/id: no child answers at 1:9\n"
              "/ports/0/children/4/was: something still answers at 1:20, which the child is to "
              "leave for 12\n"
              "/ports/1/children/0/settings: the settings of the child at 2:30 are "
              "1e00000000000000 and 1e-45 s, not 1e00000000000000 and 0 s\n");
    // Old ID 12 is another's new ID, so it is not asked to be empty; every
    // read in one forwarding request.
    EXPECT_EQ(result.forwardingRequests, 1u);
    EXPECT_EQ(WritingFrames(), 0);
}

// Stopped after its k-th write's journal entry, for every k, in each of the
// ways a program can stop there: before the write goes (the journal hook
// says stop, or the bridge takes nothing more), or after it went but before
// its reply came back. The next apply of the same file, with the same
// journal, finishes the job.
TEST_F(StationBus, AnApplyStoppedAfterAnyWriteIsFinishedByTheNext) {
    const Station wanted = Parsed(R"({"format": 2, "master": {"aux": 4}, "ports": [
        {"port": 1, "children": [{"id": 9, "was": 5}, {"id": 5, "was": 6},
                                 {"id": 12, "was": 20}, {"id": 20, "was": 12}]},
        {"port": 2, "children": [{"id": 4, "was": 3}, {"id": 7, "was": 4}, {"id": 3, "was": 7},
                                 {"id": 30, "aux": 99,
                                  "settings": {"bytes": "0102030405060708", "timeSeconds": 1}}]}
        ]})");
    const std::string done = "1:5=106 1:9=105 1:12=120 1:20=112 2:3=207 2:4=203 2:7=204 2:30=99 ";
    std::size_t writes = 0;
    Apply(wanted, [&writes](const JournalEntry& e) {
        writes += e.phase == JournalEntry::Phase::Sending;
        return true;
    });
    ASSERT_EQ(Tree(*bridge), done);
    ASSERT_EQ(writes, 1u + 2 + 3 + 4 + 2);

    enum class Stop { Hook, WriteLost, ReplyLost };
    for (const Stop stop : {Stop::Hook, Stop::WriteLost, Stop::ReplyLost}) {
        for (std::size_t k = 1; k <= writes; ++k) {
            const std::string name =
                "stop " + std::to_string(static_cast<int>(stop)) + " at write " + std::to_string(k);
            TearDown();
            SetUp();
            journal.clear();
            std::size_t sent = 0;
            const ApplyResult first = Apply(wanted, [&](const JournalEntry& e) {
                if (e.phase != JournalEntry::Phase::Sending || ++sent != k) return true;
                if (stop == Stop::Hook) return false;
                bus().FailCall(stop == Stop::WriteLost ? "FT_Write" : "FT_Read", FT_IO_ERROR, -1);
                return true;
            });
            EXPECT_LT(first.done, writes) << name;
            bus().FailCall("FT_Write", FT_OK, 0);
            bus().FailCall("FT_Read", FT_OK, 0);
            EXPECT_EQ(Doubled(*bridge), "") << name;
            master.Close();
            Open();

            Apply(wanted);
            EXPECT_EQ(Tree(*bridge), done) << name;
            EXPECT_EQ(Doubled(*bridge), "") << name;
            EXPECT_TRUE(VerifyStation(master, wanted).differences.empty()) << name;
            history.records = ParseJournal(journal).records;
            EXPECT_EQ(Changes(PlanStation(master, wanted, history)), "") << name;
        }
    }
}

}  // namespace
}  // namespace morlix::test
