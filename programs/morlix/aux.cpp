// aux: the auxiliary byte read, or written and read back.
#include <string>

#include "programs/morlix/session.h"
#include "programs/morlix/subcommands.h"

namespace morlix::cli {

// With a byte given, writes it, reads it back and compares the two; without one, only reads. Each
// failed step returns at once, so the report carries the byte the module gave, not the one asked
// for.
Report Run(Session& session, const AuxOptions& options) {
    const Target& target = options.target;
    ControlModule* module = nullptr;
    // Must come first: module stays null until this call sets it, and it is dereferenced only when
    // no failure came back.
    if (std::optional<Failure> failed = session.OpenTarget(target, module)) {
        return Failed(std::move(*failed));
    }
    if (options.set) {
        session.Fresh(*module);
        if (!Session::Succeeded(*module, module->WriteAuxByte(*options.set))) {
            return Failed(session.ModuleFailed("cannot write the aux byte of " + TargetName(target),
                                               *module));
        }
    }
    session.Fresh(*module);
    if (!Session::Succeeded(*module, module->ReadAuxByte())) {
        return Failed(
            session.ModuleFailed("cannot read the aux byte of " + TargetName(target), *module));
    }
    // A write that succeeded still fails the run when the byte differs, such as 5 written and 4
    // read.
    if (options.set && module->auxByte != *options.set) {
        return Failed(Failing(kExitFailed, "wrote aux byte " + std::to_string(*options.set) +
                                               " to " + TargetName(target) + " but it reads back " +
                                               std::to_string(module->auxByte)));
    }
    Report report;
    report.result = AuxReport{target, module->auxByte};
    return report;
}

}  // namespace morlix::cli
