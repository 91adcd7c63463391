// The Python class `Transaction`: a batch of writes committed as one, created by DazevizER.transaction.
#pragma once

#include "bindings/python/py.hpp"

namespace dazevizer::bindings {

// The class object, created once and kept; borrowed, null with the Python error set on failure.
PyObject* transaction_class();

}  // namespace dazevizer::bindings
