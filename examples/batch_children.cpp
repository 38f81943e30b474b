// Three children behind one master, answered in a single batch: each request
// is only queued (sendNow 0) while the batch has room for it, then
// SendQueued sends the whole queue as one forwarding request, and each child
// gets its own part of the one reply.
//
// Runs against the emulated bus, so it needs no hardware. With the argument
// --fail-send the emulated bridge refuses the batch's write, to show how a
// failed batch looks: every child of it fails, with a message of its own.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "morlix/emulator/emulator.h"
#include "morlix/master/morlix.h"
#include "morlix/module/control_module.h"

namespace {

struct Child {
    const char* what;
    uint8_t command;
    uint8_t port;
    uint8_t id;
    ControlModule module;
    uint8_t answer = 0;
    int queued = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const bool failSend = argc > 1 && std::strcmp(argv[1], "--fail-send") == 0;
    emu::Bus& bus = emu::Bus::Get();
    bus.Clear();
    emu::Bridge& bridge = bus.Attach(1);

    // The master is declared before its children, so that it outlives them.
    Morlix master;
    Child children[] = {
        {"CM_CMD_GET_ID", CM_CMD_GET_ID, 1, 21, {}},
        {"CM_CMD_READ_AUX", CM_CMD_READ_AUX, 2, 22, {}},
        {"CM_CMD_GET_ID", CM_CMD_GET_ID, 3, 23, {}},
    };
    for (Child& child : children) {
        bridge.module.AddChild(child.port, child.id).auxByte = 0x5A;
    }

    if (!master.Open(CM_MASTER_ID)) {
        std::printf("master: %s", master.errorText);
        return 1;
    }
    for (Child& child : children) {
        // Each open is an exchange of its own, sent at once.
        if (!child.module.Open(&master, child.port, child.id)) {
            std::printf("port %d id %d: %s", child.port, child.id, child.module.errorText);
            return 1;
        }
    }

    bus.ClearLog();
    if (failSend) bus.FailCall("FT_Write", FT_IO_ERROR);
    for (Child& child : children) {
        // Asked before queueing: a request the batch has no room for would be
        // refused, and the batch would have to go first.
        const uint16_t frame = child.module.RequestFrameLength(0);
        const uint16_t reply = child.module.ReplyFrameLength(1);
        if (!master.HasRoomFor(frame, reply) && !master.SendQueued()) {
            std::printf("master: %s", master.errorText);
            return 1;
        }
        child.queued = child.module.Transfer(child.command, nullptr, 0, &child.answer, 1, 0);
    }
    // One write and its reply for the whole queue; on failure every child of
    // the batch has a status other than 'd' and its own errorText.
    const int sent = master.SendQueued();

    const auto writes = bus.LogOf("FT_Write");
    bool allAnswered = sent == 1 && writes.size() == 1;
    for (const Child& child : children) {
        const bool ok = child.queued == 1 && child.module.LastReplyOk();
        allAnswered = allAnswered && ok;
        std::printf("port %d id %d: %s -> %d (0x%02X), status %c (%d), %s%s", child.port, child.id,
                    child.what, child.answer, child.answer,
                    std::isprint(child.module.status) ? child.module.status : '?',
                    child.module.status,
                    ok ? "ok" : "failed: ", ok ? "\n" : child.module.errorText);
    }
    std::printf("%zu write(s) for 3 requests\n", writes.size());
    for (const auto& line : writes) std::printf("  %s\n", line.c_str());
    if (!allAnswered) {
        std::printf("batch failed: %s", master.errorText);
        return 1;
    }
    std::printf("all three answered in one batch\n");
    master.Close();
    return 0;
}
