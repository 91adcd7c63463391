// The merge behind `patch_payload`: three update operators over the top-level fields of an object
// payload. Pure C++ over JSON values, so the engine can run it under its write lock.
#pragma once

#include "error.hpp"
#include "json.hpp"

namespace dazevizer::bindings {

// `current` with `patch` merged in: "$set", then "$inc", then "$unset", each only when its value is
// a non-empty object, entries in ascending key order; a patch with none of the three sets every
// top-level entry. "$inc" adds integers exactly (signed or unsigned as stored) and anything else
// in 64-bit floats, counting a non-number as 0; an integral float sum within 2^63 is stored as an
// integer. Errors (InvalidInput): `current` not an object, then `patch` not an object, then a sum
// outside the integer range or an infinite float sum, naming the field. Nothing is changed on error.
Result<json::Value> merge_patch(const json::Value& current, const json::Value& patch);

}  // namespace dazevizer::bindings
