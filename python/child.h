// Master.child(): a child module behind an open Master, its commands each
// carried in a forwarding request of its own, bound as the class Child.
#ifndef PYTHON_CHILD_H
#define PYTHON_CHILD_H

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "morlix/master/morlix.h"
#include "python/session.h"

namespace morlix::python {

// A child module behind an open master, addressed by port and ID; nothing
// is sent to make it.
class Child {
  public:
    Child(std::shared_ptr<Session> owner, uint8_t childPort, uint8_t childId)
        : session(std::move(owner)), port(childPort), id(childId) {}

    // Runs `work(module, master)` as Session::Run does, the module attached
    // at this child's port and ID with no stale message around.
    template <class Work>
    auto Run(Work&& work) {
        return session->Run([&](Morlix& master) {
            // A child's own call goes in a forwarding request of its own:
            // what a Batch of this thread or another has queued on the
            // master is sent first (its results are kept for it), or a full
            // one would refuse this call ("TX size exceeded").
            if (master.queuedCount > 0) {
                master.SendQueued();
                master.errorText[0] = '\0';
            }
            module.errorText[0] = '\0';
            module.Attach(&master, port, id);
            return work(module, master);
        });
    }

    // Declared first, so that the module goes before its master.
    std::shared_ptr<Session> session;
    ControlModule module;
    uint8_t port;
    uint8_t id;
};

// Defines the class Child in `module`.
void DefineChild(pybind11::module_& module);

}  // namespace morlix::python

#endif  // PYTHON_CHILD_H
