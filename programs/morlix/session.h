// What every subcommand does with the bridge before and around its own
// work: the bridge --device chooses opened, the module --child names
// opened behind it, and a module's failure put into words. One session per
// run; it owns the master and the child.
#ifndef PROGRAMS_MORLIX_SESSION_H
#define PROGRAMS_MORLIX_SESSION_H

#include <cstdint>
#include <optional>
#include <string>

#include "morlix/master/morlix.h"
#include "morlix/module/control_module.h"
#include "morlix/platform/d2xx.h"
#include "morlix/tree/scan.h"
#include "programs/morlix/command.h"
#include "programs/morlix/doctor/doctor.h"
#include "programs/morlix/subcommands.h"

namespace morlix::cli {

class Session {
  public:
    /// A session for the program called `program` on `platform`, on the
    /// bridge `device` names, with `timeoutMs` read and write timeouts.
    /// Opens nothing.
    Session(std::string program, BridgeSelector device, uint32_t timeoutMs,
            Platform platform = Platform{});
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /// The program's name, for the help.
    const std::string& program() const { return program_; }
    const BridgeSelector& device() const { return device_; }
    uint32_t timeoutMs() const { return timeoutMs_; }
    const Platform& platform() const { return platform_; }

    /// What doctor looks at on this machine, for this platform.
    doctor::Setup DoctorSetup() const;
    /// When another program holds `bridge` (the device list says it is
    /// open, or a lock or descriptor of it names a process): "another
    /// program holds bridge index:N (serial S)", and ": PID P (NAME)" where
    /// the system tells which. nullopt when none is seen to hold it.
    std::optional<std::string> HeldBy(const BridgeInfo& bridge) const;

    /// Opens the master the arguments choose: the only bridge, or the one
    /// --device names. Nothing when it is open, else what failed: the list
    /// failed, no bridge, or a choice that names none or several (a usage
    /// error that offers the bridges).
    std::optional<Failure> OpenMaster();
    /// OpenMaster, then with a child `target` the child; `module` is then
    /// the one the subcommand acts on.
    std::optional<Failure> OpenTarget(const Target& target, ControlModule*& module);

    /// The master, open once OpenMaster succeeded.
    Morlix& master() { return master_; }
    /// The bridge whose master is open, if one is.
    const std::optional<BridgeInfo>& opened() const { return opened_; }

    /// Starts one operation on `module` with no stale message around.
    void Fresh(ControlModule& module);
    /// The failure "`what`: why `module` failed": its message, the master's
    /// when the master failed to carry the request, or its status byte when
    /// it left no message. The library's words are kept as moduleText.
    Failure ModuleFailed(const std::string& what, const ControlModule& module) const;
    /// The master's Transfer succeeds whatever its status byte says; the
    /// command does not.
    static bool Succeeded(const ControlModule& module, int result) {
        return result && module.status == CM_STATUS_OK;
    }

    /// The bridges could not be listed; a backend that can reach none says why.
    static Failure ListFailed(FT_STATUS listed);

    /// Where a long operation shows its progress; empty when it is not shown
    /// (no terminal, or --verbose, whose lines would run into it).
    morlix::tree::ScanProgressCallback progress;

  private:
    std::optional<Failure> Open(const BridgeInfo& bridge);

    std::string program_;
    BridgeSelector device_;
    uint32_t timeoutMs_;
    Platform platform_;
    Morlix master_;
    ControlModule child_;
    std::optional<BridgeInfo> opened_;
};

/// A failure of `status` with `message` and no module text.
Failure Failing(int status, std::string message);

}  // namespace morlix::cli

#endif  // PROGRAMS_MORLIX_SESSION_H
