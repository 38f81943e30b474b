#include "programs/morlix/command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "morlix/master/morlix.h"
#include "programs/morlix/bridges.h"
#include "programs/morlix/device_text.h"
#include "programs/morlix/scan.h"
#include "programs/morlix/terminal.h"
#include "programs/morlix/tree.h"

#ifndef MORLIX_VERSION
#define MORLIX_VERSION "unknown"
#endif

namespace morlixcli {
namespace {

using Json = nlohmann::ordered_json;

// The largest timeout the command takes: an hour, far beyond any module.
constexpr uint64_t kMaxTimeoutMs = 3600000;
// The largest settings time whose derived timeout, (t + 1) * 1000 ms, still
// fits the 32 bits of the master's timeout.
constexpr double kMaxTimeSeconds = 4294966.0;

// A bad argument, found before anything is opened.
struct UsageError {
    std::string message;
};

// ASCII tests that take any char, the bytes of UTF-8 text included.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool AllDigits(const std::string& text) { return std::all_of(text.begin(), text.end(), IsDigit); }
bool AllHexDigits(const std::string& text) {
    return std::all_of(text.begin(), text.end(), IsHexDigit);
}

// --- strict numbers ------------------------------------------------------

// Decimal digits only: no sign, blank, base prefix or fraction.
uint64_t ParseDecimal(const std::string& text, uint64_t max, const std::string& what,
                      uint64_t min = 0) {
    const std::string range = "from " + std::to_string(min) + " to " + std::to_string(max);
    if (text.empty() || text.size() > 19 || !AllDigits(text)) {
        throw UsageError{what + " must be a decimal number " + range + ", not '" + text + "'"};
    }
    const uint64_t value = std::stoull(text);
    if (value < min || value > max) {
        throw UsageError{what + " must be " + range + ", not " + text};
    }
    return value;
}

uint8_t ParseModuleId(const std::string& text, const std::string& what) {
    if (!text.empty() && AllDigits(text) && text.size() < 19 && std::stoull(text) == CM_MASTER_ID) {
        throw UsageError{what + " 255 is reserved for the master; module IDs are 0 to 254"};
    }
    return static_cast<uint8_t>(ParseDecimal(text, 254, what));
}

uint8_t ParsePort(const std::string& text, const std::string& what) {
    return static_cast<uint8_t>(ParseDecimal(text, 255, what));
}

// A byte in decimal (0 to 255) or in hex with 0x (0x00 to 0xff).
uint8_t ParseByte(const std::string& text, const std::string& what) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const std::string digits = text.substr(2);
        if (digits.size() <= 2 && AllHexDigits(digits)) {
            return static_cast<uint8_t>(std::stoul(digits, nullptr, 16));
        }
        throw UsageError{what + " must be a byte, 0 to 255 or 0x00 to 0xff, not '" + text + "'"};
    }
    if (text.empty() || !AllDigits(text) || text.size() > 3 || std::stoul(text) > 255) {
        throw UsageError{what + " must be a byte, 0 to 255 or 0x00 to 0xff, not '" + text + "'"};
    }
    return static_cast<uint8_t>(std::stoul(text));
}

// "1,3,5-7": numbers and ranges from 0 to `max`, sorted, each once.
std::vector<uint8_t> ParseList(const std::string& text, uint64_t max, const std::string& what) {
    std::vector<bool> chosen(max + 1, false);
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma - start);
        const std::size_t dash = item.find('-');
        uint64_t first = 0;
        uint64_t last = 0;
        if (dash == std::string::npos) {
            first = last = ParseDecimal(item, max, what);
        } else {
            first = ParseDecimal(item.substr(0, dash), max, what);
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
    return static_cast<float>(value);
}

// Eight bytes as 16 hex digits, optionally with ':' between the bytes.
std::array<uint8_t, 8> ParseSettingBytes(const std::string& text) {
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ':' && i % 3 == 2) {
            continue;
        }
        digits += text[i];
    }
    const bool separated = text.find(':') != std::string::npos;
    if (digits.size() != 16 || !AllHexDigits(digits) || (separated && text.size() != 23)) {
        throw UsageError{
            "bytes must be 8 bytes in hex, such as 0011223344556677 or "
            "00:11:22:33:44:55:66:77, not '" +
            text + "'"};
    }
    std::array<uint8_t, 8> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
    }
    return bytes;
}

// --- what the arguments ask for -----------------------------------------

struct DeviceChoice {
    enum class Kind { Any, Index, Serial, Id } kind = Kind::Any;
    uint32_t index = 0;
    std::string serial;
    uint8_t id = 0;
};

