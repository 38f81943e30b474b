/// \file
/// The version of the Morlix library a program was built against, generated
/// from the project's version: the same as the CMake package version
/// (find_package(morlix 0.1)) and the pkg-config files' Version.
/// Included as "morlix/version.h".
#ifndef MORLIX_VERSION_H
#define MORLIX_VERSION_H

/// Major version; before 1 a change of the minor version may change the interface.
#define MORLIX_VERSION_MAJOR @PROJECT_VERSION_MAJOR@
/// Minor version.
#define MORLIX_VERSION_MINOR @PROJECT_VERSION_MINOR@
/// Patch version.
#define MORLIX_VERSION_PATCH @PROJECT_VERSION_PATCH@
/// The version as "MAJOR.MINOR.PATCH", such as "@PROJECT_VERSION@".
#define MORLIX_VERSION_STRING "@PROJECT_VERSION@"

/// One number for comparisons: `#if MORLIX_VERSION >= MORLIX_MAKE_VERSION(0, 2, 0)`.
/// Packed as major << 16 | minor << 8 | patch, so each part may reach 255.
#define MORLIX_MAKE_VERSION(major, minor, patch) (((major) << 16) | ((minor) << 8) | (patch))
/// This version as MORLIX_MAKE_VERSION gives it.
#define MORLIX_VERSION \
    MORLIX_MAKE_VERSION(MORLIX_VERSION_MAJOR, MORLIX_VERSION_MINOR, MORLIX_VERSION_PATCH)

#endif /* MORLIX_VERSION_H */
