// Asking the masters of all bridges at once, and the USB path of a location.
#include "programs/morlix/bridges.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tests/programs/morlix/cli_fixture.h"

namespace morlix::cli::test {
namespace {

// Each asker waits until all of them are asking at once. Asked one after
// the other, the first would wait alone and give up.
TEST(AskAllMasters, AsksEveryBridgeAtTheSameTime) {
    constexpr int kBridges = 6;
    std::vector<BridgeInfo> bridges(kBridges);
    for (int i = 0; i < kBridges; ++i) bridges[i].index = static_cast<uint32_t>(i);
    std::mutex lock;
    std::condition_variable arrived;
    int asking = 0;
    std::vector<std::size_t> answeredOrder;
    const auto ask = [&](const BridgeInfo& bridge, uint32_t timeoutMs) {
        EXPECT_EQ(timeoutMs, 123u);
        std::unique_lock<std::mutex> hold(lock);
        ++asking;
        arrived.notify_all();
        MasterAnswer answer;
        answer.answered =
            arrived.wait_for(hold, std::chrono::seconds(10), [&] { return asking == kBridges; });
        answer.id = static_cast<uint8_t>(bridge.index + 10);
        return answer;
    };
    const std::vector<MasterAnswer> answers = AskAllMasters(
        bridges, 123, ask,
        [&](std::size_t position, const MasterAnswer&) { answeredOrder.push_back(position); });
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(kBridges));
    for (int i = 0; i < kBridges; ++i) {
        EXPECT_TRUE(answers[i].answered) << i;
        EXPECT_EQ(answers[i].id, i + 10);  // in the order of the bridges
    }
    EXPECT_EQ(answeredOrder.size(), static_cast<std::size_t>(kBridges));
}

// The real asker on the emulated bus from many threads; run under
// ThreadSanitizer this checks the backend's calls on different handles.
TEST(AskAllMasters, AsksTheEmulatedBusFromThreads) {
    bus().Clear();
    for (int i = 0; i < 12; ++i) bus().Attach(static_cast<uint8_t>(20 + i));
    bus().bridge(5).ReplyWith({});  // silent
    std::vector<BridgeInfo> bridges;
    ASSERT_EQ(ListBridges(bridges), FT_OK);
    ASSERT_EQ(bridges.size(), 12u);
    const std::vector<MasterAnswer> answers = AskAllMasters(bridges, 100);
    for (int i = 0; i < 12; ++i) {
        if (i == 5) {
            EXPECT_FALSE(answers[i].answered);
            EXPECT_FALSE(answers[i].error.empty());
        } else {
            EXPECT_TRUE(answers[i].answered) << answers[i].error;
            EXPECT_EQ(answers[i].id, 20 + i);
        }
    }
    EXPECT_EQ(bus().OpenHandles(), 0);
    bus().Clear();
}

// The list subcommand end to end, with bridges that answer, one silent and
// one that cannot be opened.
TEST(ListCommand, AsksEveryBridgeAndShowsEachAnswer) {
    bus().Clear();
    for (int i = 0; i < 8; ++i) bus().Attach(static_cast<uint8_t>(i));
    bus().bridge(2).ReplyWith({});
    bus().bridge(6).openable = false;
    const Result run = Command({"--json", "--timeout", "20", "list"});
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json json = Parsed(run);
    ASSERT_EQ(json["bridges"].size(), 8u);
    for (int i = 0; i < 8; ++i) {
        const nlohmann::json& bridge = json["bridges"][i];
        EXPECT_EQ(bridge["index"], i);
        if (i == 2 || i == 6) {
            EXPECT_TRUE(bridge["master"].is_null()) << bridge.dump();
        } else {
            EXPECT_EQ(bridge["master"]["reportedId"], i);
        }
    }
    EXPECT_EQ(bus().OpenHandles(), 0);
    bus().Clear();
}

TEST(UsbPath, ReadsTheLocationAsSysfsShowsThePort) {
    struct Case {
        uint32_t location;
        const char* path;
    };
    for (const Case& c :
         {Case{0x01100000, "1-1"}, Case{0x01230000, "1-2.3"}, Case{0x02F00000, "2-15"},
          Case{0x01123456, "1-1.2.3.4.5.6"}, Case{0x00000000, "?"}, Case{0x03000000, "?"}}) {
        EXPECT_EQ(UsbPath(c.location), c.path) << std::hex << c.location;
    }
}

}  // namespace
}  // namespace morlix::cli::test
