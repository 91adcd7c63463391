// Conversions between Python objects and the system's values. Every function here needs the
// interpreter lock.
#pragma once

#include <optional>
#include <string_view>

#include "bindings/python/py.hpp"
#include "storage/wal/wal.hpp"

namespace dazevizer::bindings {

// "full", "normal" or "off" (exact, case-sensitive); ValueError naming the text otherwise.
std::optional<storage::SyncMode> to_sync_mode(std::string_view text);

}  // namespace dazevizer::bindings
