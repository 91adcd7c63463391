// Constants of the Tarvik sidecar file, shared by its writer and reader. Little-endian throughout:
// a 52-byte header, then eight sections in order with nothing between them (n nodes, W words per plane,
// S = 2 * m0 + 1 cells per layer-0 row):
//   1 pos planes n*W u64 | 2 strong planes n*W u64 | 3 layer-0 rows n*S u32 | 4 tombstones n bytes |
//   5 ids n u64 | 6 slots n u64 | 7 levels n bytes |
//   8 upper layers: u32 layer count, per layer u32 n, per node u16 degree + degree u32 neighbours.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "error.hpp"

namespace dazevizer::index::sidecar {

inline constexpr std::array<std::uint8_t, 4> kMagic = {'T', 'A', 'R', 'V'};
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 52;
// The writer streams through a buffer of this many bytes.
inline constexpr std::size_t kWriteBuffer = 8192;

// Header field offsets; every field is 4 bytes.
inline constexpr std::size_t kOffMagic = 0;
inline constexpr std::size_t kOffVersion = 4;
inline constexpr std::size_t kOffDim = 8;
inline constexpr std::size_t kOffNodeCount = 12;
inline constexpr std::size_t kOffM = 16;
inline constexpr std::size_t kOffM0 = 20;
inline constexpr std::size_t kOffEfConstruction = 24;
inline constexpr std::size_t kOffAlpha = 28;  // f32
inline constexpr std::size_t kOffEntryPoint = 32;
inline constexpr std::size_t kOffMaxLevel = 36;
inline constexpr std::size_t kOffChangeCount = 40;
inline constexpr std::size_t kOffReserved = 44;  // written 0, never read
inline constexpr std::size_t kOffWordsPerPlane = 48;

// Receives the encoded bytes in order, a buffer at a time.
using Sink = std::function<Result<void>(std::span<const std::byte>)>;

}  // namespace dazevizer::index::sidecar
