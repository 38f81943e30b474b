// The library allocates nothing per exchange: neither the master's own
// commands nor the forwarding of its children's requests, and neither on
// success nor when it fails and leaves a message. The whole-tree operations
// allocate when they start, and their exchanges nothing more. The emulated
// backend's allocations are set aside by the probe.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "morlix/emulator/emulator.h"
#include "morlix/master/child_batch.h"
#include "morlix/master/morlix.h"
#include "morlix/module/control_module.h"
#include "morlix/tree/renumber.h"
#include "morlix/tree/scan.h"
#include "morlix/tree/station.h"
#include "tests/alloc/alloc_probe.h"

namespace {

constexpr uint8_t kMasterId = 9;
constexpr int kChildren = 3;
constexpr uint8_t kChildPort = 2;

struct World {
    World() {
        morlix::emu::Bus::Get().Clear();
        bridge = &morlix::emu::Bus::Get().Attach(kMasterId);
        for (int i = 0; i < kChildren; ++i) {
            bridge->module.AddChild(kChildPort, static_cast<uint8_t>(10 + i));
        }
        opened = master.Open(CM_MASTER_ID);
        for (int i = 0; i < kChildren; ++i) {
            opened = children[i].Open(&master, kChildPort, static_cast<uint8_t>(10 + i)) && opened;
        }
    }
    morlix::emu::Bridge* bridge = nullptr;
    Morlix master;
    ControlModule children[kChildren];
    // Takes all its storage here, before any counting.
    ChildBatch batch{master, 2 * kChildren};
    int opened = 0;
};

struct Case {
    const char* name;
    // Faults to inject, before counting starts: the test's own set-up allocates.
    void (*arrange)(World& world);
    // One exchange, or one batch; returns what the library reported.
    int (*run)(World& world);
    int expectedResult;
    uint64_t writesPerRun;  // round trips to the device
};

int BatchOfThree(World& w) {
    uint8_t ids[kChildren] = {};
    int all = 1;
    for (int i = 0; i < kChildren; ++i) {
        all = w.children[i].Transfer(CM_CMD_GET_ID, nullptr, 0, &ids[i], 1, i == kChildren - 1) &&
              all;
    }
    for (int i = 0; i < kChildren; ++i) {
        if (ids[i] != 10 + i) return 0;
    }
    return all;
}

// The queue filled with sendNow 0, then sent on demand.
int QueueThenSendQueued(World& w) {
    uint8_t ids[kChildren] = {};
    for (int i = 0; i < kChildren; ++i) {
        const ControlModule& child = w.children[i];
        if (!w.master.HasRoomFor(child.RequestFrameLength(0), child.ReplyFrameLength(1))) return 0;
        if (!w.children[i].Transfer(CM_CMD_GET_ID, nullptr, 0, &ids[i], 1, 0)) return 0;
    }
    if (!w.master.SendQueued()) return 0;
    for (int i = 0; i < kChildren; ++i) {
        if (ids[i] != 10 + i || w.children[i].status != CM_STATUS_OK) return 0;
    }
    return 1;
}

// Queued, then dropped by Close: every child fails with a message.
int QueueThenClose(World& w) {
    uint8_t ids[kChildren] = {};
    for (int i = 0; i < kChildren; ++i) {
        w.children[i].Transfer(CM_CMD_GET_ID, nullptr, 0, &ids[i], 1, 0);
    }
    w.master.Close();
    const int reopened = w.master.Open(CM_MASTER_ID);
    for (const ControlModule& child : w.children) {
        if (child.status != CM_STATUS_NO_REPLY) return 0;
    }
    return reopened;
}

// Through a ChildBatch: each child's ID and aux byte, every result read.
int ChildBatchOfSix(World& w) {
    w.batch.Clear();
    for (int i = 0; i < kChildren; ++i) {
        w.batch.GetModuleId(kChildPort, static_cast<uint8_t>(10 + i));
        w.batch.ReadAuxByte(kChildPort, static_cast<uint8_t>(10 + i));
    }
    const int sent = w.batch.Send();
    int done = 0;
    for (int h = 0; h < w.batch.Count(); ++h) {
        ChildResult result;
        done += w.batch.Result(h, &result) && result.outcome == CHILD_BATCH_DONE;
    }
    return sent && done == 2 * kChildren ? 1 : 0;
}

const Case kCases[] = {
    {"MasterGetModuleId", nullptr, [](World& w) { return w.master.GetModuleId(); }, 1, 1},
    {"MasterSetModuleId", nullptr, [](World& w) { return w.master.SetModuleId(12); }, 1, 1},
    {"MasterReadSettings", nullptr,
     [](World& w) {
         ModuleSettings settings{};
         return w.master.ReadSettings(&settings);
     },
     1, 1},
    {"MasterWriteSettings", nullptr,
     [](World& w) {
         ModuleSettings settings{};
         settings.timeSeconds = 1.5f;
         return w.master.WriteSettings(&settings);
     },
     1, 1},
    {"MasterAuxByte", nullptr,
     [](World& w) { return w.master.WriteAuxByte(0x5A) && w.master.ReadAuxByte() ? 1 : 0; }, 1, 2},
    {"MasterReset", nullptr, [](World& w) { return w.master.Reset(); }, 1, 0},
    {"ChildGetModuleId", nullptr, [](World& w) { return w.children[1].GetModuleId(); }, 1, 1},
    {"ChildSetModuleIdSameId", nullptr, [](World& w) { return w.children[0].SetModuleId(10); }, 1,
     1},
    {"BatchOfThreeChildren", nullptr, BatchOfThree, 1, 1},
    {"QueueThenSendQueued", nullptr, QueueThenSendQueued, 1, 1},
    {"QueueThenCloseAndOpen", nullptr, QueueThenClose, 1, 0},
    {"ChildBatch", nullptr, ChildBatchOfSix, 1, 1},
    // Its failures leave their messages in place too, the batch's own among them.
    {"ChildBatchFailedSend",
     [](World&) { morlix::emu::Bus::Get().FailCall("FT_Write", FT_IO_ERROR, -1); }, ChildBatchOfSix,
     0, 1},
    {"ChildBatchRefusals", nullptr,
     [](World& w) {
         w.batch.Clear();
         const int refused = w.batch.SetModuleId(kChildPort, 10, CM_MASTER_ID) < 0 &&
                             w.batch.WriteSettings(kChildPort, 10, nullptr) < 0;
         for (int i = 0; i < 2 * kChildren; ++i) w.batch.Command3(kChildPort, 10);
         return refused && w.batch.Command3(kChildPort, 10) < 0 && w.batch.Send() ? 1 : 0;
     },
     1, 1},
    // Failures format their messages into errorText in place.
    {"FailedBatchFailsEveryChild",
     [](World&) { morlix::emu::Bus::Get().FailCall("FT_Write", FT_IO_ERROR, -1); },
     [](World& w) { return QueueThenSendQueued(w); }, 0, 1},
    {"SubReplyRunningPastTheReply",
     [](World& w) {
         for (int i = 0; i < 3; ++i) {
             w.bridge->ReplyWith({0x02, 0x05, 0x03, 0x01, 0x09, 0x64, 0x6D, 0x64});
         }
     },
     [](World& w) { return w.children[1].GetModuleId(); }, 0, 1},
    {"MasterWriteFails",
     [](World&) { morlix::emu::Bus::Get().FailCall("FT_Write", FT_IO_ERROR, -1); },
     [](World& w) { return w.master.GetModuleId(); }, 0, 1},
    {"ChildReplyWrongLength",
     [](World& w) {
         w.bridge->module.FindChild(kChildPort, 11)->fault = morlix::emu::ChildFault::WrongLength;
     },
     [](World& w) { return w.children[1].GetModuleId(); }, 0, 1},
    {"ChildRequestOverReceiveLimit", nullptr,
     [](World& w) {
         uint8_t reply[250];
         return w.children[2].Transfer(CM_CMD_READ_SETTINGS, nullptr, 0, reply, sizeof reply, 1);
     },
     0, 0},
};

class NoAllocation : public ::testing::TestWithParam<Case> {};

TEST_P(NoAllocation, PerExchange) {
    const Case& c = GetParam();
    World world;
    ASSERT_TRUE(world.opened) << world.master.errorText;
    if (c.arrange != nullptr) c.arrange(world);

    // Several rounds, so that growth on a later call shows too.
    constexpr int kRounds = 3;
    int results[kRounds];
    morlix::test::alloc::Start();
    for (int& result : results) result = c.run(world);
    const morlix::test::alloc::Counts counts = morlix::test::alloc::Stop();

    for (int result : results) {
        EXPECT_EQ(result, c.expectedResult) << world.master.errorText;
    }
    EXPECT_EQ(counts.writes, c.writesPerRun * kRounds) << "the path under test did not run";
    EXPECT_EQ(counts.library, 0u) << "library allocations in " << kRounds << " rounds";
}

// Shown in the test list instead of the case's raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Exchanges, NoAllocation, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

// A scan and a renumbering take what they need when they start, sized by
// their candidates or their plan: one that takes more forwarding requests,
// or whose forwarding request fails and is asked again in halves, takes no
// more allocations.
class TreeAllocations : public ::testing::Test {
  protected:
    void SetUp() override { Fresh(); }
    void TearDown() override {
        master.Close();
        morlix::emu::Bus::Get().Clear();
    }

