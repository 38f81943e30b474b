// The command set of a plain ControlModule, driven through a fake parent.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "fake_parent.h"
#include "morlix/emulator/emulator.h"
#include "morlix/module/control_module.h"

namespace morlix::test {
namespace {

// Drives the commands of a ControlModule end to end through a FakeParent that records each frame
// and hands back a scripted reply. A reply is queued with Answer before the command runs; the
// parent passes it to ParseResponse inside the same call, so the command's return value already
// reflects it. With no reply queued the frame is taken but stays unanswered, which the command
// must report as failure. Most checks compare the recorded frame, the announced reply length and
// the error text, which is often preset to "earlier" to show whether a command wrote a message.
const Bytes kOkNoData = Framed({'d'});  // 64 64

class CommandTest : public ::testing::Test {
  protected:
    // The emulated bus is shared by the whole process, so its clock and log are cleared first; the
    // Reset test counts from 0 ms. Open itself sends a frame and leaves a failure message, so the
    // recorded calls are dropped and the text is preset after it, not before.
    void SetUp() override {
        morlix::emu::Bus::Get().Clear();
        module.Open(&parent, 2, 5);  // unanswered: attaches all the same
        parent.calls.clear();
        std::strcpy(module.errorText, "earlier");
    }

    // The count is checked with EXPECT because ASSERT cannot be used in a function that returns a
    // value; at(0) then throws if no call was recorded. The reference points into parent.calls, so
    // it is invalid after a clear or a further exchange.
    const ChildCall& OnlyCall() {
        EXPECT_EQ(parent.calls.size(), 1u);
        return parent.calls.at(0);
    }

