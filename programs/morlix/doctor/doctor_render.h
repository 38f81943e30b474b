// The doctor's report as the command shows it: text for a person, the
// findings of the setup first and then each bridge's under its name, or a
// JSON document (packaging/schemas/morlix-doctor.schema.json).
#ifndef PROGRAMS_MORLIX_DOCTOR_DOCTOR_RENDER_H
#define PROGRAMS_MORLIX_DOCTOR_DOCTOR_RENDER_H

#include <nlohmann/json.hpp>
#include <string>

#include "programs/morlix/doctor/doctor.h"

namespace morlix::cli::doctor {

/// "ok", "note" or "action".
const char* LevelName(Level level);

/// "tty", "libftdi", "d2xx" or "emulated".
const char* BuildName(Build build);

/// The report as lines of text, each finding's advice below it, and a last
/// line that says whether anything needs action. Text from the system and
/// the devices is escaped as the command escapes device text.
std::string ReportText(const Report& report);

/// The report as the --json document: {"format": 2, "build", "needsAction",
/// "findings": [...]}, each string valid UTF-8.
nlohmann::ordered_json ReportJson(const Report& report);

}  // namespace morlix::cli::doctor

#endif  // PROGRAMS_MORLIX_DOCTOR_DOCTOR_RENDER_H
