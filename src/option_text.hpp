// Enumerations that callers name by fixed option texts ("full", "read_only", ...): one table per
// enumeration serves both directions.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace dazevizer {

template <class Enum>
struct OptionText {
  Enum value;
  std::string_view text;
};

// The text of `value`; the first entry's text for a value outside the table.
template <class Enum, std::size_t N>
constexpr std::string_view option_text(const std::array<OptionText<Enum>, N>& table, Enum value) noexcept {
  for (const auto& entry : table) {
    if (entry.value == value) return entry.text;
  }
  return table[0].text;
}

// The value whose text is exactly `text`, or nothing.
template <class Enum, std::size_t N>
constexpr std::optional<Enum> parse_option_text(const std::array<OptionText<Enum>, N>& table,
                                                std::string_view text) noexcept {
  for (const auto& entry : table) {
    if (entry.text == text) return entry.value;
  }
  return std::nullopt;
}

}  // namespace dazevizer
