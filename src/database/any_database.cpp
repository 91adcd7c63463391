/*
 * Maps the texts of the three element types to ElementType and back through one table, and opens a
 * Database of the chosen element type as the matching alternative of AnyDatabase. element_type
 * reads the variant's alternative index straight back as the enum, so the enum's values must stay
 * equal to the alternatives' positions.
 */
#include "database/any_database.hpp"

#include <array>

#include "option_text.hpp"
#include "vector/vector.hpp"

namespace dazevizer::database {

namespace {

constexpr std::array<OptionText<ElementType>, 3> kElementTypes{{
    {ElementType::F32, VectorType<float>::name},
    {ElementType::F16, VectorType<f16>::name},
    {ElementType::U64, VectorType<std::uint64_t>::name},
}};

template <class T>
Result<AnyDatabase> open_typed(const std::string& path, const DatabaseConfig& config) {
  auto opened = Database<T>::open_with_config(path, config);
  if (!opened) return fail(std::move(opened.error()));
  return AnyDatabase(std::move(*opened));
}

}  // namespace

std::optional<ElementType> parse_element_type(std::string_view text) noexcept {
  return parse_option_text(kElementTypes, text);
}

std::string_view element_type_name(ElementType type) noexcept { return option_text(kElementTypes, type); }

// For example, a variant holding the Database<f16> pointer has index 1, which casts to
// ElementType::F16.
ElementType element_type(const AnyDatabase& db) noexcept { return static_cast<ElementType>(db.index()); }

Result<AnyDatabase> open_any(const std::string& path, const DatabaseConfig& config, ElementType type) {
  switch (type) {
    case ElementType::F16: return open_typed<f16>(path, config);
    case ElementType::U64: return open_typed<std::uint64_t>(path, config);
    case ElementType::F32: break;
  }
  // F32 leaves the switch by break, and so does any value the switch names nothing for; both open
  // a float database.
  return open_typed<float>(path, config);
}

}  // namespace dazevizer::database
