// Where the tty backend finds sysfs and the device nodes. A test points them
// at a tree of its own, with pseudo-terminals standing in for the bridges.
#ifndef MORLIX_PLATFORM_TTY_TTY_ROOTS_H
#define MORLIX_PLATFORM_TTY_TTY_ROOTS_H

#include <string>

namespace morlix::platform::tty {

/// Makes the backend look for sysfs under `sysfs` and for the device nodes
/// (ttys and the usbfs nodes of port resets) under `dev`, instead of "/sys"
/// and "/dev", for every later call. Not for use while a device is open.
void SetSystemRoots(const std::string& sysfs, const std::string& dev);

}  // namespace morlix::platform::tty

#endif  // MORLIX_PLATFORM_TTY_TTY_ROOTS_H
