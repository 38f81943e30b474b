// morlix-emulated: the morlix command on the emulated bus, which persists
// between runs in the XDG state directory (shared with morlix-setid-emulated),
// so that every subcommand can be tried without hardware.
#include <iostream>

#include "morlix/emulator/state/emulated_state.h"
#include "programs/morlix/command.h"

int main(int argc, char** argv) {
    morlix::cli::Platform platform;
    platform.build = morlix::cli::doctor::Build::Emulated;
    // A program holds a bridge by a lock on its lock file, which names it.
    platform.heldThrough = [](const morlix::master::BridgeInfo& bridge) {
        return std::vector<std::string>{morlix::emu::state::EmulatedBridgeLockPath(bridge.serial)};
    };
    // The state is read, and a damaged file moved aside, only once the
    // arguments are known to be good: --help or a usage error touch nothing.
    return morlix::cli::RunCommand(
        argc, argv, std::cout, std::cerr,
        [] { return morlix::emu::state::PrepareEmulatedBus("morlix-emulated"); }, platform);
}
