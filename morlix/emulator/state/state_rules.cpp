// The rules that a state file's members are judged by (state_rules.h).
#include "state_rules.h"

#include <string>

namespace morlix::emu::state {
namespace {

constexpr uint8_t kReservedId = 255;

// Either case of a letter counts, so 'b' and 'B' both give 11. Anything else gives -1, which a
// caller must test for before it combines digits.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool Integer::Check(const char* key, int low, int high, std::string& why) const {
    if (kind != Value) {
        why = std::string("\"") + key + "\" is missing or not an integer";
        return false;
    }
    if (value < low || value > high) {
        why = std::string("\"") + key + "\" is " + std::to_string(value) + ", outside " +
              std::to_string(low) + " to " + std::to_string(high);
        return false;
    }
    return true;
}

std::string Integer::Shown() const {
    // An unsigned number above the signed range sits in the field as a negative:
    // 18446744073709551615 is held as -1, and the cast back prints it as the file had it.
    return isUnsigned ? std::to_string(static_cast<uint64_t>(value)) : std::to_string(value);
}

bool Text::Check(const char* key, std::size_t maxLength, std::string& why) const {
    if (kind != Value) {
        why = std::string("\"") + key + "\" is missing or not a string";
        return false;
    }
    // The chip's fields count bytes, so a character of UTF-8 may take up to four.
    if (value.empty() || value.size() > maxLength) {
        why = std::string("\"") + key + "\" must hold 1 to " + std::to_string(maxLength) +
              " bytes, not " + std::to_string(value.size());
        return false;
    }
    if (value.find('\0') != std::string::npos) {
        why = std::string("\"") + key + "\" holds a NUL byte";
        return false;
    }
    return true;
}

bool ReadSettings(const std::string& hex, std::array<uint8_t, 12>& settings) {
    // With exactly 24 characters, the index 2 * i + 1 below reaches 23 at most, so no pair runs
    // past the end.
    if (hex.size() != settings.size() * 2) return false;
    for (std::size_t i = 0; i < settings.size(); ++i) {
        const int high = HexDigit(hex[2 * i]);
        const int low = HexDigit(hex[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        // The first digit of a pair is the high one: "3F" gives 3 * 16 + 15 = 63. A bad digit in a
        // later pair returns false with the earlier bytes already written, so the array counts
        // only after true.
        settings[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return true;
}

bool JudgeModule(const ModuleFacts& facts, emu::ModuleState& module, std::string& why) {
    if (!facts.id.Check("id", 0, kReservedId - 1, why) || !facts.aux.Check("aux", 0, 255, why)) {
        return false;
    }
    if (!facts.settingsSound) {
        why = "\"settings\" must be " + std::to_string(module.settings.size() * 2) + " hex digits";
        return false;
    }
    // Written only once the three checks have passed, so a refused module keeps what it held, and
    // the ranges checked above mean the casts to a byte lose nothing.
    module.id = static_cast<uint8_t>(facts.id.value);
    module.auxByte = static_cast<uint8_t>(facts.aux.value);
    module.settings = facts.settings;
    return true;
}

bool JudgeChild(const ModuleFacts& facts, emu::ChildState& child, std::string& why) {
    if (!facts.port.Check("port", 0, 255, why) || !JudgeModule(facts, child.module, why)) {
        return false;
    }
    child.port = static_cast<uint8_t>(facts.port.value);
    return true;
}

bool JudgeBridge(const BridgeFacts& facts, std::string& why) {
    // One byte of each size is left for the terminating NUL.
    if (!facts.serialNumber.Check("serialNumber", FT_SERIAL_NUMBER_SIZE - 1, why) ||
        !facts.description.Check("description", FT_DESCRIPTION_SIZE - 1, why)) {
        return false;
    }
    if (facts.master != BridgeFacts::Sound) {
        why = facts.master == BridgeFacts::Missing ? "a bridge has no \"master\"" : facts.masterWhy;
        return false;
    }
    if (facts.children != BridgeFacts::AnArray || facts.childCount > kMaxChildren) {
        why = "a bridge's \"children\" is missing or not an array";
        return false;
    }
    why = facts.firstUnsoundChild;
    // Empty means that no child was refused, so the reason text doubles as the verdict.
    return why.empty();
}

}  // namespace morlix::emu::state