DeviceChoice ParseDevice(const std::string& text) {
    DeviceChoice choice;
    const std::size_t colon = text.find(':');
    const std::string kind = text.substr(0, colon);
    const std::string value = colon == std::string::npos ? "" : text.substr(colon + 1);
    if (colon == std::string::npos) {
        throw UsageError{"--device takes index:N, serial:TEXT or id:N, not '" + text + "'"};
    }
    if (kind == "index") {
        choice.kind = DeviceChoice::Kind::Index;
        choice.index = static_cast<uint32_t>(ParseDecimal(value, 0x7fffffff, "--device index"));
    } else if (kind == "serial") {
        if (value.empty()) {
            throw UsageError{"--device serial: needs a serial number"};
        }
        choice.kind = DeviceChoice::Kind::Serial;
        choice.serial = value;
    } else if (kind == "id") {
        choice.kind = DeviceChoice::Kind::Id;
        choice.id = ParseModuleId(value, "--device id");
    } else {
        throw UsageError{"--device takes index:N, serial:TEXT or id:N, not '" + text + "'"};
    }
    return choice;
}

struct Target {
    bool child = false;
    uint8_t port = 0;
    uint8_t id = 0;
};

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

struct SettingsChange {
    bool bytesGiven = false;
    std::array<uint8_t, 8> bytes{};
    bool timeGiven = false;
    float time = 0;
};

