// How many forwarding requests the emulated bus was sent: the tests that
// hold a whole-tree job to its fewest requests, or to none, count them so.
#ifndef TESTS_SUPPORT_FORWARDING_WRITES_H
#define TESTS_SUPPORT_FORWARDING_WRITES_H

#include <string>

#include "morlix/emulator/emulator.h"

namespace morlix::test {

// Log lines of forwarding requests (08 ...) written to any bridge.
inline int ForwardingWrites() {
    int count = 0;
    for (const std::string& line : morlix::emu::Bus::Get().LogOf("FT_Write(")) {
        const std::size_t comma = line.find(',');
        if (comma != std::string::npos && line.compare(comma + 1, 2, "08") == 0) ++count;
    }
    return count;
}

}  // namespace morlix::test

#endif  // TESTS_SUPPORT_FORWARDING_WRITES_H
