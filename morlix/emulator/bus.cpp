/*
 * Builds the emulated bus, clears it, copies it to and from plain state structs, and passes module
 * writes on to a change listener. Public methods take the bus mutex and hand the work to the
 * Locked helpers. Those call each other freely, because the mutex is not recursive and taking it
 * twice on one thread would hang. Methods that need bridges first call SetUpLocked, which loads
 * the default bus if nothing has been set up. Firmware writes come back in through ModuleWrote,
 * which finds the module and asks the listener whether the write stands.
 */
#include "morlix/emulator/bus.h"

#include <cstdio>
#include <cstring>

namespace morlix::emu {

namespace {

ModuleState StateOf(const ModuleFirmware& module) {
    ModuleState state;
    state.id = module.id;
    state.auxByte = module.auxByte;
    // The byte count comes from the firmware's array, here and in Restore, so the settings array
    // in ModuleState must be at least that long.
    std::memcpy(state.settings.data(), module.settings, sizeof module.settings);
    return state;
}

void Restore(ModuleFirmware& module, const ModuleState& state) {
    module.id = state.id;
    module.auxByte = state.auxByte;
    std::memcpy(module.settings, state.settings.data(), sizeof module.settings);
}

// What the bridge's modules keep, when its children are the ones the bus has.
void TakeModules(Bridge& bridge, const BridgeState& state) {
    const auto& children = bridge.module.Children();
    // The count and then each port are compared before anything is written, so a state that does
    // not fit leaves the master and the children untouched.
    if (state.children.size() != children.size()) return;
    for (std::size_t c = 0; c < children.size(); ++c) {
        if (state.children[c].port != children[c].first) return;
    }
    Restore(bridge.module, state.master);
    for (std::size_t c = 0; c < children.size(); ++c) {
        Restore(*children[c].second, state.children[c].module);
    }
}

BridgeState StateOf(const Bridge& bridge) {
    BridgeState state;
    state.serialNumber = bridge.serialNumber;
    state.description = bridge.description;
    state.master = StateOf(bridge.module);
    const auto& children = bridge.module.Children();
    state.children.reserve(children.size());
    for (const auto& child : children) {
        ChildState childState;
        childState.port = child.first;
        childState.module = StateOf(*child.second);
        state.children.push_back(childState);
    }
    return state;
}

std::string DefaultSerial(std::size_t index) {
    char text[16];
    // The modulo keeps the number to five digits, so the text always fits the buffer: index 0
    // gives MLX00001, and index 99999 wraps to MLX00000.
    std::snprintf(text, sizeof text, "MLX%05u", static_cast<unsigned>((index + 1) % 100000));
    return text;
}

// Bus 1 + i / 15, port i % 15 + 1, in the location-ID encoding of d2xx.h.
uint32_t DefaultLocation(std::size_t index) {
    // Index 14 is bus 1, port 15, and index 15 is bus 2, port 1. Ports start at 1, and the mask
    // keeps the bus number within eight bits.
    const uint32_t busNumber = static_cast<uint32_t>(1 + index / 15) & 0xFF;
    const uint32_t port = static_cast<uint32_t>(index % 15 + 1);
    return busNumber << FT_LOCATION_BUS_SHIFT |
           port << (FT_LOCATION_BUS_SHIFT - FT_LOCATION_PORT_BITS);
}

}  // namespace

BusState DefaultBusState() {
    BusState state;
    BridgeState first;
    first.serialNumber = "MLX00001";
    first.description = kDefaultDescription;
    first.master.id = 1;
    // Each pair is a port and then a module ID. Ports may repeat: two children here sit on port 2,
    // told apart by their IDs 5 and 12.
    for (const auto& child : {std::pair<uint8_t, uint8_t>{1, 5}, {2, 5}, {2, 12}}) {
        ChildState childState;
        childState.port = child.first;
        childState.module.id = child.second;
        first.children.push_back(childState);
    }
    BridgeState second;
    second.serialNumber = "MLX00002";
    second.description = kDefaultDescription;
    second.master.id = 2;
    ChildState lone;
    lone.port = 1;
    lone.module.id = 3;
    second.children.push_back(lone);
    state.bridges.push_back(first);
    state.bridges.push_back(second);
    return state;
}

Bus& Bus::Get() {
    static Bus bus;
    return bus;
}

void Bus::ClearLocked() {
    // Marks even an emptied bus as set up, so that a later SetUpLocked does not fill it with the
    // default bridges.
    setUp_ = true;
    if (holds_) {
        // Must run before sessions_ is emptied, since the sessions are what tells which bridges
        // are held.
        for (const auto& session : sessions_) holds_->Release(session.second);
    }
    bridges_.clear();
    log_.clear();
    faults_.clear();
    sessions_.clear();
    deviceInfo_.clear();
    deviceInfoTaken_ = false;
    mainThread_ = std::this_thread::get_id();
    mainNowNs_ = 0;
    latestNs_ = 0;
    ++generation_;  // every other thread's clock starts afresh
    // nextHandle_ runs on: handles from before stay invalid.
}

void Bus::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    ClearLocked();
}

