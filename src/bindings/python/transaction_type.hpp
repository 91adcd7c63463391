// The Python class `Transaction`: writes buffered in an engine transaction builder and committed as
// one atomic batch through the database object that created it. Created only by
// DazevizER.transaction(); Python cannot construct it.
#pragma once

#include "bindings/python/py.hpp"

namespace dazevizer::bindings {

// The class object, created once and kept; borrowed, null with the Python error set on failure.
PyObject* transaction_class();

}  // namespace dazevizer::bindings
