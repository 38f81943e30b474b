// morlix-setid-emulated: the dialogue of morlix-setid against the emulated
// bus, for trying the tool without hardware. The bus is kept between runs
// (morlix/emulator/state/emulated_state.h), the same one that morlix-emulated shows; the
// dialogue opens its first master.
//
// Standard output carries the dialogue and nothing else, exactly as on
// hardware; trouble with the state file is reported on standard error.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#endif

#include <iostream>

#include "morlix/emulator/state/emulated_state.h"
#include "programs/setid/dialogue.h"

int main() {
#ifdef _WIN32
    // The dialogue's texts end their lines as they always did, some in "\r\n"
    // and some in "\n": the same bytes on every system, not "\r\r\n".
    ::_setmode(::_fileno(stdout), _O_BINARY);
#endif
    if (PrepareEmulatedBus("morlix-setid-emulated") != 0) {
        // Exit status 1 is this program's word for "an ID was written and read
        // back"; a bus that could not be set up wrote nothing.
        return 0;
    }
    return RunIdDialogue(std::cin, std::cout);
}
