// Talks to an emulated master and one child through the installed headers
// and libraries; exits 0 only when every exchange gave the expected answer.
#include <cstdio>

#include "morlix/emulator/emulator.h"
#include "morlix/master/morlix.h"
#include "morlix/module/control_module.h"

namespace {

int Fail(const char* step, const ControlModule& module) {
    std::printf("consumer: %s failed: %s\n", step, module.errorText);
    return 1;
}

}  // namespace

int main() {
    emu::Bridge& bridge = emu::Bus::Get().Attach(42);
    bridge.module.AddChild(2, 5);

    Morlix master;
    if (!master.Open(CM_MASTER_ID)) return Fail("Open", master);
    if (!master.GetModuleId() || master.id != 42) return Fail("GetModuleId", master);
    if (!master.SetModuleId(7) || !master.GetModuleId() || master.id != 7) {
        return Fail("SetModuleId", master);
    }

    ControlModule child;
    if (!child.Open(&master, 2, 5)) return Fail("child Open", child);
    if (!child.GetModuleId() || child.id != 5) return Fail("child GetModuleId", child);

    master.Close();
    std::printf("consumer: master %d, child %d\n", master.id, child.id);
    return 0;
}
