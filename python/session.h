// One open bridge and its master, the state behind a Python Master (and its
// Children and Batches). Everything that reaches the master holds `lock`
// with the GIL let go, so that calls from several threads on one Master take
// turns, while Masters on different bridges run side by side.
#ifndef PYTHON_SESSION_H
#define PYTHON_SESSION_H

#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>

#include "morlix/master/morlix.h"
#include "python/errors.h"

namespace morlix::python {

struct BatchStore;

class Session {
  public:
    Session();
    ~Session();

    Morlix master;
    std::mutex lock;
    bool open = false;
    // The store of a Batch that went, for the next one.
    std::unique_ptr<BatchStore> spare;

    // Runs `work(master)` with the GIL let go and the lock held; a closed
    // master raises before anything is sent.
    template <class Work>
    auto Run(Work&& work) {
        pybind11::gil_scoped_release release;
        std::lock_guard<std::mutex> hold(lock);
        if (!open) {
            throw Failure{Kind::Error, "No FT device open"};
        }
        master.errorText[0] = '\0';
        return work(master);
    }

    void Close() {
        pybind11::gil_scoped_release release;
        std::lock_guard<std::mutex> hold(lock);
        master.Close();
        open = false;
    }
};

}  // namespace morlix::python

#endif  // PYTHON_SESSION_H
