#include "storage/file_format/options.hpp"

namespace dazevizer::storage::file_format {

std::string_view access_mode_name(AccessMode mode) noexcept {
  switch (mode) {
    case AccessMode::ReadWrite: return "read_write";
    case AccessMode::ReadOnly: return "read_only";
    case AccessMode::Immutable: return "immutable";
  }
  return "read_write";
}

std::optional<AccessMode> parse_access_mode(std::string_view text) noexcept {
  for (AccessMode mode : {AccessMode::ReadWrite, AccessMode::ReadOnly, AccessMode::Immutable}) {
    if (text == access_mode_name(mode)) return mode;
  }
  return std::nullopt;
}

std::string_view missing_index_policy_name(MissingIndexPolicy policy) noexcept {
  switch (policy) {
    case MissingIndexPolicy::Fallback: return "fallback";
    case MissingIndexPolicy::BuildInMemory: return "build_in_memory";
    case MissingIndexPolicy::Error: return "error";
  }
  return "fallback";
}

std::optional<MissingIndexPolicy> parse_missing_index_policy(std::string_view text) noexcept {
  for (MissingIndexPolicy policy :
       {MissingIndexPolicy::Fallback, MissingIndexPolicy::BuildInMemory, MissingIndexPolicy::Error}) {
    if (text == missing_index_policy_name(policy)) return policy;
  }
  return std::nullopt;
}

}  // namespace dazevizer::storage::file_format
