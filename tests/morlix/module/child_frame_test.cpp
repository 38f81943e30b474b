// Child request and reply frames of a plain ControlModule: what its Transfer
// hands to the parent and what its ParseResponse makes of the reply.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_parent.h"
#include "morlix/module/control_module.h"

namespace morlix::test {
namespace {

constexpr uint8_t kUntouched = 0xEE;
constexpr uint8_t kEarlierStatus = 'x';

struct Child {
    FakeParent parent;
    ControlModule module;
    Child() {
        module.parent = &parent;
        module.port = 2;
        module.id = 5;
        module.status = kEarlierStatus;
        std::strcpy(module.errorText, "earlier");
    }
};

// Nothing can carry the request: it fails with a message, and nothing else
// changes.
TEST(ChildTransfer, WithoutAParentNothingChangesAndItFails) {
    ControlModule m;
    m.status = 'e';
    m.expectedReplyLength = 9;
    uint8_t marker = 0;
    m.replyDestination = &marker;
    std::memset(m.txBuffer.get(), 0xAB, m.BufferSize());
    uint8_t destination = kUntouched;
    m.id = 8;
    EXPECT_EQ(m.Transfer(CM_CMD_GET_ID, nullptr, 0, &destination, 1, 1), 0);
    EXPECT_EQ(Text(m), "ID=8 module is not attached to a parent; nothing sent\r\n");
    EXPECT_EQ(m.status, 'e');
    EXPECT_EQ(m.expectedReplyLength, 9);
    EXPECT_EQ(m.replyDestination, &marker);
    EXPECT_EQ(destination, kUntouched);
    EXPECT_EQ(m.txBuffer[0], 0xAB);
}

TEST(ChildTransfer, BuildsTheWorkedFrames) {
    const struct {
        uint8_t command;
        Bytes data;
        uint16_t replyDataLength;
        Bytes frame;
        uint16_t replyLength;
    } cases[] = {
        {CM_CMD_GET_ID, {}, 1, {0x05, 0x05}, 3},
        {CM_CMD_SET_ID, {0xFE}, 0, {0x04, 0xFE, 0x02}, 2},  // the sum wraps past 255
        {0x80, {0x80, 0x7F, 0x01}, 5, {0x80, 0x80, 0x7F, 0x01, 0x80}, 7},
        {CM_CMD_READ_SETTINGS, {}, 12, {0x0A, 0x0A}, 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.command));
        Child ch;
        uint8_t destination[16];
        EXPECT_EQ(ch.module.Transfer(c.command, c.data.data(), uint16_t(c.data.size()), destination,
                                     c.replyDataLength, 1),
                  0);  // taken, yet never answered
        ASSERT_EQ(ch.parent.calls.size(), 1u);
        EXPECT_EQ(ch.parent.calls[0].child, &ch.module);
        EXPECT_EQ(ch.parent.calls[0].frame, c.frame);
        EXPECT_EQ(ch.parent.calls[0].replyLength, c.replyLength);
        EXPECT_EQ(ch.module.expectedReplyLength, c.replyLength);
        EXPECT_EQ(ch.module.replyDestination, destination);
        EXPECT_EQ(Text(ch.module), "No reply delivered to ID=5 module\r\n");
    }
}

TEST(ChildTransfer, PassesSendNowUnchanged) {
    for (int sendNow : {0, 1, 7}) {
        Child ch;
        ch.module.Transfer(CM_CMD_GET_ID, nullptr, 0, nullptr, 0, sendNow);
        ASSERT_EQ(ch.parent.calls.size(), 1u);
        EXPECT_EQ(ch.parent.calls[0].sendNow, sendNow);
    }
}

// One reply to GetModuleId (one data byte, expected frame length 3), and what
// the exchange leaves behind.
struct ReplyCase {
    const char* name;
    bool refuse;
    Bytes reply;
    int parseResult;  // -1: ParseResponse not called
    int transferResult;
    uint8_t status;
    const char* errorText;
    int destination;  // the byte that lands, or -1 for untouched
};

const ReplyCase kReplyCases[] = {
    {"well formed", false, {0x07, 0x64, 0x6B}, 1, 1, 'd', "earlier", 0x07},
    {"status not ok", false, Framed({0x07, 'e'}), 0, 0, 'e',
     "ID=5 module replied with status 101\r\n", 0x07},
    {"bad checksum",
     false,
     {0x07, 0x64, 0x6C},
     0,
     0,
     CM_STATUS_CHECKSUM_ERROR,
     "Checksum error in the reply to ID=5 module\r\n",
     -1},
    {"two bytes", false, {0x07, 0x65}, 0, 0, 0x07, "Rx data size mismatch 3 2\r\n", -1},
    {"one byte", false, {0x65}, 0, 0, 0x65, "Rx data size mismatch 3 1\r\n", -1},
    {"four bytes",
     false,
     {0x07, 0x08, 0x65, 0x74},
     0,
     0,
     0x65,
     "Rx data size mismatch 3 4\r\n",
     -1},
    // A status position that reads 'd' does not make a malformed reply pass.
    {"two bytes, d in status position",
     false,
     {0x64, 0x07},
     0,
     0,
     'd',
     "Rx data size mismatch 3 2\r\n",
     -1},
    {"one byte d", false, {0x64}, 0, 0, 'd', "Rx data size mismatch 3 1\r\n", -1},
    {"four bytes, d in status position",
     false,
     {0x07, 0x08, 0x64, 0x00},
     0,
     0,
     'd',
     "Rx data size mismatch 3 4\r\n",
     -1},
    {"empty", false, {}, 0, 0, CM_STATUS_NO_REPLY, "Rx data size mismatch 3 0\r\n", -1},
    {"parent refuses",
     true,
     {0x07, 0x64, 0x6B},
     -1,
     0,
     kEarlierStatus,
     "ParentModule transfer error!\r\n",
     -1},
};

TEST(ChildReply, FailureTable) {
    for (const ReplyCase& c : kReplyCases) {
        SCOPED_TRACE(c.name);
        Child ch;
        ch.parent.refuse = c.refuse;
        ch.parent.Answer(c.reply);
        uint8_t destination[3] = {kUntouched, kUntouched, kUntouched};
        EXPECT_EQ(ch.module.Transfer(CM_CMD_GET_ID, nullptr, 0, destination + 1, 1, 1),
                  c.transferResult);
        if (c.parseResult < 0) {
            EXPECT_TRUE(ch.parent.parseResults.empty());
        } else {
            EXPECT_EQ(ch.parent.parseResults, std::vector<int>{c.parseResult});
        }
        EXPECT_EQ(ch.module.status, c.status);
        EXPECT_EQ(Text(ch.module), c.errorText);
        // Every reply that copies nothing is malformed (a wrong length or
        // sum), except where none was delivered; a well-formed one whatever
        // its status is not.
        EXPECT_EQ(ch.module.ReplyMalformed(), c.destination < 0 && !c.refuse ? 1 : 0);
        EXPECT_EQ(destination[0], kUntouched);
        EXPECT_EQ(destination[1], c.destination < 0 ? kUntouched : c.destination);
        EXPECT_EQ(destination[2], kUntouched);
    }
}

TEST(ChildReply, NoReplyDataCopiesNothingAndTakesANullDestination) {
    Child ch;
    ch.parent.Answer({0x64, 0x64});
    EXPECT_EQ(ch.module.Transfer(CM_CMD_WRITE_AUX, nullptr, 0, nullptr, 0, 1), 1);
    EXPECT_EQ(ch.parent.calls.at(0).replyLength, 2);
    EXPECT_EQ(ch.module.status, 'd');

    uint8_t destination = kUntouched;
    ch.parent.Answer({0x64, 0x64});
    EXPECT_EQ(ch.module.Transfer(CM_CMD_WRITE_AUX, nullptr, 0, &destination, 0, 1), 1);
    EXPECT_EQ(destination, kUntouched);
}

TEST(ChildReply, LongerReplyDataReachTheDestinationInOrder) {
    Child ch;
    Bytes body;
    for (int i = 0; i < 40; ++i) body.push_back(uint8_t(0xC0 + i));
    body.push_back('d');
    ch.parent.Answer(Framed(body));
    uint8_t destination[42];
    std::memset(destination, kUntouched, sizeof destination);
    EXPECT_EQ(ch.module.Transfer(0x42, nullptr, 0, destination, 40, 1), 1);
    EXPECT_EQ(ch.parent.calls.at(0).replyLength, 42);
    EXPECT_EQ(0, std::memcmp(destination, body.data(), 40));
    EXPECT_EQ(destination[40], kUntouched);
    EXPECT_EQ(destination[41], kUntouched);
}

// Request data and reply data of every short length, and a long one, travel
// whole and in order, the checksum over all of them: short frames are summed
// and copied by hand, and each length takes its own way.
TEST(ChildTransfer, DataAndRepliesOfEveryShortLengthTravelWhole) {
    for (const uint16_t n : {0, 1, 2, 3, 4, 5, 6, 9, 40}) {
        SCOPED_TRACE(n);
        Child ch;
        Bytes data, body;
        for (uint16_t i = 0; i < n; ++i) {
            data.push_back(uint8_t(0x11 * (i + 1)));
            body.push_back(uint8_t(0xC0 + i));
        }
        body.push_back('d');
        ch.parent.Answer(Framed(body));
        uint8_t destination[42];
        std::memset(destination, kUntouched, sizeof destination);

        EXPECT_EQ(ch.module.Transfer(0x42, data.data(), n, destination, n, 1), 1)
            << ch.module.errorText;
        // The data with the command put in front: appending the data to a
        // one-byte vector instead makes GCC 12 at -O2 see a copy past it, a
        // false -Warray-bounds in the vector's own code.
        Bytes frame = data;
        frame.insert(frame.begin(), 0x42);
        EXPECT_EQ(ch.parent.calls.at(0).frame, Framed(frame));
        EXPECT_EQ(Bytes(destination, destination + n), Bytes(body.begin(), body.end() - 1));
        EXPECT_EQ(destination[n], kUntouched);
        EXPECT_EQ(destination[n + 1], kUntouched);

        // A sum off by one in any byte is refused.
        for (uint16_t wrong = 0; wrong <= n; ++wrong) {
            Bytes bad = Framed(body);
            ++bad[wrong];
            ch.parent.Answer(bad);
            EXPECT_EQ(ch.module.Transfer(0x42, data.data(), n, destination, n, 1), 0);
            EXPECT_EQ(ch.module.status, CM_STATUS_CHECKSUM_ERROR) << wrong;
        }
    }
}

TEST(ChildReply, ChecksumOff) {
    Child ch;
    ch.module.checksumEnabled = 0;
    uint8_t destination = kUntouched;

    ch.parent.Answer({0x07, 0x64});
    EXPECT_EQ(ch.module.Transfer(CM_CMD_GET_ID, nullptr, 0, &destination, 1, 1), 1);
    EXPECT_EQ(ch.parent.calls.at(0).frame, Bytes{0x05});
    EXPECT_EQ(ch.parent.calls.at(0).replyLength, 2);
    EXPECT_EQ(ch.module.expectedReplyLength, 2);
    EXPECT_EQ(destination, 0x07);

    ch.parent.Answer({0xFE});  // the status alone, no sum to check
    EXPECT_EQ(ch.module.Transfer(CM_CMD_SET_ID, Bytes{0xFE}.data(), 1, nullptr, 0, 1), 0);
    EXPECT_EQ(ch.parent.calls.at(1).frame, (Bytes{0x04, 0xFE}));
    EXPECT_EQ(ch.module.status, 0xFE);
    EXPECT_EQ(Text(ch.module), "ID=5 module replied with status 254\r\n");

    // A reply of the wrong length gives its last byte as the status.
    const struct {
        Bytes reply;
        uint8_t status;
        const char* text;
    } wrongLength[] = {
        {{0x07, 0x08, 0x65}, 0x65, "Rx data size mismatch 2 3\r\n"},
        {{0x65}, 0x65, "Rx data size mismatch 2 1\r\n"},
        {{0x07, 0x08, 0x64}, 'd', "Rx data size mismatch 2 3\r\n"},
        {{}, CM_STATUS_NO_REPLY, "Rx data size mismatch 2 0\r\n"},
    };
    for (const auto& c : wrongLength) {
        SCOPED_TRACE(c.text);
        destination = kUntouched;
        ch.parent.Answer(c.reply);
        EXPECT_EQ(ch.module.Transfer(CM_CMD_GET_ID, nullptr, 0, &destination, 1, 1), 0);
        EXPECT_EQ(ch.module.status, c.status);
        EXPECT_EQ(Text(ch.module), c.text);
        EXPECT_EQ(destination, kUntouched);
    }
}

TEST(ChildReply, AMalformedReplyDoesNotSpoilTheNextExchange) {
    Child ch;
    uint8_t destination = kUntouched;
    ch.parent.Answer({0x64, 0x07});
    EXPECT_EQ(ch.module.Transfer(CM_CMD_GET_ID, nullptr, 0, &destination, 1, 1), 0);
    ch.parent.Answer({0x09, 0x64, 0x6D});
    EXPECT_EQ(ch.module.Transfer(CM_CMD_GET_ID, nullptr, 0, &destination, 1, 1), 1);
    EXPECT_EQ(destination, 0x09);
}

// A request queued with sendNow 0 is answered later; a second request before
// that replaces the destination and the expected length the reply is measured by.
TEST(ChildReply, ALaterRequestReplacesTheAwaitedReply) {
    Child ch;
    ch.module.status = CM_STATUS_OK;
    uint8_t first = kUntouched;
    uint8_t second[12];
    std::memset(second, kUntouched, sizeof second);
    EXPECT_EQ(ch.module.Transfer(CM_CMD_GET_ID, nullptr, 0, &first, 1, 0), 1);
    EXPECT_EQ(ch.module.Transfer(CM_CMD_READ_SETTINGS, nullptr, 0, second, 12, 0), 1);
    EXPECT_EQ(ch.parent.calls.size(), 2u);
    EXPECT_TRUE(ch.parent.parseResults.empty());

    const Bytes getIdReply{0x07, 0x64, 0x6B};
    EXPECT_EQ(ch.module.ParseResponse(getIdReply.data(), 3), 0);
    EXPECT_EQ(Text(ch.module), "Rx data size mismatch 14 3\r\n");

    Bytes body(12, 0x33);
    body.push_back('d');
    const Bytes settingsReply = Framed(body);
    EXPECT_EQ(ch.module.ParseResponse(settingsReply.data(), 14), 1);
    EXPECT_EQ(first, kUntouched);
    for (uint8_t b : second) EXPECT_EQ(b, 0x33);
}

TEST(ChildTransfer, LargestRequestFitsTheBuffer) {
    const struct {
        int checksum;
        uint16_t largest;
    } cases[] = {{1, 62}, {0, 63}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.checksum);
        Child ch;
        ch.module.checksumEnabled = c.checksum;
        ch.parent.Answer(c.checksum ? Bytes{0x64, 0x64} : Bytes{0x64});
        Bytes data(c.largest + 1);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);

