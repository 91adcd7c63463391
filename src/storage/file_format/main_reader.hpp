// The main data file's reader (layout in main_format.hpp): the header with every bounds check, and
// visitors over the payload and edge records. It only reads the bytes it is given; building the
// memory table from them is the loaders' work (load.hpp). Every read checks pos + k <= end, so a
// damaged file gives CorruptedFile, never a read out of bounds or an allocation of a claimed size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "error.hpp"
#include "storage/file_format/main_format.hpp"

namespace dazevizer::storage::file_format {

// The u64 at `offset`, or CorruptedFile "{label} at offset {offset}" when offset + 8 passes the end.
Result<std::uint64_t> read_u64_le(std::span<const std::byte> data, std::uint64_t offset, std::string_view label);

// Reads and checks the header of the whole file `file`: its size, magic and dimension (1..65536),
// every offset within the file, the BQ block's bounds, and the end of the edge section for the
// stated version (versions are never refused; above 5 read as 5). Errors: CorruptedFile.
Result<MainHeader> read_main_header(std::span<const std::byte> file);

// One payload record. A free slot has id 0 and an empty text.
struct PayloadRecord {
  std::uint64_t slot = 0;
  std::uint64_t id = 0;
  std::string_view raw;
};
using PayloadVisitor = std::function<Result<void>(const PayloadRecord&)>;

// Visits `node_count` records from `start`, each ending at or before `limit`, in slot order. Fails
// with CorruptedFile before visiting anything when the section cannot hold `node_count` heads, and
// on a record that passes `limit` or is live with id 0; a visitor's error stops the walk.
Result<void> read_payload_records(std::span<const std::byte> file, std::uint64_t node_count, std::uint64_t start,
                                  std::uint64_t limit, const PayloadVisitor& visit);

struct EdgeRecord {
  std::uint64_t source = 0;
  std::uint64_t target = 0;
  std::string_view label;  // valid UTF-8
  float weight = 0.0f;     // finite
};
using EdgeVisitor = std::function<Result<void>(const EdgeRecord&)>;

// Visits the edge records from `start` to `end` (end <= file size) in file order. CorruptedFile for
// a truncated record, a label that is not UTF-8, a weight that is not finite, or 1..17 stray bytes
// at the end; a visitor's error stops the walk.
Result<void> read_edge_records(std::span<const std::byte> file, std::uint64_t start, std::uint64_t end,
                               const EdgeVisitor& visit);

// The bq_count * 384 signature bytes of a header that read_main_header accepted (empty without a block).
std::span<const std::byte> bq_signature_bytes(std::span<const std::byte> file, const MainHeader& header);

// The inline vector section of node_count * dim elements of `width` bytes at vector_offset.
// CorruptedFile on an overflowing count, size or end, or an end beyond the file.
Result<std::span<const std::byte>> inline_vector_bytes(std::span<const std::byte> file, const MainHeader& header,
                                                       std::size_t width);

}  // namespace dazevizer::storage::file_format
