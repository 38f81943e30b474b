// A station's file and its journal in JSON. The text is parsed into a
// document by a handler of our own, which names a member given twice (the
// parser would keep the last silently, and a file that says two things does
// not say which it means) and stops at a depth, length or width no station
// file has; then the document is checked as the schema checks it, with the
// schema checker's words, and turned into a Station.
#include "morlix/tree/station_file.h"

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <utility>

namespace morlix::tree {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// No station file nests deeper (root, ports, a port, its children, a child,
// its settings), holds more items in an array than a port's IDs or a
// master's ports, or more members in an object than it knows.
constexpr std::size_t kMaxDepth = 8;
constexpr std::size_t kMaxItems = 256;
constexpr std::size_t kMaxMembers = 16;

// Escapes one segment of a JSON Pointer: "a/b~c" becomes "a~1b~0c". Going character by character
// keeps the tilde written for a slash from being escaped again.
std::string Escaped(const std::string& segment) {
    std::string out;
    for (const char c : segment) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

// A value for a message: its JSON text, cut short when long.
std::string Shown(const Json& value) {
    // The replace handler puts a substitute character where a string is not valid UTF-8; the
    // default handler would throw while a problem is being reported.
    std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    // Counted in bytes: a text of 64 stays whole, one of 65 becomes 60 and three dots.
    if (text.size() > 64) text = text.substr(0, 60) + "...";
    return text;
}

// Collects what is wrong, in the order found. Past kMaxStationProblems only the count grows, so a
// file that is wrong throughout cannot fill memory with messages.
class Problems {
  public:
    void Add(std::string place, std::string message) {
        if (list.size() < kMaxStationProblems) {
            list.push_back({std::move(place), std::move(message)});
        } else {
            ++unlisted;
        }
    }
    bool Any() const { return !list.empty(); }
    std::vector<StationProblem> list;
    std::size_t unlisted = 0;
};

// Builds the document, naming members given twice and stopping where the
// file cannot be a station file.
class Builder : public nlohmann::json_sax<Json> {
  public:
    explicit Builder(Problems& problems) : problems_(problems) {}
    // Filled in place through the pointers in stack_; it is a whole document only once the parse
    // has returned true.
    Json root;

    // Each event answers whether to go on: a false from Put, Open or key makes the parser stop and
    // sax_parse return false.
    bool null() override { return Put(Json(nullptr)); }
    bool boolean(bool value) override { return Put(Json(value)); }
    bool number_integer(number_integer_t value) override { return Put(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return Put(Json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return Put(Json(value)); }
    bool string(string_t& value) override { return Put(Json(std::move(value))); }
    // JSON text has no binary values; this is here because the interface demands it.
    bool binary(binary_t&) override { return Put(Json(nullptr)); }
    bool start_object(std::size_t) override { return Open(Json::object()); }
    bool start_array(std::size_t) override { return Open(Json::array()); }
    bool end_object() override { return Close(); }
    bool end_array() override { return Close(); }
    bool key(string_t& name) override {
        Frame& frame = stack_.back();
        // Tested before the name is looked up, so a seventeenth member ends the parse even if it
        // repeats an earlier one. Members dropped as duplicates do not add to the size.
        if (frame.value->size() >= kMaxMembers) {
            problems_.Add(Pointer(), "has more than " + std::to_string(kMaxMembers) + " members");
            return false;
        }
        // A repeated name is noted but does not stop the parse, so that one pass can find further
        // problems. The note alone keeps ParseStationFile from handing the document to Reader.
        if (frame.value->contains(name)) {
            problems_.Add(Pointer(), "has the member " + Shown(Json(name)) + " twice");
            frame.duplicate = true;
        } else {
            frame.duplicate = false;
        }
        // Kept for two uses: Slot stores the coming value under it, and Pointer names the place by
        // it while a container inside is open.
        frame.key = std::move(name);
        return true;
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& error) override {
        std::string what = error.what();
        const std::size_t bracket = what.find("] ");
        if (what.rfind("[json.exception.", 0) == 0 && bracket != std::string::npos) {
            what = what.substr(bracket + 2);
        }
        problems_.Add("", "not JSON: " + what);
        return false;
    }

  private:
    struct Frame {
        // The container being filled, inside its parent's storage. An array may move its elements
        // when it grows, but the parent gets no new element until this frame is closed, so the
        // pointer holds.
        Json* value;
        std::string key;         // an object's member being read
        bool duplicate = false;  // ... which it has already
    };

    // Gives the place of the innermost open container, not of the member being read in it. For the
    // children array of the second port, the root's key gives "/ports", the ports array of size 2
    // gives "/1" and the port's key gives "/children". The size less one is the right index
    // because Slot adds an element before its frame is opened.
    std::string Pointer() const {
        std::string pointer;
        for (std::size_t i = 1; i < stack_.size(); ++i) {
            const Frame& parent = stack_[i - 1];
            pointer += "/" + (parent.value->is_object() ? Escaped(parent.key)
                                                        : std::to_string(parent.value->size() - 1));
        }
        return pointer;
    }

    // Where the next value goes: null when it is a duplicate member's,
    // which is read and dropped.
    Json* Slot() {
        if (stack_.empty()) return &root;
        Frame& frame = stack_.back();
        if (frame.value->is_array()) {
            // A full array is the one case that returns null; Put and Open then report it through
            // Full and stop the parse.
            if (frame.value->size() >= kMaxItems) return nullptr;
            frame.value->push_back(Json());
            return &frame.value->back();
        }
        // The value of a repeated member gets a slot of its own, so that containers in it can be
        // opened and held to the same limits, while the first value stays untouched in the
        // document.
        if (frame.duplicate) {
            dropped_.emplace_back();
            return &dropped_.back();
        }
        // The member comes into being here, not in key, so only members whose value has begun
        // count towards kMaxMembers.
        return &(*frame.value)[frame.key];
    }

    bool Full() {
        problems_.Add(Pointer(), "has more than " + std::to_string(kMaxItems) + " items");
        return false;
    }

    bool Put(Json value) {
        Json* slot = Slot();
        if (slot == nullptr) return Full();
        *slot = std::move(value);
        return true;
    }

    bool Open(Json value) {
        // The stack holds the containers already open, so the eighth level is accepted and the
        // ninth refused. This comes before Slot, so a refused container leaves nothing in the
        // document.
        if (stack_.size() >= kMaxDepth) {
            problems_.Add(Pointer(), "nests deeper than " + std::to_string(kMaxDepth) +
                                         " levels, which no station file does");
            return false;
        }
        Json* slot = Slot();
        if (slot == nullptr) return Full();
        *slot = std::move(value);
        // The frame is pushed after the empty container is in its slot, because the events that
        // follow write through this pointer and ask it whether it is an object or an array.
        stack_.push_back({slot, {}, false});
        return true;
    }

    bool Close() {
        // The parser reports an end only for a container whose start it reported, so there is a
        // frame to pop.
        stack_.pop_back();
        return true;
    }

    Problems& problems_;
    std::vector<Frame> stack_;
    // Values of members given twice, read and kept apart; a deque keeps
    // each where it is while the frames below it point into it.
    std::deque<Json> dropped_;
};

// The document checked as morlix-station.schema.json says, in the schema
// checker's words, and read into a Station.
class Reader {
  public:
    explicit Reader(Problems& problems) : problems_(problems) {}

    // Goes on after most problems, to report as many as it can in one pass. The Station it returns
    // means something only if no problem was added: a refused field is left at its default, just
    // like an absent one.
    Station Read(const Json& root) {
        Station station;
        if (!Object(root, "", {"format", "bridge", "master", "ports"}, {"format"})) return station;
        // The library compares numbers by value across its number types, so 2.0 passes as 2, while
        // the string "2" does not.
        if (root.contains("format") && root["format"] != Json(2)) {
            problems_.Add("/format", Shown(root["format"]) + " is not 2");
        }
        if (root.contains("bridge")) {
            const Json& bridge = root["bridge"];
            if (Object(bridge, "/bridge", {"serial", "usbPath"}, {})) {
                Text(bridge, "/bridge", "serial", station.bridge.serial);
                Text(bridge, "/bridge", "usbPath", station.bridge.usbPath);
            }
        }
        if (root.contains("master")) {
            const Json& master = root["master"];
            if (Object(master, "/master", {"id", "aux", "settings"}, {})) {
                // IDs stop at 254 here and in children, whereas an aux byte may take the full
                // range to 255.
                station.master.id = Byte(master, "/master", "id", 254);
                station.master.aux = Byte(master, "/master", "aux", 255);
                station.master.settings = Settings(master, "/master");
            }
        }
        if (root.contains("ports")) {
            const Json& ports = root["ports"];
            if (Array(ports, "/ports", kMaxStationPorts)) {
                for (std::size_t p = 0; p < ports.size(); ++p) {
                    station.ports.push_back(Port(ports[p], "/ports/" + std::to_string(p)));
                }
            }
        }
        return station;
    }

  private:
    // Passes `ok` through so that callers can test and report in one expression. The library calls
    // any number "number", so 1.5 where a whole number is wanted reads: is number, not "integer".
    bool Type(const Json& v, const std::string& at, bool ok, const char* type) {
        if (!ok) problems_.Add(at, "is " + std::string(v.type_name()) + ", not \"" + type + "\"");
        return ok;
    }

    // False means only that the value is no object. Absent and unknown members are reported but
    // still give true, so the caller must ask for each member again with contains before using it.
    bool Object(const Json& v, const std::string& at, std::initializer_list<const char*> known,
                std::initializer_list<const char*> required) {
        if (!Type(v, at, v.is_object(), "object")) return false;
        for (const char* name : required) {
            if (!v.contains(name)) problems_.Add(at, "lacks \"" + std::string(name) + "\"");
        }
        for (const auto& member : v.items()) {
            bool ours = false;
            for (const char* name : known) ours = ours || member.key() == name;
            if (!ours) problems_.Add(at, "has the unknown member " + Shown(Json(member.key())));
        }
        return true;
    }

    bool Array(const Json& v, const std::string& at, std::size_t most) {
        if (!Type(v, at, v.is_array(), "array")) return false;
        // An array that is too long is refused as a whole, so its items are not checked and add no
        // problems of their own.
        if (v.size() > most) {
            problems_.Add(at, "has more than " + std::to_string(most) + " items");
            return false;
        }
        return true;
    }

    void Text(const Json& object, const std::string& at, const char* name, std::string& out) {
        if (!object.contains(name)) return;
        const Json& v = object[name];
        if (Type(v, at + "/" + name, v.is_string(), "string")) out = v.get<std::string>();
    }

    // An integer member from 0 to `most`, as the schema's type, minimum and
    // maximum each judge it.
    std::optional<uint8_t> Byte(const Json& object, const std::string& at, const char* name,
                                unsigned most) {
        // An empty result stands both for an absent member and for one reported as wrong; the
        // difference lies in the problems alone.
        if (!object.contains(name)) return std::nullopt;
        const Json& v = object[name];
        const std::string place = at + "/" + name;
        // A wrong type does not end the check while the value is a number: with `most` at 254,
        // 300.5 is reported both as not an integer and as too large.
        const bool integer = Type(v, place, v.is_number_integer(), "integer");
        if (!v.is_number()) return std::nullopt;
        bool inRange = true;
        // Compared as double because -1 read as unsigned would turn into a large number and be
        // reported against the wrong limit.
        if (v.get<double>() < 0) {
            problems_.Add(place, Shown(v) + " < 0");
            inRange = false;
        }
        if (v.get<double>() > most) {
            problems_.Add(place, Shown(v) + " > " + std::to_string(most));
            inRange = false;
        }
        if (!integer || !inRange) return std::nullopt;
        return static_cast<uint8_t>(v.get<unsigned>());
    }

    // The length is settled first, so the whole string must match, not a part of it. The prefix is
    // taken in lower case only, the digits in either case.
    static bool Matches(const std::string& text, std::size_t digits, bool prefixed) {
        const std::size_t start = prefixed ? 2 : 0;
        if (text.size() != start + digits || (prefixed && text.compare(0, 2, "0x") != 0)) {
            return false;
        }
        for (std::size_t i = start; i < text.size(); ++i) {
            // isxdigit is undefined for negative values, which a plain char can hold for bytes
            // above 127; hence the cast.
            if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
        }
        return true;
    }

    // Expects a hex digit, which Matches has established. '7' gives 7; 'B' is first lowered to 'b'
    // by the bit 0x20 and gives 11.
    static uint8_t Nibble(char c) {
        return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }

    std::optional<ModuleSettings> Settings(const Json& object, const std::string& at) {
        if (!object.contains("settings")) return std::nullopt;
        const Json& v = object["settings"];
        const std::string place = at + "/settings";
        if (!Object(v, place, {"bytes", "timeSeconds"}, {"bytes", "timeSeconds"})) {
            return std::nullopt;
        }
        ModuleSettings settings{};
        // Both members are checked even if one is wrong, so both get reported, but settings are
        // returned only if the two are present and sound.
        bool ok = v.contains("bytes") && v.contains("timeSeconds");
        if (v.contains("bytes")) {
            const Json& bytes = v["bytes"];
            if (!Type(bytes, place + "/bytes", bytes.is_string(), "string")) {
                ok = false;
            } else if (!Matches(bytes.get_ref<const std::string&>(), 16, false)) {
                problems_.Add(place + "/bytes",
                              Shown(bytes) + " does not match \"" + kBytesPattern + "\"");
                ok = false;
            } else {
                const std::string& hex = bytes.get_ref<const std::string&>();
                // Two digits make a byte, the high one first: "1f" gives 1 << 4 | 15, which is 31.
                // The sixteen digits Matches required fill all eight bytes.
                for (std::size_t i = 0; i < 8; ++i) {
                    settings.settingBytes[i] =
                        static_cast<uint8_t>(Nibble(hex[2 * i]) << 4 | Nibble(hex[2 * i + 1]));
                }
            }
        }
        if (v.contains("timeSeconds")) {
            const Json& time = v["timeSeconds"];
            const std::string timePlace = place + "/timeSeconds";
            if (time.is_number()) {
                const double seconds = time.get<double>();
                // Converting a double beyond a float's range is undefined, so 1e39 is refused
                // before the cast. The negated form also refuses a NaN, which fails every ordered
                // comparison.
                if (!(std::fabs(seconds) <= FLT_MAX)) {
                    problems_.Add(timePlace, Shown(time) + " does not fit a 32-bit float");
                    ok = false;
                } else {
                    settings.timeSeconds = static_cast<float>(seconds);
                }
            } else if (!time.is_string()) {
                problems_.Add(timePlace, "is " + std::string(time.type_name()) +
                                             ", not [\"number\",\"string\"]");
                ok = false;
            } else if (!Matches(time.get_ref<const std::string&>(), 8, true)) {
                problems_.Add(timePlace, Shown(time) + " does not match \"" + kBitsPattern + "\"");
                ok = false;
            } else {
                const std::string& hex = time.get_ref<const std::string&>();
                uint32_t bits = 0;
                // Starts after the "0x" and shifts in four bits per digit, so "0x3f800000" becomes
                // that same number, which as a float is 1.0.
                for (std::size_t i = 2; i < hex.size(); ++i) bits = bits << 4 | Nibble(hex[i]);
                // Copies the bits rather than converting the number, so infinities and each NaN
                // pattern can be given exactly.
                std::memcpy(&settings.timeSeconds, &bits, sizeof bits);
            }
        }
        if (!ok) return std::nullopt;
        return settings;
    }

    StationPort Port(const Json& v, const std::string& at) {
        StationPort port;
        if (!Object(v, at, {"port", "children"}, {"port", "children"})) return port;
        // Without a sound number the port keeps its default, but its children are still checked
        // for problems.
        if (const std::optional<uint8_t> number = Byte(v, at, "port", 255)) port.port = *number;
        if (v.contains("children")) {
            const Json& children = v["children"];
            const std::string place = at + "/children";
            if (Array(children, place, kMaxChildrenOnPort)) {
                for (std::size_t c = 0; c < children.size(); ++c) {
                    port.children.push_back(Child(children[c], place + "/" + std::to_string(c)));
                }
            }
        }
        return port;
    }

    StationChild Child(const Json& v, const std::string& at) {
        StationChild child;
        if (!Object(v, at, {"id", "was", "aux", "settings"}, {"id"})) return child;
        if (const std::optional<uint8_t> id = Byte(v, at, "id", 254)) child.id = *id;
        // Left empty when absent, so a child without this member stays distinct from one that
        // gives 0.
        child.was = Byte(v, at, "was", 254);
        child.aux = Byte(v, at, "aux", 255);
        child.settings = Settings(v, at);
        return child;
    }

    // The patterns are only quoted in messages; Matches does the checking, so a change to one
    // needs the same change to the other.
    static constexpr const char* kBytesPattern = "^[0-9a-fA-F]{16}$";
    static constexpr const char* kBitsPattern = "^0x[0-9a-fA-F]{8}$";
    Problems& problems_;
};

// The time as the JSON number that reads back as the same float: its
// shortest text, widened.
double JsonTime(float seconds) {
    char text[40];
    // Tries ever more digits until the text reads back as the same float. For 0.1f the first try,
    // "0.1", already does, so the file gets 0.1 and not 0.10000000149011612. Nine digits suffice
    // for any finite float, and SettingsJson passes only finite ones.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(text, sizeof text, "%.*g", precision, static_cast<double>(seconds));
        const double wide = std::strtod(text, nullptr);
        const float back = static_cast<float>(wide);
        // Comparing the bytes tells -0.0 from 0.0, which == would treat as equal.
        if (std::memcmp(&back, &seconds, sizeof back) == 0) return wide;
    }
    return static_cast<double>(seconds);
}

OrderedJson SettingsJson(const ModuleSettings& settings) {
    static const char kDigits[] = "0123456789abcdef";
    std::string bytes;
    for (const uint8_t byte : settings.settingBytes) {
        bytes += kDigits[byte >> 4];
        bytes += kDigits[byte & 15];
    }
    OrderedJson json;
    json["bytes"] = bytes;
    // JSON has no number for infinity or NaN, so these are written as their bits in hex: positive
    // infinity becomes "0x7f800000", the string form that Reader takes back.
    if (std::isfinite(settings.timeSeconds)) {
        json["timeSeconds"] = JsonTime(settings.timeSeconds);
    } else {
        uint32_t bits = 0;
        std::memcpy(&bits, &settings.timeSeconds, sizeof bits);
        char text[16];
        std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(bits));
        json["timeSeconds"] = text;
    }
    return json;
}

}  // namespace

std::string SettingsJsonText(const ModuleSettings& settings) {
    return SettingsJson(settings).dump();
}

// Works in three stages, each run only if the ones before found nothing wrong: the text into a
// document, the document into a Station, and CheckStation on the result. The later stages can thus
// rely on the shape the earlier ones established.
StationFile ParseStationFile(const std::string& text) {
    StationFile file;
    Problems problems;
    try {
        Builder builder(problems);
        const bool parsed = Json::sax_parse(text, &builder);
        if (parsed && !problems.Any()) {
            Reader reader(problems);
            file.station = reader.Read(builder.root);
        }
        if (!problems.Any()) {
            for (StationProblem& p : CheckStation(file.station)) {
                problems.Add(std::move(p.place), std::move(p.message));
            }
        }
    } catch (const std::exception& error) {
        // Exceptions thrown on the way end up as a problem of the whole file, so the caller has
        // one place to look for failures.
        problems.Add("", std::string("cannot be read: ") + error.what());
    }
    // A file with a problem yields an empty Station, not a half-read one. This has to come before
    // the list is moved out, since Any looks at that list.
    if (problems.Any()) file.station = Station{};
    file.problems = std::move(problems.list);
    file.unlisted = problems.unlisted;
    return file;
}

// Members appear in the order they are assigned, because OrderedJson keeps insertion order. Parts
// that are not set are left out, except that "ports" is written even when empty.
std::string WriteStationFile(const Station& station) {
    OrderedJson json;
    // Must agree with the number Reader::Read demands, or files written here would be refused on
    // reading.
    json["format"] = 2;
    if (!station.bridge.serial.empty() || !station.bridge.usbPath.empty()) {
        OrderedJson bridge = OrderedJson::object();
        if (!station.bridge.serial.empty()) bridge["serial"] = station.bridge.serial;
        if (!station.bridge.usbPath.empty()) bridge["usbPath"] = station.bridge.usbPath;
        json["bridge"] = std::move(bridge);
    }
    const StationMaster& m = station.master;
    // These test whether a value is present, not whether it is nonzero: an aux byte of 0 is
    // written.
    if (m.id || m.aux || m.settings) {
        OrderedJson master = OrderedJson::object();
        if (m.id) master["id"] = *m.id;
        if (m.aux) master["aux"] = *m.aux;
        if (m.settings) master["settings"] = SettingsJson(*m.settings);
        json["master"] = std::move(master);
    }
    OrderedJson ports = OrderedJson::array();
    for (const StationPort& port : station.ports) {
        OrderedJson children = OrderedJson::array();
        for (const StationChild& child : port.children) {
            OrderedJson c;
            c["id"] = child.id;
            if (child.was) c["was"] = *child.was;
            if (child.aux) c["aux"] = *child.aux;
            if (child.settings) c["settings"] = SettingsJson(*child.settings);
            children.push_back(std::move(c));
        }
        OrderedJson p;
        p["port"] = port.port;
        p["children"] = std::move(children);
        ports.push_back(std::move(p));
    }
    json["ports"] = std::move(ports);
    // Bytes in the bridge's strings that are not valid UTF-8 are replaced, since the default
    // handler would throw and no file would be written; such a string does not read back the same.
    return json.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

namespace {

// ReadRecord compares against these same words, so the two must change together. The "?" for a
// value outside the enum is one that ReadRecord refuses.
const char* ResultName(JournalEntry::Result result) {
    switch (result) {
        case JournalEntry::Result::Pending:
            return "sending";
        case JournalEntry::Result::Done:
            return "done";
        case JournalEntry::Result::NotTaken:
            return "not taken";
        case JournalEntry::Result::Failed:
            return "failed";
    }
    return "?";
}

}  // namespace

// Gives one line of compact JSON. A line end inside a string is escaped by the dump, so the only
// raw one is at the end, which lets ParseJournal split the text at line ends.
std::string WriteJournalLine(const JournalEntry& entry, const std::string& bridge,
                             const std::string& time) {
    OrderedJson json;
    json["time"] = time;
    json["bridge"] = bridge;
    json["role"] = entry.master ? "master" : "child";
    if (!entry.master) json["port"] = entry.port;
    json["id"] = entry.id;
    json["field"] = StationFieldName(entry.field);
    if (entry.field == StationField::Settings) {
        json["old"] = entry.fromSettings != nullptr ? SettingsJson(*entry.fromSettings)
                                                    : OrderedJson(nullptr);
        json["new"] =
            entry.toSettings != nullptr ? SettingsJson(*entry.toSettings) : OrderedJson(nullptr);
    } else {
        json["old"] = entry.from;
        json["new"] = entry.to;
    }
    // While an entry is being sent its result is not yet known, so the phase decides and
    // entry.result is ignored.
    const JournalEntry::Result result =
        entry.phase == JournalEntry::Phase::Sending ? JournalEntry::Result::Pending : entry.result;
    json["result"] = ResultName(result);
    if (entry.error != nullptr && entry.error[0] != '\0') json["error"] = entry.error;
    if (entry.temporary) json["temporary"] = true;
    if (entry.cycle != nullptr && entry.cycleLength > 0) {
        json["cycle"] = std::vector<unsigned>(entry.cycle, entry.cycle + entry.cycleLength);
    }
    return json.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

namespace {

// One line's entry, or why it is not one.
std::string ReadRecord(const Json& line, JournalRecord& r) {
    // An empty string returned means the record is filled. After any other, it may be filled in
    // part and the caller drops it.
    if (!line.is_object()) return "is not an object";
    const auto byte = [&line](const char* name, uint8_t& out) {
        if (!line.contains(name)) return false;
        const Json& v = line[name];
        // The parser stores whole numbers from 0 up as unsigned, so -1 and 2.0 are both refused.
        // The range is tested at 64 bits, before narrowing could make 256 look like 0.
        if (!v.is_number_unsigned() || v.get<uint64_t>() > 255) return false;
        out = static_cast<uint8_t>(v.get<unsigned>());
        return true;
    };
    if (!line.contains("bridge") || !line["bridge"].is_string()) return "lacks \"bridge\"";
    r.bridge = line["bridge"].get<std::string>();
    // An absent member becomes null, and a value of another type simply compares unequal, so both
    // end in the message below without an exception.
    const Json role = line.value("role", Json());
    if (role != "master" && role != "child") return "has no \"role\" master or child";
    r.master = role == "master";
    if (!r.master && !byte("port", r.port)) return "has no \"port\" 0 to 255";
    if (!byte("id", r.id)) return "has no \"id\" 0 to 255";
    const Json field = line.value("field", Json());
    if (field == "id") {
        r.field = StationField::Id;
    } else if (field == "aux") {
        r.field = StationField::Aux;
    } else if (field == "settings") {
        r.field = StationField::Settings;
    } else {
        return "has no \"field\" id, aux or settings";
    }
    // For settings, neither "old" nor "new" is checked or kept; the record says only that settings
    // were written.
    if (r.field != StationField::Settings && (!byte("old", r.from) || !byte("new", r.to))) {
        return "has no \"old\" and \"new\" 0 to 255";
    }
    const Json result = line.value("result", Json());
    // The reverse of the choice in WriteJournalLine: "sending" alone marks the earlier phase, and
    // the other words belong to an entry already read back.
    r.phase = JournalEntry::Phase::ReadBack;
    if (result == "sending") {
        r.phase = JournalEntry::Phase::Sending;
        r.result = JournalEntry::Result::Pending;
    } else if (result == "done") {
        r.result = JournalEntry::Result::Done;
    } else if (result == "not taken") {
        r.result = JournalEntry::Result::NotTaken;
    } else if (result == "failed") {
        r.result = JournalEntry::Result::Failed;
    } else {
        return "has no \"result\" sending, done, not taken or failed";
    }
    // The writer leaves this out when it is false, so an absent member reads as false.
    const Json temporary = line.value("temporary", Json(false));
    if (!temporary.is_boolean()) return "has a \"temporary\" that is not true or false";
    r.temporary = temporary.get<bool>();
    if (line.contains("cycle")) {
        const Json& cycle = line["cycle"];
        // IDs run from 0 to 254, so a cycle without repeats has at most 255 of them. Repeats are
        // not looked for here.
        if (!cycle.is_array() || cycle.size() > 255) return "has a \"cycle\" that is not IDs";
        for (const Json& id : cycle) {
            if (!id.is_number_unsigned() || id.get<uint64_t>() > 254) {
                return "has a \"cycle\" that is not IDs";
            }
            r.cycle.push_back(static_cast<uint8_t>(id.get<unsigned>()));
        }
    }
    return "";
}

}  // namespace

JournalFile ParseJournal(const std::string& text) {
    JournalFile journal;
    std::size_t start = 0;
    // The number goes up for blank lines too, so that the problems name lines as an editor counts
    // them.
    for (std::size_t number = 1; start < text.size(); ++number) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            journal.lastLineCut = true;
            break;
        }
        const std::string line = text.substr(start, end - start);
        // Moved on before the line is judged, so that the skip below and a bad line both lead to
        // the next one.
        start = end + 1;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        try {
            // With exceptions turned off, bad syntax gives a discarded value, which the next step
            // turns into a message.
            const Json json = Json::parse(line, nullptr, false);
            JournalRecord record;
            const std::string why =
                json.is_discarded() ? std::string("is not JSON") : ReadRecord(json, record);
            if (why.empty()) {
                journal.records.push_back(std::move(record));
            } else {
                // A bad line costs only itself: the lines after it are still read, so records and
                // problems can both be filled.
                journal.problems.push_back("line " + std::to_string(number) + ": " + why);
            }
        } catch (const std::exception& error) {
            journal.problems.push_back("line " + std::to_string(number) + ": " + error.what());
        }
    }
    return journal;
}

}  // namespace morlix::tree
