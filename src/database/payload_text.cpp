/*
 * Turns a payload into compact JSON and enforces the byte limit, so only text within
 * kMaxPayloadBytes comes back to the caller.
 */
#include "database/payload_text.hpp"

#include <fmt/format.h>

namespace dazevizer::database {

Result<std::string> payload_text(const json::Value& payload) {
  auto text = json::to_compact(payload);
  if (!text) {
    return fail(IlvarenError::invalid_input(fmt::format("payload 无法序列化 (Payload cannot be serialized): {}", text.error())));
  }
  if (text->size() > kMaxPayloadBytes) return fail(IlvarenError::payload_too_large(text->size(), kMaxPayloadBytes));
  return std::move(*text);
}

}  // namespace dazevizer::database
