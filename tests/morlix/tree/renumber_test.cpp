// Renumbering: the plan's rules by tables of cases, then a plan carried out
// on an emulated bus, and orders that do not belong to the plan.
#include "morlix/tree/renumber.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/morlix/tree/tree_fixture.h"

namespace morlix::test {
namespace {

using namespace tree;

// "1:5=6 1:6=7" as a plan; the parser of plan files is the command's.
std::vector<IdChange> Plan(const std::string& text) {
    std::vector<IdChange> plan;
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        unsigned port = 0, oldId = 0, newId = 0;
        EXPECT_EQ(std::sscanf(word.c_str(), "%u:%u=%u", &port, &oldId, &newId), 3) << word;
        plan.push_back(
            {static_cast<uint8_t>(port), static_cast<uint8_t>(oldId), static_cast<uint8_t>(newId)});
    }
    return plan;
}

TEST(RenumberPlan, APlanThatCannotWorkIsRefusedWhole) {
    const struct {
        const char* plan;
        const char* refusal;  // the whole message, or null when ordered
    } cases[] = {
        {"", "renumber needs at least one change PORT:OLD=NEW"},
        {"1:5=5", "the change 1:5=5 changes nothing"},
        {"1:5=9 1:5=10", "the child 1:5 is changed twice, by 1:5=9 and 1:5=10"},
        {"1:5=9 2:5=9", nullptr},  // one ID on two ports is fine
        {"1:5=9 1:6=9", "1:5=9 and 1:6=9 give two children on port 1 ID 9"},
        {"1:5=6 1:6=5",
         "1:5=6 and 1:6=5 move IDs in a cycle, which renumber does not do in one go: move one "
         "child to a free ID first, then the others in a second run"},
        {"1:5=6 1:6=7 1:7=5",
         "1:5=6, 1:6=7 and 1:7=5 move IDs in a cycle, which renumber does not do in one go: move "
         "one child to a free ID first, then the others in a second run"},
        {"1:1=2 1:5=6 1:6=5",
         "1:5=6 and 1:6=5 move IDs in a cycle, which renumber does not do in one go: move one "
         "child to a free ID first, then the others in a second run"},
        {"1:5=6 2:6=5", nullptr},  // not a swap: other ports
        {"1:5=6 1:6=7 1:7=8", nullptr},
    };
    for (const auto& c : cases) {
        const PlanOrder order = OrderPlan(Plan(c.plan));
        if (c.refusal == nullptr) {
            EXPECT_EQ(order.error, "") << c.plan;
            EXPECT_FALSE(order.rounds.empty()) << c.plan;
        } else {
            EXPECT_EQ(order.error, c.refusal) << c.plan;
            // Nothing of a half-made order is left to carry out.
            EXPECT_TRUE(order.rounds.empty()) << c.plan;
            EXPECT_TRUE(order.after.empty()) << c.plan;
        }
    }
}

// A chain is written from its free end, one round per link, so that no
// write ever lands on an ID a child still holds.
TEST(RenumberPlan, AChainIsWrittenFromItsFreeEnd) {
    const std::vector<IdChange> plan = Plan("1:5=6 2:1=2 1:7=8 1:6=7");
    const PlanOrder order = OrderPlan(plan);
    ASSERT_EQ(order.rounds.size(), 3u);
    EXPECT_EQ(order.rounds[0], (std::vector<std::size_t>{1, 2}));  // 2:1=2 and 1:7=8
    EXPECT_EQ(order.rounds[1], (std::vector<std::size_t>{3}));     // 1:6=7, once 7 is free
    EXPECT_EQ(order.rounds[2], (std::vector<std::size_t>{0}));     // 1:5=6, once 6 is free
    EXPECT_EQ(order.after, (std::vector<long>{3, -1, -1, 2}));
}

TEST(RenumberPlan, TheBusIsAskedForEveryOldIdAndEveryNewIdNotFreed) {
    const std::vector<IdChange> plan = Plan("1:5=6 1:6=7 2:5=6");
    std::string asked;
    for (const ScanCandidate& c : PlanProbes(plan)) {
        asked += std::to_string(c.port) + ":" + std::to_string(c.id) + " ";
    }
    EXPECT_EQ(asked, "1:5 1:6 2:5 1:7 2:6 ");

    const auto check = [&](const std::vector<ScanChild>& children) {
        return CheckPlanAgainstBus(plan, children);
    };
    EXPECT_EQ(check({{1, 5, 5}, {1, 6, 6}, {2, 5, 5}}), "");
    EXPECT_EQ(check({{1, 5, 5}, {2, 5, 5}}), "no child answers at 1:6 (1:6=7)");
    // 7 is held by a child the plan leaves alone; 6 on port 1 is freed.
    EXPECT_EQ(check({{1, 5, 5}, {1, 6, 6}, {2, 5, 5}, {1, 7, 7}}),
              "ID 7 already answers on port 1, a child the plan leaves as it is (1:6=7)");
    EXPECT_NE(
        check({{1, 5, 5}, {1, 6, 6}, {2, 5, 5}, {2, 6, 6}}).find("ID 6 already answers on port 2"),
        std::string::npos);
    // A faulty child at a new ID is still there.
    EXPECT_NE(CheckPlanAgainstBus(plan, {{1, 5, 5}, {1, 6, 6}, {2, 5, 5}}, {{1, 7}})
                  .find("ID 7 already answers on port 1"),
              std::string::npos);
}

// Children as "port:id ", in the order they were added.
std::string Ids(const morlix::emu::Bridge& bridge) {
    std::string ids;
    for (const auto& [port, child] : bridge.module.Children()) {
        ids += std::to_string(port) + ":" + std::to_string(child->id) + " ";
    }
    return ids;
}

// A chain on port 1 and a change on port 2: the free end and the other port
// in the first forwarding request, each write read back in it, then the
// change that waited for the ID the first round freed.
TEST_F(OpenMaster, APlanIsCarriedOutRoundByRound) {
    bridge->module.AddChild(1, 6);
    const std::vector<IdChange> plan = Plan("1:5=6 1:6=9 2:7=8");
    const PlanOrder order = OrderPlan(plan);
    ASSERT_EQ(order.error, "");
    bus().ClearLog();
    const RenumberResult result = RenumberChildren(master, plan, order);
    EXPECT_EQ(result.renumbered, 3u);
    EXPECT_EQ(result.forwardingRequests, 2u);
    EXPECT_EQ(ForwardingWrites(), 2);
    ASSERT_EQ(result.changes.size(), 3u);
    for (std::size_t i = 0; i < plan.size(); ++i) {
        EXPECT_EQ(result.changes[i].result, ChangeOutcome::Result::Renumbered) << i;
        EXPECT_EQ(result.changes[i].answersAt, plan[i].newId) << i;
        EXPECT_EQ(result.changes[i].error, "") << i;
    }
    EXPECT_EQ(Ids(*bridge), "1:6 2:8 1:9 ");
}

// The rounds and waits index the plan: an order that is not the plan's
// writes nothing at all, and says so for every change.
TEST_F(OpenMaster, AnOrderThatIsNotThePlansWritesNothing) {
    const std::vector<IdChange> plan = Plan("1:5=6 2:7=8");
    const PlanOrder made = OrderPlan(plan);
    ASSERT_EQ(made.error, "");
    const auto with = [&made](void (*change)(PlanOrder&)) {
        PlanOrder order = made;
        change(order);
        return order;
    };
    const std::string misfit = "not written: the order is not this plan's";
    const struct {
        const char* name;
        PlanOrder order;
        std::string error;
    } cases[] = {
        {"refused", OrderPlan(Plan("1:5=6 1:6=5")),
         "not written: 1:5=6 and 1:6=5 move IDs in a cycle, which renumber does not do in one "
         "go: move one child to a free ID first, then the others in a second run"},
        {"another plan's", OrderPlan(Plan("1:5=6")), misfit},
        {"an index past the plan", with([](PlanOrder& o) { o.rounds[0].push_back(2); }), misfit},
        {"a change twice", with([](PlanOrder& o) { o.rounds.push_back({0}); }), misfit},
        {"a change in no round", with([](PlanOrder& o) { o.rounds[0].pop_back(); }), misfit},
        {"a wait past the plan", with([](PlanOrder& o) { o.after[0] = 2; }), misfit},
    };
    for (const auto& c : cases) {
        bus().ClearLog();
        const RenumberResult result = RenumberChildren(master, plan, c.order);
        EXPECT_EQ(ForwardingWrites(), 0) << c.name;
        EXPECT_EQ(result.forwardingRequests, 0u) << c.name;
        EXPECT_EQ(result.renumbered, 0u) << c.name;
        ASSERT_EQ(result.changes.size(), plan.size()) << c.name;
        for (std::size_t i = 0; i < plan.size(); ++i) {
            EXPECT_EQ(result.changes[i].result, ChangeOutcome::Result::NotWritten) << c.name;
            EXPECT_EQ(result.changes[i].answersAt, plan[i].oldId) << c.name;
            EXPECT_EQ(result.changes[i].error, c.error) << c.name;
        }
    }
    EXPECT_EQ(Ids(*bridge), "1:5 2:7 ");
}

// The checks against the bus and the writes in one call: a plan that does
// not fit is refused with nothing written, one that fits is carried out,
// the requests that asked first counted in.
TEST_F(OpenMaster, RenumberChecksTheBusThenWrites) {
    const std::vector<IdChange> absent = Plan("1:5=6 1:9=10");
    bus().ClearLog();
    RenumberResult result = Renumber(master, absent, OrderPlan(absent));
    EXPECT_EQ(result.refused, "no child answers at 1:9 (1:9=10)");
    EXPECT_EQ(result.refusedError, "");
    EXPECT_EQ(result.renumbered, 0u);
    ASSERT_EQ(result.changes.size(), 2u);
    EXPECT_EQ(result.changes[0].result, ChangeOutcome::Result::NotWritten);
    EXPECT_EQ(result.changes[0].error, "not written: no child answers at 1:9 (1:9=10)");
    EXPECT_EQ(result.forwardingRequests, static_cast<std::size_t>(ForwardingWrites()));
    EXPECT_EQ(Ids(*bridge), "1:5 2:7 ");

    bus().FailCall("FT_Write", FT_IO_ERROR, 100);  // the master too stops answering
    result = Renumber(master, absent, OrderPlan(absent));
    EXPECT_EQ(result.refused.rfind("cannot read the IDs on the ports before writing: ", 0), 0u)
        << result.refused;
    EXPECT_NE(result.refusedError, "");
    EXPECT_EQ(Ids(*bridge), "1:5 2:7 ");
    bus().FailCall("FT_Write", FT_OK, 0);

    const std::vector<IdChange> plan = Plan("1:5=6 2:7=8");
    bus().ClearLog();
    result = Renumber(master, plan, OrderPlan(plan));
    EXPECT_EQ(result.refused, "");
    EXPECT_EQ(result.renumbered, 2u);
    EXPECT_EQ(result.forwardingRequests, 2u);  // the probes, then the writes
    EXPECT_EQ(ForwardingWrites(), 2);
    EXPECT_EQ(Ids(*bridge), "1:6 2:8 ");
}

// Progress after every forwarding request of the writes, and a stop there:
// what went out is read back and reported, what did not is not written.
TEST_F(OpenMaster, AStopBetweenForwardingRequestsLeavesTheRestUnwritten) {
    std::string text;
    for (int id = 10; id < 50; ++id) {
        bridge->module.AddChild(3, static_cast<uint8_t>(id));
        text += "3:" + std::to_string(id) + "=" + std::to_string(id + 100) + " ";
    }
    const std::vector<IdChange> plan = Plan(text);
    std::vector<RenumberProgress> told;
    const auto stopAfterFirst = [&told](const RenumberProgress& progress) {
        told.push_back(progress);
        return progress.written == 0;
    };
    const RenumberResult result = RenumberChildren(master, plan, OrderPlan(plan), stopAfterFirst);
    // 15 writes fill a forwarding request, the last one's read-back going
    // in the next, which the stop waits for.
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].written, 0u);
    EXPECT_EQ(told[0].total, 40u);
    EXPECT_EQ(told[1].written, 15u);
    EXPECT_EQ(told[1].renumbered, 14u);
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.renumbered, 15u);
    EXPECT_EQ(result.forwardingRequests, 2u);
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const bool written = i < 15;
        EXPECT_EQ(result.changes[i].result,
                  written ? ChangeOutcome::Result::Renumbered : ChangeOutcome::Result::NotWritten)
            << i;
        EXPECT_EQ(result.changes[i].answersAt, written ? plan[i].newId : plan[i].oldId) << i;
        EXPECT_EQ(result.changes[i].error, written ? "" : "not written: stopped before its write")
            << i;
        EXPECT_NE(bridge->module.FindChild(3, written ? plan[i].newId : plan[i].oldId), nullptr)
            << i;
    }

    // Told to go on, it reports every forwarding request and stops nowhere.
    const std::vector<IdChange> rest(plan.begin() + 15, plan.end());
    told.clear();
    const RenumberResult done =
        RenumberChildren(master, rest, OrderPlan(rest), [&told](const RenumberProgress& progress) {
            told.push_back(progress);
            return true;
        });
    EXPECT_FALSE(done.stopped);
    EXPECT_EQ(done.renumbered, 25u);
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told.back().written, 25u);
    EXPECT_EQ(told.back().renumbered, 25u);
}

}  // namespace
}  // namespace morlix::test
