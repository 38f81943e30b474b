// renumber: the plan's parsers by tables of cases, then the subcommand
// in-process on an emulated bus, a child that fails half-way included.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "programs/morlix/renumber_plan.h"
#include "tests/programs/morlix/cli_fixture.h"

namespace morlix::cli::test {
namespace {

using Args = std::vector<std::string>;

std::string Refusal(const std::function<void()>& parse) {
    try {
        parse();
    } catch (const UsageError& error) {
        return error.message.empty() ? "(empty message)" : error.message;
    }
    return "";
}

std::string Text(const std::vector<IdChange>& plan) {
    std::string text;
    for (const IdChange& c : plan) {
        text += (text.empty() ? "" : " ") + std::to_string(c.port) + ":" + std::to_string(c.oldId) +
                "=" + std::to_string(c.newId);
    }
    return text;
}

std::vector<IdChange> Plan(const std::string& text) {
    return morlix::cli::ParsePlanText(text, "p");
}

TEST(RenumberPlan, ChangesAreReadStrictly) {
    const struct {
        const char* text;
        const char* refusal;  // part of the message, or null when taken
    } cases[] = {
        {"1:5=9", nullptr},
        {"0:0=254", nullptr},
        {"255:254=0", nullptr},
        {"1:5=255", "reserved for the master"},
        {"1:255=5", "reserved for the master"},
        {"256:5=9", "the port must be"},
        {"1:5=", "the new ID"},
        {":5=9", "the port"},
        {"1:=9", "the old ID"},
        {"1=5:9", "PORT:OLD=NEW"},
        {"1:5", "PORT:OLD=NEW"},
        {"1:5=9=10", "the new ID"},
        {"1:5:6=9", "the old ID"},
        {"1:+5=9", "the old ID"},
        {"1:5=0x9", "the new ID"},
        {"1:5=9 ", "the new ID"},
    };
    for (const auto& c : cases) {
        const std::string refusal = Refusal([&] { morlix::cli::ParseIdChange(c.text); });
        if (c.refusal == nullptr) {
            EXPECT_EQ(refusal, "") << c.text;
        } else {
            EXPECT_NE(refusal.find(c.refusal), std::string::npos) << c.text << ": " << refusal;
        }
    }
    const IdChange change = morlix::cli::ParseIdChange("3:12=40");
    EXPECT_EQ(change.port, 3);
    EXPECT_EQ(change.oldId, 12);
    EXPECT_EQ(change.newId, 40);
}

// An input that never ends: zeros, counted as they are taken.
class Endless : public std::streambuf {
  public:
    std::size_t taken = 0;

  protected:
    int_type underflow() override {
        taken += sizeof zeros_;
        setg(zeros_, zeros_, zeros_ + sizeof zeros_);
        return 0;
    }

