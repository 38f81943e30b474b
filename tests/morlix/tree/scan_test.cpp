// The scan as a program calls it: on an open master, with a progress
// callback, against a master that fails and sub-replies that cannot be
// believed.
#include "morlix/tree/scan.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/morlix/tree/tree_fixture.h"

namespace morlix::test {
namespace {

using namespace tree;

std::vector<uint8_t> Range(int first, int last) {
    std::vector<uint8_t> values;
    for (int v = first; v <= last; ++v) values.push_back(static_cast<uint8_t>(v));
    return values;
}

TEST_F(OpenMaster, FindsEveryChildInAsFewRequestsAsFit) {
    std::vector<ScanProgress> seen;
    const ScanResult result = ScanChildren(master, ScanCandidates(Range(1, 2), Range(0, 254)),
                                           [&](const ScanProgress& p) { seen.push_back(p); });
    EXPECT_EQ(result.candidates, 510u);
    // 31 GetModuleId requests fill the 256 bytes of a forwarding request.
    EXPECT_EQ(result.forwardingRequests, 17u);
    EXPECT_EQ(ForwardingWrites(), 17);
    ASSERT_EQ(result.children.size(), 2u);
    EXPECT_EQ(result.children[0].port, 1);
    EXPECT_EQ(result.children[0].id, 5);
    EXPECT_EQ(result.children[0].reportedId, 5);
    EXPECT_EQ(result.children[1].port, 2);
    EXPECT_EQ(result.children[1].id, 7);
    EXPECT_TRUE(result.unasked.empty());
    EXPECT_FALSE(result.masterLost);
    // Progress after every request, never backwards, ending with all done.
    ASSERT_EQ(seen.size(), 17u);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].done, seen[i - 1].done);
    EXPECT_EQ(seen.back().done, 510u);
    EXPECT_EQ(seen.back().total, 510u);
    EXPECT_EQ(seen.back().found, 2u);
}

TEST_F(OpenMaster, AMasterThatStopsAnsweringEndsTheScan) {
    bus().FailCall("FT_Write", FT_IO_ERROR, -1);
    const ScanResult result = ScanChildren(master, ScanCandidates(Range(1, 1), Range(0, 99)));
    EXPECT_TRUE(result.masterLost);
    EXPECT_TRUE(result.children.empty());
    EXPECT_EQ(result.unasked.size(), 100u);
    EXPECT_NE(result.error.find("Fail in FT_Write 4"), std::string::npos) << result.error;
    // 31, then halves down to one: 15, 7, 3 and 1, and no more after the
    // master failed to give its own ID.
    EXPECT_EQ(result.forwardingRequests, 5u);
    bus().FailCall("FT_Write", FT_OK, 0);
}

// A sound sub-reply that reports another ID than its request's (as one
// shifted by a sub-reply gone missing would) is not believed: the batch is
// asked again in halves, where each child answers for itself.
TEST_F(OpenMaster, ASubReplyReportingAnotherIdIsAskedAgainInHalves) {
    const auto frame = [](uint8_t value) {
        return std::vector<uint8_t>{1, 0, 3, 0, value, 'd', static_cast<uint8_t>(value + 'd')};
    };
    std::vector<uint8_t> reply;
    for (uint8_t reported : {4, 9, 6}) {
        const std::vector<uint8_t> sub = frame(reported);
        reply.insert(reply.end(), sub.begin(), sub.end());
    }
    reply.push_back('d');
    bridge->ReplyWith(reply);
    bus().ClearLog();
    const ScanResult result = ScanChildren(master, ScanCandidates(Range(1, 1), Range(4, 6)));
    // 4, 5 and 6 together, then 4 alone and 5 and 6 together.
    EXPECT_EQ(result.forwardingRequests, 3u);
    EXPECT_EQ(ForwardingWrites(), 3);
    ASSERT_EQ(result.children.size(), 1u);
    EXPECT_EQ(result.children[0].id, 5);
    EXPECT_EQ(result.children[0].reportedId, 5);
    EXPECT_TRUE(result.unasked.empty());
    EXPECT_TRUE(result.unsound.empty());
}

TEST_F(OpenMaster, NoCandidatesAskNothing) {
    bus().ClearLog();
    const ScanResult result = ScanChildren(master, {});
    EXPECT_EQ(result.forwardingRequests, 0u);
    EXPECT_TRUE(bus().LogOf("FT_Write").empty());
}

}  // namespace
}  // namespace morlix::test
