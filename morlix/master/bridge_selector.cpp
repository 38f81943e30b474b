/*
 * Lists the attached FTDI bridges and settles which single one a selector string names.
 * ListBridges takes the snapshot, ParseBridgeSelector turns the text into a kind and its value,
 * and ChooseBridge tests the listed bridges with BridgeMatches and accepts exactly one match,
 * which OpenChosenBridge then opens. For an ID selector, AskMasterId has to be run on the listed
 * bridges first and its answers kept in list order, since ChooseBridge pairs the two by position.
 * No state is kept here between calls.
 */
#include "morlix/master/bridge_selector.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace morlix::master {
namespace {

constexpr const char* kSelectorForms = "index:N, serial:TEXT, id:N, usb:PATH or location:N";

// A whole decimal number of at most `max`, digits only: no sign, blanks or
// other base, so that "id:+7" or "index: 1" is refused, not guessed at.
bool Decimal(const std::string& text, uint64_t max, uint64_t& value) {
    // Ten digits are enough for the largest 32-bit value, 4294967295, and even 9999999999 fits in
    // 64 bits, so the sum below cannot overflow. Leading zeros count towards the ten.
    if (text.empty() || text.size() > 10) {
        return false;
    }
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    // A number that is too large is still left in `value`: "300" with a `max` of 255 stores 300
    // and returns false.
    return value <= max;
}

// A USB path "B-P.P..." into its canonical text (no leading zeros), or false.
bool CanonicalUsbPath(const std::string& text, std::string& path) {
    const std::size_t dash = text.find('-');
    uint64_t bus = 0;
    if (dash == std::string::npos || !Decimal(text.substr(0, dash), 255, bus) || bus == 0) {
        return false;
    }
    path = std::to_string(bus);
    std::size_t start = dash + 1;
    for (int level = 0;; ++level) {
        const std::size_t dot = text.find('.', start);
        uint64_t port = 0;
        // The depth is tested before the port is read, so a path with one level too many is
        // refused. A trailing dot, as in "1-2.", leaves an empty last port, which Decimal refuses.
        if (level == FT_LOCATION_MAX_DEPTH ||
            !Decimal(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start),
                     (1u << FT_LOCATION_PORT_BITS) - 1, port) ||
            port == 0) {
            return false;
        }
        path += (level == 0 ? "-" : ".") + std::to_string(port);
        if (dot == std::string::npos) {
            return true;
        }
        start = dot + 1;
    }
}

}  // namespace

