#include "filter/filter.hpp"
#include "payload_json.hpp"

namespace dazevizer {

namespace {

// A float zero equals its negative twin by value, yet "-0.0" and "0.0" are different leaf texts, so
// no single bit is shared by every payload that matches it.
bool has_one_leaf_text(const json::Value& v) {
  if (v.is_number_float()) return v.get<double>() != 0.0;
  return v.is_boolean() || v.is_number() || v.is_string();
}

}  // namespace

std::uint64_t Filter::extract_must_have_mask() const {
  if (const auto* eq = std::get_if<filter::Eq>(&node_)) {
    return has_one_leaf_text(*eq->value) ? payload_leaf_bit(eq->field, *eq->value) : 0;
  }
  if (const auto* all = std::get_if<filter::And>(&node_)) {
    std::uint64_t mask = 0;
    for (const auto& child : all->children) mask |= child.extract_must_have_mask();
    return mask;
  }
  // A list's elements are leaves under the list's own field, so a list holding each wanted scalar
  // carries each one's bit.
  if (const auto* held = std::get_if<filter::All>(&node_)) {
    std::uint64_t mask = 0;
    for (const auto& value : held->values) {
      if (has_one_leaf_text(*value)) mask |= payload_leaf_bit(held->field, *value);
    }
    return mask;
  }
  // Or, Ne, In, ranges and the rest: the payloads they accept share no leaf.
  return 0;
}

}  // namespace dazevizer
