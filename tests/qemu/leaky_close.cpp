// A deliberately broken tty backend, for tests/qemu/mutations (variant
// leaky-tty-close): linked into morlix-guest-check-tty-leaky with
// -Wl,--wrap=close, it makes every close() of the backend give up on a tty
// that the kernel has hung up, as a backend would that takes a bridge gone
// for a descriptor already gone. The guest check's unplug cycles must see
// what it leaves open.
#include <poll.h>
#include <sys/stat.h>

extern "C" int __real_close(int fd);

extern "C" int __wrap_close(int fd) {
    struct stat node {};
    pollfd p{fd, POLLIN, 0};
    // A hung-up tty polls as POLLHUP at once, whatever it held.
    if (fstat(fd, &node) == 0 && S_ISCHR(node.st_mode) && poll(&p, 1, 0) == 1 &&
        (p.revents & POLLHUP) != 0)
        return 0;
    return __real_close(fd);
}
