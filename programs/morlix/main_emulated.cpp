// morlix-emulated: the morlix command on the emulated bus, which persists
// between runs in the XDG state directory (shared with morlix-setid-emulated),
// so that every subcommand can be tried without hardware.
#include <iostream>
#include <string>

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
    // What the bus's store says goes through the command, so that with
    // --json standard error holds one document.
    return morlix::cli::RunCommand(
        argc, argv, std::cout, std::cerr,
        [](morlix::cli::Notes& notes) {
            using morlix::emu::state::StateMessage;
            return morlix::emu::state::PrepareEmulatedBus(
                "morlix-emulated", 1, [&notes](StateMessage kind, const std::string& text) {
                    if (kind == StateMessage::Stop) {
                        notes.Stop(text);
                    } else {
                        notes.Note(text);
                    }
                });
        },
        platform);
}
