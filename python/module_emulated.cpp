// morlix.emulated: the API on the emulated bus, the same bus, kept in the
// same state file, as morlix-emulated and morlix-setid-emulated use.
#include <pybind11/pybind11.h>

#include <string>

#include "morlix/emulator/state/emulated_state.h"
#include "python/api.h"

namespace {

int PrepareBus(std::string& why) {
    // It says why on standard error itself, as the emulated programs do.
    if (morlix::emu::state::PrepareEmulatedBus("morlix.emulated") != 0) {
        why = "the emulated bus cannot be set up from " + morlix::emu::state::EmulatedStatePath() +
              " (see the message before this one)";
        return 1;
    }
    return 0;
}

const morlix::python::Backend kBackend{true, PrepareBus};

}  // namespace

PYBIND11_MODULE(emulated, module) {
    module.doc() =
        "Morlix modules on the emulated bus: two bridges, their masters and children, kept "
        "between runs in $XDG_STATE_HOME/morlix/emulated-bus.json as for morlix-emulated.";
    morlix::python::DefineApi(module, kBackend);
}