SettingsChange ParseSettingsChange(const std::vector<std::string>& items) {
    SettingsChange change;
    for (const std::string& item : items) {
        const std::size_t equals = item.find('=');
        const std::string key = item.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : item.substr(equals + 1);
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

// --- output helpers -------------------------------------------------------

// Device texts are made valid UTF-8 (JsonText) as they go in; a byte that
// slipped past would still come out as U+FFFD rather than throw.
std::string Dumped(const Json& json) {
    return json.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string Hex(const uint8_t* bytes, std::size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

// The shortest decimal text that reads back as the same float, in fixed
// notation (0.0001, not 1e-04) as an operator types a time. The largest
// float has 39 digits before the point; inf and nan come out as words.
std::string FloatText(float value) {
    char text[64];
    auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    if (result.ec != std::errc()) {
        result = std::to_chars(text, text + sizeof text, value);
    }
    return std::string(text, result.ptr);
}

std::string StatusText(uint8_t status) {
    std::string text = "status " + std::to_string(status);
    if (status >= 0x20 && status < 0x7f) {
        text += std::string(" ('") + static_cast<char>(status) + "')";
    }
    return text;
}

std::string TargetName(const Target& target) {
    return target.child ? "child " + std::to_string(target.port) + ":" + std::to_string(target.id)
                        : "the master";
}

void AddTarget(Json& json, const Target& target) {
    json["module"] = target.child ? "child" : "master";
    if (target.child) {
        json["port"] = target.port;
    }
}

// --- the command ----------------------------------------------------------

class Command {
  public:
    Command(std::string program, std::ostream& out, std::ostream& err,
            std::function<int()> beforeDevices)
        : program_(std::move(program)),
          out_(out),
          err_(err),
          beforeDevices_(std::move(beforeDevices)) {}

    int Run(int argc, char** argv);

  private:
    int Usage(const std::string& message) {
        err_ << program_ << ": " << TerminalText(message) << "\n"
             << "Run '" << program_ << " --help' for more information.\n";
        return kMorlixExitUsage;
    }
    // A message may hold a device's or a module's own text: escaped.
    int Failed(const std::string& message) {
        err_ << program_ << ": " << TerminalText(message) << "\n";
        return kMorlixExitFailed;
    }

    // The bridges could not be listed; a backend that can reach none says why.
    int ListFailed(FT_STATUS listed) {
        std::string message =
            "cannot list the bridges: FT_CreateDeviceInfoList " + std::to_string(listed);
        if (const char* why = PlatformBackendError()) {
            message += std::string(": ") + why;
        }
        return Failed(message);
    }

    // Why `module` failed: its message, the master's when the master failed
    // to carry the request, or its status byte when it left no message.
    std::string Why(const ControlModule& module) {
        std::string text = WithoutLineEnd(module.errorText);
        // Fresh() cleared the master's message: one there now is this
        // operation's, such as the failed write that carried the request.
        if (&module != &master_ && master_.errorText[0] != '\0') {
            text += " (" + WithoutLineEnd(master_.errorText) + ")";
        }
        if (text.empty()) {
            text = "the module answered with " + StatusText(module.status);
        }
        return text;
    }

    // Starts one operation on `module` with no stale message around.
    void Fresh(ControlModule& module) {
        module.errorText[0] = '\0';
        master_.errorText[0] = '\0';
    }

    // The master's Transfer succeeds whatever its status byte says; the
    // command does not.
    bool Succeeded(ControlModule& module, int result) {
        return result && module.status == CM_STATUS_OK;
    }

    int OpenMaster();
    int ChooseListed(const std::vector<BridgeInfo>& bridges);
    int Ambiguous(const std::string& what, const std::vector<BridgeInfo>& matches);
    std::string BridgeLines(const std::vector<BridgeInfo>& bridges);
    int OpenTarget(ControlModule*& module);

    int List();
    int Id();
    int SetId();
    int Scan();
    int Aux();
    int Settings();
    int Reset();

    std::string program_;
    std::ostream& out_;
    std::ostream& err_;
    std::function<int()> beforeDevices_;

    // From the arguments.
    bool json_ = false;
    bool ascii_ = false;
    DeviceChoice device_;
    bool deviceGiven_ = false;
    uint32_t timeoutMs_ = MORLIX_DEFAULT_TIMEOUT_MS;
    Target target_;
    uint8_t newId_ = 0;
    std::vector<uint8_t> ports_;
    std::vector<uint8_t> ids_;
    bool auxGiven_ = false;
    uint8_t aux_ = 0;
    SettingsChange settings_;
    bool settingsGiven_ = false;

    Morlix master_;
    ControlModule child_;
};

int Command::Run(int argc, char** argv) {
    CLI::App app{"Finds, chooses, scans and configures Morlix modules behind FTDI USB bridges.",
                 program_};
    app.set_version_flag("--version", program_ + " " + MORLIX_VERSION);
    app.require_subcommand(1);
    app.footer(
        "Common options go before or after the subcommand: --device DEVICE, --timeout MS,\n"
        "--json, --ascii, --version.\n\n"
        "DEVICE is index:N (the bridge at that place in `list`), serial:TEXT (its USB serial\n"
        "number) or id:N (the bridge whose master reports ID N). With one bridge attached it is\n"
        "taken; with several, every subcommand but list needs --device.\n\n"
        "Exit status: 0 success, 1 a device or module failed, 2 a usage error (nothing written).");

    std::string device;
    std::string timeout;
    const auto addCommon = [&](CLI::App* on) {
        on->add_option("--device", device, "Bridge to use: index:N, serial:TEXT or id:N")
            ->type_name("DEVICE");
        on->add_option("--timeout", timeout,
                       "Read and write timeout in milliseconds (default 2000)")
            ->type_name("MS");
        on->add_flag("--json", json_, "Write the result as JSON");
        on->add_flag("--ascii", ascii_, "Draw trees with plain ASCII characters");
    };
    addCommon(&app);

    std::string child;
    const auto addChild = [&](CLI::App* on) {
        on->add_option("--child", child,
                       "Act on the child with this port and ID instead of the master")
            ->type_name("PORT:ID");
    };
    const auto addSub = [&](const char* name, const char* help) {
        CLI::App* sub = app.add_subcommand(name, help);
        sub->fallthrough();
        return sub;
    };

    CLI::App* list = addSub("list", "Every attached bridge and the ID its master reports");
    CLI::App* id = addSub("id", "The master's ID, or a child's with --child");
    addChild(id);
    std::string newId;
    CLI::App* setId =
        addSub("set-id", "Write an ID and succeed only when the module reads it back");
    setId->add_option("NEW", newId, "The new ID, 0 to 254")->required();
    addChild(setId);
    std::string ports = "1-4";
    std::string ids = "0-254";
    CLI::App* scan = addSub("scan", "Which child IDs answer on which ports of the master");
    scan->add_option("--ports", ports, "Ports to scan, such as 1-4 or 1,3 (default 1-4)")
        ->type_name("LIST");
    scan->add_option("--ids", ids, "IDs to ask on each port (default 0-254)")->type_name("LIST");
    std::string aux;
    CLI::App* auxCommand = addSub("aux", "Read or write the auxiliary byte");
    CLI::Option* auxSet =
        auxCommand
            ->add_option("--set", aux,
                         "Write this byte (0 to 255 or 0x00 to 0xff), then read it back")
            ->type_name("VALUE");
    addChild(auxCommand);
    std::vector<std::string> settings;
    CLI::App* settingsCommand =
        addSub("settings", "Read or write the settings record: 8 raw bytes and a time in seconds");
    CLI::Option* settingsSet =
        settingsCommand
            ->add_option("--set", settings,
                         "bytes=HEX (8 bytes) and/or time=SECONDS; a part not given is kept")
            ->type_name("KEY=VALUE")
            ->allow_extra_args(false)
            ->delimiter(',');
    addChild(settingsCommand);
    CLI::App* reset = addSub("reset", "Reset the master's USB port, or a child with --child");
    addChild(reset);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            app.exit(error, out_, err_);
            return kMorlixExitOk;
        }
        if (app.get_subcommands().empty()) {
            // CLI11 says only that a subcommand is required; name the word
            // that was taken for none.
            for (int i = 1; i < argc; ++i) {
                const std::string word = argv[i];
                if (word == "--device" || word == "--timeout") {
                    ++i;
                } else if (!word.empty() && word[0] != '-') {
                    return Usage("unknown subcommand '" + word + "'");
                }
            }
        }
        return Usage(error.what());
    }

    try {
        if (!device.empty() || app.get_option("--device")->count() > 0) {
            device_ = ParseDevice(device);
            deviceGiven_ = true;
        }
        if (!timeout.empty() || app.get_option("--timeout")->count() > 0) {
            // 0 would mean no limit to D2XX: a silent module would hang the command.
            timeoutMs_ =
                static_cast<uint32_t>(ParseDecimal(timeout, kMaxTimeoutMs, "--timeout", 1));
        }
        if (!child.empty()) {
            target_ = ParseChild(child);
        }
        if (setId->parsed()) {
            newId_ = ParseModuleId(newId, "the new ID");
        }
        if (scan->parsed()) {
            ports_ = ParseList(ports, 255, "--ports");
            ids_ = ParseList(ids, 254, "--ids");
        }
        if (auxCommand->parsed() && auxSet->count() > 0) {
            aux_ = ParseByte(aux, "--set");
            auxGiven_ = true;
        }
        if (settingsCommand->parsed() && settingsSet->count() > 0) {
            settings_ = ParseSettingsChange(settings);
            settingsGiven_ = true;
        }
    } catch (const UsageError& error) {
        return Usage(error.message);
    }
    master_.timeoutMs = timeoutMs_;
    if (beforeDevices_) {
        if (const int status = beforeDevices_()) {
            return status;
        }
    }

    if (list->parsed()) return List();
    if (id->parsed()) return Id();
    if (setId->parsed()) return SetId();
    if (scan->parsed()) return Scan();
    if (auxCommand->parsed()) return Aux();
    if (settingsCommand->parsed()) return Settings();
    if (reset->parsed()) return Reset();
    return Usage("no subcommand given");
}

std::string Command::BridgeLines(const std::vector<BridgeInfo>& bridges) {
    std::string text;
    for (const BridgeInfo& bridge : bridges) {
        text += "  --device index:" + std::to_string(bridge.index);
        // A serial number that another bridge shares would choose neither.
        const auto sharing =
            std::count_if(bridges.begin(), bridges.end(),
                          [&](const BridgeInfo& other) { return other.serial == bridge.serial; });
        // Nor can one that needs escaping be typed as shown.
        if (!bridge.serial.empty() && sharing == 1 && !NeedsEscaping(bridge.serial)) {
            text += "  or serial:" + bridge.serial;
        }
        text +=
            "  (" + TerminalText(bridge.description) + ", USB " + UsbPath(bridge.location) + ")\n";
    }
    return text;
}

// Opens the master the arguments choose. Returns 0 with it open, else the
// exit status after a message.
int Command::OpenMaster() {
    std::vector<BridgeInfo> bridges;
    const FT_STATUS listed = ListBridges(bridges);
    if (listed != FT_OK) {
        return ListFailed(listed);
    }
    if (deviceGiven_ && device_.kind == DeviceChoice::Kind::Id) {
        if (bridges.empty()) {
            return Failed("No FT device found");
        }
        // Every master is asked, as list does: two reporting the ID would
        // otherwise leave the choice to the order of the bridges.
        const std::vector<MasterAnswer> answers = AskAllMasters(bridges, timeoutMs_);
        std::vector<BridgeInfo> matches;
        for (std::size_t i = 0; i < bridges.size(); ++i) {
            if (answers[i].answered && answers[i].id == device_.id) {
                matches.push_back(bridges[i]);
            }
        }
        if (matches.empty()) {
            return Usage("no bridge's master reports ID " + std::to_string(device_.id));
        }
        if (matches.size() > 1) {
            return Ambiguous(
                std::to_string(matches.size()) + " masters report ID " + std::to_string(device_.id),
                matches);
        }
        if (!master_.OpenByLocation(matches[0].location)) {
            return Failed(WithoutLineEnd(master_.errorText));
        }
        return 0;
    }
    return ChooseListed(bridges);
}

// Several bridges match --device: none is taken, the operator chooses by index.
int Command::Ambiguous(const std::string& what, const std::vector<BridgeInfo>& matches) {
    err_ << program_ << ": " << TerminalText(what) << "; choose one with --device index:N:\n"
         << BridgeLines(matches);
    return kMorlixExitUsage;
}

int Command::ChooseListed(const std::vector<BridgeInfo>& bridges) {
    if (!deviceGiven_) {
        if (bridges.empty()) {
            return Failed("No FT device found");
        }
        if (bridges.size() > 1) {
            err_ << program_ << ": " << bridges.size()
                 << " bridges are attached; choose one with --device:\n"
                 << BridgeLines(bridges);
            return kMorlixExitUsage;
        }
        if (!master_.OpenByLocation(bridges[0].location)) {
            return Failed(WithoutLineEnd(master_.errorText));
        }
        return 0;
    }
    if (device_.kind == DeviceChoice::Kind::Index) {
        if (device_.index >= bridges.size()) {
            err_ << program_ << ": no bridge at index:" << device_.index << "; " << bridges.size()
                 << (bridges.size() == 1 ? " is" : " are") << " attached"
                 << (bridges.empty() ? "\n" : ":\n") << BridgeLines(bridges);
            return kMorlixExitUsage;
        }
        if (!master_.OpenByLocation(bridges[device_.index].location)) {
            return Failed(WithoutLineEnd(master_.errorText));
        }
        return 0;
    }
    // By serial number.
    const bool known = std::any_of(bridges.begin(), bridges.end(),
                                   [&](const BridgeInfo& b) { return b.serial == device_.serial; });
    if (!known) {
        err_ << program_ << ": no bridge has the serial number " << TerminalText(device_.serial)
             << "; " << bridges.size() << (bridges.size() == 1 ? " is" : " are") << " attached"
             << (bridges.empty() ? "\n" : ":\n") << BridgeLines(bridges);
        return kMorlixExitUsage;
    }
    std::vector<BridgeInfo> matches;
    std::copy_if(bridges.begin(), bridges.end(), std::back_inserter(matches),
                 [&](const BridgeInfo& b) { return b.serial == device_.serial; });
    if (matches.size() > 1) {
        return Ambiguous(
            std::to_string(matches.size()) + " bridges have the serial number " + device_.serial,
            matches);
    }
    if (!master_.OpenBySerial(device_.serial.c_str())) {
        return Failed(WithoutLineEnd(master_.errorText));
    }
    return 0;
}

// Opens the master and, with --child, the child; `module` is then the one
// the subcommand acts on.
int Command::OpenTarget(ControlModule*& module) {
    if (const int status = OpenMaster()) {
        return status;
    }
    module = &master_;
    if (!target_.child) {
        return 0;
    }
    Fresh(child_);
    if (!child_.Open(&master_, target_.port, target_.id)) {
        return Failed("cannot open " + TargetName(target_) + ": " + Why(child_));
    }
    module = &child_;
    return 0;
}

int Command::List() {
    std::vector<BridgeInfo> bridges;
    const FT_STATUS listed = ListBridges(bridges);
    if (listed != FT_OK) {
        return ListFailed(listed);
    }
    std::vector<MasterAnswer> answers = AskAllMasters(bridges, timeoutMs_);
    if (deviceGiven_) {
        // --device narrows the list to the bridges it names.
        std::vector<BridgeInfo> keptBridges;
        std::vector<MasterAnswer> keptAnswers;
        for (std::size_t i = 0; i < bridges.size(); ++i) {
            const bool named =
                (device_.kind == DeviceChoice::Kind::Index && bridges[i].index == device_.index) ||
                (device_.kind == DeviceChoice::Kind::Serial &&
                 bridges[i].serial == device_.serial) ||
                (device_.kind == DeviceChoice::Kind::Id && answers[i].answered &&
                 answers[i].id == device_.id);
            if (named) {
                keptBridges.push_back(bridges[i]);
                keptAnswers.push_back(answers[i]);
            }
        }
        if (keptBridges.empty()) {
            return Usage("no attached bridge matches --device");
        }
        bridges = std::move(keptBridges);
        answers = std::move(keptAnswers);
    }
    char hex[16];
    if (json_) {
        Json list = Json::array();
        for (std::size_t i = 0; i < bridges.size(); ++i) {
            const BridgeInfo& b = bridges[i];
            std::snprintf(hex, sizeof hex, "%04x:%04x", b.usbId >> 16, b.usbId & 0xffff);
            Json entry;
            entry["index"] = b.index;
            entry["serial"] = JsonText(b.serial);
            entry["description"] = JsonText(b.description);
            entry["location"] = b.location;
            entry["usbPath"] = UsbPath(b.location);
            entry["usbId"] = hex;
            entry["inUse"] = (b.flags & FT_FLAGS_OPENED) != 0;
            entry["masterId"] = answers[i].answered ? Json(answers[i].id) : Json(nullptr);
            entry["error"] = answers[i].answered ? Json(nullptr) : Json(JsonText(answers[i].error));
            list.push_back(std::move(entry));
        }
        out_ << Dumped(Json{{"bridges", std::move(list)}}) << '\n';
        return kMorlixExitOk;
    }
    if (bridges.empty()) {
        err_ << program_ << ": no bridge attached\n";
        return kMorlixExitOk;
    }
    std::vector<std::array<std::string, 6>> rows;
    rows.push_back({"INDEX", "SERIAL", "DESCRIPTION", "USB", "LOCATION", "MASTER"});
    for (std::size_t i = 0; i < bridges.size(); ++i) {
        const BridgeInfo& b = bridges[i];
        std::snprintf(hex, sizeof hex, "0x%08x", b.location);
        rows.push_back({std::to_string(b.index), b.serial.empty() ? "-" : TerminalText(b.serial),
                        TerminalText(b.description), UsbPath(b.location), hex,
                        answers[i].answered ? "ID " + std::to_string(answers[i].id)
                                            : "no answer: " + TerminalText(answers[i].error)});
    }
    std::array<std::size_t, 6> widths{};
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            widths[c] = std::max(widths[c], DisplayWidth(row[c]));
        }
    }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += c + 1 < row.size() ? PadToWidth(row[c], widths[c] + 2) : row[c];
        }
        out_ << line << '\n';
    }
    return kMorlixExitOk;
}

