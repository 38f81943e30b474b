// Proves that a hardware backend and what it needs resolve at link time. It
// opens nothing: the machine that runs the test need not have a bridge.
#include <cstdio>

#include "morlix/master/morlix.h"

int main(int argc, char**) {
    Morlix master;
    // Never taken when run without arguments; it keeps Open, and with it the
    // backend's FT_ListDevices and FT_Open, in the program.
    if (argc > 1 && master.Open(CM_MASTER_ID)) master.Close();
    std::printf("consumer: hardware backend linked\n");
    return 0;
}
