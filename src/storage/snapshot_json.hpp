// The manifest file's text: the writer's fixed layout and a strict reader, side by side.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "error.hpp"
#include "storage/snapshot.hpp"

namespace dazevizer::storage::snapshot {

// Member names of the manifest object, in field order (the order they are written in).
enum ManifestField : int { kFormatVersion, kGenerationId, kDtype, kDim, kNodeCount, kFiles, kComplete };
inline constexpr std::array<std::string_view, 7> kManifestFields = {
    "format_version", "generation_id", "dtype", "dim", "node_count", "files", "complete"};

// Member names of one entry of "files", in field order.
enum FileField : int { kSuffix, kSize, kCrc32 };
inline constexpr std::array<std::string_view, 3> kFileFields = {"suffix", "size", "crc32"};

// The manifest as written: one object, members in field order, two spaces of indent per level,
// non-ASCII characters as UTF-8, no newline after the closing brace. A text that is not UTF-8
// fails with ImmutableGenerationInvalid carrying the serialiser's message.
Result<std::string> manifest_text(const GenerationManifest& manifest);

// Reads a manifest text: one JSON object (surrounded by nothing but space, tab, LF, CR) with all seven
// members in any order, each once; other members are ignored. Numbers must be non-negative integers
// that fit their field. On failure returns the description of the first fault with its position.
std::expected<GenerationManifest, std::string> parse_manifest(std::string_view text);

}  // namespace dazevizer::storage::snapshot