    // Master 9 with the children 3, 30, 31 and 60 on each of ports 1 to 4.
    void Fresh() {
        master.Close();
        morlix::emu::Bus::Get().Clear();
        morlix::emu::Bridge& bridge = morlix::emu::Bus::Get().Attach(kMasterId);
        for (uint8_t port = 1; port <= 4; ++port) {
            for (uint8_t id : {3, 30, 31, 60}) bridge.module.AddChild(port, id);
        }
        ASSERT_TRUE(master.Open(CM_MASTER_ID)) << master.errorText;
    }

    // Scans `ports` for IDs 0 to `lastId`, the first `failedWrites` writes
    // failing, and expects `found` children.
    morlix::test::alloc::Counts Scan(const std::vector<uint8_t>& ports, uint8_t lastId,
                                     int failedWrites, std::size_t found) {
        std::vector<uint8_t> ids;
        for (int id = 0; id <= lastId; ++id) ids.push_back(static_cast<uint8_t>(id));
        const std::vector<morlix::tree::ScanCandidate> candidates =
            morlix::tree::ScanCandidates(ports, ids);
        std::size_t reports = 0;
        const morlix::tree::ScanProgressCallback progress =
            [&reports](const morlix::tree::ScanProgress&) { ++reports; };
        if (failedWrites > 0)
            morlix::emu::Bus::Get().FailCall("FT_Write", FT_IO_ERROR, failedWrites);
        morlix::test::alloc::Start();
        const morlix::tree::ScanResult result =
            morlix::tree::ScanChildren(master, candidates, progress);
        const morlix::test::alloc::Counts counts = morlix::test::alloc::Stop();
        EXPECT_EQ(result.children.size(), found);
        EXPECT_TRUE(result.unasked.empty()) << result.error;
        EXPECT_GT(reports, 0u);
        return counts;
    }