        EXPECT_EQ(ch.module.Transfer(0x30, data.data(), c.largest, nullptr, 0, 1), 1);
        ASSERT_EQ(ch.parent.calls.size(), 1u);
        const Bytes& frame = ch.parent.calls[0].frame;
        ASSERT_EQ(frame.size(), 64u);
        EXPECT_EQ(frame[0], 0x30);
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + c.largest, frame.begin() + 1));
        if (c.checksum) {
            EXPECT_EQ(VerifyChecksum(frame.data(), 63), 1);
        }

        // One byte more would not fit: refused before anything is built.
        ch.parent.calls.clear();
        std::memset(ch.module.txBuffer.get(), 0xAB, ch.module.BufferSize());
        ch.module.expectedReplyLength = 77;
        uint8_t destination = kUntouched;
        EXPECT_EQ(
            ch.module.Transfer(0x31, data.data(), uint16_t(c.largest + 1), &destination, 1, 1), 0);
        EXPECT_TRUE(ch.parent.calls.empty());
        const std::string text = Text(ch.module);
        ASSERT_GE(text.size(), 2u);
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
        EXPECT_NE(text, "earlier");
        EXPECT_EQ(ch.module.expectedReplyLength, 77);
        EXPECT_EQ(ch.module.status, 'd');
        EXPECT_EQ(destination, kUntouched);
        for (uint16_t i = 0; i < ch.module.BufferSize(); ++i)
            ASSERT_EQ(ch.module.txBuffer[i], 0xAB);
    }
}

