// Functions over payload values shared by the filter and the memory table: the payload signature
// (one bit per leaf), the property-index key of a value and the heap estimate of a value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json.hpp"

namespace dazevizer {

// The signature bit (a word with one bit set) of the leaf `path` + ":" + rendering of `scalar`:
// SipHash-1-3 under zero keys of that text followed by the byte 0xFF, low 6 bits. `scalar` must be a
// boolean ("true"/"false"), a number (the writer's text) or a string (its bytes, unquoted).
std::uint64_t payload_leaf_bit(std::string_view path, const json::Value& scalar);

// ORs into `signature` the bit of every leaf of `value`, naming leaves by dotted object paths under
// `prefix`; arrays add nothing to the path and nulls set no bit. Iterative: safe at any depth.
void flatten_and_hash_json(std::string_view prefix, const json::Value& value, std::uint64_t& signature);

// The signature of a whole payload: flatten_and_hash_json from 0 under the empty prefix.
std::uint64_t payload_signature(const json::Value& payload);

// The property-index key: "null", "b:true", "n:1", "n:1.0", "s:text", or "j:" + compact text.
std::string value_to_index_key(const json::Value& value);

// Heap bytes of a parsed value: 32 per node, plus string capacities, 32 per array slot of capacity
// and object key capacities. Iterative.
std::uint64_t estimate_json_memory(const json::Value& value);

}  // namespace dazevizer
