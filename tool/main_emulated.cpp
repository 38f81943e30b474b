// morlix-setid-emulated: the dialogue of morlix-setid against the emulated
// bus, for trying the tool without hardware. The bus is kept between runs
// (tool/emulated_state.h), the same one that morlix-emulated shows; the
// dialogue opens its first master.
//
// Standard output carries the dialogue and nothing else, exactly as on
// hardware; trouble with the state file is reported on standard error.
#include <iostream>

#include "tool/dialogue.h"
#include "tool/emulated_state.h"

int main() {
    const int prepared = PrepareEmulatedBus("morlix-setid-emulated");
    if (prepared != 0) {
        return prepared;
    }
    return RunIdDialogue(std::cin, std::cout);
}