// The longest reply frame a child can announce is 65535 bytes: 65533 data
// bytes, the status byte and the checksum. One data byte more is refused
// before the parent hears of it.
TEST(ChildTransfer, LongestReplyFrameIsAnnouncedAndOneMoreIsRefused) {
    Child ch;
    uint8_t destination = kUntouched;
    EXPECT_EQ(ch.module.Transfer(CM_CMD_READ_SETTINGS, nullptr, 0, &destination, 65533, 0), 1)
        << ch.module.errorText;
    ASSERT_EQ(ch.parent.calls.size(), 1u);
    EXPECT_EQ(ch.parent.calls[0].replyLength, 65535);
    EXPECT_EQ(ch.module.expectedReplyLength, 65535);

    EXPECT_EQ(ch.module.Transfer(CM_CMD_READ_SETTINGS, nullptr, 0, &destination, 65534, 0), 0);
    EXPECT_STREQ(ch.module.errorText,
                 "Reply of 65534 data bytes is too long for a child frame\r\n");
    EXPECT_EQ(ch.parent.calls.size(), 1u);
    EXPECT_EQ(ch.module.expectedReplyLength, 65535);
    EXPECT_EQ(destination, kUntouched);
}

// A request queued without a checksum expects a 1-byte reply frame (Reset:
// only the status byte). Switching the checksum on before the reply comes
// must not make that frame too short to hold what a checksummed frame has:
// nothing past its one byte is read, here a 'd' that lies right behind it.
TEST(ChildReply, ChecksumSwitchedOnWhileQueuedNeverReadsPastTheReply) {
    Child ch;
    ch.module.checksumEnabled = 0;
    EXPECT_EQ(ch.module.Transfer(CM_CMD_RESET, nullptr, 0, nullptr, 0, 0), 1);
    EXPECT_EQ(ch.module.expectedReplyLength, 1);
    ch.module.checksumEnabled = 1;
    // The one byte sums to its own checksum (0 for no bytes before it); the
    // area behind it, all 'd', is not the reply's.
    std::vector<uint8_t> area(70000, 'd');
    area[0] = 0x00;

    EXPECT_EQ(ch.module.ParseResponse(area.data(), 1), 0);

    EXPECT_STREQ(ch.module.errorText, "Rx data size mismatch 1 1\r\n");
    EXPECT_EQ(ch.module.ReplyMalformed(), 1);
    EXPECT_EQ(ch.module.LastReplyOk(), 0);
    EXPECT_EQ(ch.module.status, 0x00);
}

