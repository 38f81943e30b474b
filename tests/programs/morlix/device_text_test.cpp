// Device text as the command shows it: escaped for a terminal, valid for
// JSON, measured in the columns a terminal gives it.
#include "programs/morlix/device_text.h"

#include <gtest/gtest.h>

#include <string>

namespace morlix::cli::test {
namespace {

TEST(DeviceText, ControlCharactersAndBadBytesAreEscapedForATerminal) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"MLX00001", "MLX00001"},
        {"MLX\x1b[2J", "MLX\\x1b[2J"},                  // would clear the screen
        {"two\nlines\r\t", "two\\x0alines\\x0d\\x09"},  // would break a table
        {std::string("a\0b", 3), "a\\x00b"},
        {"del\x7f", "del\\x7f"},
        {"c1 \xc2\x9b"
         "2J",
         "c1 \\xc2\\x9b2J"},  // CSI in its 8-bit form
        {"Br\xc3\xbc"
         "cke \xe2\x9c\x93 \xe6\x97\xa5\xe6\x9c\xac",
         "Br\xc3\xbc"
         "cke \xe2\x9c\x93 \xe6\x97\xa5\xe6\x9c\xac"},  // UTF-8 stays
        {"cut \xe6\x97", "cut \\xe6\\x97"},             // a character cut short
        {"latin1 \xe9t\xe9", "latin1 \\xe9t\\xe9"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"back\\slash", "back\\slash"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TerminalText(c.text), c.shown) << c.text;
        EXPECT_EQ(NeedsEscaping(c.text), c.text != c.shown) << c.text;
    }
}

TEST(DeviceText, BadBytesBecomeReplacementCharactersForJson) {
    const std::string replacement = "\xef\xbf\xbd";
    EXPECT_EQ(JsonText("Br\xc3\xbc"
                       "cke\x1b"),
              "Br\xc3\xbc"
              "cke\x1b");  // JSON escapes ESC itself
    EXPECT_EQ(JsonText("cut \xe6\x97"), "cut " + replacement + replacement);
    EXPECT_EQ(JsonText("\xff"
                       "a\x80"),
              replacement + "a" + replacement);
    EXPECT_EQ(JsonText("\xf4\x90\x80\x80"), replacement + replacement + replacement + replacement);
}

TEST(DeviceText, WidthCountsColumnsNotBytes) {
    struct Case {
        std::string text;
        std::size_t width;
    };
    const Case cases[] = {
        {"", 0},
        {"INDEX", 5},
        {"Br\xc3\xbc"
         "cke",
         6},
        {"\xe2\x9c\x93", 1},              // check mark
        {"\xe6\x97\xa5\xe6\x9c\xac", 4},  // two CJK ideographs, two columns each
        {"e\xcc\x81", 1},                 // e and a combining acute accent
        {"\xef\xbc\xa1", 2},              // full-width A
        {"\xf0\x9f\x94\x8c", 2},          // emoji
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DisplayWidth(c.text), c.width) << c.text;
    }
    EXPECT_EQ(PadToWidth("\xe6\x97\xa5", 4), "\xe6\x97\xa5  ");
    EXPECT_EQ(PadToWidth("toolong", 3), "toolong");
}

}  // namespace
}  // namespace morlix::cli::test
