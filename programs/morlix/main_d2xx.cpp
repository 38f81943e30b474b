// morlix-d2xx (morlix.exe on Windows): the morlix command on the vendor's
// D2XX library, loaded at run time. Before the first bridge is used it says
// when that library could have been replaced by another user, whose code
// would then run as this one.
#include <cstring>
#include <iostream>

#include "morlix/platform/vendor/d2xx_vendor.h"
#include "programs/morlix/command.h"

int main(int argc, char** argv) {
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "morlix";
    for (const char* separator = std::strpbrk(program, "/\\"); separator != nullptr;
         separator = std::strpbrk(program, "/\\")) {
        program = separator + 1;
    }
    return morlix::cli::RunCommand(argc, argv, std::cout, std::cerr, [program] {
        if (const char* warning = morlix::platform::vendor::VendorLibraryWarning()) {
            std::cerr << program << ": warning: " << warning << '\n';
        }
        return 0;
    });
}
