#include "programs/morlix/device_text.h"

#include <cstdint>
#include <iterator>

namespace morlix::cli {
namespace {

// Reads the UTF-8 character at `text[at]` into `code` and returns its length
// in bytes, or 0 when the bytes there are not one (a stray continuation
// byte, a cut character, an overlong form, a surrogate, above U+10FFFF).
std::size_t DecodeAt(const std::string& text, std::size_t at, char32_t& code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    std::size_t size = 0;
    char32_t min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2, min = 0x80, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3, min = 0x800, code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4, min = 0x10000, code = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() - at < size) {
        return 0;
    }
    for (std::size_t i = 1; i < size; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
        code = code << 6 | (byte(at + i) & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return size;
}

bool IsControl(char32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

// Ranges of code points, first and last, sorted.
struct Range {
    char32_t first;
    char32_t last;
};

bool InRanges(char32_t code, const Range* begin, const Range* end) {
    for (const Range* r = begin; r != end && r->first <= code; ++r) {
        if (code <= r->last) {
            return true;
        }
    }
    return false;
}

// Combining marks and zero-width characters of the scripts a product string
// is likely to hold; a rarer one counts a column too many, never a wrap.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD},   {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},   {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064},   {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// East Asian wide and full-width characters, and the emoji drawn two wide.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
    {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
    {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
};

void AppendEscape(std::string& out, unsigned char byte) {
    static const char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
}

}  // namespace

std::string TerminalText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        char32_t code = 0;
        const std::size_t size = DecodeAt(text, at, code);
        if (size == 0) {
            AppendEscape(out, static_cast<unsigned char>(text[at]));
            ++at;
            continue;
        }
        if (IsControl(code)) {
            for (std::size_t i = 0; i < size; ++i) {
                AppendEscape(out, static_cast<unsigned char>(text[at + i]));
            }
        } else {
            out.append(text, at, size);
        }
        at += size;
    }
    return out;
}

bool NeedsEscaping(const std::string& text) { return TerminalText(text) != text; }

std::string JsonText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        char32_t code = 0;
        const std::size_t size = DecodeAt(text, at, code);
        if (size == 0) {
            out += "\xEF\xBF\xBD";
            ++at;
        } else {
            out.append(text, at, size);
            at += size;
        }
    }
    return out;
}

std::size_t DisplayWidth(const std::string& text) {
    std::size_t width = 0;
    for (std::size_t at = 0; at < text.size();) {
        char32_t code = 0;
        const std::size_t size = DecodeAt(text, at, code);
        if (size == 0) {
            ++width;  // shown as one replacement character, if at all
            ++at;
            continue;
        }
        at += size;
        if (InRanges(code, std::begin(kZeroWidth), std::end(kZeroWidth))) {
            continue;
        }
        width += InRanges(code, std::begin(kWide), std::end(kWide)) ? 2 : 1;
    }
    return width;
}

std::string PadToWidth(const std::string& text, std::size_t width) {
    const std::size_t shown = DisplayWidth(text);
    return shown >= width ? text : text + std::string(width - shown, ' ');
}

}  // namespace morlix::cli
