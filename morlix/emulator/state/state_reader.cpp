// Reading the state file: one pass of nlohmann's SAX parser over the text,
// which holds it to the depth and member bounds, builds the bus and notes
// where each module's fields lie, and builds no document. A full bus is
// some megabytes of JSON in 65,280 objects; as a document it took several
// times the text's size and most of a command's time.
//
// The checks and their order are those of a reader that looks the members
// up in a finished document (the version before the bridges, a bridge's
// serial number before its master, a child's port before its ID), so what
// each member holds is noted as it passes and judged when its object ends;
// the last of a key given twice is the one judged, as in a document.
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "state_json.h"

namespace emustate {
namespace {

using json = nlohmann::json;

constexpr uint8_t kReservedId = 255;
constexpr std::size_t kMaxBridges = 255;
constexpr std::size_t kMaxChildren = 65536;

// The text as the parser takes it, a byte at a time, counting the bytes
// taken: at a key, the count is just past the key's closing quote, since
// the parser reads no further before it hands the key over.
class CountingIterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* at, std::size_t* taken) : at_(at), taken_(taken) {}
    reference operator*() const { return *at_; }
    CountingIterator& operator++() {
        ++at_;
        ++*taken_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
    bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

  private:
    const char* at_;
    std::size_t* taken_;
};

// A member meant to hold an integer, as the file holds it: an integer is
// taken as a signed 64-bit number, as a document's reader takes it.
struct Integer {
    enum Kind { Missing, NotInteger, Value } kind = Missing;
    int64_t value = 0;
    std::string shown;  // as the file writes it, for the version's message

    bool Check(const char* key, int low, int high, std::string& why) const {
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
};

struct Text {
    enum Kind { Missing, NotString, Value } kind = Missing;
    std::string value;

