// doctor: what stands between this user and the bridges, on this machine
// and for this program's backend (doctor/doctor.h), each finding with what
// to do; the exit status is 1 when one needs action.
#include "programs/morlix/doctor/doctor.h"

#include <utility>

#include "programs/morlix/session.h"
#include "programs/morlix/subcommands.h"

namespace morlix::cli {

Report Run(Session& session, const DoctorOptions&) {
    DoctorReport found{doctor::Examine(session.DoctorSetup())};
    Report report;
    report.status = found.report.NeedsAction() ? kExitFailed : kExitOk;
    report.result = std::move(found);
    return report;
}

}  // namespace morlix::cli
