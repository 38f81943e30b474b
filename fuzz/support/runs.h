// A file as the fuzz input gives it, with runs: so that a short input can
// stand for a long file (a value nested 200,000 deep, megabytes of blanks),
// the byte 0xFF and the three after it, C1 C2 B, stand for B repeated
// C1 + 256 * C2 times. Every other byte, and the bytes of a run cut short by
// the end of the input, stand for themselves. The file ends at `limit`
// bytes, as a reader that takes no more would end it. Runs are kept short
// enough that most inputs cost little, and long enough that a few reach
// any depth a parser could choke on.
#ifndef FUZZ_SUPPORT_RUNS_H
#define FUZZ_SUPPORT_RUNS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace morlix::fuzz {

constexpr uint8_t kRunMark = 0xFF;

inline std::string ExpandRuns(const uint8_t* data, std::size_t size, std::size_t limit) {
    std::string text;
    for (std::size_t at = 0; at < size && text.size() < limit;) {
        if (data[at] != kRunMark || size - at < 4) {
            text.push_back(static_cast<char>(data[at++]));
            continue;
        }
        const std::size_t count = data[at + 1] | (data[at + 2] << 8);
        const std::size_t room = limit - text.size();
        text.append(count < room ? count : room, static_cast<char>(data[at + 3]));
        at += 4;
    }
    return text;
}

}  // namespace morlix::fuzz

#endif  // FUZZ_SUPPORT_RUNS_H
