// Values between Python and the library: ports, IDs and bytes held to their
// ranges, timeouts in seconds, and settings records to and from
// morlix.Settings. Out of range is a ValueError, as Python's own.
#ifndef PYTHON_VALUES_H
#define PYTHON_VALUES_H

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "morlix/module/control_module.h"

namespace morlix::python {

// A number's range, and its name in the ValueError for one outside it.
struct Range {
    const char* name;
    long long max;
};
constexpr Range kPortRange{"port", 255};
constexpr Range kIdRange{"module ID", CM_MASTER_ID - 1};
constexpr Range kByteRange{"aux byte", 255};

std::string OutsideText(const Range& range, const std::string& number);

uint8_t CheckedId(long long id);
uint8_t CheckedPort(long long port);
uint8_t CheckedByte(long long value);

// A timeout of more than 0 and at most 3600 seconds, in whole ms (at least 1).
uint32_t TimeoutMs(double seconds);

// A settings record from its parts; `base` gives the parts not given (None).
ModuleSettings SettingsFrom(const pybind11::object& bytes, const pybind11::object& seconds,
                            const ModuleSettings& base);

pybind11::object SettingsObject(const ModuleSettings& record);

}  // namespace morlix::python

#endif  // PYTHON_VALUES_H
