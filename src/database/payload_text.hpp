// The compact JSON text that a logged write carries for a payload.
#pragma once

#include <string>

#include "error.hpp"
#include "json.hpp"

namespace dazevizer::database {

// The longest compact payload text a write accepts, in bytes (inclusive).
inline constexpr std::uint64_t kMaxPayloadBytes = 8'388'608;

// The payload as compact JSON text. Errors: InvalidInput when the writer refuses it (nesting past
// the shared limit, invalid UTF-8: its reader could not read it back, so it never reaches the log),
// PayloadTooLarge {size, kMaxPayloadBytes} for a longer text.
Result<std::string> payload_text(const json::Value& payload);

}  // namespace dazevizer::database