int Command::Id() {
    ControlModule* module = nullptr;
    if (const int status = OpenTarget(module)) {
        return status;
    }
    Fresh(*module);
    if (!Succeeded(*module, module->GetModuleId())) {
        return Failed("cannot read the ID of " + TargetName(target_) + ": " + Why(*module));
    }
    if (json_) {
        Json json;
        AddTarget(json, target_);
        json["id"] = module->id;
        out_ << Dumped(json) << '\n';
    } else {
        out_ << unsigned{module->id} << '\n';
    }
    return kMorlixExitOk;
}

int Command::SetId() {
    ControlModule* module = nullptr;
    if (const int status = OpenTarget(module)) {
        return status;
    }
    if (target_.child && newId_ != target_.id) {
        // Two children with one ID on a port answer together and can no
        // longer be told apart: refuse before writing.
        ControlModule probe;
        probe.parent = &master_;
        probe.port = target_.port;
        probe.id = newId_;
        if (probe.GetModuleId()) {
            return Failed("ID " + std::to_string(newId_) + " already answers on port " +
                          std::to_string(target_.port) + "; nothing written");
        }
    }
    Fresh(*module);
    if (!Succeeded(*module, module->SetModuleId(newId_))) {
        return Failed("cannot write ID " + std::to_string(newId_) + " to " + TargetName(target_) +
                      ": " + Why(*module));
    }
    // A child is now addressed by its new ID: the read-back finds it only
    // when it took the ID.
    Fresh(*module);
    if (!Succeeded(*module, module->GetModuleId())) {
        return Failed("wrote ID " + std::to_string(newId_) + " to " + TargetName(target_) +
                      " but cannot read it back: " + Why(*module));
    }
    if (module->id != newId_) {
        return Failed("wrote ID " + std::to_string(newId_) + " to " + TargetName(target_) +
                      " but it reports ID " + std::to_string(module->id));
    }
    if (json_) {
        Json json;
        AddTarget(json, target_);
        if (target_.child) {
            json["previousId"] = target_.id;
        }
        json["id"] = module->id;
        out_ << Dumped(json) << '\n';
    } else {
        out_ << (target_.child ? "child on port " + std::to_string(target_.port) : "the master")
             << " now has ID " << unsigned{module->id} << '\n';
    }
    return kMorlixExitOk;
}

