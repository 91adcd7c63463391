// One open database of any of the three element types, so callers that do not care about the element
// type (the Python binding, the query entries) hold one value and visit it instead of being templates.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "database/config.hpp"
#include "database/database.hpp"
#include "error.hpp"
#include "vector/f16.hpp"

namespace dazevizer::database {

// In the order of the variant's alternatives.
enum class ElementType : std::uint8_t { F32 = 0, F16 = 1, U64 = 2 };

using AnyDatabase = std::variant<std::unique_ptr<Database<float>>, std::unique_ptr<Database<f16>>,
                                 std::unique_ptr<Database<std::uint64_t>>>;

// "f32", "f16" or "u64", exactly (case-sensitive); nothing for any other text.
std::optional<ElementType> parse_element_type(std::string_view text) noexcept;
std::string_view element_type_name(ElementType type) noexcept;
ElementType element_type(const AnyDatabase& db) noexcept;

// Database<T>::open_with_config for the element type `type`; its errors unchanged.
Result<AnyDatabase> open_any(const std::string& path, const DatabaseConfig& config, ElementType type);

}  // namespace dazevizer::database
