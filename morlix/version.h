/// \file
/// The version of the Morlix library a program was built against. The build
/// reads the project's version from the numbers below, so they are the CMake
/// package version (find_package(morlix 0.1)) and the pkg-config files'
/// Version too. Included as "morlix/version.h".
#ifndef MORLIX_VERSION_H
#define MORLIX_VERSION_H

/// Major version; before 1 a change of the minor version may change the interface.
#define MORLIX_VERSION_MAJOR 0
/// Minor version.
#define MORLIX_VERSION_MINOR 1
/// Patch version.
#define MORLIX_VERSION_PATCH 0
/// The version as "MAJOR.MINOR.PATCH"; a release changes it with the numbers above.
#define MORLIX_VERSION_STRING "0.1.0"

/// One number for comparisons: `#if MORLIX_VERSION >= MORLIX_MAKE_VERSION(0, 2, 0)`.
/// Packed as major << 16 | minor << 8 | patch, so each part may reach 255.
#define MORLIX_MAKE_VERSION(major, minor, patch) (((major) << 16) | ((minor) << 8) | (patch))
/// This version as MORLIX_MAKE_VERSION gives it.
#define MORLIX_VERSION \
    MORLIX_MAKE_VERSION(MORLIX_VERSION_MAJOR, MORLIX_VERSION_MINOR, MORLIX_VERSION_PATCH)

#endif /* MORLIX_VERSION_H */
