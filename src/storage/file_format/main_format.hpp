// Constants of the main data file "<db>" (magic "IVDB"), shared by its writer and its reader.
// Little-endian throughout. A 58-byte header, then the sections in this order, each starting where
// the previous one ends:
//   payload section  node_count records: u64 id | u32 length L | L bytes of JSON (free slot: 12 zeros)
//   vector section   single-file layout only: node_count rows of dim elements, slot order
//   edge section     records u64 source | u64 target | u16 label length N | N label bytes | f32 weight
//   BQ block         u64 count S | S signatures of 48 u64 words (version 5 and above)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "node.hpp"

namespace dazevizer::storage::file_format {

namespace main_format {

inline constexpr std::array<std::byte, 4> kMagic = {std::byte{'I'}, std::byte{'V'}, std::byte{'D'}, std::byte{'B'}};
// The version written; older and newer ones are read (see the header fields below).
inline constexpr std::uint16_t kVersion = 5;
inline constexpr std::size_t kHeaderSize = 58;

// Header field offsets.
inline constexpr std::size_t kVersionAt = 4;         // u16
inline constexpr std::size_t kDimAt = 6;             // u32
inline constexpr std::size_t kNextIdAt = 10;         // u64
inline constexpr std::size_t kNodeCountAt = 18;      // u64: slots, free ones included
inline constexpr std::size_t kPayloadOffsetAt = 26;  // u64: always 58 when written
inline constexpr std::size_t kVectorOffsetAt = 34;   // u64: 0 in the vector-file layout
inline constexpr std::size_t kEdgeOffsetAt = 42;     // u64
// u64 whose meaning depends on the version: 0..3 the end of the edge section, 4 nothing,
// 5 and above the start of the BQ block (0: no block).
inline constexpr std::size_t kVersionedFieldAt = 50;
inline constexpr std::uint16_t kLastEdgeLimitVersion = 3;
inline constexpr std::uint16_t kFirstBqVersion = 5;

// The fixed head of a payload record: id and length.
inline constexpr std::size_t kPayloadHeadSize = 12;
// The fixed head of an edge record (source, target, label length) and its whole fixed part (+ weight).
inline constexpr std::size_t kEdgeHeadSize = 18;
inline constexpr std::size_t kEdgeFixedSize = 22;
// Labels are stored with a u16 length.
using ::dazevizer::kMaxLabelBytes;

// One BQ signature: 48 little-endian u64 words.
inline constexpr std::size_t kSignatureWords = 48;
inline constexpr std::size_t kSignatureBytes = kSignatureWords * 8;

// Header dimensions outside 1..kMaxDim cannot come from a valid table.
inline constexpr std::uint64_t kMaxDim = 65536;

// The writer's buffer.
inline constexpr std::size_t kBufferSize = 8192;

inline constexpr std::string_view kLogTarget = "dazevizer::storage::file_format";

}  // namespace main_format

// The header fields, with what a reader derives from them (the edge section's end, the BQ count).
struct MainHeader {
  std::uint16_t version = 0;
  std::uint32_t dim = 0;
  std::uint64_t next_id = 0;
  std::uint64_t node_count = 0;
  std::uint64_t payload_offset = 0;
  std::uint64_t vector_offset = 0;  // 0: the vectors are in the vector file
  std::uint64_t edge_offset = 0;
  std::uint64_t bq_offset = 0;  // 0: no BQ block (always 0 below version 5)
  std::uint64_t edge_end = 0;   // where the edge section ends, by the version's rule
  std::uint64_t bq_count = 0;   // signatures in the BQ block
};

}  // namespace dazevizer::storage::file_format
