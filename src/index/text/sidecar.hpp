// The text-index sidecar's bytes: writer and reader side by side (layout in sidecar_format.hpp).
// The storage layer moves these bytes to and from the sidecar file.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "error.hpp"
#include "index/text/text_index.hpp"

namespace dazevizer::index {

// The stored part of `index` (keywords, postings, document lengths) in map iteration order.
std::vector<std::byte> encode_text_sidecar(const TextIndex& index);

// A new index from sidecar bytes, its runtime part rebuilt. Later duplicates of a key replace
// earlier ones; bytes after the last document entry are ignored. Errors: Io carrying "TextIndex 魔数无效",
// "TextIndex 版本不受支持", the end-of-file text, or the invalid-UTF-8 text. Never allocates more
// than the input can hold.
Result<TextIndex> decode_text_sidecar(std::span<const std::byte> bytes);

}  // namespace dazevizer::index
