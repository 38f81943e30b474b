// Cutting device texts to fit D2XX fields: between UTF-8 characters only,
// and bytes that are not UTF-8 cut where they fall.
#include "morlix/platform/common/text_cut.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using morlix::platform::TextCutLength;

TEST(TextCutLength, CutsOnlyBetweenCharacters) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::size_t length;
    };
    const Case cases[] = {
        {"abc", 5, 3},                     // fits: untouched
        {"abcdef", 4, 4},                  // ASCII: cut at the limit
        {"ab\xc3\xbc", 4, 4},              // fits exactly, ends in a whole ü
        {"ab\xc3\xbc", 3, 2},              // ü split: cut before it
        {"a\xe6\x97\xa5z", 2, 1},          // 日 split after its lead byte
        {"a\xe6\x97\xa5z", 3, 1},          // ... after two of its three bytes
        {"a\xe6\x97\xa5z", 4, 4},          // whole
        {"\xf0\x9f\x98\x80!", 3, 0},       // a four-byte character, nothing before it
        {"\xf0\x9f\x98\x80!", 4, 4},       //
        {"ab\x80\x80\x80\x80\x80", 5, 5},  // continuation bytes without a lead: cut as bytes
        {"abc\xe9xyz", 4, 3},              // Latin-1 é looks like a lead byte: given up
        {"ab\xc3", 2, 2},                  //
        {"ab\xff\xff", 3, 3},              // never a UTF-8 byte
        {"", 0, 0},
        {"x", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TextCutLength(c.text.data(), c.text.size(), c.limit), c.length)
            << '"' << c.text << "\" to " << c.limit;
    }
}

}  // namespace
