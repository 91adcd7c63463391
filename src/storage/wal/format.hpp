// Constants of the write-ahead log file, shared by its writer (wal.hpp) and its reader (reader.hpp).
//
// File:   [header: "IVWL" u16 version]? record*
// Record: u32 body length L | L body bytes | u32 CRC-32 of the body
// Body:   u32 tag | the kind's fields (entry.hpp)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dazevizer::storage::wal_format {

// Appended to the database path to name its log ("data/db.idb" -> "data/db.idb.wal").
inline constexpr std::string_view kSuffix = ".wal";

// The header's first four bytes; a log without them is headerless and starts with a record.
inline constexpr std::array<std::byte, 4> kMagic = {std::byte{'I'}, std::byte{'V'}, std::byte{'W'}, std::byte{'L'}};
// The only version written and read.
inline constexpr std::uint16_t kVersion = 2;
// Magic plus the u16 version.
inline constexpr std::size_t kHeaderSize = 6;

// The u32 length before a body plus the u32 checksum after it.
inline constexpr std::size_t kFrameOverhead = 8;
// The longest body a reader accepts (256 MiB); the writer refuses longer ones.
inline constexpr std::uint32_t kMaxBodyBytes = 268'435'456;

// Size of the writer's and the reader's buffers.
inline constexpr std::size_t kBufferSize = 8192;

// Target of the log's events.
inline constexpr std::string_view kLogTarget = "dazevizer::storage::wal";

// The number of entry kinds: a body's tag is below it.
inline constexpr std::uint32_t kTagCount = 9;
// The tags of the kinds that carry a vector, whose elements are as wide as the element type.
inline constexpr std::uint32_t kInsertTag = 2;
inline constexpr std::uint32_t kUpdateVectorTag = 7;

// The 6 header bytes: the magic, then the version little-endian.
inline constexpr std::array<std::byte, kHeaderSize> kHeader = {
    kMagic[0], kMagic[1], kMagic[2], kMagic[3], std::byte{kVersion & 0xff}, std::byte{kVersion >> 8}};

}  // namespace dazevizer::storage::wal_format
