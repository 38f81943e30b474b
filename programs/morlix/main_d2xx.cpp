// morlix-d2xx (morlix.exe on Windows): the morlix command on the vendor's
// D2XX library, loaded at run time. Before the first bridge is used it says
// when that library could have been replaced by another user, whose code
// would then run as this one; doctor hears from the backend which library
// it loaded and how that went.
#include <cstring>
#include <iostream>

#include "morlix/platform/d2xx.h"
#include "morlix/platform/vendor/d2xx_vendor.h"
#include "programs/morlix/command.h"

int main(int argc, char** argv) {
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "morlix";
    for (const char* separator = std::strpbrk(program, "/\\"); separator != nullptr;
         separator = std::strpbrk(program, "/\\")) {
        program = separator + 1;
    }
    morlix::cli::Platform platform;
    platform.build = morlix::cli::doctor::Build::Vendor;
    // The backend loads the library by its own rules; doctor's search only
    // says where it would be found.
    platform.loadVendorLibrary = [](const std::string&) {
        morlix::cli::doctor::LibraryLoad load;
        const char* error = PlatformBackendError();
        load.loaded = error == nullptr;
        if (error != nullptr) load.error = error;
        if (const char* path = morlix::platform::vendor::VendorLibraryPath()) load.path = path;
        if (const char* warning = morlix::platform::vendor::VendorLibraryWarning()) {
            load.warning = warning;
        }
        return load;
    };
    return morlix::cli::RunCommand(
        argc, argv, std::cout, std::cerr,
        [program] {
            if (const char* warning = morlix::platform::vendor::VendorLibraryWarning()) {
                std::cerr << program << ": warning: " << warning << '\n';
            }
            return 0;
        },
        platform);
}
