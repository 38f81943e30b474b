// morlix-setid: sets the module ID of the Morlix master on the first FTDI
// bridge found. Takes no arguments; the exit status is 1 when an ID was
// written and read back.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#endif

#include <iostream>

#include "programs/setid/dialogue.h"

int main() {
#ifdef _WIN32
    // The dialogue's texts end their lines as they always did, some in "\r\n"
    // and some in "\n": the same bytes on every system, not "\r\r\n".
    ::_setmode(::_fileno(stdout), _O_BINARY);
#endif
    return RunIdDialogue(std::cin, std::cout);
}
