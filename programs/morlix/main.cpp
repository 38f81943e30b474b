// morlix and morlix-tty: find, choose, scan and configure Morlix modules
// behind real FTDI bridges, through libftdi1 or the kernel's ftdi_sio ttys
// (the backend is chosen at link time).
#include <iostream>

#include "programs/morlix/command.h"

int main(int argc, char** argv) { return RunMorlixCommand(argc, argv, std::cout, std::cerr); }
