// morlix-setid-emulated: the dialogue of morlix-setid against the emulated
// bus, for trying the tool without hardware. The bus is kept between runs
// (morlix/emulator/state/emulated_state.h), the same one that morlix-emulated shows; the
// dialogue opens its first master.
//
// Standard output carries the dialogue and nothing else, exactly as on
// hardware; trouble with the state file is reported on standard error.
#include <iostream>

#include "morlix/emulator/state/emulated_state.h"
#include "programs/setid/dialogue.h"

int main() {
    morlix::setid::KeepDialogueBytesOnStdout();
    // Exit status 1 is this program's word for "an ID was written and read
    // back"; a bus that could not be set up, or stops it later, wrote nothing.
    if (morlix::emu::state::PrepareEmulatedBus("morlix-setid-emulated", 0) != 0) {
        return 0;
    }
    return morlix::setid::RunIdDialogue(std::cin, std::cout);
}