int Command::Scan() {
    if (const int status = OpenMaster()) {
        return status;
    }
    Fresh(master_);
    if (!Succeeded(master_, master_.GetModuleId())) {
        return Failed("cannot read the master's ID: " + Why(master_));
    }
    const uint8_t masterId = master_.id;
    const std::vector<ScanCandidate> candidates = ScanCandidates(ports_, ids_);

    ScanProgressCallback progress;
    const bool bar = &err_ == &std::cerr && StandardErrorIsTerminal();
    const auto started = std::chrono::steady_clock::now();
    // One column short of the terminal's width, so that the line never wraps
    // (a wrapped line cannot be redrawn with \r); a dumb terminal knows no
    // erase sequence, so the line is padded with blanks instead.
    const std::size_t columns = TerminalColumns();
    const std::size_t lineWidth = columns > 1 ? columns - 1 : 1;
    const bool dumb = !TerminalErasesLines();
    const auto drawLine = [&](std::string line) {
        if (line.size() > lineWidth) {
            line.resize(lineWidth);
        }
        if (dumb) {
            line += std::string(lineWidth - line.size(), ' ');
        } else {
            line += "\x1b[K";
        }
        err_ << '\r' << line << std::flush;
    };
    if (bar) {
        ClearOnInterrupt(dumb ? "\r" + std::string(lineWidth, ' ') + "\r" : "\r\x1b[K");
        progress = [&, drawn = -1.0](const ScanProgress& p) mutable {
            constexpr std::size_t kWidth = 30;
            const std::size_t filled = p.total == 0 ? kWidth : kWidth * p.done / p.total;
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            // Ten redraws a second are plenty for the eye and cheap for a
            // slow terminal.
            if (drawn >= 0 && elapsed - drawn < 0.1 && p.done < p.total) {
                return;
            }
            drawn = elapsed;
            const double left = p.done == 0 ? 0 : elapsed * (p.total - p.done) / p.done;
            drawLine("[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] " +
                     std::to_string(p.done) + "/" + std::to_string(p.total) + " asked, " +
                     std::to_string(p.found) + " found, " +
                     std::to_string(static_cast<long>(std::ceil(left))) + " s left");
        };
    }
    const ScanResult result = ScanChildren(master_, candidates, progress);
    if (bar) {
        ClearOnInterrupt("");
        drawLine("");
        err_ << '\r' << std::flush;
    }

    if (json_) {
        Json json;
        json["masterId"] = masterId;
        json["ports"] = ports_;
        json["candidates"] = result.candidates;
        json["forwardingRequests"] = result.forwardingRequests;
        Json children = Json::array();
        for (const ScanChild& c : result.children) {
            Json entry{{"port", c.port}, {"id", c.id}};
            if (c.reportedId != c.id) {
                entry["reportedId"] = c.reportedId;
            }
            children.push_back(std::move(entry));
        }
        json["children"] = std::move(children);
        Json unasked = Json::array();
        for (const ScanCandidate& c : result.unasked) {
            unasked.push_back(Json{{"port", c.port}, {"id", c.id}});
        }
        json["unasked"] = std::move(unasked);
        out_ << Dumped(json) << '\n';
    } else {
        DrawTree(out_, "master ID " + std::to_string(masterId), result.children,
                 ascii_ || !LocaleIsUtf8());
    }
    const std::size_t unasked = result.unasked.size();
    const std::string pairs =
        std::to_string(unasked) + (unasked == 1 ? " port and ID pair" : " port and ID pairs");
    if (result.masterLost) {
        return Failed("the master stopped answering; " + pairs + " not asked: " + result.error);
    }
    if (unasked > 0) {
        return Failed(pairs + " could not be asked: " + result.error);
    }
    return kMorlixExitOk;
}

