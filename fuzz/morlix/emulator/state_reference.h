// The state file's reader as it was when it built a document and looked
// each member up in it: the reference that the one-pass reader must agree
// with on every file, in its verdict, its reason and the bus it reads.
#ifndef FUZZ_MORLIX_EMULATOR_STATE_REFERENCE_H
#define FUZZ_MORLIX_EMULATOR_STATE_REFERENCE_H

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "morlix/emulator/emulator.h"
#include "morlix/emulator/state/state_json.h"

namespace morlix::fuzz {

using json = nlohmann::ordered_json;
constexpr uint8_t kReservedId = 255;

// The first pass over a file: the text is walked as JSON, and nothing is
// kept but how deep the walk is and how many members the objects open along
// it have. It stops at the first value past the bounds.
class Bounds : public nlohmann::json_sax<json> {
  public:
    bool tooDeep = false;
    bool tooManyMembers = false;
    bool notJson = false;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return Open(); }
    bool key(string_t&) override {
        if (++members_.back() <= morlix::emu::state::kMaxStateMembers) return true;
        tooManyMembers = true;
        return false;
    }
    bool end_object() override { return Close(); }
    bool start_array(std::size_t) override { return Open(); }
    bool end_array() override { return Close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
        notJson = true;
        return false;
    }

  private:
    // One count per level open; only an object's ever grows, by its keys.
    bool Open() {
        if (members_.size() >= static_cast<std::size_t>(morlix::emu::state::kMaxStateDepth)) {
            tooDeep = true;
            return false;
        }
        members_.push_back(0);
        return true;
    }
    bool Close() {
        members_.pop_back();
        return true;
    }
    std::vector<std::size_t> members_;
};

// Whether `text` is JSON within the bounds; `why` says how it is not.
inline bool WithinBounds(const std::string& text, std::string& why) {
    Bounds bounds;
    if (json::sax_parse(text, &bounds)) return true;
    if (bounds.tooDeep) {
        why = "nests deeper than " + std::to_string(morlix::emu::state::kMaxStateDepth) + " levels";
    } else if (bounds.tooManyMembers) {
        why = "an object holds more than " + std::to_string(morlix::emu::state::kMaxStateMembers) +
              " members";
    } else {
        why = "not JSON";
    }
    return false;
}

// An integer member from `low` to `high`, or false with `why` naming it.
inline bool Number(const json& object, const char* key, int low, int high, int& value,
                   std::string& why) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) {
        why = std::string("\"") + key + "\" is missing or not an integer";
        return false;
    }
    const auto number = it->get<int64_t>();
    if (number < low || number > high) {
        why = std::string("\"") + key + "\" is " + std::to_string(number) + ", outside " +
              std::to_string(low) + " to " + std::to_string(high);
        return false;
    }
    value = static_cast<int>(number);
    return true;
}

inline bool Text(const json& object, const char* key, std::size_t maxLength, std::string& value,
                 std::string& why) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        why = std::string("\"") + key + "\" is missing or not a string";
        return false;
    }
    value = it->get<std::string>();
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

inline int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline bool ModuleFrom(const json& object, morlix::emu::ModuleState& module, std::string& why) {
    if (!object.is_object()) {
        why = "a module is not an object";
        return false;
    }
    int id = 0;
    int aux = 0;
    if (!Number(object, "id", 0, kReservedId - 1, id, why) ||
        !Number(object, "aux", 0, 255, aux, why)) {
        return false;
    }
    const auto settings = object.find("settings");
    const std::size_t digits = module.settings.size() * 2;
    if (settings == object.end() || !settings->is_string() ||
        settings->get_ref<const std::string&>().size() != digits) {
        why = "\"settings\" must be " + std::to_string(digits) + " hex digits";
        return false;
    }
    const std::string& hex = settings->get_ref<const std::string&>();
    for (std::size_t i = 0; i < module.settings.size(); ++i) {
        const int high = HexDigit(hex[2 * i]);
        const int low = HexDigit(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            why = "\"settings\" must be " + std::to_string(digits) + " hex digits";
            return false;
        }
        module.settings[i] = static_cast<uint8_t>(high * 16 + low);
    }
    module.id = static_cast<uint8_t>(id);
    module.auxByte = static_cast<uint8_t>(aux);
    return true;
}

inline morlix::emu::state::ParseResult ReferenceParseState(const std::string& text,
                                                           morlix::emu::BusState& state,
                                                           std::string& why) {
    using morlix::emu::state::ParseResult;
    if (!WithinBounds(text, why)) return ParseResult::Damaged;
    const json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) {
        why = "not JSON";
        return ParseResult::Damaged;
    }
    if (!document.is_object()) {
        why = "not a JSON object";
        return ParseResult::Damaged;
    }
    const auto version = document.find("version");
    if (version == document.end() || !version->is_number_integer()) {
        why = "\"version\" is missing or not an integer";
        return ParseResult::Damaged;
    }
    if (version->get<int64_t>() != morlix::emu::state::kStateFormatVersion) {
        why = "format version " + version->dump();
        return version->get<int64_t>() > morlix::emu::state::kStateFormatVersion
                   ? ParseResult::NewerVersion
                   : ParseResult::Damaged;
    }
    const auto bridges = document.find("bridges");
    if (bridges == document.end() || !bridges->is_array() || bridges->size() > 255) {
        why = "\"bridges\" is missing, not an array or longer than 255";
        return ParseResult::Damaged;
    }
    morlix::emu::BusState loaded;
    for (const json& bridge : *bridges) {
        morlix::emu::BridgeState saved;
        if (!bridge.is_object() ||
            !Text(bridge, "serialNumber", FT_SERIAL_NUMBER_SIZE - 1, saved.serialNumber, why) ||
            !Text(bridge, "description", FT_DESCRIPTION_SIZE - 1, saved.description, why)) {
            if (why.empty()) why = "a bridge is not an object";
            return ParseResult::Damaged;
        }
        const auto master = bridge.find("master");
        if (master == bridge.end() || !ModuleFrom(*master, saved.master, why)) {
            if (why.empty()) why = "a bridge has no \"master\"";
            return ParseResult::Damaged;
        }
        const auto children = bridge.find("children");
        if (children == bridge.end() || !children->is_array() || children->size() > 65536) {
            why = "a bridge's \"children\" is missing or not an array";
            return ParseResult::Damaged;
        }
        for (const json& child : *children) {
            morlix::emu::ChildState childState;
            int port = 0;
            if (!child.is_object() || !Number(child, "port", 0, 255, port, why) ||
                !ModuleFrom(child, childState.module, why)) {
                if (why.empty()) why = "a child is not an object";
                return ParseResult::Damaged;
            }
            childState.port = static_cast<uint8_t>(port);
            saved.children.push_back(childState);
        }
        loaded.bridges.push_back(std::move(saved));
    }
    state = std::move(loaded);
    return ParseResult::Ok;
}

}  // namespace morlix::fuzz

#endif  // FUZZ_MORLIX_EMULATOR_STATE_REFERENCE_H
