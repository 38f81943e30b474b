// Where a device's text may be cut to fit a D2XX string field: only between
// UTF-8 characters, so that a long product string cut short is still text.
#ifndef MORLIX_PLATFORM_COMMON_TEXT_CUT_H
#define MORLIX_PLATFORM_COMMON_TEXT_CUT_H

#include <cstddef>

namespace morlix::platform {

// The length of `text` (`length` bytes) without a UTF-8 character that was
// cut off at its end: a lead byte in the last three bytes whose character
// needs more bytes than follow it. Bytes that are not UTF-8 (a lone
// continuation byte, Latin-1) stay as they are, so at most three bytes go.
inline std::size_t WithoutCutCharacter(const char* text, std::size_t length) {
    for (std::size_t back = 1; back <= 3 && back <= length; ++back) {
        const auto byte = static_cast<unsigned char>(text[length - back]);
        if ((byte & 0xC0) == 0x80) {
            continue;  // a continuation byte: its lead is further back
        }
        const std::size_t size = byte >= 0xF0 && byte <= 0xF4   ? 4
                                 : byte >= 0xE0 && byte <= 0xEF ? 3
                                 : byte >= 0xC2 && byte <= 0xDF ? 2
                                                                : 1;
        return size > back ? length - back : length;
    }
    return length;
}

// The length of `text` (`length` bytes) cut to at most `limit` bytes: a text
// that fits keeps every byte, valid UTF-8 or not; a longer one is cut at
// `limit`, less a character that the cut would split.
inline std::size_t TextCutLength(const char* text, std::size_t length, std::size_t limit) {
    return length <= limit ? length : WithoutCutCharacter(text, limit);
}

}  // namespace morlix::platform

#endif  // MORLIX_PLATFORM_COMMON_TEXT_CUT_H