    // Declared before the module, so it is destroyed after it: the module keeps a plain pointer to
    // this parent.
    FakeParent parent;
    ControlModule module;
};

TEST(ControlModuleConstruction, StartsDetachedWithOkStatus) {
    ControlModule m;
    EXPECT_EQ(m.status, CM_STATUS_OK);
    // The number is pinned next to the constant because it is the byte 'd' (0x64) that replies
    // carry as their status.
    EXPECT_EQ(m.status, 100);
    EXPECT_EQ(m.auxByte, 0);
    EXPECT_EQ(m.parent, nullptr);
    EXPECT_EQ(m.checksumEnabled, 1);
    EXPECT_EQ(m.expectedReplyLength, 0);
    EXPECT_EQ(m.BufferSize(), 64);
    EXPECT_NE(m.txBuffer, nullptr);
    EXPECT_NE(m.rxBuffer, nullptr);
    EXPECT_STREQ(m.errorText, "");
}

TEST_F(CommandTest, SetModuleIdRefusesTheMasterIdWithoutAnExchange) {
    EXPECT_EQ(module.SetModuleId(CM_MASTER_ID), 0);
    EXPECT_EQ(Text(module), "ID=255(CM_MASTER_ID) isn't permitted\r\n");
    EXPECT_TRUE(parent.calls.empty());
    EXPECT_EQ(module.id, 5);
}

TEST_F(CommandTest, SetModuleIdSendsTheNewIdAndTakesItOnSuccess) {
    parent.Answer(kOkNoData);
    // 254 is the neighbour of the refused 255. The sum wraps: 0x04 + 0xFE = 0x102, of which the
    // low byte 0x02 is sent. The reply has no data, so its length is 2, the status and the
    // checksum.
    EXPECT_EQ(module.SetModuleId(254), 1);
    EXPECT_EQ(OnlyCall().frame, (Bytes{0x04, 0xFE, 0x02}));
    EXPECT_EQ(OnlyCall().replyLength, 2);
    EXPECT_EQ(OnlyCall().sendNow, 1);
    EXPECT_EQ(OnlyCall().child, &module);
    EXPECT_EQ(module.id, 254);
}

TEST_F(CommandTest, SetModuleIdKeepsTheOldIdWhenTheExchangeFails) {
    // Each row breaks the exchange at another point. The last two carry 'd' where the status
    // belongs, yet fail: the sum should be 0x64, not 0x00, and a single byte is one short of the
    // expected two.
    const struct {
        const char* name;
        bool refuse;
        Bytes reply;
    } cases[] = {
        {"parent refuses", true, {}},
        {"status not ok", false, Framed({'e'})},
        {"bad checksum", false, {'d', 0x00}},
        {"wrong length", false, {'d'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeParent p;
        ControlModule m;
        // Runs before refuse is set and before a reply is queued; otherwise Open would use up the
        // reply meant for SetModuleId.
        m.Open(&p, 1, 5);
        p.refuse = c.refuse;
        p.Answer(c.reply);
        EXPECT_EQ(m.SetModuleId(254), 0);
        EXPECT_EQ(m.id, 5);
    }
}

TEST(ControlModuleOpen, FailingExchangeLeavesTheModuleAttached) {
    FakeParent parent;
    parent.refuse = true;
    ControlModule m;
    EXPECT_EQ(m.Open(&parent, 2, 9), 0);
    EXPECT_EQ(Text(m), "Unable to open ID=9 module\r\n");
    EXPECT_EQ(m.parent, &parent);
    EXPECT_EQ(m.port, 2);
    EXPECT_EQ(m.id, 9);
    ASSERT_EQ(parent.calls.size(), 1u);
    // Command 0 without data sums to 0, hence two zero bytes. The reply length 3 is one data byte,
    // the status and the checksum.
    EXPECT_EQ(parent.calls[0].frame, (Bytes{0x00, 0x00}));
    EXPECT_EQ(parent.calls[0].replyLength, 3);
}

TEST(ControlModuleOpen, SucceedsOnlyWhenTheReplyByteIsZero) {
    // All three replies are well formed with status 'd', so the exchange succeeds each time and
    // only the data byte decides the result.
    const struct {
        uint8_t replyByte;
        int result;
    } cases[] = {{0, 1}, {1, 0}, {0xFF, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.replyByte));
        FakeParent parent;
        parent.Answer(Framed({c.replyByte, 'd'}));
        ControlModule m;
        std::strcpy(m.errorText, "earlier");
        EXPECT_EQ(m.Open(&parent, 3, 4), c.result);
        EXPECT_EQ(Text(m), c.result ? "earlier" : "Unexpected return value\r\n");
    }
}

// No reply arrives when the module has no parent or its parent carries
// nothing: the exchange itself fails, so the open does.
TEST(ControlModuleOpen, WithoutAReplyFailsToOpen) {
    // An ordinary ControlModule as parent accepts the frame with 1 but never calls ParseResponse,
    // so acceptance alone must not count as a reply.
    ControlModule plainParent;
    ControlModule viaPlain;
    EXPECT_EQ(viaPlain.Open(&plainParent, 1, 2), 0);
    EXPECT_EQ(Text(viaPlain), "Unable to open ID=2 module\r\n");
    EXPECT_EQ(viaPlain.parent, &plainParent);

    ControlModule orphan;
    EXPECT_EQ(orphan.Open(nullptr, 1, 2), 0);
    EXPECT_EQ(Text(orphan), "Unable to open ID=2 module\r\n");
}

// A wrong reply byte leaves a message of its own, not an earlier one.
TEST_F(CommandTest, CloseAndCommand3TestTheirReplyByte) {
    // Close expects 1 and Command3 expects 3. The last row gives Command3 the byte that satisfies
    // Close, so a shared comparison value would be caught.
    const struct {
        const char* name;
        int (ControlModule::*op)();
        uint8_t code;
        uint8_t replyByte;
        int result;
    } cases[] = {
        {"Close answered 1", &ControlModule::Close, CM_CMD_CLOSE, 1, 1},
        {"Close answered 0", &ControlModule::Close, CM_CMD_CLOSE, 0, 0},
        {"Command3 answered 3", &ControlModule::Command3, CM_CMD_3, 3, 1},
        {"Command3 answered 1", &ControlModule::Command3, CM_CMD_3, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        parent.calls.clear();
        parent.Answer(Framed({c.replyByte, 'd'}));
        EXPECT_EQ((module.*c.op)(), c.result);
        // Neither command sends data, so the checksum equals the command code.
        EXPECT_EQ(OnlyCall().frame, (Bytes{c.code, c.code}));
        EXPECT_EQ(OnlyCall().replyLength, 3);
        EXPECT_EQ(Text(module), c.result ? "earlier" : "Unexpected return value\r\n");
        // A failing row has overwritten the text, and the next row needs the preset again.
        std::strcpy(module.errorText, "earlier");
    }
}

TEST(ControlModuleCloseCommand3, FailWhenNoReplyCame) {
    ControlModule plainParent;
    ControlModule viaPlain;
    // This open fails but still records the parent and ID 2, which the expected message names.
    // Unlike Open, Close and Command3 leave the message of the failed exchange in place.
    viaPlain.Open(&plainParent, 1, 2);
    ControlModule orphan;
    orphan.id = 3;
    const struct {
        ControlModule* module;
        const char* text;
    } cases[] = {
        {&viaPlain, "No reply delivered to ID=2 module\r\n"},
        {&orphan, "ID=3 module is not attached to a parent; nothing sent\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::strcpy(c.module->errorText, "earlier");
        EXPECT_EQ(c.module->Close(), 0);
        EXPECT_EQ(Text(*c.module), c.text);
        std::strcpy(c.module->errorText, "earlier");
        EXPECT_EQ(c.module->Command3(), 0);
        EXPECT_EQ(Text(*c.module), c.text);
    }
}

TEST_F(CommandTest, ResetWaitsASecondOnlyAfterASuccessfulExchange) {
    parent.refuse = true;
    EXPECT_EQ(module.Reset(), 0);
    EXPECT_EQ(morlix::emu::Bus::Get().NowMs(), 0u);
    EXPECT_TRUE(morlix::emu::Bus::Get().LogOf("Sleep").empty());

    parent.refuse = false;
    // A well-formed reply whose status is 'e' also counts as failure, so the emulated clock must
    // stay at 0.
    parent.Answer(Framed({'e'}));
    EXPECT_EQ(module.Reset(), 0);
    EXPECT_EQ(morlix::emu::Bus::Get().NowMs(), 0u);

    // Drops the two failed attempts, since OnlyCall expects a single recorded frame.
    parent.calls.clear();
    parent.Answer(kOkNoData);
    EXPECT_EQ(module.Reset(), 1);
    EXPECT_EQ(OnlyCall().frame, (Bytes{0x02, 0x02}));
    EXPECT_EQ(OnlyCall().replyLength, 2);
    EXPECT_EQ(morlix::emu::Bus::Get().NowMs(), 1000u);
    EXPECT_EQ(morlix::emu::Bus::Get().LogOf("Sleep"), std::vector<std::string>{"Sleep(1000)"});
}

TEST_F(CommandTest, GetIdAndAuxByteLandInTheirFields) {
    // GetModuleId writes the reply byte straight into id, replacing the 5 set by the fixture.
    parent.Answer(Framed({7, 'd'}));
    EXPECT_EQ(module.GetModuleId(), 1);
    EXPECT_EQ(module.id, 7);

    parent.Answer(Framed({0xA5, 'd'}));
    EXPECT_EQ(module.ReadAuxByte(), 1);
    EXPECT_EQ(module.auxByte, 0xA5);

    parent.Answer(kOkNoData);
    EXPECT_EQ(module.WriteAuxByte(0x80), 1);
    EXPECT_EQ(module.auxByte, 0xA5);  // writing does not change the byte last read

    ASSERT_EQ(parent.calls.size(), 3u);
    EXPECT_EQ(parent.calls[0].frame, (Bytes{0x05, 0x05}));
    EXPECT_EQ(parent.calls[0].replyLength, 3);
    EXPECT_EQ(parent.calls[1].frame, (Bytes{0x06, 0x06}));
    EXPECT_EQ(parent.calls[1].replyLength, 3);
    EXPECT_EQ(parent.calls[2].frame, (Bytes{0x07, 0x80, 0x87}));
    EXPECT_EQ(parent.calls[2].replyLength, 2);
}

TEST_F(CommandTest, ReadSettingsFillsExactlyTheRecord) {
    // The 0xEE areas on both sides of the record reveal a copy that starts too early or runs past
    // its 12 bytes.
    struct {
        uint8_t before[16];
        ModuleSettings settings;
        uint8_t after[16];
    } guarded;
    std::memset(&guarded, 0xEE, sizeof guarded);
    Bytes body;
    for (uint8_t i = 1; i <= 8; ++i) body.push_back(i);
    const float time = 2.5f;
    uint8_t timeBytes[4];
    std::memcpy(timeBytes, &time, 4);
    body.insert(body.end(), timeBytes, timeBytes + 4);
    body.push_back('d');
    parent.Answer(Framed(body));

    EXPECT_EQ(module.ReadSettings(&guarded.settings), 1);
    EXPECT_EQ(OnlyCall().frame, (Bytes{0x0A, 0x0A}));
    // 12 record bytes, the status and the checksum.
    EXPECT_EQ(OnlyCall().replyLength, 14);
    EXPECT_EQ(0, std::memcmp(&guarded.settings, body.data(), 12));
    EXPECT_EQ(guarded.settings.timeSeconds, 2.5f);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(guarded.before[i], 0xEE) << i;
        EXPECT_EQ(guarded.after[i], 0xEE) << i;
    }
}

TEST_F(CommandTest, WriteSettingsSendsTheRecordInStoredOrderFloatLast) {
    ModuleSettings settings;
    for (uint8_t i = 0; i < 8; ++i) settings.settingBytes[i] = uint8_t(0x10 + i);
    settings.timeSeconds = 1.5f;  // 00 00 C0 3F
    parent.Answer(kOkNoData);
    EXPECT_EQ(module.WriteSettings(&settings), 1);
    Bytes expected{0x09, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x00, 0x00, 0xC0, 0x3F};
    // The sum is 0x09 + 0x9C for the eight setting bytes + 0xC0 + 0x3F = 420, so the frame ends in
    // 420 - 256 = 164, or 0xA4.
    unsigned sum = 0;
    for (uint8_t b : expected) sum += b;
    expected.push_back(uint8_t(sum));
    EXPECT_EQ(OnlyCall().frame, expected);
    EXPECT_EQ(OnlyCall().replyLength, 2);
}

TEST(ControlModuleOpenById, DetachesAndRecordsTheIdWithoutAnExchange) {
    FakeParent parent;
    ControlModule m;
    // Attached first with a non-zero port, so that the null parent and port 0 below are real
    // changes.
    m.Open(&parent, 4, 1);
    parent.calls.clear();
    EXPECT_EQ(m.Open(7), 1);
    EXPECT_EQ(m.parent, nullptr);
    EXPECT_EQ(m.port, 0);
    EXPECT_EQ(m.id, 7);
    EXPECT_TRUE(parent.calls.empty());
}

TEST(ControlModuleTransferForChild, BaseVersionTakesTheFrameAndDoesNothing) {
    ControlModule plainParent;
    ControlModule child;
    child.status = 'e';
    child.expectedReplyLength = 9;
    std::strcpy(child.errorText, "earlier");
    const uint8_t frame[] = {0x05, 0x05};
    EXPECT_EQ(plainParent.TransferForChild(&child, frame, 2, 3, 1), 1);
    // Null pointers are accepted because the base version touches neither the child nor the frame.
    EXPECT_EQ(plainParent.TransferForChild(nullptr, nullptr, 0, 0, 0), 1);
    EXPECT_EQ(child.status, 'e');
    EXPECT_EQ(child.expectedReplyLength, 9);
    EXPECT_EQ(Text(child), "earlier");
    EXPECT_EQ(plainParent.status, CM_STATUS_OK);
}

// Under a plain parent nothing is exchanged, so no command may report
// success, whatever status the module still holds; its fields stay.
TEST(ControlModuleTransferForChild, ChildOfAPlainParentFailsEveryCommand) {
    ControlModule plainParent;
    ControlModule child;
    child.Open(&plainParent, 1, 6);
    // The status is OK from construction although no reply ever came. A command that judged
    // success by status alone would therefore return 1 in the loop below.
    ASSERT_EQ(child.status, CM_STATUS_OK);
    ModuleSettings settings{};
    const struct {
        const char* name;
        std::function<int()> run;
    } commands[] = {
        {"GetModuleId", [&] { return child.GetModuleId(); }},
        {"SetModuleId", [&] { return child.SetModuleId(9); }},
        {"ReadAuxByte", [&] { return child.ReadAuxByte(); }},
        {"WriteAuxByte", [&] { return child.WriteAuxByte(1); }},
        {"WriteSettings", [&] { return child.WriteSettings(&settings); }},
        {"ReadSettings", [&] { return child.ReadSettings(&settings); }},
        {"Reset", [&] { return child.Reset(); }},
    };
    for (const auto& c : commands) {
        SCOPED_TRACE(c.name);
        std::strcpy(child.errorText, "earlier");
        EXPECT_EQ(c.run(), 0);
        EXPECT_EQ(Text(child), "No reply delivered to ID=6 module\r\n");
        // Matters most for SetModuleId(9), which may take the new ID only after a confirmed
        // exchange.
        EXPECT_EQ(child.id, 6);
    }
}

// A module never attached fails every command with nothing sent, and says so.
TEST(ControlModuleTransferForChild, NeverAttachedModuleFailsEveryCommand) {
    ControlModule orphan;
    // Set directly, because either Open would do more than give the module an ID for the message.
    orphan.id = 4;
    ModuleSettings settings{};
    const struct {
        const char* name;
        std::function<int()> run;
    } commands[] = {
        {"GetModuleId", [&] { return orphan.GetModuleId(); }},
        {"SetModuleId", [&] { return orphan.SetModuleId(9); }},
        {"ReadAuxByte", [&] { return orphan.ReadAuxByte(); }},
        {"WriteAuxByte", [&] { return orphan.WriteAuxByte(1); }},
        {"WriteSettings", [&] { return orphan.WriteSettings(&settings); }},
        {"ReadSettings", [&] { return orphan.ReadSettings(&settings); }},
    };
    for (const auto& c : commands) {
        SCOPED_TRACE(c.name);
        std::strcpy(orphan.errorText, "earlier");
        EXPECT_EQ(c.run(), 0);
        EXPECT_EQ(Text(orphan), "ID=4 module is not attached to a parent; nothing sent\r\n");
        EXPECT_EQ(orphan.id, 4);
    }
}

TEST(FormatError, ReplacesTheTextAndCutsLongMessagesShort) {
    struct {
        char text[CM_ERROR_TEXT_SIZE];
        char guard[8];
    } guarded;
    // Filling with '#' leaves no terminator in the buffer, so FormatError must write its own.
    std::memset(&guarded, '#', sizeof guarded);
    FormatError(guarded.text, "Rx data size mismatch %d %d\r\n", 3, 2);
    EXPECT_STREQ(guarded.text, "Rx data size mismatch 3 2\r\n");
    FormatError(guarded.text, "%s", "x");
    EXPECT_STREQ(guarded.text, "x");

    const std::string longText(400, 'a');
    FormatError(guarded.text, "%s", longText.c_str());
    // 400 characters are cut to 255 plus the terminator, and the guard behind the array must keep
    // its '#' bytes.
    EXPECT_EQ(std::string(guarded.text), std::string(255, 'a'));
    for (char g : guarded.guard) EXPECT_EQ(g, '#');
}

}  // namespace
}  // namespace morlix::test