std::string WithoutLineEnd(const char* message) {
    // Null becomes an empty text. Only line ends at the very end go, so those inside a message
    // stay.
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

FT_STATUS ListBridges(std::vector<BridgeInfo>& bridges) {
    bridges.clear();
    uint32_t count = 0;
    // This call builds the list that FT_GetDeviceInfoDetail then reads by index, so it has to come
    // first.
    FT_STATUS status = FT_CreateDeviceInfoList(&count);
    if (status != FT_OK) {
        return status;
    }
    for (uint32_t index = 0; index < count; ++index) {
        BridgeInfo info;
        info.index = index;
        char serial[FT_SERIAL_NUMBER_SIZE] = {};
        char description[FT_DESCRIPTION_SIZE] = {};
        FT_HANDLE handle = nullptr;
        status = FT_GetDeviceInfoDetail(index, &info.flags, &info.type, &info.usbId, &info.location,
                                        serial, description, &handle);
        if (status != FT_OK) {
            // A partial list is dropped, since a selector that fits two bridges could seem to fit
            // just one in it.
            bridges.clear();
            return status;
        }
        // Terminated whatever the backend wrote.
        serial[FT_SERIAL_NUMBER_SIZE - 1] = '\0';
        description[FT_DESCRIPTION_SIZE - 1] = '\0';
        info.serial = serial;
        info.description = description;
        bridges.push_back(std::move(info));
    }
    return FT_OK;
}

// The bus sits in the top bits and the ports follow from high to low, one field a level. With a
// bus shift of 24 and 4 bits a port, 0x01230000 reads as bus 1, port 2, port 3, then a zero that
// ends the path: "1-2.3".
std::string UsbPath(uint32_t location) {
    const uint32_t bus = location >> FT_LOCATION_BUS_SHIFT;
    std::string path;
    for (int level = 0; level < FT_LOCATION_MAX_DEPTH; ++level) {
        const int shift = FT_LOCATION_BUS_SHIFT - FT_LOCATION_PORT_BITS * (level + 1);
        const uint32_t port = (location >> shift) & ((1u << FT_LOCATION_PORT_BITS) - 1);
        if (port == 0) {
            break;
        }
        path += (level == 0 ? "-" : ".") + std::to_string(port);
    }
    if (bus == 0 || path.empty()) {
        // CanonicalUsbPath cannot produce this text, so a usb: selector does not match a bridge
        // without a usable location.
        return "?";
    }
    return std::to_string(bus) + path;
}

MasterAnswer AskMasterId(const BridgeInfo& bridge, uint32_t timeoutMs) {
    MasterAnswer answer;
    Morlix master;
    master.timeoutMs = timeoutMs;
    if (!master.OpenByLocation(bridge.location)) {
        // The message is copied into a string of its own here, as `master` ends with this
        // function.
        answer.error = WithoutLineEnd(master.errorText);
        return answer;
    }
    uint8_t latency = 0;
    // A failure here does not stop the query: the latency stays -1 and the master is still asked
    // for its ID.
    if (FT_GetLatencyTimer(master.ftHandle, &latency) == FT_OK) {
        answer.latencyMs = latency;
    }
    // Two failures are told apart: the exchange itself failed, with the library's message as the
    // reason, or a reply came with a status other than OK, which is given as a number.
    if (!master.GetModuleId()) {
        answer.error = WithoutLineEnd(master.errorText);
    } else if (master.status != CM_STATUS_OK) {
        answer.error = "the master answered with status " + std::to_string(master.status);
    } else {
        answer.answered = true;
        answer.id = master.id;
    }
    master.Close();
    return answer;
}

std::string ParseBridgeSelector(const std::string& text, BridgeSelector& selector) {
    // The first colon splits the text, so a serial number may hold more of them: "serial:A:B"
    // looks for "A:B".
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        return std::string("a bridge is chosen with ") + kSelectorForms + ", not '" + text + "'";
    }
    const std::string kind = text.substr(0, colon);
    const std::string value = text.substr(colon + 1);
    BridgeSelector parsed;
    uint64_t number = 0;
    if (kind == "index") {
        if (!Decimal(value, 0x7fffffff, number)) {
            return "index: takes a device index, 0 or more, not '" + value + "'";
        }
        parsed.kind = BridgeSelector::Kind::Index;
        parsed.index = static_cast<uint32_t>(number);
    } else if (kind == "serial") {
        if (value.empty()) {
            return "serial: needs a serial number";
        }
        parsed.kind = BridgeSelector::Kind::Serial;
        parsed.serial = value;
    } else if (kind == "id") {
        if (!Decimal(value, CM_MASTER_ID - 1, number)) {
            return "id: takes a module ID from 0 to 254, not '" + value + "'";
        }
        parsed.kind = BridgeSelector::Kind::Id;
        parsed.id = static_cast<uint8_t>(number);
    } else if (kind == "usb") {
        if (!CanonicalUsbPath(value, parsed.usbPath)) {
            return "usb: takes a USB port path such as 1-2.3, not '" + value + "'";
        }
        parsed.kind = BridgeSelector::Kind::Usb;
    } else if (kind == "location") {
        // Decimal or 0x hex, whole, within 32 bits; 0 names no port.
        const bool hex =
            value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
        // A bare "0x" is too short to count as hex, so it comes here and Decimal refuses it at the
        // 'x'.
        bool good = hex || Decimal(value, UINT32_MAX, number);
        if (hex) {
            const std::string digits = value.substr(2);
            char* end = nullptr;
            errno = 0;
            number = std::strtoull(digits.c_str(), &end, 16);
            // Eight digits keep the number within 32 bits, so the later cast loses nothing. The
            // digit test is needed because strtoull itself accepts leading blanks, a sign or a
            // second "0x", as in "0x-1".
            good = digits.size() <= 8 &&
                   digits.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos &&
                   end != nullptr && *end == '\0' && errno == 0;
        }
        if (!good || number == 0) {
            return "location: takes a location ID such as 0x01230000, not '" + value + "'";
        }
        parsed.kind = BridgeSelector::Kind::Location;
        parsed.location = static_cast<uint32_t>(number);
    } else {
        return std::string("a bridge is chosen with ") + kSelectorForms + ", not '" + text + "'";
    }
    // The one place where the caller's selector is written; the error returns above leave before
    // it.
    selector = std::move(parsed);
    return "";
}

