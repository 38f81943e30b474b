// The writes among the frames a host sends a master, as a frame trace sees
// them: a master's own write (commands 4, 7 and 9: its ID, aux byte,
// settings), or each such child request inside a forwarding request. For
// the tests that promise a run writes nothing, or exactly so much.
#ifndef TESTS_SUPPORT_WRITING_FRAMES_H
#define TESTS_SUPPORT_WRITING_FRAMES_H

#include <cstddef>
#include <cstdint>

namespace morlix::test {

inline bool Writes(uint8_t command) { return command == 4 || command == 7 || command == 9; }

/// The writes in one frame of `length` bytes sent to a master; a forwarding
/// request's sub-requests are walked by their own lengths, no further than
/// the frame.
inline int WritingFramesIn(const uint8_t* frame, std::size_t length) {
    if (length == 0) return 0;
    if (frame[0] != 8) return Writes(frame[0]) ? 1 : 0;
    int writes = 0;
    std::size_t at = 2;
    for (unsigned n = 0; length > 1 && n < frame[1] && at + 6 < length; ++n) {
        const std::size_t frameLength = frame[at + 2] | frame[at + 3] << 8;
        writes += Writes(frame[at + 6]) ? 1 : 0;
        at += 6 + frameLength;
    }
    return writes;
}

}  // namespace morlix::test

#endif  // TESTS_SUPPORT_WRITING_FRAMES_H