  private:
    char zeros_[4096] = {};
};

// A plan is read whole up to the cap, and refused at the first byte past
// it, however much more would come.
TEST(RenumberPlan, APlanIsReadUpToItsCapAndNoFurther) {
    const std::size_t cap = morlix::cli::kMaxPlanBytes;
    ASSERT_EQ(cap, 16u * 1024 * 1024);
    std::istringstream whole(std::string(cap - 6, ' ') + "1:5=9\n");
    EXPECT_EQ(Text(Plan(morlix::cli::ReadPlanInput(whole, "plan"))), "1:5=9");

    std::istringstream over(std::string(cap + 1, ' '));
    EXPECT_EQ(Refusal([&] { morlix::cli::ReadPlanInput(over, "plan"); }),
              "cannot read the changes from plan: it holds more than 16 MiB, the most a plan may");

    Endless zeros;
    std::istream endless(&zeros);
    EXPECT_NE(Refusal([&] { morlix::cli::ReadPlanInput(endless, "standard input"); }), "");
    EXPECT_LE(zeros.taken, cap + 64 * 1024) << "read on past the cap";
}

TEST(RenumberPlan, AFileHoldsChangesCommentsAndLineEnds) {
    EXPECT_EQ(Text(Plan("# the plan\r\n1:5=9\t2:5=6 # moved\n\n  3:1=2\r\n")), "1:5=9 2:5=6 3:1=2");
    EXPECT_EQ(Text(Plan("1:5=9")), "1:5=9");  // no line end at the end
    EXPECT_EQ(Text(Plan("")), "");
    EXPECT_EQ(Refusal([] { Plan("1:5=9\n# ok\n2:5=x\n"); }).rfind("p, line 3: ", 0), 0u);
    EXPECT_NE(Refusal([] { Plan("1:5=9,2:5=6"); }), "");  // commas are not separators
}

// 42 children on four ports, as the benchmark has them.
class FortyTwoChildren : public ::testing::Test {
  protected:
    void SetUp() override {
        bus().Clear();
        bridge = &bus().Attach(1);
        for (int i = 0; i < 42; ++i) bridge->module.AddChild(Port(i), Id(i));
    }
    void TearDown() override { bus().Clear(); }
    static uint8_t Port(int i) { return static_cast<uint8_t>(1 + i % 4); }
    static uint8_t Id(int i) { return static_cast<uint8_t>(20 + i); }
    static std::string Change(int i, int newId) {
        return std::to_string(Port(i)) + ":" + std::to_string(Id(i)) + "=" + std::to_string(newId);
    }
    Args AllTo100() const {
        Args args = {"renumber"};
        for (int i = 0; i < 42; ++i) args.push_back(Change(i, 100 + i));
        return args;
    }
    // The IDs on the bus, as "port:id" sorted by the bus's order.
    std::string Ids() const {
        std::string ids;
        for (const auto& [port, child] : bridge->module.Children()) {
            ids += std::to_string(port) + ":" + std::to_string(child->id) + " ";
        }
        return ids;
    }
    morlix::emu::Bridge* bridge = nullptr;
};

TEST_F(FortyTwoChildren, AllAreRenumberedInFewForwardingRequests) {
    Args args = AllTo100();
    args.push_back("--json");
    bus().ClearLog();
    const Result run = Command(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    for (int i = 0; i < 42; ++i) {
        EXPECT_NE(bridge->module.FindChild(Port(i), static_cast<uint8_t>(100 + i)), nullptr) << i;
    }
    const nlohmann::json json = Parsed(run);
    EXPECT_EQ(json["renumbered"], 42);
    EXPECT_EQ(json["failed"], 0);
    EXPECT_EQ(json["bridge"]["serial"], "MLX00001");
    EXPECT_EQ(json["changes"][41],
              (nlohmann::json{{"target", {{"role", "child"}, {"port", 2}, {"id", 61}}},
                              {"newId", 141},
                              {"result", "renumbered"},
                              {"answersAt", 141},
                              {"error", nullptr}}));
    // The 84 IDs asked first, then the writes with their read-backs: each
    // as few full forwarding requests as the 256-byte limits allow (31 of 8
    // bytes, or 14 of 17 bytes: a write and its read-back), not one exchange
    // per child nor a round trip of their own for the read-backs.
    const int writes = ForwardingWrites();
    EXPECT_EQ(json["forwardingRequests"], writes);
    EXPECT_EQ(writes, 3 + 3) << writes;
    int setIdRequests = 0;
    for (const auto& entry : bridge->module.Children()) {
        for (uint8_t command : entry.second->commands) setIdRequests += command == 4 ? 1 : 0;
    }
    EXPECT_EQ(setIdRequests, 42);

    const Result text = Command({"renumber", "1:120=20"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out,
              "child 1:120  -> 20  renumbered\n"
              "1 of 1 child renumbered in 2 forwarding requests\n");
}

// Nothing is written when the plan does not fit the bus, and the message
// says which change does not.
TEST_F(FortyTwoChildren, APlanThatDoesNotFitTheBusWritesNothing) {
    const struct {
        Args args;
        int status;
        const char* message;
    } cases[] = {
        {{"renumber", "1:20=100", "1:21=100"}, 2, "give two children on port 1 ID 100"},
        {{"renumber", "1:20=24", "1:24=20"}, 2, "cycle"},
        {{"renumber", "1:20=100", "1:99=101"}, 1, "no child answers at 1:99"},
        {{"renumber", "1:20=100", "2:21=25"}, 1, "ID 25 already answers on port 2"},
        {{"renumber", "1:20=24"}, 1, "ID 24 already answers on port 1"},
        {{"renumber", "1:20=28"}, 1, "ID 28 already answers on port 1"},  // a faulty child
    };
    // It answers every request with a bad status: a scan does not count it
    // as a child, but it holds its ID all the same.
    bridge->module.FindChild(1, 28)->fault = morlix::emu::ChildFault::BadStatus;
    const std::string before = Ids();
    for (const auto& c : cases) {
        bus().ClearLog();
        const Result run = Command(c.args);
        EXPECT_EQ(run.status, c.status) << c.args[1];
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
        EXPECT_TRUE(Contains(run.err, "nothing written")) << run.err;
        EXPECT_EQ(Ids(), before) << c.args[1];
        for (const auto& entry : bridge->module.Children()) {
            for (uint8_t command : entry.second->commands) EXPECT_NE(command, 4) << c.args[1];
        }
        if (c.status == 2) {
            EXPECT_TRUE(bus().LogOf("FT_Open").empty()) << c.args[1];
        }
    }
}

// A child that refuses its write half-way: the others still take theirs,
// the change that waited for its ID is left unwritten, and the command
// fails naming them.
TEST_F(FortyTwoChildren, AChildThatFailsHalfWayIsReportedAndNothingCollides) {
    morlix::emu::ModuleFirmware* stubborn = bridge->module.FindChild(Port(10), Id(10));  // 3:30
    ASSERT_NE(stubborn, nullptr);
    stubborn->SetWriteListener([](morlix::emu::ModuleFirmware&) { return false; });
    // 3:30 to 90, and 3:26 into the 30 that should have been freed.
    const Result run = Command(
        {"--json", "renumber", Change(0, 100), Change(10, 90), Change(6, 30), Change(41, 141)});
    EXPECT_EQ(run.status, 1);
    const nlohmann::json json = Parsed(run);
    EXPECT_EQ(json["renumbered"], 2);
    EXPECT_EQ(json["failed"], 2);
    EXPECT_EQ(json["changes"][0]["result"], "renumbered");
    EXPECT_EQ(json["changes"][1]["result"], "failed");
    EXPECT_EQ(json["changes"][1]["answersAt"], 30);
    EXPECT_TRUE(Contains(json["changes"][1]["error"], "still answers at its old ID"))
        << json.dump();
    EXPECT_EQ(json["changes"][2]["result"], "not written");
    EXPECT_EQ(json["changes"][2]["answersAt"], 26);
    EXPECT_EQ(json["changes"][3]["result"], "renumbered");
    EXPECT_TRUE(Contains(run.err, "2 of 4 children did not take the new ID")) << run.err;
    // The error object names the bridge the writes went through.
    const nlohmann::json error = nlohmann::json::parse(run.err, nullptr, false);
    EXPECT_EQ(error["error"]["status"], 1) << run.err;
    EXPECT_EQ(error["bridge"]["serial"], "MLX00001") << run.err;
    EXPECT_NE(bridge->module.FindChild(3, 30), nullptr);
    EXPECT_NE(bridge->module.FindChild(3, 26), nullptr);
    EXPECT_NE(bridge->module.FindChild(1, 100), nullptr);
    EXPECT_NE(bridge->module.FindChild(2, 141), nullptr);
    for (const auto& entry : bridge->module.Children()) {
        for (const auto& other : bridge->module.Children()) {
            if (entry.second != other.second && entry.first == other.first) {
                EXPECT_NE(entry.second->id, other.second->id) << "two children share an ID";
            }
        }
    }

    const Result text = Command({"renumber", Change(10, 90)});
    EXPECT_EQ(text.status, 1);
    EXPECT_TRUE(Contains(text.out, "child 3:30  -> 90  failed: it still answers at its old ID"))
        << text.out;
    EXPECT_TRUE(Contains(text.out, "0 of 1 child renumbered")) << text.out;
}

// A child that answers at its new ID but reports another in its reply has
// not taken the ID it was given: neither the read-back behind the write nor
// the read-back scan after it may count it as renumbered. The bridge's
// replies are scripted up to the scan at the old ID, which the bus answers.
TEST_F(FortyTwoChildren, AChildReportingAnotherIdIsNotRenumbered) {
    // 1:20 answers the probe, 1:100 does not.
    bridge->ReplyWith({0x01, 0x14, 0x03, 0x00, 0x14, 'd', 0x78, 0x01, 0x64, 0x00, 0x00, 'd'});
    // The write is taken, and the read-back at 100 reports 77...
    bridge->ReplyWith(
        {0x01, 0x14, 0x02, 0x00, 'd', 0x64, 0x01, 0x64, 0x03, 0x00, 0x4D, 'd', 0xB1, 'd'});
    // ...as does the scan at 100 that asks again.
    bridge->ReplyWith({0x01, 0x64, 0x03, 0x00, 0x4D, 'd', 0xB1, 'd'});
    const Result run = Command({"--json", "renumber", "1:20=100"});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_TRUE(bridge->scriptedReplies.empty()) << "the exchanges were not the ones scripted";
    const nlohmann::json json = Parsed(run);
    EXPECT_EQ(json["renumbered"], 0) << json.dump();
    EXPECT_EQ(json["failed"], 1);
    EXPECT_EQ(json["changes"][0]["result"], "failed");
    EXPECT_EQ(json["changes"][0]["answersAt"], 20);
    EXPECT_TRUE(Contains(json["changes"][0]["error"], "it still answers at its old ID"))
        << json.dump();
}

TEST_F(FortyTwoChildren, ChangesComeFromAFile) {
    const std::string path = ::testing::TempDir() + "morlix-renumber-plan.txt";
    {
        std::ofstream file(path, std::ios::binary);
        file << "# port 1, in a chain\r\n1:20=21 1:21=22\r\n1:22=23 # 23 is free\r\n1:24=25\n";
    }
    // Port 1 holds 20, 24, 28, ...: 21, 22 and 23 are not children.
    const Result absent = Command({"renumber", "--from", path});
    EXPECT_EQ(absent.status, 1);
    EXPECT_TRUE(Contains(absent.err, "no child answers at 1:21")) << absent.err;

    {
        std::ofstream file(path, std::ios::binary);
        file << "1:20=21 1:24=20\n1:28=24\n";
    }
    const Result run = Command({"renumber", "--from", path, "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(bridge->module.FindChild(1, 21), nullptr);
    EXPECT_NE(bridge->module.FindChild(1, 20), nullptr);
    EXPECT_NE(bridge->module.FindChild(1, 24), nullptr);
    EXPECT_EQ(bridge->module.FindChild(1, 28), nullptr);

    const Result missing = Command({"renumber", "--from", path + ".none"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_TRUE(Contains(missing.err, "cannot read the changes from")) << missing.err;
    // A directory opens as a file on POSIX systems, and only the read fails.
    bus().ClearLog();
    const Result directory = Command({"renumber", "--from", ::testing::TempDir()});
    EXPECT_EQ(directory.status, 2);
    EXPECT_EQ(directory.out, "");
    EXPECT_TRUE(Contains(directory.err, "cannot read the changes from " + ::testing::TempDir()))
        << directory.err;
    EXPECT_TRUE(bus().LogOf("FT_Open").empty());
    std::remove(path.c_str());
}

}  // namespace
}  // namespace morlix::cli::test
