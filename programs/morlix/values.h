// The values the morlix command line takes, read strictly: numbers, a
// bridge, a child, a settings change. Pure functions, so that each rule is
// tested by a table of cases. A bad value is a UsageError that names the
// argument in the command's own words.
#ifndef PROGRAMS_MORLIX_VALUES_H
#define PROGRAMS_MORLIX_VALUES_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "programs/morlix/subcommands.h"

namespace morlix::cli {

/// A bad argument, found before anything is opened.
struct UsageError {
    std::string message;  ///< what is wrong, without the program's name
};

/// Decimal digits only, from `min` to `max`: no sign, blank, base prefix or
/// fraction. `what` names the argument in the message.
uint64_t ParseDecimal(const std::string& text, uint64_t max, const std::string& what,
                      uint64_t min = 0);

/// A module ID, 0 to 254 (255 is the master's own).
uint8_t ParseModuleId(const std::string& text, const std::string& what);

/// A port of the master, 0 to 255.
uint8_t ParsePort(const std::string& text, const std::string& what);

/// A byte in decimal (0 to 255) or in hex with 0x (0x00 to 0xff).
uint8_t ParseByte(const std::string& text, const std::string& what);

/// "1,3,5-7": numbers and ranges from 0 to `max`, sorted, each once.
std::vector<uint8_t> ParseList(const std::string& text, uint64_t max, const std::string& what);

/// A time in seconds, 0 to 4294966: digits with at most one decimal point
/// and digits on at least one side of it ("5", "5.", ".5", "1.25"); no sign
/// or exponent.
float ParseSeconds(const std::string& text);

/// Eight bytes as 16 hex digits, optionally with ':' between the bytes.
std::array<uint8_t, 8> ParseSettingBytes(const std::string& text);

/// index:N, serial:TEXT, id:N, usb:PATH (such as 1-2.3) or location:N
/// (decimal or 0x hex), a malformed one refused with a message naming it.
BridgeSelector ParseDevice(const std::string& text);

/// PORT:ID, such as 1:5.
Target ParseChild(const std::string& text);

/// bytes=HEX and time=SECONDS, each at most once, from the --set values
/// (each already split at ',').
SettingsChange ParseSettingsChange(const std::vector<std::string>& items);

}  // namespace morlix::cli

#endif  // PROGRAMS_MORLIX_VALUES_H
