// Three children behind one master, answered in a single batch: a ChildBatch
// queues each request, addressed by port and ID, sends them as one
// forwarding request, and gives each its own result from the one reply.
//
// Runs against the emulated bus, so it needs no hardware. With the argument
// --fail-send the emulated bridge refuses the batch's write, to show how a
// failed batch looks: every request of it fails, with a message of its own.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "morlix/emulator/emulator.h"
#include "morlix/master/child_batch.h"
#include "morlix/master/morlix.h"

namespace {

struct Request {
    const char* what;
    uint8_t command;
    uint8_t port;
    uint8_t id;
    int handle = -1;
};

}  // namespace

int main(int argc, char** argv) {
    const bool failSend = argc > 1 && std::strcmp(argv[1], "--fail-send") == 0;
    morlix::emu::Bus& bus = morlix::emu::Bus::Get();
    bus.Clear();
    morlix::emu::Bridge& bridge = bus.Attach(1);

    // The master is declared before the batch, so that it outlives it.
    Morlix master;
    Request requests[] = {
        {"CM_CMD_GET_ID", CM_CMD_GET_ID, 1, 21},
        {"CM_CMD_READ_AUX", CM_CMD_READ_AUX, 2, 22},
        {"CM_CMD_GET_ID", CM_CMD_GET_ID, 3, 23},
    };
    for (const Request& request : requests) {
        bridge.module.AddChild(request.port, request.id).auxByte = 0x5A;
    }

    if (!master.Open(CM_MASTER_ID)) {
        std::printf("master: %s", master.errorText);
        return 1;
    }
    ChildBatch batch(master, 3);

    bus.ClearLog();
    if (failSend) bus.FailCall("FT_Write", FT_IO_ERROR);
    for (Request& request : requests) {
        // Queued, not sent: the batch sends by itself only when a request
        // would not fit the forwarding request beside those that wait.
        request.handle = request.command == CM_CMD_GET_ID
                             ? batch.GetModuleId(request.port, request.id)
                             : batch.ReadAuxByte(request.port, request.id);
    }
    // One write and its reply for the whole batch; on failure every request
    // of it fails, each with its own message.
    const int sent = batch.Send();

    const auto writes = bus.LogOf("FT_Write");
    bool allAnswered = sent == 1 && writes.size() == 1;
    for (const Request& request : requests) {
        ChildResult r{};
        const bool ok = batch.Result(request.handle, &r) && r.outcome == CHILD_BATCH_DONE;
        allAnswered = allAnswered && ok;
        std::printf("port %d id %d: %s -> %d (0x%02X), status %c (%d), %s%s", r.port, r.id,
                    request.what, r.value, r.value, std::isprint(r.status) ? r.status : '?',
                    r.status, ok ? "ok" : "failed: ", ok ? "\n" : r.errorText);
    }
    std::printf("%zu write(s) for 3 requests\n", writes.size());
    for (const auto& line : writes) std::printf("  %s\n", line.c_str());
    if (!allAnswered) {
        std::printf("batch failed: %s", batch.errorText);
        return 1;
    }
    std::printf("all three answered in one batch\n");
    master.Close();
    return 0;
}