// The other way round: queued with the checksum, parsed without it, the same
// three bytes would read as two data bytes, one more than the caller's
// destination was given for.
TEST(ChildReply, ChecksumSwitchedOffWhileQueuedNeverWritesPastTheDestination) {
    Child ch;
    uint8_t destination[2] = {0xAA, 0x5A};  // the request's one byte, then not its own
    EXPECT_EQ(ch.module.Transfer(CM_CMD_GET_ID, nullptr, 0, destination, 1, 0), 1);
    EXPECT_EQ(ch.module.expectedReplyLength, 3);
    ch.module.checksumEnabled = 0;
    const uint8_t reply[] = {0x07, 'd', 0x6B};

    EXPECT_EQ(ch.module.ParseResponse(reply, 3), 0);

    EXPECT_EQ(destination[1], 0x5A);
    EXPECT_STREQ(ch.module.errorText, "Rx data size mismatch 3 3\r\n");
    EXPECT_EQ(ch.module.LastReplyOk(), 0);
}

TEST(Checksum, AppendAndVerify) {
    const struct {
        Bytes bytes;
        uint8_t sum;
    } cases[] = {
        {{}, 0x00},           {{0x05}, 0x05},
        {{0x04, 0xFE}, 0x02}, {{0xFF, 0xFF, 0xFF}, 0xFD},
        {{0x07, 0x64}, 0x6B}, {Bytes(256, 0x01), 0x00},  // 256 modulo 256
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        const auto n = uint16_t(c.bytes.size());
        Bytes frame = c.bytes;
        frame.push_back(0xAA);
        frame.push_back(0x5A);  // beyond byte n: must stay
        AppendChecksum(frame.data(), n);
        EXPECT_EQ(frame[n], c.sum);
        EXPECT_EQ(frame[n + 1], 0x5A);
        EXPECT_EQ(VerifyChecksum(frame.data(), n), 1);
        frame[n] = uint8_t(c.sum + 1);
        EXPECT_EQ(VerifyChecksum(frame.data(), n), 0);
    }
}

}  // namespace
}  // namespace morlix::test
