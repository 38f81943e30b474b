// d2xx-vendor: the D2XX-shaped calls of morlix/platform/d2xx.h on the
// vendor's own D2XX library, loaded at run time (ftd2xx.dll on Windows,
// libftd2xx.so on Linux). Included as "morlix/platform/vendor/d2xx_vendor.h".
//
// The library is loaded at the first D2XX call (or PlatformBackendError),
// once, from the name or path in the environment variable
// MORLIX_D2XX_LIBRARY when it is set and not empty, else from the default
// name. Linux: dlopen with RTLD_NOW | RTLD_LOCAL, so a library that lacks a
// symbol it needs fails now and its names stay its own. Windows: the
// variable is read and the library loaded with the wide (UTF-16) calls, so
// a path outside the ANSI code page loads; a bare name is looked for only
// in the application's and the system's directories, never in the current
// one (LOAD_LIBRARY_SEARCH_DEFAULT_DIRS); an absolute path also lets its
// own directory supply what it depends on. The messages show the name in
// UTF-8, and a load that fails with Windows error 126 (not found) or 193
// (a library of the other bitness) says what that means and what to do.
//
// A relative path (a name with a separator, or on Windows a drive, that is
// not absolute) is refused on both, before anything is loaded, with "the
// D2XX library NAME could not be loaded (a relative path is never loaded;
// give an absolute one)": it would be found from the current directory. On
// Linux a path that names anything but a regular file (a FIFO would hold
// the loader for ever) is refused too, "... (not a regular file)"; and once
// loaded, VendorLibraryWarning says when the file the loader took, or its
// directory, could have been replaced by another user.
//
// Every call of the vendor's goes through a table of function pointers that
// the backend fills by name, so the FT_* names defined here (in the program)
// and those of the library (inside it) never meet. That holds as long as the
// program does not export its own symbols: do not link a program with this
// backend with -rdynamic (CMake: ENABLE_EXPORTS), or the library's own calls
// to its FT_* names could land in ours.
//
// A library that cannot be loaded, or that lacks one of the twelve calls it
// needs, makes every D2XX call fail with kVendorUnavailable and
// PlatformBackendError say which (a library without FT_GetLatencyTimer is
// used all the same, and FT_GetLatencyTimer answers FT_NOT_SUPPORTED), such
// as "the D2XX library libftd2xx.so could not be loaded
// (libftd2xx.so: cannot open shared object file: No such file or directory)"
// or "the D2XX library ftd2xx.dll lacks FT_Purge".
//
// What passes, and what is not trusted:
//   - Handles are ours, from a table that maps each to the library's handle,
//     so a closed or unknown handle gives FT_INVALID_HANDLE and never reaches
//     the library.
//   - Values go on as the caller gives them, but for a latency timer of 0:
//     the library is asked for 0, then 1, then 2, and the first it takes
//     stays, since the guide documents 2 to 255 ms and a library that holds
//     to that would leave the chip at 16 ms. Statuses come back unchanged,
//     the vendor's numbers being d2xx.h's.
//   - Counts the library reports are checked: a read or write that claims
//     more bytes than asked fails with FT_OTHER_ERROR and a count of 0; a write that reports FT_OK
//     for fewer bytes than given fails with FT_FAILED_TO_WRITE_DEVICE and that count.
//   - FT_GetDeviceInfoDetail asks the library with buffers of its own (16
//     and 64 bytes), ends the strings itself and copies them, so null
//     pointers still skip items as d2xx.h allows. Flags, type, ID and
//     location come as the library reports them; the location's encoding is
//     the vendor's own (see "Location IDs" in d2xx.h).
//   - FT_ListDevices passes only FT_LIST_NUMBER_ONLY, FT_OpenEx only the
//     three FT_OPEN_BY_* ways and FT_Purge only masks of FT_PURGE_RX and
//     FT_PURGE_TX; anything else is refused before the library sees it, as
//     the other backends refuse it.
//
// The tests run this backend against a stand-in library built from the
// emulator (tests/morlix/platform/standin/) with the declarations of
// vendor_api.h. They prove the loading, the checks and the passing on, but
// not that those declarations match the vendor's real library: an ABI that
// differs from the vendor's would not show there.
#ifndef MORLIX_PLATFORM_VENDOR_D2XX_VENDOR_H
#define MORLIX_PLATFORM_VENDOR_D2XX_VENDOR_H

#include "morlix/platform/d2xx.h"

namespace morlix::platform::vendor {

// The environment variable that names the vendor's library.
constexpr const char* kD2xxLibraryVariable = "MORLIX_D2XX_LIBRARY";

// What every D2XX call returns while the library is missing or incomplete.
constexpr FT_STATUS kVendorUnavailable = FT_OTHER_ERROR;

// Loads the library if no call has yet, and returns why it may not be the
// library meant, or null: on Linux, when the file the loader took belongs
// to a user other than this one and root or can be written by group or
// others, or its directory can (and is not sticky), such as "the D2XX
// library /opt/ftdi/libftd2xx.so can be replaced by other users (owner 0,
// mode 0666)". Whatever the library does, it does as this user: the
// programs show the warning before they use a bridge. Always null on
// Windows, where who may write is the access list's. The text stays valid
// for the rest of the run.
const char* VendorLibraryWarning();

// Loads the library if no call has yet, and returns the file it was loaded
// from, as an absolute path in UTF-8 (a bare name as the loader found it),
// or null when it did not load or the system does not tell. `morlix
// doctor` shows it. The text stays valid for the rest of the run.
const char* VendorLibraryPath();

}  // namespace morlix::platform::vendor

#endif  // MORLIX_PLATFORM_VENDOR_D2XX_VENDOR_H