int Command::Aux() {
    ControlModule* module = nullptr;
    if (const int status = OpenTarget(module)) {
        return status;
    }
    if (auxGiven_) {
        Fresh(*module);
        if (!Succeeded(*module, module->WriteAuxByte(aux_))) {
            return Failed("cannot write the aux byte of " + TargetName(target_) + ": " +
                          Why(*module));
        }
    }
    Fresh(*module);
    if (!Succeeded(*module, module->ReadAuxByte())) {
        return Failed("cannot read the aux byte of " + TargetName(target_) + ": " + Why(*module));
    }
    if (auxGiven_ && module->auxByte != aux_) {
        return Failed("wrote aux byte " + std::to_string(aux_) + " to " + TargetName(target_) +
                      " but it reads back " + std::to_string(module->auxByte));
    }
    if (json_) {
        Json json;
        AddTarget(json, target_);
        if (target_.child) {
            json["id"] = target_.id;
        }
        json["aux"] = module->auxByte;
        out_ << Dumped(json) << '\n';
    } else {
        out_ << unsigned{module->auxByte} << '\n';
    }
    return kMorlixExitOk;
}

int Command::Settings() {
    ControlModule* module = nullptr;
    if (const int status = OpenTarget(module)) {
        return status;
    }
    ModuleSettings record{};
    if (settingsGiven_) {
        if (!settings_.bytesGiven || !settings_.timeGiven) {
            // A part not given keeps what the module holds.
            Fresh(*module);
            if (!Succeeded(*module, module->ReadSettings(&record))) {
                return Failed("cannot read the settings of " + TargetName(target_) + ": " +
                              Why(*module));
            }
        }
        if (settings_.bytesGiven) {
            std::memcpy(record.settingBytes, settings_.bytes.data(), sizeof record.settingBytes);
        }
        if (settings_.timeGiven) {
            record.timeSeconds = settings_.time;
        }
        Fresh(*module);
        if (!Succeeded(*module, module->WriteSettings(&record))) {
            return Failed("cannot write the settings of " + TargetName(target_) + ": " +
                          Why(*module));
        }
    }
    ModuleSettings read{};
    Fresh(*module);
    if (!Succeeded(*module, module->ReadSettings(&read))) {
        return Failed("cannot read the settings of " + TargetName(target_) + ": " + Why(*module));
    }
    if (settingsGiven_ && std::memcmp(&read, &record, sizeof read) != 0) {
        return Failed("wrote settings to " + TargetName(target_) + " but they read back as " +
                      Hex(read.settingBytes, sizeof read.settingBytes) + " and " +
                      FloatText(read.timeSeconds) + " s");
    }
    const std::string bytes = Hex(read.settingBytes, sizeof read.settingBytes);
    const std::string time = FloatText(read.timeSeconds);
    if (json_) {
        Json json;
        AddTarget(json, target_);
        if (target_.child) {
            json["id"] = target_.id;
        }
        json["bytes"] = bytes;
        // Through its shortest text, so that 2.3 shows as 2.3, not 2.2999999523.
        // JSON has no NaN or infinity: a module holding one shows null, never
        // a string; the text output says which it is.
        json["timeSeconds"] = std::isfinite(read.timeSeconds)
                                  ? Json(std::strtod(time.c_str(), nullptr))
                                  : Json(nullptr);
        out_ << Dumped(json) << '\n';
    } else {
        out_ << "bytes " << bytes << "\ntime " << time << '\n';
    }
    return kMorlixExitOk;
}

