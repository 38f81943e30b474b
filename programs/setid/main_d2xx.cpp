// morlix-setid-d2xx (morlix-setid.exe on Windows): the ID dialogue on the
// vendor's D2XX library, loaded at run time. Before the dialogue opens the
// bridge it says, on standard error, when that library could have been
// replaced by another user, whose code would then run as this one.
#include <cstring>
#include <iostream>

#include "morlix/platform/vendor/d2xx_vendor.h"
#include "programs/setid/dialogue.h"

int main(int argc, char** argv) {
    morlix::setid::KeepDialogueBytesOnStdout();
    if (const char* warning = morlix::platform::vendor::VendorLibraryWarning()) {
        const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "morlix-setid";
        for (const char* separator = std::strpbrk(program, "/\\"); separator != nullptr;
             separator = std::strpbrk(program, "/\\")) {
            program = separator + 1;
        }
        std::cerr << program << ": warning: " << warning << '\n';
    }
    return morlix::setid::RunIdDialogue(std::cin, std::cout);
}