Bridge& Bus::AttachLocked(uint8_t moduleId, bool openable) {
    setUp_ = true;
    const std::size_t index = bridges_.size();
    // Bridges live behind unique_ptr so that their addresses survive growth of the vector.
    // References from Attach and the address comparison in ModuleWrote depend on that.
    bridges_.push_back(std::make_unique<Bridge>(moduleId));
    Bridge& added = *bridges_.back();
    added.openable = openable;
    added.serialNumber = DefaultSerial(index);
    added.locationId = DefaultLocation(index);
    added.module.SetWriteListener([this](ModuleFirmware& module) { return ModuleWrote(module); });
    return added;
}

Bridge& Bus::Attach(uint8_t moduleId, bool openable) {
    std::lock_guard<std::mutex> lock(mutex_);
    return AttachLocked(moduleId, openable);
}

void Bus::LoadLocked(const BusState& state) {
    ClearLocked();
    for (const BridgeState& saved : state.bridges) {
        // The serial number that AttachLocked derives from the index is replaced by the saved one,
        // while the location ID stays the one for the index.
        Bridge& added = AttachLocked(saved.master.id, true);
        added.serialNumber = saved.serialNumber;
        added.description = saved.description;
        Restore(added.module, saved.master);
        for (const ChildState& child : saved.children) {
            // Children are added in saved order, which matters because TakeModules and
            // ChangedModule::child go by position.
            Restore(added.module.AddChild(child.port, child.module.id), child.module);
        }
    }
}

void Bus::Load(const BusState& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    LoadLocked(state);
}

void Bus::LoadDefault() { Load(DefaultBusState()); }

void Bus::SetUpLocked() {
    // LoadLocked sets setUp_ through ClearLocked, so the default is loaded at most once. Load
    // would not do here, because the caller already holds the mutex.
    if (!setUp_) LoadLocked(DefaultBusState());
}

BusState Bus::SnapshotLocked() const {
    BusState state;
    state.bridges.reserve(bridges_.size());
    for (const auto& bridge : bridges_) state.bridges.push_back(StateOf(*bridge));
    return state;
}

BusState Bus::Snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    SetUpLocked();
    return SnapshotLocked();
}

void Bus::SetChangeListener(ChangeListener listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    changeListener_ = std::move(listener);
}

void Bus::SetBridgeHolds(std::shared_ptr<BridgeHolds> holds) {
    std::lock_guard<std::mutex> lock(mutex_);
    holds_ = std::move(holds);
}

// Runs inside the firmware, so with the lock held when the write came through
// D2XX (or on the test's own thread when a test feeds the firmware directly).
bool Bus::ModuleWrote(ModuleFirmware& module) {
    if (!changeListener_) return true;
    ChangedModule which;
    // Execute has just logged the write's code.
    which.command = module.commands.empty() ? 0 : module.commands.back();
    bool found = false;
    // The inner break leaves only the loop over the children; the test of found in this condition
    // is what ends the search over bridges.
    for (std::size_t b = 0; b < bridges_.size() && !found; ++b) {
        ModuleFirmware& master = bridges_[b]->module;
        if (&master == &module) {
            which.bridge = b;
            found = true;
            break;
        }
        const auto& children = master.Children();
        for (std::size_t c = 0; c < children.size(); ++c) {
            if (children[c].second.get() == &module) {
                which.bridge = b;
                which.child = static_cast<int>(c);
                found = true;
                break;
            }
        }
    }
    // A grandchild keeps nothing that the bus state holds.
    if (!found) return true;
    which.answerWithinMs = bridges_[which.bridge]->readTimeoutMs;
    // The snapshot lists bridges and children in the same order as the loops above, so the indices
    // in which point straight into it.
    const bool kept = changeListener_(SnapshotLocked(), which);
    // The return value can only say kept or not kept, so the wish for no answer travels in this
    // flag, which BusAccess::Write picks up after the firmware returns. Clearing answers has no
    // effect on a write that is kept.
    if (!kept && !which.answers) withholdAnswer_ = true;
    return kept;
}

// Another program's hold refuses the bridge as a real bridge's owner does.
bool Bus::HoldLocked(std::size_t index) {
    if (!holds_) return true;
    // The hook works on a copy, so a refused hold changes nothing in the modules.
    BridgeState state = StateOf(*bridges_[index]);
    if (!holds_->Hold(index, state)) return false;
    TakeModules(*bridges_[index], state);
    return true;
}

Bridge& Bus::bridge(std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    SetUpLocked();
    return *bridges_.at(index);
}

std::size_t Bus::BridgeCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    SetUpLocked();
    return bridges_.size();
}

void Bus::FailCall(const std::string& function, FT_STATUS status, int times) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Zero removes a pending fault. Any other count replaces an earlier fault for the same
    // function instead of adding to it.
    if (times == 0) {
        faults_.erase(function);
        return;
    }
    faults_[function] = {status, times};
}

std::vector<std::string> Bus::Log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

void Bus::ClearLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
}

std::vector<std::string> Bus::LogOf(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    for (const auto& line : log_) {
        // A plain text match: "FT_Open" also returns the FT_OpenEx lines, "FT_Open(" does not, and
        // an empty prefix returns the whole log.
        if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
    }
    return lines;
}

int Bus::OpenHandles() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(sessions_.size());
}

// NowNs takes the lock itself. The division rounds down, so 1,999,999 ns reads as 1 ms.
uint64_t Bus::NowMs() { return NowNs() / 1000000; }

ModelNs Bus::NowNs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return latestNs_;
}

}  // namespace morlix::emu
