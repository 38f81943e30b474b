// morlix, morlix-tty and morlix-d2xx: find, choose, scan and configure Morlix
// modules behind real FTDI bridges, through libftdi1, the kernel's ftdi_sio
// ttys or the vendor's D2XX library (the backend is chosen at link time).
#include <iostream>

#include "programs/morlix/command.h"

int main(int argc, char** argv) {
    return morlix::cli::RunCommand(argc, argv, std::cout, std::cerr);
}
