// The options of one open: what the caller chooses when a database is opened.
#pragma once

#include <cstdint>
#include <optional>

#include "storage/file_format/options.hpp"
#include "storage/wal/wal.hpp"

namespace dazevizer::database {

using storage::SyncMode;
using storage::file_format::AccessMode;
using storage::file_format::MissingIndexPolicy;

// The largest dimension an open accepts.
inline constexpr std::uint64_t kMaxDimension = 65536;

struct DatabaseConfig {
  std::optional<std::uint64_t> expected_nodes;  // room reserved at open, checked against the limit
  std::uint64_t dim = 1536;                     // a new database's dimension; an existing main file's wins
  std::uint64_t memory_limit_bytes = 0;         // 0: no limit
  bool single_file = false;                     // saves write the vectors inside the main file
  bool auto_build_tarvik = true;                // searches may build a missing index
  bool load_text_index = false;                 // read the text sidecar at open
  bool skip_other_lengths = false;              // replay skips logged vectors of another length, not refuses
  SyncMode sync_mode = SyncMode::Normal;
  AccessMode access_mode = AccessMode::ReadWrite;
  MissingIndexPolicy missing_index_policy = MissingIndexPolicy::Fallback;
};

}  // namespace dazevizer::database
