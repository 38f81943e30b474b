// morlix: finds, chooses, scans and configures Morlix modules behind real
// FTDI bridges (libftdi1).
#include <iostream>

#include "cli/command.h"

int main(int argc, char** argv) { return RunMorlixCommand(argc, argv, std::cout, std::cerr); }
