#include "python/session.h"

#include "python/batch.h"

namespace morlix::python {

// Here, where a BatchStore is known whole.
Session::Session() = default;
Session::~Session() = default;

}  // namespace morlix::python
