// morlix and morlix-tty: find, choose, scan and configure Morlix modules
// behind real FTDI bridges, through libftdi1 or the kernel's ftdi_sio ttys
// (the backend is chosen at link time, MORLIX_CLI_TTY_BUILD says which).
#include <iostream>

#include "programs/morlix/command.h"

int main(int argc, char** argv) {
    morlix::cli::Platform platform;
#ifdef MORLIX_CLI_TTY_BUILD
    platform.build = morlix::cli::doctor::Build::Tty;
#else
    platform.build = morlix::cli::doctor::Build::Libftdi;
#endif
    return morlix::cli::RunCommand(argc, argv, std::cout, std::cerr, nullptr, platform);
}