bool BridgeMatches(const BridgeSelector& selector, const BridgeInfo& bridge,
                   const MasterAnswer& answer) {
    switch (selector.kind) {
        case BridgeSelector::Kind::Any:
            return true;
        case BridgeSelector::Kind::Index:
            return bridge.index == selector.index;
        case BridgeSelector::Kind::Serial:
            return bridge.serial == selector.serial;
        case BridgeSelector::Kind::Id:
            // An unanswered entry holds the default ID 0, so without the first test id:0 would
            // match masters that never replied.
            return answer.answered && answer.id == selector.id;
        case BridgeSelector::Kind::Usb:
            return UsbPath(bridge.location) == selector.usbPath;
        case BridgeSelector::Kind::Location:
            return bridge.location == selector.location;
    }
    return false;
}

BridgeChoice ChooseBridge(const BridgeSelector& selector, const std::vector<BridgeInfo>& bridges,
                          const std::vector<MasterAnswer>& answers) {
    BridgeChoice choice;
    // Stands in for a bridge that has no entry in `answers`; being unanswered, it cannot match an
    // ID.
    const MasterAnswer none;
    std::vector<std::size_t> matches;
    for (std::size_t i = 0; i < bridges.size(); ++i) {
        if (BridgeMatches(selector, bridges[i], i < answers.size() ? answers[i] : none)) {
            matches.push_back(i);
        }
    }
    // With no selector given, a single attached bridge is chosen here too, as Any matches it.
    if (matches.size() == 1) {
        choice.outcome = BridgeChoice::Outcome::Chosen;
        // This is the place in `bridges`, not a device index to be looked up in a later snapshot.
        choice.position = matches[0];
        return choice;
    }
    if (bridges.empty()) {
        choice.problem = "No FT device found";
        return choice;
    }
    const std::string attached =
        std::to_string(bridges.size()) + (bridges.size() == 1 ? " is" : " are") + " attached";
    const std::string count = std::to_string(matches.size());
    if (matches.empty()) {
        choice.outcome = BridgeChoice::Outcome::NoBridge;
        switch (selector.kind) {
            case BridgeSelector::Kind::Index:
                choice.problem =
                    "no bridge at index:" + std::to_string(selector.index) + "; " + attached;
                break;
            case BridgeSelector::Kind::Serial:
                choice.problem =
                    "no bridge has the serial number " + selector.serial + "; " + attached;
                break;
            case BridgeSelector::Kind::Id:
            // Any matches whatever is attached and the empty list has returned already, so only Id
            // gets here.
            case BridgeSelector::Kind::Any:
                choice.problem = "no bridge's master reports ID " + std::to_string(selector.id);
                break;
            case BridgeSelector::Kind::Usb:
                choice.problem = "no bridge at USB " + selector.usbPath + "; " + attached;
                break;
            case BridgeSelector::Kind::Location: {
                // The text is "0x" and eight digits, such as 0x01230000: ten characters and a NUL,
                // within the 16.
                char hex[16];
                std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(selector.location));
                choice.problem = std::string("no bridge at location ") + hex + "; " + attached;
                break;
            }
        }
        return choice;
    }
    choice.outcome = BridgeChoice::Outcome::Ambiguous;
    switch (selector.kind) {
        case BridgeSelector::Kind::Any:
            choice.problem = count + " bridges are attached; choose one";
            break;
        case BridgeSelector::Kind::Serial:
            choice.problem = count + " bridges have the serial number " + selector.serial +
                             "; choose one with index:N";
            break;
        case BridgeSelector::Kind::Id:
            choice.problem = count + " masters report ID " + std::to_string(selector.id) +
                             "; choose one with index:N";
            break;
        case BridgeSelector::Kind::Usb:
        case BridgeSelector::Kind::Location:
            choice.problem = count + " bridges report one USB port; choose one with index:N";
            break;
        case BridgeSelector::Kind::Index:
            break;  // an index names one bridge at most
    }
    return choice;
}

// For a Serial selector `bridge` is not read at all, so the two arguments must belong together, as
// they do when ChooseBridge picked the bridge with this selector.
int OpenChosenBridge(Morlix& master, const BridgeSelector& selector, const BridgeInfo& bridge) {
    return selector.kind == BridgeSelector::Kind::Serial
               ? master.OpenBySerial(selector.serial.c_str())
               : master.OpenByLocation(bridge.location);
}

}  // namespace morlix::master