int Command::Reset() {
    ControlModule* module = nullptr;
    if (const int status = OpenTarget(module)) {
        return status;
    }
    Fresh(*module);
    // The master's Reset acts on its USB port and reads no status byte.
    const int result = module->Reset();
    if (!(target_.child ? Succeeded(*module, result) : result != 0)) {
        return Failed("cannot reset " + TargetName(target_) + ": " + Why(*module));
    }
    if (json_) {
        Json json;
        AddTarget(json, target_);
        if (target_.child) {
            json["id"] = target_.id;
        }
        json["reset"] = true;
        out_ << Dumped(json) << '\n';
    } else {
        out_ << (target_.child ? TargetName(target_) : "the master's USB port") << " reset\n";
    }
    return kMorlixExitOk;
}

std::string ProgramName(int argc, char** argv) {
    if (argc < 1 || argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0') {
        return "morlix";
    }
    const std::string path = argv[0];
#ifdef _WIN32
    // Windows gives the whole path, in either slash, and the .exe: messages
    // name the command as it is typed.
    const std::size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() > 4 && ::_stricmp(name.c_str() + name.size() - 4, ".exe") == 0) {
        name.resize(name.size() - 4);
    }
    return name;
#else
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
#endif
}

}  // namespace
}  // namespace morlixcli

int RunMorlixCommand(int argc, char** argv, std::ostream& out, std::ostream& err) {
    return RunMorlixCommand(argc, argv, out, err, nullptr);
}

int RunMorlixCommand(int argc, char** argv, std::ostream& out, std::ostream& err,
                     const std::function<int()>& beforeDevices) {
    if (&out == &std::cout && &err == &std::cerr) {
        morlixcli::PrepareStandardStreams();
    }
    morlixcli::Command command(morlixcli::ProgramName(argc, argv), out, err, beforeDevices);
    try {
        const int status = command.Run(argc, argv);
        // A script reading the results must not take a full disk or a closed
        // pipe for success.
        errno = 0;
        out.flush();
        if (!out) {
            const int error = errno;
            err << morlixcli::ProgramName(argc, argv) << ": cannot write the results"
                << (error != 0 ? std::string(": ") + std::strerror(error) : std::string()) << '\n';
            return status != kMorlixExitOk ? status : kMorlixExitFailed;
        }
        return status;
    } catch (const std::exception& error) {
        // Out of memory or a thread the system refused: say so, never abort.
        err << morlixcli::ProgramName(argc, argv) << ": " << error.what() << '\n';
        return kMorlixExitFailed;
    }
}
