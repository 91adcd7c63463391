// The open options that decide how the data files are loaded: who may write, and what a missing or
// rejected index sidecar means. Their numbers are stable; the option texts are what callers pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dazevizer::storage::file_format {

enum class AccessMode : std::uint8_t {
  ReadWrite = 0,  // one writer: the lock file is held exclusively, damage may be repaired
  ReadOnly = 1,   // shared readers: nothing on disk is changed
  Immutable = 2,  // a verified generation: nothing on disk is changed, no lock file
};

enum class MissingIndexPolicy : std::uint8_t {
  Fallback = 0,       // open without the index; searches scan
  BuildInMemory = 1,  // open without the index; a search may build it in memory
  Error = 2,          // refuse the open
};

// "read_write", "read_only", "immutable".
std::string_view access_mode_name(AccessMode mode) noexcept;
std::optional<AccessMode> parse_access_mode(std::string_view text) noexcept;

// "fallback", "build_in_memory", "error".
std::string_view missing_index_policy_name(MissingIndexPolicy policy) noexcept;
std::optional<MissingIndexPolicy> parse_missing_index_policy(std::string_view text) noexcept;

// What file_format::load takes from the open configuration.
struct LoadOptions {
  AccessMode access_mode = AccessMode::ReadWrite;
  MissingIndexPolicy missing_index_policy = MissingIndexPolicy::Fallback;
  bool load_text_index = false;  // read the text sidecar; otherwise it is neither read nor checked
};

}  // namespace dazevizer::storage::file_format