    // Carries out `plan` on a fresh bus; every change is to take.
    morlix::test::alloc::Counts Renumber(const std::vector<morlix::tree::IdChange>& plan) {
        Fresh();
        const morlix::tree::PlanOrder order = morlix::tree::OrderPlan(plan);
        EXPECT_EQ(order.error, "");
        morlix::test::alloc::Start();
        const morlix::tree::RenumberResult result =
            morlix::tree::RenumberChildren(master, plan, order);
        const morlix::test::alloc::Counts counts = morlix::test::alloc::Stop();
        EXPECT_EQ(result.renumbered, plan.size());
        return counts;
    }

    Morlix master;
};

TEST_F(TreeAllocations, AScanAllocatesAsMuchForManyRequestsAsForOne) {
    const morlix::test::alloc::Counts one = Scan({1}, 30, 0, 2);
    const morlix::test::alloc::Counts many = Scan({1, 2, 3, 4}, 61, 0, 16);
    // 248 candidates, 31 to a forwarding request; the first fails, and its
    // candidates go again in two halves.
    const morlix::test::alloc::Counts failed = Scan({1, 2, 3, 4}, 61, 1, 16);
    EXPECT_EQ(one.writes, 1u);
    EXPECT_EQ(many.writes, 8u);
    EXPECT_EQ(failed.writes, 10u);
    EXPECT_EQ(many.library, one.library);
    EXPECT_EQ(failed.library, one.library);
}

TEST_F(TreeAllocations, ARenumberingAllocatesNothingPerRound) {
    // Four changes, at most two in a round: two rounds, then three.
    const morlix::test::alloc::Counts two =
        Renumber({{1, 31, 32}, {1, 30, 31}, {2, 31, 32}, {2, 30, 31}});
    const morlix::test::alloc::Counts three =
        Renumber({{1, 31, 32}, {1, 30, 31}, {1, 3, 30}, {2, 60, 61}});
    EXPECT_EQ(two.writes, 2u);
    EXPECT_EQ(three.writes, 3u);
    EXPECT_EQ(three.library, two.library);
}

// A station's verify and apply take what they need when they start, sized
// by the tree: as many reads or writes in twice the forwarding requests
// take no more allocations.
TEST_F(TreeAllocations, AStationAllocatesAsMuchForTwoForwardingRequestsAsForOne) {
    const auto station = [](int children, bool move, bool settings = false) {
        morlix::tree::Station s;
        s.ports.push_back({7, {}});
        for (int id = 0; id < children; ++id) {
            morlix::tree::StationChild child;
            child.id = static_cast<uint8_t>(move ? 100 + id : id);
            if (move) child.was = static_cast<uint8_t>(id);
            if (settings) child.settings = ModuleSettings{};
            s.ports[0].children.push_back(child);
        }
        return s;
    };
    const auto counted = [this](const morlix::tree::Station& wanted, bool apply) {
        master.Close();
        morlix::emu::Bus::Get().Clear();
        morlix::emu::Bridge& bridge = morlix::emu::Bus::Get().Attach(kMasterId);
        for (int id = 0; id < 62; ++id) bridge.module.AddChild(7, static_cast<uint8_t>(id));
        EXPECT_TRUE(master.Open(CM_MASTER_ID)) << master.errorText;
        const morlix::tree::StationPlan plan =
            morlix::tree::PlanStation(master, wanted, morlix::tree::ApplyHistory{});
        EXPECT_TRUE(plan.refusals.empty());
        const morlix::tree::JournalHook hook = [](const morlix::tree::JournalEntry&) {
            return true;
        };
        morlix::test::alloc::Start();
        if (apply) {
            const morlix::tree::ApplyResult done = morlix::tree::ApplyStation(master, plan, hook);
            EXPECT_EQ(done.done, plan.steps.size());
        } else {
            EXPECT_TRUE(morlix::tree::VerifyStation(master, wanted).differences.empty());
        }
        return morlix::test::alloc::Stop();
    };
    // 31 reads of an ID fill a forwarding request, 10 of an ID and settings,
    // and 14 moves.
    const morlix::test::alloc::Counts verifyOne = counted(station(62, false), false);
    const morlix::test::alloc::Counts verifyTwo = counted(station(31, false, true), false);
    const morlix::test::alloc::Counts applyOne = counted(station(14, true), true);
    const morlix::test::alloc::Counts applyTwo = counted(station(28, true), true);
    EXPECT_EQ(verifyOne.writes, 2u);
    EXPECT_EQ(verifyTwo.writes, 4u);
    EXPECT_EQ(applyOne.writes, 1u);
    EXPECT_EQ(applyTwo.writes, 2u);
    EXPECT_EQ(verifyTwo.library, verifyOne.library);
    EXPECT_EQ(applyTwo.library, applyOne.library);
}

// The probe itself must see an allocation made outside the backend, or the
// zeros above would prove nothing.
TEST(AllocProbe, CountsLibrarySideAllocations) {
    morlix::test::alloc::Start();
    // A new-expression whose result is unused may be optimised away; a
    // direct call of the operator may not.
    void* p = ::operator new(sizeof(int));
    const morlix::test::alloc::Counts counts = morlix::test::alloc::Stop();
    ::operator delete(p);
    EXPECT_EQ(counts.library, 1u);
}

TEST(AllocProbe, SetsBackendAllocationsApart) {
    World world;
    ASSERT_TRUE(world.opened);
    morlix::test::alloc::Start();
    const int ok = world.master.GetModuleId();
    const morlix::test::alloc::Counts counts = morlix::test::alloc::Stop();
    EXPECT_TRUE(ok);
    // The emulated bus logs every call into strings and vectors.
    EXPECT_GT(counts.backend, 0u);
    EXPECT_EQ(counts.library, 0u);
}

}  // namespace