    bool Check(const char* key, std::size_t maxLength, std::string& why) const {
        if (kind != Value) {
            why = std::string("\"") + key + "\" is missing or not a string";
            return false;
        }
        if (value.empty() || value.size() > maxLength || value.find('\0') != std::string::npos) {
            why = std::string("\"") + key + "\" must hold 1 to " + std::to_string(maxLength) +
                  " characters";
            return false;
        }
        return true;
    }
};

// A master or a child as its members pass.
struct ModuleFacts {
    Integer port;  // a child's only
    Integer id;
    Integer aux;
    bool settingsSound = false;
    std::array<uint8_t, 12> settings{};
    ModulePlaces places;
};

struct BridgeFacts {
    Text serialNumber;
    Text description;
    enum { Missing, Unsound, Sound } master = Missing;
    std::string masterWhy;
    emu::ModuleState masterState;
    ModulePlaces masterPlaces;
    enum { NoChildren, NotAnArray, AnArray } children = NoChildren;
    std::size_t childCount = 0;
    std::vector<emu::ChildState> sound;
    std::vector<ModulePlaces> places;
    std::string firstUnsoundChild;
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ReadSettings(const std::string& hex, std::array<uint8_t, 12>& settings) {
    if (hex.size() != settings.size() * 2) return false;
    for (std::size_t i = 0; i < settings.size(); ++i) {
        const int high = HexDigit(hex[2 * i]);
        const int low = HexDigit(hex[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        settings[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return true;
}

bool ModuleFrom(const ModuleFacts& facts, emu::ModuleState& module, std::string& why) {
    if (!facts.id.Check("id", 0, kReservedId - 1, why) || !facts.aux.Check("aux", 0, 255, why)) {
        return false;
    }
    if (!facts.settingsSound) {
        why = "\"settings\" must be " + std::to_string(module.settings.size() * 2) + " hex digits";
        return false;
    }
    module.id = static_cast<uint8_t>(facts.id.value);
    module.auxByte = static_cast<uint8_t>(facts.aux.value);
    module.settings = facts.settings;
    return true;
}

// What a value fills, by where it stands.
enum class Field {
    None,  // a key this version does not know, or inside one
    Root,
    Version,
    Bridges,
    ABridge,
    SerialNumber,
    Description,
    Master,
    Children,
    AChild,
    Port,
    Id,
    Aux,
    Settings,
};

// What an open object or array is.
enum class Role { Ignored, Document, Bridges, Bridge, Master, Children, Child };

// A scalar value as the parser hands it over.
struct Scalar {
    enum Kind { Signed, Unsigned, String, Other } kind = Other;
    int64_t number = 0;
    uint64_t unsignedNumber = 0;
    const std::string* text = nullptr;
};

class Reader : public nlohmann::json_sax<json> {
  public:
    explicit Reader(const std::size_t* taken) : taken_(taken) {}

    bool tooDeep = false;
    bool tooManyMembers = false;

    bool null() override { return Value(Scalar{}); }
    bool boolean(bool) override { return Value(Scalar{}); }
    bool number_integer(number_integer_t value) override {
        Scalar scalar;
        scalar.kind = Scalar::Signed;
        scalar.number = value;
        return Value(scalar);
    }
    bool number_unsigned(number_unsigned_t value) override {
        Scalar scalar;
        scalar.kind = Scalar::Unsigned;
        scalar.unsignedNumber = value;
        scalar.number = static_cast<int64_t>(value);
        return Value(scalar);
    }
    bool number_float(number_float_t, const string_t&) override { return Value(Scalar{}); }
    bool string(string_t& value) override {
        Scalar scalar;
        scalar.kind = Scalar::String;
        scalar.text = &value;
        return Value(scalar);
    }
    bool binary(binary_t&) override { return Value(Scalar{}); }
    bool start_object(std::size_t) override { return Open(true); }
    bool start_array(std::size_t) override { return Open(false); }
    bool end_object() override { return Close(); }
    bool end_array() override { return Close(); }
    bool key(string_t& name) override;
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
        return false;
    }

    // The verdict on the whole text, once the parser has taken all of it.
    ParseResult Verdict(emu::BusState& state, std::string& why, StatePlaces* places);

  private:
    // An object or array open now, and the members it has had.
    struct Level {
        Role role;
        std::size_t members;
    };

    Field Take();
    Role Fill(const Scalar* scalar, bool isObject);
    bool Value(const Scalar& scalar) {
        Fill(&scalar, false);
        return true;
    }
    static void FillInteger(Integer& integer, const Scalar* scalar);
    bool Open(bool isObject);
    bool Close();
    bool BridgeSound(std::string& why) const;

    const std::size_t* taken_;
    std::vector<Level> open_;
    Field pending_ = Field::None;  // the field of the key just read
    // The document's members, the bridge and the module open now (a
    // bridge opens only in "bridges", a module only in a bridge).
    bool rootIsObject_ = false;
    Integer version_;
    enum { NoBridges, BridgesNotAnArray, BridgesAnArray } bridges_ = NoBridges;
    std::size_t bridgeCount_ = 0;
    emu::BusState bus_;
    StatePlaces places_;
    std::string firstUnsoundBridge_;
    BridgeFacts bridge_;
    ModuleFacts module_;
};

bool Reader::key(string_t& name) {
    if (++open_.back().members > kMaxStateMembers) {
        tooManyMembers = true;
        return false;
    }
    pending_ = Field::None;
    const Role role = open_.back().role;
    const auto place = static_cast<uint32_t>(*taken_);
    if (role == Role::Document) {
        if (name == "version") pending_ = Field::Version;
        if (name == "bridges") pending_ = Field::Bridges;
    } else if (role == Role::Bridge) {
        if (name == "serialNumber") pending_ = Field::SerialNumber;
        if (name == "description") pending_ = Field::Description;
        if (name == "master") pending_ = Field::Master;
        if (name == "children") pending_ = Field::Children;
    } else if (role == Role::Master || role == Role::Child) {
        if (name == "port" && role == Role::Child) pending_ = Field::Port;
        if (name == "id") {
            pending_ = Field::Id;
            module_.places.id = place;
        }
        if (name == "aux") {
            pending_ = Field::Aux;
            module_.places.aux = place;
        }
        if (name == "settings") {
            pending_ = Field::Settings;
            module_.places.settings = place;
        }
    }
    return true;
}

// The field that the value beginning now fills.
Field Reader::Take() {
    if (open_.empty()) return Field::Root;
    switch (open_.back().role) {
        case Role::Bridges:
            return Field::ABridge;
        case Role::Children:
            return Field::AChild;
        case Role::Ignored:
            return Field::None;
        default: {
            const Field field = pending_;
            pending_ = Field::None;
            return field;
        }
    }
}

void Reader::FillInteger(Integer& integer, const Scalar* scalar) {
    const bool isInteger =
        scalar != nullptr && (scalar->kind == Scalar::Signed || scalar->kind == Scalar::Unsigned);
    integer.kind = isInteger ? Integer::Value : Integer::NotInteger;
    if (isInteger) integer.value = scalar->number;
}

// A value begins where `Take` says: a scalar (`scalar` not null) or an
// object or array. Its facts are noted in what it fills, and an object or
// array gets the role it plays there.
Role Reader::Fill(const Scalar* scalar, bool isObject) {
    const bool object = scalar == nullptr && isObject;
    const bool array = scalar == nullptr && !isObject;
    const Field field = Take();
    switch (field) {
        case Field::Root:
            rootIsObject_ = object;
            return object ? Role::Document : Role::Ignored;
        case Field::Version:
            FillInteger(version_, scalar);
            if (scalar != nullptr) {
                version_.shown = scalar->kind == Scalar::Unsigned
                                     ? std::to_string(scalar->unsignedNumber)
                                     : std::to_string(scalar->number);
            }
            return Role::Ignored;
        case Field::Bridges:
            bridges_ = array ? BridgesAnArray : BridgesNotAnArray;
            bridgeCount_ = 0;
            bus_.bridges.clear();
            places_.clear();
            firstUnsoundBridge_.clear();
            return array ? Role::Bridges : Role::Ignored;
        case Field::ABridge:
            if (++bridgeCount_ > kMaxBridges) return Role::Ignored;
            bridge_ = BridgeFacts();
            if (object) return Role::Bridge;
            if (firstUnsoundBridge_.empty()) firstUnsoundBridge_ = "a bridge is not an object";
            return Role::Ignored;
        case Field::SerialNumber:
        case Field::Description: {
            Text& text = field == Field::SerialNumber ? bridge_.serialNumber : bridge_.description;
            const bool isText = scalar != nullptr && scalar->kind == Scalar::String;
            text.kind = isText ? Text::Value : Text::NotString;
            if (isText) text.value = *scalar->text;
            return Role::Ignored;
        }
        case Field::Master:
            bridge_.master = BridgeFacts::Unsound;
            bridge_.masterWhy = "a module is not an object";
            module_ = ModuleFacts();
            return object ? Role::Master : Role::Ignored;
        case Field::Children:
            bridge_.children = array ? BridgeFacts::AnArray : BridgeFacts::NotAnArray;
            bridge_.childCount = 0;
            bridge_.sound.clear();
            bridge_.places.clear();
            bridge_.firstUnsoundChild.clear();
            return array ? Role::Children : Role::Ignored;
        case Field::AChild:
            if (++bridge_.childCount > kMaxChildren) return Role::Ignored;
            module_ = ModuleFacts();
            if (object) return Role::Child;
            if (bridge_.firstUnsoundChild.empty()) {
                bridge_.firstUnsoundChild = "a child is not an object";
            }
            return Role::Ignored;
        case Field::Port:
            FillInteger(module_.port, scalar);
            return Role::Ignored;
        case Field::Id:
            FillInteger(module_.id, scalar);
            return Role::Ignored;
        case Field::Aux:
            FillInteger(module_.aux, scalar);
            return Role::Ignored;
        case Field::Settings:
            module_.settingsSound = scalar != nullptr && scalar->kind == Scalar::String &&
                                    ReadSettings(*scalar->text, module_.settings);
            return Role::Ignored;
        case Field::None:
            break;
    }
    return Role::Ignored;
}

bool Reader::Open(bool isObject) {
    if (open_.size() >= static_cast<std::size_t>(kMaxStateDepth)) {
        tooDeep = true;
        return false;
    }
    const Role role = Fill(nullptr, isObject);
    open_.push_back({role, 0});
    return true;
}

// A bridge, a master or a child is judged as it ends, in the order in which
// a document's reader checks its members.
bool Reader::Close() {
    const Role role = open_.back().role;
    open_.pop_back();
    std::string why;
    if (role == Role::Master) {
        if (ModuleFrom(module_, bridge_.masterState, why)) {
            bridge_.master = BridgeFacts::Sound;
            bridge_.masterPlaces = module_.places;
        } else {
            bridge_.master = BridgeFacts::Unsound;
            bridge_.masterWhy = std::move(why);
        }
    } else if (role == Role::Child) {
        emu::ChildState child;
        if (module_.port.Check("port", 0, 255, why) && ModuleFrom(module_, child.module, why)) {
            child.port = static_cast<uint8_t>(module_.port.value);
            bridge_.sound.push_back(child);
            bridge_.places.push_back(module_.places);
        } else if (bridge_.firstUnsoundChild.empty()) {
            bridge_.firstUnsoundChild = std::move(why);
        }
    } else if (role == Role::Bridge) {
        if (!BridgeSound(why)) {
            if (firstUnsoundBridge_.empty()) firstUnsoundBridge_ = std::move(why);
            return true;
        }
        emu::BridgeState bridge;
        bridge.serialNumber = std::move(bridge_.serialNumber.value);
        bridge.description = std::move(bridge_.description.value);
        bridge.master = bridge_.masterState;
        bridge.children = std::move(bridge_.sound);
        bus_.bridges.push_back(std::move(bridge));
        places_.push_back({bridge_.masterPlaces, std::move(bridge_.places)});
    }
    return true;
}

bool Reader::BridgeSound(std::string& why) const {
    if (!bridge_.serialNumber.Check("serialNumber", FT_SERIAL_NUMBER_SIZE - 1, why) ||
        !bridge_.description.Check("description", FT_DESCRIPTION_SIZE - 1, why)) {
        return false;
    }
    if (bridge_.master != BridgeFacts::Sound) {
        why = bridge_.master == BridgeFacts::Missing ? "a bridge has no \"master\""
                                                     : bridge_.masterWhy;
        return false;
    }
    if (bridge_.children != BridgeFacts::AnArray || bridge_.childCount > kMaxChildren) {
        why = "a bridge's \"children\" is missing or not an array";
        return false;
    }
    why = bridge_.firstUnsoundChild;
    return why.empty();
}

ParseResult Reader::Verdict(emu::BusState& state, std::string& why, StatePlaces* places) {
    if (!rootIsObject_) {
        why = "not a JSON object";
        return ParseResult::Damaged;
    }
    if (version_.kind != Integer::Value) {
        why = "\"version\" is missing or not an integer";
        return ParseResult::Damaged;
    }
    if (version_.value != kStateFormatVersion) {
        why = "format version " + version_.shown;
        return version_.value > kStateFormatVersion ? ParseResult::NewerVersion
                                                    : ParseResult::Damaged;
    }
    if (bridges_ != BridgesAnArray || bridgeCount_ > kMaxBridges) {
        why = "\"bridges\" is missing, not an array or longer than 255";
        return ParseResult::Damaged;
    }
    if (!firstUnsoundBridge_.empty()) {
        why = firstUnsoundBridge_;
        return ParseResult::Damaged;
    }
    state = std::move(bus_);
    if (places != nullptr) *places = std::move(places_);
    return ParseResult::Ok;
}

}  // namespace

ParseResult ParseState(const std::string& text, emu::BusState& state, std::string& why,
                       StatePlaces* places) {
    std::size_t taken = 0;
    Reader reader(&taken);
    const char* begin = text.data();
    if (json::sax_parse(CountingIterator(begin, &taken),
                        CountingIterator(begin + text.size(), &taken), &reader)) {
        return reader.Verdict(state, why, places);
    }
    if (reader.tooDeep) {
        why = "nests deeper than " + std::to_string(kMaxStateDepth) + " levels";
    } else if (reader.tooManyMembers) {
        why = "an object holds more than " + std::to_string(kMaxStateMembers) + " members";
    } else {
        why = "not JSON";
    }
    return ParseResult::Damaged;
}

}  // namespace emustate
