/*
 * Turns the text of command-line values into typed ones: numbers, bytes, lists, times, device
 * selectors, child targets and settings changes. Each parser checks the form of its text before
 * converting it, and throws UsageError with a message for the user when the text does not fit, so
 * no partial result is returned. ParseDecimal does the range checking for IDs, ports, lists and
 * the device index; the compound forms split their text at a separator and hand the pieces to the
 * simpler parsers. The functions keep no state between calls.
 */
#include "programs/morlix/values.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "morlix/master/morlix.h"

namespace morlix::cli {
namespace {

// The largest settings time whose derived timeout, (t + 1) * 1000 ms, still
// fits the 32 bits of the master's timeout.
constexpr double kMaxTimeSeconds = 4294966.0;

// ASCII tests that take any char, the bytes of UTF-8 text included.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// True for an empty text as well, so a caller that needs at least one digit has to check for that
// itself.
bool AllDigits(const std::string& text) { return std::all_of(text.begin(), text.end(), IsDigit); }
bool AllHexDigits(const std::string& text) {
    return std::all_of(text.begin(), text.end(), IsHexDigit);
}

}  // namespace

// Decimal digits only: no sign, blank, base prefix or fraction.
uint64_t ParseDecimal(const std::string& text, uint64_t max, const std::string& what,
                      uint64_t min) {
    const std::string range = "from " + std::to_string(min) + " to " + std::to_string(max);
    // Nineteen digits at most, since the largest such number, 9999999999999999999, still fits 64
    // bits: std::stoull below cannot overflow. Leading zeros count towards the length but are
    // otherwise accepted, so "007" is 7.
    if (text.empty() || text.size() > 19 || !AllDigits(text)) {
        throw UsageError{what + " must be a decimal number " + range + ", not '" + text + "'"};
    }
    const uint64_t value = std::stoull(text);
    if (value < min || value > max) {
        throw UsageError{what + " must be " + range + ", not " + text};
    }
    return value;
}

// Gives the master's ID a message of its own before ParseDecimal would refuse it as merely out of
// range. The comparison is by value, so leading zeros make no difference; the digit and length
// tests come first because std::stoull throws its own exceptions on text without digits or on
// overflow.
uint8_t ParseModuleId(const std::string& text, const std::string& what) {
    if (!text.empty() && AllDigits(text) && text.size() < 19 && std::stoull(text) == CM_MASTER_ID) {
        throw UsageError{what + " 255 is reserved for the master; module IDs are 0 to 254"};
    }
    return static_cast<uint8_t>(ParseDecimal(text, 254, what));
}

// Takes any number a byte can hold; whether the master has such a port is not checked here.
// ParseDecimal's limit of 255 keeps the cast from losing bits.
uint8_t ParsePort(const std::string& text, const std::string& what) {
    return static_cast<uint8_t>(ParseDecimal(text, 255, what));
}

// A byte in decimal (0 to 255) or in hex with 0x (0x00 to 0xff).
uint8_t ParseByte(const std::string& text, const std::string& what) {
    // A bare "0x" is too short for this branch and fails the decimal test below. One hex digit is
    // enough: "0x5" is 5.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const std::string digits = text.substr(2);
        if (digits.size() <= 2 && AllHexDigits(digits)) {
            return static_cast<uint8_t>(std::stoul(digits, nullptr, 16));
        }
        throw UsageError{what + " must be a byte, 0 to 255 or 0x00 to 0xff, not '" + text + "'"};
    }
    // The length is tested before std::stoul runs, so the conversion cannot overflow. It also
    // refuses padded numbers such as "0255".
    if (text.empty() || !AllDigits(text) || text.size() > 3 || std::stoul(text) > 255) {
        throw UsageError{what + " must be a byte, 0 to 255 or 0x00 to 0xff, not '" + text + "'"};
    }
    return static_cast<uint8_t>(std::stoul(text));
}

