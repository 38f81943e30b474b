// morlix-emulated: the morlix command on the emulated bus, which persists
// between runs in the XDG state directory (shared with morlix-setid-emulated),
// so that every subcommand can be tried without hardware.
#include <iostream>

#include "cli/command.h"
#include "tool/emulated_state.h"

int main(int argc, char** argv) {
    if (const int status = PrepareEmulatedBus("morlix-emulated")) {
        return status;
    }
    return RunMorlixCommand(argc, argv, std::cout, std::cerr);
}
