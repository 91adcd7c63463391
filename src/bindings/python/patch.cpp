#include "bindings/python/patch.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace dazevizer::bindings {

namespace {

using Type = json::Value::value_t;

bool is_integer(const json::Value& v) { return v.type() == Type::number_integer || v.type() == Type::number_unsigned; }

__int128 integer_value(const json::Value& v) {
  if (v.type() == Type::number_unsigned) return static_cast<__int128>(v.get<std::uint64_t>());
  return static_cast<__int128>(v.get<std::int64_t>());
}

// Non-negative integers are stored unsigned, negative ones signed, as the JSON reader keeps them.
json::Value integer_json(__int128 v) {
  if (v >= 0) return json::Value(static_cast<std::uint64_t>(v));
  return json::Value(static_cast<std::int64_t>(v));
}

IlvarenError overflow(const std::string& field) {
  return IlvarenError::invalid_input(fmt::format("$inc 数值溢出 (Numeric overflow in $inc): {}", field));
}

// Both integers (a non-number counts as the integer 0): exact, refused outside -2^63 .. 2^64 - 1.
std::optional<json::Value> integer_sum(const json::Value& base, const json::Value& step) {
  constexpr __int128 kMin = std::numeric_limits<std::int64_t>::min();
  constexpr __int128 kMax = std::numeric_limits<std::uint64_t>::max();
  const __int128 sum = (is_integer(base) ? integer_value(base) : 0) + (is_integer(step) ? integer_value(step) : 0);
  if (sum < kMin || sum > kMax) return std::nullopt;
  return integer_json(sum);
}

// At least one float: the sum in 64-bit floats; integral sums within 2^63 become integers.
std::optional<json::Value> float_sum(const json::Value& base, const json::Value& step) {
  const double b = base.is_number() ? json::number_value(base) : 0.0;
  const double s = step.is_number() ? json::number_value(step) : 0.0;
  const double sum = b + s;
  if (!std::isfinite(sum)) return std::nullopt;
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::fabs(sum) <= kTwo63 && std::trunc(sum) == sum) {
    // Exact: an integral double within 2^63 converts without rounding (2^63 itself to unsigned).
    if (sum >= 0) return json::Value(static_cast<std::uint64_t>(sum));
    return json::Value(static_cast<std::int64_t>(sum));
  }
  return json::Value(sum);
}

// The member `field` of `payload` (added as null when missing), its old value taken apart: the JSON
// library's destructor of a value with children allocates, and may not fail while one is replaced.
json::Value& emptied_member(json::Value& payload, const std::string& field) {
  json::Value& member = payload[field];
  json::dismantle(member);
  member = nullptr;
  return member;
}

// Sets `field` to a copy of `value`, copied so that a failing allocation leaves `payload` whole.
void set_copy(json::Value& payload, const std::string& field, const json::Value& value) {
  json::copy_into(value, emptied_member(payload, field));
}

void unset(json::Value& payload, const std::string& field) {
  const auto it = payload.find(field);
  if (it == payload.end()) return;
  json::dismantle(*it);
  payload.erase(it);
}

// The operator's entries when its value is a non-empty object; nothing otherwise.
const json::Value* operator_entries(const json::Value& patch, const char* op) {
  auto it = patch.find(op);
  if (it == patch.end() || !it->is_object() || it->empty()) return nullptr;
  return &*it;
}

Result<void> apply_inc(json::Value& payload, const json::Value& entries) {
  static const json::Value kMissing;
  for (const auto& [field, step] : entries.items()) {
    const auto found = payload.find(field);
    const json::Value& base = found != payload.end() ? *found : kMissing;
    const bool exact = (!base.is_number() || is_integer(base)) && (!step.is_number() || is_integer(step));
    auto sum = exact ? integer_sum(base, step) : float_sum(base, step);
    if (!sum) return std::unexpected(overflow(field));
    emptied_member(payload, field) = std::move(*sum);
  }
  return {};
}

}  // namespace

Result<json::Value> merge_patch(const json::Value& current, const json::Value& patch) {
  if (!current.is_object()) return std::unexpected(IlvarenError::invalid_input("Payload 不是 JSON 对象"));
  if (!patch.is_object()) {
    return std::unexpected(IlvarenError::invalid_input("patch_payload 的 patch 参数必须是 JSON 对象"));
  }
  // Refused or out of memory, the merge so far goes without the library's allocating teardown.
  json::Value merged;
  json::DismantleOnExit drop_unfinished(merged);
  json::copy_into(current, merged);
  const bool has_operator = patch.contains("$set") || patch.contains("$inc") || patch.contains("$unset");
  if (!has_operator) {
    for (const auto& [field, value] : patch.items()) set_copy(merged, field, value);
    return merged;
  }
  if (const auto* set = operator_entries(patch, "$set")) {
    for (const auto& [field, value] : set->items()) set_copy(merged, field, value);
  }
  if (const auto* inc = operator_entries(patch, "$inc")) {
    if (auto done = apply_inc(merged, *inc); !done) return std::unexpected(done.error());
  }
  if (const auto* fields = operator_entries(patch, "$unset")) {
    for (const auto& [field, ignored] : fields->items()) unset(merged, field);
  }
  return merged;
}

}  // namespace dazevizer::bindings
