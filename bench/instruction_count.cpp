// The library's own work per exchange, in instructions, for callgrind: the
// master's GetModuleId and a batch of 31 child GetModuleId requests against
// an instant D2XX layer (bench/instant_d2xx.h), which answers from a prepared
// reply at once. The batch runs twice: through a ChildBatch, as programs queue child
// requests, each result read back; and through the forwarding queue's own
// calls (Transfer with sendNow), the floor the ChildBatch stands on.
// scripts/bench-instructions runs it under callgrind, collecting only inside
// RunMasterExchanges, RunChildBatches and RunBatches and leaving out the time
// spent in FT_Write and FT_Read, so that the count is the library's alone and
// the same on every run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/instant_d2xx.h"
#include "morlix/master/child_batch.h"
#include "morlix/master/morlix.h"

namespace morlix::bench {
namespace {

constexpr int kChildren = 31;

void Prepare(const uint8_t* bytes, uint32_t length) { PrepareInstantReply(bytes, length); }

}  // namespace

// Not static, and never inlined: callgrind finds them by name.
__attribute__((noinline)) int RunMasterExchanges(Morlix& master, int times) {
    int ok = 0;
    for (int i = 0; i < times; ++i) ok += master.GetModuleId();
    return ok;
}

// Each time: 31 GetModuleId requests queued, sent, and every result read.
__attribute__((noinline)) int RunChildBatches(ChildBatch& batch, int times) {
    int ok = 0;
    ChildResult result;
    for (int i = 0; i < times; ++i) {
        batch.Clear();
        for (int c = 0; c < kChildren; ++c) batch.GetModuleId(1, 5);
        batch.Send();
        for (int c = 0; c < kChildren; ++c) {
            ok +=
                batch.Result(c, &result) && result.outcome == CHILD_BATCH_DONE && result.value == 5;
        }
    }
    return ok;
}

// The same through the children's own Transfer, the last one sending.
__attribute__((noinline)) int RunBatches(ControlModule* children, uint8_t* ids, int times) {
    int ok = 0;
    for (int i = 0; i < times; ++i) {
        for (int c = 0; c < kChildren; ++c) {
            ok += children[c].Transfer(CM_CMD_GET_ID, nullptr, 0, &ids[c], 1, c + 1 == kChildren);
        }
    }
    return ok;
}

}  // namespace morlix::bench

// instruction_count master|batch|queue N: N master exchanges, or N batches
// through a ChildBatch, or through the children's Transfer.
int main(int argc, char** argv) {
    using namespace morlix::bench;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s master|batch|queue count\n", argv[0]);
        return 2;
    }
    const bool childBatch = std::strcmp(argv[1], "batch") == 0;
    const bool batch = childBatch || std::strcmp(argv[1], "queue") == 0;
    const int times = std::atoi(argv[2]);
    Morlix master;
    if (!master.Open(CM_MASTER_ID)) return 1;
    if (!batch) {
        const uint8_t masterReply[] = {0x01, 'd'};
        Prepare(masterReply, sizeof masterReply);
        return RunMasterExchanges(master, times) == times ? 0 : 1;
    }

    uint8_t batchReply[MORLIX_BUFFER_SIZE];
    uint32_t at = 0;
    for (int c = 0; c < kChildren; ++c) {
        const uint8_t subReply[] = {0x01, 0x05, 0x03, 0x00, 0x05, 'd', 0x69};
        std::memcpy(batchReply + at, subReply, sizeof subReply);
        at += sizeof subReply;
    }
    batchReply[at++] = 'd';
    Prepare(batchReply, at);
    if (childBatch) {
        ChildBatch children(master, kChildren);
        return RunChildBatches(children, times) == times * kChildren ? 0 : 1;
    }
    static ControlModule children[kChildren];
    uint8_t ids[kChildren] = {};
    for (ControlModule& child : children) child.Attach(&master, 1, 5);
    return RunBatches(children, ids, times) == times * kChildren ? 0 : 1;
}
