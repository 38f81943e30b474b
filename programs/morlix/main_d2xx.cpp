// morlix-d2xx (morlix.exe on Windows): the morlix command on the vendor's
// D2XX library, loaded at run time. Before the first bridge is used it says
// when that library could have been replaced by another user, whose code
// would then run as this one.
#include <iostream>
#include <string>

#include "morlix/platform/vendor/d2xx_vendor.h"
#include "programs/morlix/command.h"

int main(int argc, char** argv) {
    return morlix::cli::RunCommand(argc, argv, std::cout, std::cerr, [](morlix::cli::Notes& notes) {
        if (const char* warning = morlix::platform::VendorLibraryWarning()) {
            notes.Note(std::string("warning: ") + warning);
        }
        return 0;
    });
}
