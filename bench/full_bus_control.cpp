// The control of the full-bus workload in scripts/bench (bench/full_bus.py):
// what `morlix-emulated aux --set 5 --device index:0 --child 7:9` does, one
// child's aux byte written and read back, with the emulated bus kept the
// way that grows with the bus: the state file parsed whole at every open
// and every save, and the whole bus written back at every save. The bus is
// set up as the emulated programs set it up, so only the keeping differs.
//
// Exits 0 when the byte was written and read back, 1 otherwise.
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "morlix/emulator/emulator.h"
#include "morlix/emulator/state/emulated_state.h"
#include "morlix/emulator/state/state_files.h"
#include "morlix/emulator/state/state_json.h"
#include "morlix/master/morlix.h"

namespace {

// The bus as the file holds it now, parsed whole; false when it holds none.
bool ReadWhole(const std::string& path, morlix::emu::BusState& bus) {
    std::string text;
    std::string error;
    std::string why;
    return morlix::emu::state::ReadRegularFile(path, morlix::emu::state::kMaxStateBytes, text,
                                               error) == morlix::emu::state::ReadResult::Ok &&
           morlix::emu::state::ParseState(text, bus, why) == morlix::emu::state::ParseResult::Ok;
}

class WholeBusHolds : public morlix::emu::BridgeHolds {
  public:
    explicit WholeBusHolds(std::string path) : path_(std::move(path)) {}
    bool Hold(std::size_t index, morlix::emu::BridgeState& state) override {
        morlix::emu::BusState bus;
        if (ReadWhole(path_, bus) && index < bus.bridges.size()) state = bus.bridges[index];
        return true;
    }
    void Release(std::size_t) override {}
    bool HeldElsewhere(std::size_t, const std::string&) override { return false; }

  private:
    std::string path_;
};

}  // namespace

int main() {
    if (morlix::emu::state::PrepareEmulatedBus("morlix_full_bus_control") != 0) return 1;
    const std::string path = morlix::emu::state::EmulatedStatePath();
    morlix::emu::Bus& bus = morlix::emu::Bus::Get();
    bus.SetBridgeHolds(std::make_shared<WholeBusHolds>(path));
    bus.SetChangeListener([path](const morlix::emu::BusState& now, morlix::emu::ChangedModule&) {
        morlix::emu::BusState onDisk;
        std::string error;
        ReadWhole(path, onDisk);
        return morlix::emu::state::WriteAndReplace(path, ".tmp.",
                                                   morlix::emu::state::StateText(now), error);
    });

    Morlix master;
    ControlModule child;
    const bool done = master.OpenBySerial("MLX00001") == 1 && child.Open(&master, 7, 9) == 1 &&
                      child.WriteAuxByte(5) == 1 && child.ReadAuxByte() == 1 && child.auxByte == 5;
    if (!done) std::fprintf(stderr, "morlix_full_bus_control: %s\n", child.errorText);
    master.Close();
    return done ? 0 : 1;
}