// "1,3,5-7": numbers and ranges from 0 to `max`, sorted, each once.
std::vector<uint8_t> ParseList(const std::string& text, uint64_t max, const std::string& what) {
    // One flag per possible value, max itself included. Marking flags is what sorts the result and
    // drops duplicates: "5-7,1,6" gives 1, 5, 6, 7. The values are returned as bytes, so `max`
    // must not exceed 255.
    std::vector<bool> chosen(max + 1, false);
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        // For the last item `comma` is npos, and substr cuts the huge count down to the rest of
        // the text. An empty item, as in "1,,3" or after a trailing comma, is refused by
        // ParseDecimal.
        const std::string item = text.substr(start, comma - start);
        const std::size_t dash = item.find('-');
        uint64_t first = 0;
        uint64_t last = 0;
        if (dash == std::string::npos) {
            first = last = ParseDecimal(item, max, what);
        } else {
            first = ParseDecimal(item.substr(0, dash), max, what);
            // Only the first dash splits, so "1-2-3" leaves "2-3" here, which is not a decimal
            // number.
            last = ParseDecimal(item.substr(dash + 1), max, what);
            if (first > last) {
                throw UsageError{what + " range '" + item + "' runs backwards"};
            }
        }
        for (uint64_t value = first; value <= last; ++value) {
            chosen[value] = true;
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    std::vector<uint8_t> values;
    for (uint64_t value = 0; value <= max; ++value) {
        if (chosen[value]) {
            values.push_back(static_cast<uint8_t>(value));
        }
    }
    return values;
}

// A time in seconds: digits with at most one decimal point, no sign or
// exponent; digits on at least one side of the point.
float ParseSeconds(const std::string& text) {
    const std::string why =
        "time must be seconds from 0 to 4294966, such as 1.5, not '" + text + "'";
    const std::size_t point = text.find('.');
    // Without a point this is the whole text. A second point ends up in `fraction` and fails the
    // digit test, so strtod never sees "1.2.3", an exponent, "inf" or a hex number.
    const std::string whole = text.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    const auto digits = AllDigits;
    // "5." and ".5" are both times; "." alone is none.
    if (text.empty() || text.size() > 32 || (whole.empty() && fraction.empty()) || !digits(whole) ||
        !digits(fraction)) {
        throw UsageError{why};
    }
    const double value = std::strtod(text.c_str(), nullptr);
    if (!(value >= 0.0 && value <= kMaxTimeSeconds)) {
        throw UsageError{why};
    }
    // Rounding to float cannot lift the value above the limit, because 4294966 is exactly
    // representable as a float.
    return static_cast<float>(value);
}

// Eight bytes as 16 hex digits, optionally with ':' between the bytes.
std::array<uint8_t, 8> ParseSettingBytes(const std::string& text) {
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Drops a colon only where one may stand, at offsets 2, 5, 8 and so on. Any other colon
        // stays in `digits` and fails the hex test.
        if (text[i] == ':' && i % 3 == 2) {
            continue;
        }
        digits += text[i];
    }
    const bool separated = text.find(':') != std::string::npos;
    // With colons the length must be 23, 16 digits and 7 separators, so a text that separates only
    // some of its bytes is refused.
    if (digits.size() != 16 || !AllHexDigits(digits) || (separated && text.size() != 23)) {
        throw UsageError{
            "bytes must be 8 bytes in hex, such as 0011223344556677 or "
            "00:11:22:33:44:55:66:77, not '" +
            text + "'"};
    }
    std::array<uint8_t, 8> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Byte i comes from digits 2i and 2i+1, in the order written: "0011..." gives 0x00, then
        // 0x11.
        bytes[i] = static_cast<uint8_t>(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
    }
    return bytes;
}

// Splits at the first colon only, so a serial number may itself contain colons.
BridgeSelector ParseDevice(const std::string& text) {
    static const std::string kForms = "index:N, serial:TEXT, id:N, usb:PATH or location:N";
    BridgeSelector selector;
    const std::size_t colon = text.find(':');
    const std::string kind = text.substr(0, colon);
    const std::string value = colon == std::string::npos ? "" : text.substr(colon + 1);
    if (colon == std::string::npos) {
        throw UsageError{"--device takes " + kForms + ", not '" + text + "'"};
    }
    if (kind == "index") {
        selector.kind = BridgeSelector::Kind::Index;
        selector.index = static_cast<uint32_t>(ParseDecimal(value, 0x7fffffff, "--device index"));
    } else if (kind == "serial") {
        if (value.empty()) {
            throw UsageError{"--device serial: needs a serial number"};
        }
        selector.kind = BridgeSelector::Kind::Serial;
        selector.serial = value;
    } else if (kind == "id") {
        selector.kind = BridgeSelector::Kind::Id;
        selector.id = ParseModuleId(value, "--device id");
    } else if (kind == "usb" || kind == "location") {
        // The library's own reading, so that a path or location list shows
        // is read back the same way.
        const std::string problem = morlix::master::ParseBridgeSelector(text, selector);
        if (!problem.empty()) {
            throw UsageError{"--device " + problem};
        }
    } else {
        throw UsageError{"--device takes " + kForms + ", not '" + text + "'"};
    }
    return selector;
}

// The first colon separates port from ID, so "1:5" is port 1, ID 5, while "1:5:6" fails because
// "5:6" is no number.
Target ParseChild(const std::string& text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        throw UsageError{"--child takes PORT:ID, such as 1:5, not '" + text + "'"};
    }
    Target target;
    target.child = true;
    target.port = ParsePort(text.substr(0, colon), "--child port");
    target.id = ParseModuleId(text.substr(colon + 1), "--child ID");
    return target;
}

// Collects the parts in any order; one not given leaves its flag false. A repeated key falls
// through to the same error as an unknown one.
SettingsChange ParseSettingsChange(const std::vector<std::string>& items) {
    SettingsChange change;
    for (const std::string& item : items) {
        const std::size_t equals = item.find('=');
        const std::string key = item.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : item.substr(equals + 1);
        // Without an equals sign `key` is the whole item, so a bare "bytes" would match if
        // `equals` were not tested too.
        if (equals != std::string::npos && key == "bytes" && !change.bytesGiven) {
            change.bytes = ParseSettingBytes(value);
            change.bytesGiven = true;
        } else if (equals != std::string::npos && key == "time" && !change.timeGiven) {
            change.time = ParseSeconds(value);
            change.timeGiven = true;
        } else {
            throw UsageError{"--set takes bytes=HEX and time=SECONDS, each at most once, not '" +
                             item + "'"};
        }
    }
    return change;
}

}  // namespace morlix::cli
