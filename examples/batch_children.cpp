// Three children behind one master, answered in a single batch: the first two
// requests only queue (sendNow 0), the third sends the whole queue as one
// forwarding request, and each child gets its own part of the one reply.
//
// Runs against the emulated bus, so it needs no hardware.
#include <cstdio>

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

int main() {
    emu::Bus& bus = emu::Bus::Get();
    bus.Clear();
    emu::Bridge& bridge = bus.Attach(1);

    Child children[] = {
        {"CM_CMD_GET_ID", CM_CMD_GET_ID, 1, 21, {}},
        {"CM_CMD_READ_AUX", CM_CMD_READ_AUX, 2, 22, {}},
        {"CM_CMD_GET_ID", CM_CMD_GET_ID, 3, 23, {}},
    };
    for (Child& child : children) {
        bridge.module.AddChild(child.port, child.id).auxByte = 0x5A;
    }

    Morlix master;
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
    const int last = 2;
    for (int i = 0; i <= last; ++i) {
        Child& child = children[i];
        child.queued =
            child.module.Transfer(child.command, nullptr, 0, &child.answer, 1, i == last ? 1 : 0);
    }

    const auto writes = bus.LogOf("FT_Write");
    bool allAnswered = writes.size() == 1;
    for (const Child& child : children) {
        const bool ok = child.queued == 1 && child.module.status == CM_STATUS_OK;
        allAnswered = allAnswered && ok;
        std::printf("port %d id %d: %s -> %d (0x%02X), status %c (%d), %s\n", child.port, child.id,
                    child.what, child.answer, child.answer, child.module.status,
                    child.module.status, ok ? "ok" : child.module.errorText);
    }
    std::printf("%zu write(s) for 3 requests\n", writes.size());
    for (const auto& line : writes) std::printf("  %s\n", line.c_str());
    if (!allAnswered) {
        std::printf("master: %s", master.errorText);
        return 1;
    }
    std::printf("all three answered in one batch\n");
    master.Close();
    return 0;
}
