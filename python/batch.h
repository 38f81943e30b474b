// The class Batch on Python's C API, from Master.batch(): requests to many
// children queued in a ChildBatch, each with a Result (python/result.h).
//
// Batch and Result are types of the C API, not pybind11 classes: a batch's
// request costs the library about a hundred instructions, and pybind11's
// dispatch, holder and instance registry cost some thirty times that per
// call and per Result, which made a script's batch of 31 take 1.7 times the
// C++ one. Here a call reads its arguments from the interpreter's vector,
// a Result is one small object with its outcome inside, and nothing else is
// allocated per request.
#ifndef PYTHON_BATCH_H
#define PYTHON_BATCH_H

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "morlix/master/child_batch.h"
#include "morlix/master/morlix.h"
#include "python/result.h"
#include "python/session.h"

namespace morlix::python {

// Requests a Batch keeps in one ChildBatch before it starts a new one, and
// the room left at which it starts one at the next forwarding request that
// fills up (which it sends then anyway): a forwarding request carries at
// most CHILD_BATCH_DEFAULT_CAPACITY, and set_id queues two.
constexpr uint16_t kBatchCapacity = 128;

// A Batch's ChildBatch and the Results it owes outcomes to. A Master keeps
// the last Batch's for the next: the places (two buffers each) cost more to
// make than a whole batch of requests.
struct BatchStore {
    explicit BatchStore(Morlix& master) : children(master, kBatchCapacity) {
        owed.reserve(kBatchCapacity);
        retired.reserve(kBatchCapacity);
    }
    ChildBatch children;
    // This ChildBatch's Results in handle order, a reference each.
    std::vector<ResultObject*> owed;
    // Those of a ChildBatch that started again while the GIL was let go,
    // whose references go once it is back.
    std::vector<ResultObject*> retired;
};

struct BatchCore {
    // Declared first, so that the ChildBatch goes before its master.
    std::shared_ptr<Session> session;
    std::unique_ptr<BatchStore> store;
    std::size_t settled = 0;  // owed Results before it have their outcome
    int sentBefore = 0;       // forwarding requests of earlier ChildBatches
};

struct BatchObject {
    PyObject ob_base;
    BatchCore core;
};

// Fills in the Results whose requests have been answered, in order: a
// request is never answered before one queued ahead of it. Holds the lock.
void Harvest(BatchCore& core);

// The tp_new of Batch and Result, which only their calls make.
PyObject* NotMade(PyTypeObject* type, PyObject*, PyObject*);

// Defines the classes Result and Batch in `module`.
void DefineBatch(pybind11::module_& module);

// Gives the class Master (pybind11's) its batch(), on the C API: a script
// makes a Batch for every few dozen requests, and pybind11's dispatch would
// cost it as much as the requests' own work.
void DefineMasterBatch(pybind11::handle masterClass);

}  // namespace morlix::python

#endif  // PYTHON_BATCH_H
