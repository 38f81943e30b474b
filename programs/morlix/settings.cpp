// settings: the 12-byte settings record read, or written (a part not given
// kept as the module holds it) and read back.
#include <cstring>
#include <string>

#include "programs/morlix/output.h"
#include "programs/morlix/session.h"
#include "programs/morlix/subcommands.h"

namespace morlix::cli {

// Without options.set this is a plain read. With it, the record to write is put together first,
// written whole, then read back through the same path and compared.
Report Run(Session& session, const SettingsOptions& options) {
    const Target& target = options.target;
    ControlModule* module = nullptr;
    if (std::optional<Failure> failed = session.OpenTarget(target, module)) {
        return Failed(std::move(*failed));
    }
    ModuleSettings record{};
    if (options.set) {
        const SettingsChange& change = *options.set;
        // The write sends the whole record, so a missing part must be fetched first. If only the
        // time is given, the module's record is read, its bytes stay and timeSeconds is replaced;
        // if both are given, this read is skipped and the zeroed record is filled completely
        // below.
        if (!change.bytesGiven || !change.timeGiven) {
            // A part not given keeps what the module holds.
            session.Fresh(*module);
            if (!Session::Succeeded(*module, module->ReadSettings(&record))) {
                return Failed(session.ModuleFailed(
                    "cannot read the settings of " + TargetName(target), *module));
            }
        }
        if (change.bytesGiven) {
            std::memcpy(record.settingBytes, change.bytes.data(), sizeof record.settingBytes);
        }
        if (change.timeGiven) {
            record.timeSeconds = change.time;
        }
        session.Fresh(*module);
        if (!Session::Succeeded(*module, module->WriteSettings(&record))) {
            return Failed(session.ModuleFailed("cannot write the settings of " + TargetName(target),
                                               *module));
        }
    }
    ModuleSettings read{};
    session.Fresh(*module);
    if (!Session::Succeeded(*module, module->ReadSettings(&read))) {
        return Failed(
            session.ModuleFailed("cannot read the settings of " + TargetName(target), *module));
    }
    // Compares the records byte for byte, not by value: a time written as 0.0 and returned as -0.0
    // would count as a mismatch. The message shows what the module returned.
    if (options.set && std::memcmp(&read, &record, sizeof read) != 0) {
        return Failed(Failing(kExitFailed, "wrote settings to " + TargetName(target) +
                                               " but they read back as " +
                                               Hex(read.settingBytes, sizeof read.settingBytes) +
                                               " and " + FloatText(read.timeSeconds) + " s"));
    }
    Report report;
    // Reports the record as read back, in the set case too.
    report.result = SettingsReport{target, read};
    return report;
}

}  // namespace morlix::cli
