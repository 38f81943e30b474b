// Prints the version the installed header gives, after checking that its
// numbers, its string and MORLIX_VERSION agree with one another.
#include "morlix/version.h"

#include <cstdio>
#include <cstring>

#if MORLIX_VERSION != \
    MORLIX_MAKE_VERSION(MORLIX_VERSION_MAJOR, MORLIX_VERSION_MINOR, MORLIX_VERSION_PATCH)
#error "MORLIX_VERSION disagrees with its parts"
#endif

int main() {
    char parts[32];
    std::snprintf(parts, sizeof parts, "%d.%d.%d", MORLIX_VERSION_MAJOR, MORLIX_VERSION_MINOR,
                  MORLIX_VERSION_PATCH);
    if (std::strcmp(parts, MORLIX_VERSION_STRING) != 0) {
        std::printf("MORLIX_VERSION_STRING %s, numbers %s\n", MORLIX_VERSION_STRING, parts);
        return 1;
    }
    std::printf("%s\n", MORLIX_VERSION_STRING);
    return 0;
}
