// Layout constants of the text-index sidecar, shared by its writer and reader (sidecar.cpp).
// All integers little-endian; texts are UTF-8 preceded by their u64 byte count; no padding, no
// checksum (the flush's meta record carries the file's CRC-32):
//   magic, u32 version, u64 K, K × (text keyword, u64 M, M × u64 id),
//   u64 T, T × (text term, u64 P, P × (u64 id, u64 tf)), u64 D, D × (u64 id, u64 length).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dazevizer::index::text_sidecar {

inline constexpr std::string_view kMagic = "XIDX";
inline constexpr std::uint32_t kVersion = 2;
inline constexpr std::size_t kHeaderSize = 8;  // magic + version

// A reader reserves at most this many bytes ahead of a map, list or inner map, so a corrupt count
// fails at the end of the file instead of exhausting memory.
inline constexpr std::size_t kMaxReserveBytes = std::size_t{1} << 20;

inline constexpr std::string_view kBadMagic = "TextIndex 魔数无效";
inline constexpr std::string_view kBadVersion = "TextIndex 版本不受支持";
inline constexpr std::string_view kEndOfFile = "failed to fill whole buffer";
inline constexpr std::string_view kBadUtf8 = "invalid UTF-8 in a text index key";

}  // namespace dazevizer::index::text_sidecar
