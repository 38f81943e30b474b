// Talks to an emulated master and one child through the installed headers
// and libraries, and scans for the child; exits 0 only when every exchange
// gave the expected answer.
#include <cstdio>

#include "morlix/emulator/emulator.h"
#include "morlix/master/morlix.h"
#include "morlix/module/control_module.h"
#include "morlix/tree/renumber.h"
#include "morlix/tree/scan.h"

namespace {

// A master can be passed here as well as a child, because errorText is read through the
// ControlModule part that both have. The result is 1, so a check in main can print its reason and
// leave with the failing exit status in one return.
int Fail(const char* step, const ControlModule& module) {
    std::printf("consumer: %s failed: %s\n", step, module.errorText);
    return 1;
}

}  // namespace

int main() {
    morlix::emu::Bridge& bridge = morlix::emu::Bus::Get().Attach(42);
    bridge.module.AddChild(2, 5);

    Morlix master;
    if (!master.Open(CM_MASTER_ID)) return Fail("Open", master);
    if (!master.GetModuleId() || master.id != 42) return Fail("GetModuleId", master);
    // The ID is asked for again after the change, so the 7 is compared only after a fresh exchange
    // with the master. The || order matters: a refused change ends the check before anything is
    // read.
    if (!master.SetModuleId(7) || !master.GetModuleId() || master.id != 7) {
        return Fail("SetModuleId", master);
    }

    ControlModule child;
    if (!child.Open(&master, 2, 5)) return Fail("child Open", child);
    if (!child.GetModuleId() || child.id != 5) return Fail("child GetModuleId", child);

    // Two ports and three IDs make six addresses to try, and the child attached above sits at just
    // one of them, 2:5.
    const morlix::tree::ScanResult found =
        morlix::tree::ScanChildren(master, morlix::tree::ScanCandidates({1, 2}, {4, 5, 6}));
    // The size is tested first, so children[0] is read only when it exists. The plan has a single
    // change, 5 to 6 on port 2, which collides with no other change and must be accepted.
    if (found.children.size() != 1 || found.children[0].port != 2 || found.children[0].id != 5 ||
        !morlix::tree::OrderPlan({{2, 5, 6}}).error.empty()) {
        std::printf("consumer: the scan found %zu children: %s\n", found.children.size(),
                    found.error.c_str());
        return 1;
    }

    master.Close();
    std::printf("consumer: master %d, child %d\n", master.id, child.id);
    return 0;
}
