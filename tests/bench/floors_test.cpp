// The floors against figures worked by hand from the frames, the 256-byte
// limits and the 9600-baud line (25/24 ms a byte), so that a fault in the
// packing or in the round trip's cost shows as a wrong number here rather
// than as a goal that is easy to meet.
#include "bench/floors.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using morlix::bench::ChildRequest;
using morlix::bench::Floor;
using morlix::bench::RoundTrip;

TEST(FloorsTest, FortyTwoChildIdsSetTakeTwoFullBatches) {
    // A SetModuleId sub-request is 6 + 3 bytes, its sub-reply 4 + 2: the
    // request's limit (2 + 9k <= 256) admits 28, the reply's 42. So 28 and
    // 14: 254 bytes out and 169 back, then 128 and 85.
    const Floor floor = morlix::bench::ChildIdsSetFloor(42);
    ASSERT_EQ(floor.RoundTrips(), 2u);
    EXPECT_EQ(floor.trips[0].out, 254u);
    EXPECT_EQ(floor.trips[0].back, 169u);
    EXPECT_EQ(floor.trips[1].out, 128u);
    EXPECT_EQ(floor.trips[1].back, 85u);
    // 423 bytes take 440.625 ms; with the write's frame the last byte is in
    // at 441.625, leaves on the 1 ms timer's beat at 442, and is at the host
    // at 443. 213 bytes: 221.875 + 1, beat at 223, host at 224.
    EXPECT_DOUBLE_EQ(floor.Ms(), 443 + 224);
}

TEST(FloorsTest, AScanOfFourPortsTakesThirtyThreeBatches) {
    // 1020 candidates (4 ports x 255 IDs), a GetModuleId each: 6 + 2 bytes
    // out, room for 4 + 3 back, so 31 to a batch (2 + 8k <= 256): 32 full
    // batches and one of 28. Seven children answer (3 reply bytes more than
    // an empty frame), two of them in batch 8 (candidates 248 to 278).
    const std::vector<unsigned> answering = {3, 100, 254, 262, 297, 638, 774};
    const Floor floor = morlix::bench::ScanFloor(1020, answering);
    ASSERT_EQ(floor.RoundTrips(), 33u);
    EXPECT_EQ(floor.BytesOut(), 32 * 250 + 226u);
    EXPECT_EQ(floor.BytesBack(), 26 * 125 + 5 * 128 + 131 + 113u);
    // A full batch with no child: 375 bytes, 390.625 ms, in at 391.625, at
    // the host at 393; with one child 378 bytes and 396; with two 381 and
    // 399; the last, 339 bytes, 353.125 ms and 356.
    EXPECT_DOUBLE_EQ(floor.Ms(), 26 * 393 + 5 * 396 + 399 + 356);
}

TEST(FloorsTest, BatchesEndWhereEitherLimitWouldBePassed) {
    struct Case {
        const char* name;
        std::vector<ChildRequest> requests;
        std::vector<unsigned> outPerTrip;
    };
    const ChildRequest get = morlix::bench::ChildGetModuleId(true);
    const ChildRequest set = morlix::bench::ChildSetModuleId();
    // Two frames that fill the request to exactly 256 bytes (2 + 127 + 127),
    // two replies that fill the reply to exactly 256 (4 + 123 + 4 + 124 + 1).
    const ChildRequest halfOut{121, 1, 1};
    const ChildRequest replyOf123{2, 123, 123};
    const ChildRequest replyOf124{2, 124, 124};
    const Case cases[] = {
        {"31 GetModuleId fill 250 of 256", std::vector<ChildRequest>(31, get), {250}},
        {"a 32nd does not fit", std::vector<ChildRequest>(32, get), {250, 10}},
        {"28 SetModuleId fill 254", std::vector<ChildRequest>(28, set), {254}},
        {"a 29th does not fit", std::vector<ChildRequest>(29, set), {254, 11}},
        {"a request of exactly 256 bytes", {halfOut, halfOut}, {256}},
        {"one byte more does not fit", {halfOut, {122, 1, 1}}, {129, 130}},
        {"a reply of exactly 256 bytes", {replyOf123, replyOf124}, {18}},
        {"one byte more does not fit", {replyOf124, replyOf124}, {10, 10}},
        {"nothing to ask, no round trip", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned> out;
        for (const RoundTrip& trip : morlix::bench::Forwarded(c.requests)) out.push_back(trip.out);
        EXPECT_EQ(out, c.outPerTrip);
    }
}

TEST(FloorsTest, ARoundTripEndsOnTheTimersBeat) {
    // GetModuleId: 3 bytes, 3.125 ms, in at 4.125 after the write's frame.
    const Floor getId = morlix::bench::MasterGetModuleIdFloor();
    EXPECT_DOUBLE_EQ(getId.Ms(), 5 + 1);
    // At the 16 ms default the first beat comes at 16.
    EXPECT_DOUBLE_EQ(morlix::bench::OpenByIdFloor(4, 16).Ms(), 4 * (16 + 1));
    EXPECT_DOUBLE_EQ(morlix::bench::OpenByIdFloor(4, 1).Ms(), 4 * 6);
    // The dialogue: GetModuleId, SetModuleId (2 out, 1 back), GetModuleId.
    EXPECT_DOUBLE_EQ(morlix::bench::SetIdDialogueFloor().Ms(), 3 * 6);
    // A silent bridge: the write's frame, then the whole read timeout.
    EXPECT_DOUBLE_EQ(morlix::bench::ListFloor(2000).Ms(), 2001);
}

TEST(FloorsTest, RenumberingProbesEveryOldAndNewIdBeforeTheFirstWrite) {
    // 84 probes of 8 bytes out: 31, 31 and 22. Back, 7 bytes for each of
    // the 42 old IDs that answer and 4 for each new one that does not. Then
    // 42 writes with a read-back each, 17 bytes out a child: 714 bytes in
    // three batches of at most 254.
    const Floor floor = morlix::bench::RenumberFloor(42);
    ASSERT_EQ(floor.RoundTrips(), 6u);
    EXPECT_EQ(floor.trips[0].out, 250u);
    EXPECT_EQ(floor.trips[1].out, 250u);
    EXPECT_EQ(floor.trips[2].out, 178u);
    EXPECT_EQ(floor.trips[0].back, 31 * 7 + 1u);
    EXPECT_EQ(floor.BytesOut(), 678 + 714 + 6u);
    EXPECT_EQ(floor.BytesBack(), 42 * 7 + 42 * 4 + 3 + 42 * (6 + 7) + 3u);
}

}  // namespace
