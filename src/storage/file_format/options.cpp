/*
 * Each option table pairs an enum value with its text. The name and parse functions for an option
 * both look up the same table, so the text a value prints is the text that parses back to it.
 */
#include "storage/file_format/options.hpp"

#include "option_text.hpp"

namespace dazevizer::storage::file_format {

namespace {

// Access modes and the texts callers pass for them.
constexpr std::array<OptionText<AccessMode>, 3> kAccessModes{{
    {AccessMode::ReadWrite, "read_write"},
    {AccessMode::ReadOnly, "read_only"},
    {AccessMode::Immutable, "immutable"},
}};

// The missing-index policies and their texts.
constexpr std::array<OptionText<MissingIndexPolicy>, 3> kMissingIndexPolicies{{
    {MissingIndexPolicy::Fallback, "fallback"},
    {MissingIndexPolicy::BuildInMemory, "build_in_memory"},
    {MissingIndexPolicy::Error, "error"},
}};

}  // namespace

std::string_view access_mode_name(AccessMode mode) noexcept { return option_text(kAccessModes, mode); }

std::optional<AccessMode> parse_access_mode(std::string_view text) noexcept {
  return parse_option_text(kAccessModes, text);
}

std::string_view missing_index_policy_name(MissingIndexPolicy policy) noexcept {
  return option_text(kMissingIndexPolicies, policy);
}

std::optional<MissingIndexPolicy> parse_missing_index_policy(std::string_view text) noexcept {
  return parse_option_text(kMissingIndexPolicies, text);
}

}  // namespace dazevizer::storage::file_format
