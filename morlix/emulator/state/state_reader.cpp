// Reading the state file: one pass of nlohmann's SAX parser over the text,
// which holds it to the depth and member bounds, builds the bus and notes
// where each module's fields lie, and builds no document. A full bus is
// some megabytes of JSON in 65,280 objects; as a document it took several
// times the text's size and most of a command's time.
//
// The checks and their order are those of a reader that looks the members
// up in a finished document, so what each member holds is noted as it
// passes and judged when its object ends (state_rules.h); the last of a key
// given twice is the one judged, as in a document.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state_json.h"
#include "state_rules.h"

namespace morlix::emu::state {
namespace {

using json = nlohmann::json;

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
    int64_t number = 0;  // an unsigned one as a document's reader takes it
    const std::string* text = nullptr;
};

class Reader : public nlohmann::json_sax<json> {
  public:
    explicit Reader(const std::size_t* taken) : taken_(taken) {}

    bool tooDeep = false;
    bool tooManyMembers = false;

    bool null() override { return Value({}); }
    bool boolean(bool) override { return Value({}); }
    bool number_integer(number_integer_t n) override { return Value({Scalar::Signed, n, {}}); }
    bool number_unsigned(number_unsigned_t n) override {
        return Value({Scalar::Unsigned, static_cast<int64_t>(n), {}});
    }
    bool number_float(number_float_t, const string_t&) override { return Value({}); }
    bool string(string_t& text) override { return Value({Scalar::String, 0, &text}); }
    bool binary(binary_t&) override { return Value({}); }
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

// The members this version knows, by the object they stand in; a module's
// are a master's and a child's. Each key of a full bus is looked up here.
constexpr struct {
    Role in;
    std::string_view name;
    Field field;
} kMembers[] = {
    {Role::Document, "version", Field::Version},
    {Role::Document, "bridges", Field::Bridges},
    {Role::Bridge, "serialNumber", Field::SerialNumber},
    {Role::Bridge, "description", Field::Description},
    {Role::Bridge, "master", Field::Master},
    {Role::Bridge, "children", Field::Children},
    {Role::Child, "port", Field::Port},
    {Role::Master, "id", Field::Id},
    {Role::Master, "aux", Field::Aux},
    {Role::Master, "settings", Field::Settings},
};

bool Reader::key(string_t& name) {
    if (++open_.back().members > kMaxStateMembers) {
        tooManyMembers = true;
        return false;
    }
    const Role role = open_.back().role;
    pending_ = Field::None;
    if (role == Role::Ignored || role == Role::Bridges || role == Role::Children) return true;
    const std::string_view given = name;
    for (const auto& member : kMembers) {
        const bool inIt = member.in == role || (member.in == Role::Master && role == Role::Child);
        if (inIt && given == member.name) pending_ = member.field;
    }
    const auto place = static_cast<uint32_t>(*taken_);
    if (pending_ == Field::Id) module_.places.id = place;
    if (pending_ == Field::Aux) module_.places.aux = place;
    if (pending_ == Field::Settings) module_.places.settings = place;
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
    integer.isUnsigned = isInteger && scalar->kind == Scalar::Unsigned;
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
        case Field::Id:
        case Field::Aux:
            FillInteger(field == Field::Port ? module_.port
                        : field == Field::Id ? module_.id
                                             : module_.aux,
                        scalar);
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
        if (JudgeModule(module_, bridge_.masterState, why)) {
            bridge_.master = BridgeFacts::Sound;
            bridge_.masterPlaces = module_.places;
        } else {
            bridge_.master = BridgeFacts::Unsound;
            bridge_.masterWhy = std::move(why);
        }
    } else if (role == Role::Child) {
        emu::ChildState child;
        if (JudgeChild(module_, child, why)) {
            bridge_.sound.push_back(child);
            bridge_.places.push_back(module_.places);
        } else if (bridge_.firstUnsoundChild.empty()) {
            bridge_.firstUnsoundChild = std::move(why);
        }
    } else if (role == Role::Bridge) {
        if (!JudgeBridge(bridge_, why)) {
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
        why = "format version " + version_.Shown();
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

}  // namespace morlix::emu::state
