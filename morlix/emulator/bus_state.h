/// \file
/// What an emulated bus keeps between runs, as plain data: each bridge's USB
/// strings, its master and the master's children, and what every module
/// keeps. Bus::Load takes it and Bus::Snapshot gives it (morlix/emulator/bus.h);
/// the emulated programs keep it between runs (morlix/emulator/state/).
#ifndef MORLIX_EMULATOR_BUS_STATE_H
#define MORLIX_EMULATOR_BUS_STATE_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace morlix::emu {

/// Description (USB product string) of the bridges that Attach adds.
constexpr const char* kDefaultDescription = "Morlix USB bridge";

/// What a module keeps across power cycles: its ID, aux byte and settings.
struct ModuleState {
    uint8_t id = 1;                      ///< module ID, 0 to 254
    uint8_t auxByte = 0;                 ///< the auxiliary byte
    std::array<uint8_t, 12> settings{};  ///< the settings record, as commands 9 and 10 carry it
};

/// A child module and the port of its master that it sits on.
struct ChildState {
    uint8_t port = 1;    ///< the master's port it sits on
    ModuleState module;  ///< what it keeps
};

/// One bridge as it is kept between runs: its USB strings, its master and the
/// master's children (in the order they were attached).
struct BridgeState {
    std::string serialNumber;          ///< USB serial number
    std::string description;           ///< USB product string
    ModuleState master;                ///< the master behind the bridge
    std::vector<ChildState> children;  ///< the master's children, in attach order
};

/// A whole bus, bridge index order.
struct BusState {
    std::vector<BridgeState> bridges;  ///< in bridge index order
};

/// The bus that programs and the emulated tools start from:
///   bridge 0: serial "MLX00001", master ID 1, children on port 1 ID 5,
///             port 2 ID 5 and port 2 ID 12;
///   bridge 1: serial "MLX00002", master ID 2, a child on port 1 ID 3.
/// Both have the description kDefaultDescription; aux bytes and settings are 0.
BusState DefaultBusState();

}  // namespace morlix::emu

#endif  // MORLIX_EMULATOR_BUS_STATE_H
