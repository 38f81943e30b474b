// The control of the full-bus workload in scripts/bench (bench/full_bus.py):
// what `morlix-emulated aux --set 5 --device index:0 --child 7:9` does, one
// child's aux byte written and read back, with the emulated bus kept as the
// store kept it before it read the file in one pass: the file read as a
// document (a first pass over the whole text for its bounds, then a
// document built and each member looked up in it) at the start, at every
// open and at every save; and at every save the whole bus made into a
// document and written out, and the file's own document parsed again, its
// one value set and the whole of it written back. The firmware and the D2XX
// calls are today's, so only the keeping differs.
//
// Exits 0 when the byte was written and read back, 1 otherwise.
#include <cstddef>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "fuzz/morlix/emulator/state_reference.h"
#include "morlix/emulator/emulator.h"
#include "morlix/emulator/state/emulated_state.h"
#include "morlix/emulator/state/state_files.h"
#include "morlix/emulator/state/state_json.h"
#include "morlix/master/morlix.h"

namespace {

namespace state = morlix::emu::state;
using json = nlohmann::ordered_json;

// The file as it is now and the bus it holds; false when it holds none.
bool ReadWhole(const std::string& path, std::string& text, morlix::emu::BusState& bus) {
    std::string error;
    std::string why;
    return state::ReadRegularFile(path, state::kMaxStateBytes, text, error) ==
               state::ReadResult::Ok &&
           morlix::fuzz::ReferenceParseState(text, bus, why) == state::ParseResult::Ok;
}

json ModuleJson(const morlix::emu::ModuleState& module) {
    std::string hex;
    char digits[3];
    for (const uint8_t byte : module.settings) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
    }
    return json{{"id", module.id}, {"aux", module.auxByte}, {"settings", hex}};
}

// The file's document with the one value the module took set in it,
// written out whole; false when the file no longer holds that module.
bool WithWrite(const std::string& text, const morlix::emu::BusState& now,
               const morlix::emu::ChangedModule& which, std::string& saved) {
    json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object() || which.bridge >= now.bridges.size()) return false;
    json& bridge = document["bridges"][which.bridge];
    const morlix::emu::BridgeState& ours = now.bridges[which.bridge];
    json& entry = which.child < 0 ? bridge["master"]
                                  : bridge["children"][static_cast<std::size_t>(which.child)];
    const morlix::emu::ModuleState& module =
        which.child < 0 ? ours.master : ours.children[static_cast<std::size_t>(which.child)].module;
    if (which.command == CM_CMD_SET_ID) {
        entry["id"] = module.id;
    } else if (which.command == CM_CMD_WRITE_AUX) {
        entry["aux"] = module.auxByte;
    } else {
        entry["settings"] = ModuleJson(module)["settings"];
    }
    saved = document.dump(2) + "\n";
    return true;
}

class WholeBusHolds : public morlix::emu::BridgeHolds {
  public:
    explicit WholeBusHolds(std::string path) : path_(std::move(path)) {}
    bool Hold(std::size_t index, morlix::emu::BridgeState& held) override {
        std::string text;
        morlix::emu::BusState bus;
        if (ReadWhole(path_, text, bus) && index < bus.bridges.size() &&
            bus.bridges[index].serialNumber == held.serialNumber) {
            held = std::move(bus.bridges[index]);
        }
        return true;
    }
    void Release(std::size_t) override {}
    bool HeldElsewhere(std::size_t, const std::string&) override { return false; }

  private:
    std::string path_;
};

}  // namespace

int main() {
    const std::string path = state::EmulatedStatePath();
    std::string text;
    morlix::emu::BusState loaded;
    if (path.empty() || !ReadWhole(path, text, loaded)) {
        std::fprintf(stderr, "morlix_full_bus_control: no sound bus in %s\n", path.c_str());
        return 1;
    }
    morlix::emu::Bus& bus = morlix::emu::Bus::Get();
    bus.Load(loaded);
    bus.SetBridgeHolds(std::make_shared<WholeBusHolds>(path));
    bus.SetChangeListener(
        [path](const morlix::emu::BusState& now, morlix::emu::ChangedModule& which) {
            std::string onDiskText;
            morlix::emu::BusState onDisk;
            if (!ReadWhole(path, onDiskText, onDisk)) return false;
            std::string saved = state::StateText(now);
            if (!WithWrite(onDiskText, now, which, saved)) return false;
            std::string error;
            return state::WriteAndReplace(path, ".tmp.", saved, error);
        });

    Morlix master;
    ControlModule child;
    const bool done = master.OpenBySerial("MLX00001") == 1 && child.Open(&master, 7, 9) == 1 &&
                      child.WriteAuxByte(5) == 1 && child.ReadAuxByte() == 1 && child.auxByte == 5;
    if (!done) std::fprintf(stderr, "morlix_full_bus_control: %s\n", child.errorText);
    master.Close();
    return done ? 0 : 1;
}
