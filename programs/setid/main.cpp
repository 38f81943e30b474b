// morlix-setid: sets the module ID of the Morlix master on the first FTDI
// bridge found. Takes no arguments; the exit status is 1 when an ID was
// written and read back.
#include <iostream>

#include "programs/setid/dialogue.h"

int main() {
    morlix::setid::KeepDialogueBytesOnStdout();
    return morlix::setid::RunIdDialogue(std::cin, std::cout);
}
