/*
 * Checks numbers and settings coming from Python and narrows them to the types the library takes,
 * and turns a settings record back into a Python object. Bad input raises ValueError before any
 * exchange. Functions that take or make Python objects need the GIL.
 */
#include "python/values.h"

#include <cmath>
#include <cstring>

#include "python/errors.h"

namespace py = pybind11;

namespace morlix::python {
namespace {

// The longest timeout taken, as the morlix command takes it: an hour.
constexpr double kMaxTimeoutSeconds = 3600.0;
// The most seconds a settings record may give: its timeout, (t + 1) * 1000 ms,
// must fit the 32 bits of the D2XX timeouts.
constexpr double kMaxSettingsSeconds = 4294966.0;

// Compared as long long before the cast, so 256 is refused instead of becoming 0.
uint8_t Checked(long long value, const Range& range) {
    if (value < 0 || value > range.max) {
        throw py::value_error(OutsideText(range, std::to_string(value)));
    }
    return static_cast<uint8_t>(value);
}

}  // namespace

std::string OutsideText(const Range& range, const std::string& number) {
    return std::string(range.name) + " " + number + " is outside 0 to " + std::to_string(range.max);
}

uint8_t CheckedId(long long id) { return Checked(id, kIdRange); }
uint8_t CheckedPort(long long port) { return Checked(port, kPortRange); }
uint8_t CheckedByte(long long value) { return Checked(value, kByteRange); }

uint32_t TimeoutMs(double seconds) {
    // Written as a negated range so that NaN, which fails every comparison, is refused too.
    if (!(seconds > 0.0 && seconds <= kMaxTimeoutSeconds)) {
        throw py::value_error("timeout must be more than 0 and at most 3600 seconds, not " +
                              py::repr(py::float_(seconds)).cast<std::string>());
    }
    // 1.5 gives 1500; 0.0004 rounds to 0 and is raised to 1.
    const double ms = std::round(seconds * 1000.0);
    // 0 would mean no limit to D2XX: a silent module would hang the call.
    return ms < 1.0 ? 1u : static_cast<uint32_t>(ms);
}

ModuleSettings SettingsFrom(const py::object& bytes, const py::object& seconds,
                            const ModuleSettings& base) {
    // Starts from base, so a part given as None keeps the base's value.
    ModuleSettings record = base;
    if (!bytes.is_none()) {
        const std::string raw = py::bytes(bytes).cast<std::string>();
        // The exact length makes the memcpy below fill the field without reading past raw.
        if (raw.size() != sizeof record.settingBytes) {
            throw py::value_error("setting_bytes must be 8 bytes, not " +
                                  std::to_string(raw.size()));
        }
        std::memcpy(record.settingBytes, raw.data(), sizeof record.settingBytes);
    }
    if (!seconds.is_none()) {
        const double value = seconds.cast<double>();
        if (!(value >= 0.0 && value <= kMaxSettingsSeconds)) {
            throw py::value_error("time_seconds must be from 0 to 4294966, not " +
                                  py::repr(seconds).cast<std::string>());
        }
        // A float holds whole numbers exactly up to 16777216, so whole seconds in this range
        // survive; fractions may be rounded.
        record.timeSeconds = static_cast<float>(value);
    }
    return record;
}

py::object SettingsObject(const ModuleSettings& record) {
    return classes.settings(
        py::bytes(reinterpret_cast<const char*>(record.settingBytes), sizeof record.settingBytes),
        static_cast<double>(record.timeSeconds));
}

}  // namespace morlix::python
