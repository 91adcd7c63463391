/*
 * Compares IQL runtime values for WHERE and for ORDER BY, and turns a node's id or a payload
 * member into such a value. Two ints compare exactly, mixed numbers as doubles, and strings by
 * their characters. compare_runtime answers false across kinds, while compare_for_sort puts nulls
 * last and ties other mixed pairs. compare_order_keys applies compare_for_sort key by key.
 */
#include "query/compare.hpp"

#include <cmath>
#include <limits>

namespace dazevizer::query {

namespace {

// Numbered as IqlLiteral's alternatives, so index() can be tested against them.
enum Kind : std::size_t { kInt = 0, kFloat = 1, kStr = 2, kBool = 3, kNull = 4 };

bool is_number(const IqlLiteral& v) noexcept { return v.index() == kInt || v.index() == kFloat; }

double as_double(const IqlLiteral& v) noexcept {
  if (v.index() == kInt) return static_cast<double>(std::get<std::int64_t>(v));
  return std::get<double>(v);
}

template <class T>
bool ordered(const T& a, IqlCompOp op, const T& b) noexcept {
  switch (op) {
    case IqlCompOp::Eq: return a == b;
    case IqlCompOp::Ne: return a != b;
    case IqlCompOp::Gt: return a > b;
    case IqlCompOp::Gte: return a >= b;
    case IqlCompOp::Lt: return a < b;
    case IqlCompOp::Lte: return a <= b;
  }
  return false;
}

bool compare_floats(double a, IqlCompOp op, double b) noexcept {
  // Eq and Ne use the tolerance, not exact equality; with a NaN operand, both are false.
  if (op == IqlCompOp::Eq) return std::fabs(a - b) < kFloatEqualityTolerance;
  if (op == IqlCompOp::Ne) return std::fabs(a - b) >= kFloatEqualityTolerance;
  return ordered(a, op, b);
}

template <class T>
Ordering order_of(const T& a, const T& b) noexcept {
  if (a < b) return Ordering::Less;
  if (b < a) return Ordering::Greater;
  return Ordering::Equal;
}

// Negation swaps Less and Greater when they are opposite integers and Equal is zero.
Ordering reversed(Ordering o) noexcept { return static_cast<Ordering>(-static_cast<int>(o)); }

}  // namespace

bool compare_runtime(const IqlLiteral& left, IqlCompOp op, const IqlLiteral& right) noexcept {
  // Exact int comparison keeps 2^53 and 2^53 + 1 apart, though as doubles they compare equal.
  if (left.index() == kInt && right.index() == kInt) {
    return ordered(std::get<std::int64_t>(left), op, std::get<std::int64_t>(right));
  }
  if (is_number(left) && is_number(right)) return compare_floats(as_double(left), op, as_double(right));
  if (left.index() == kStr && right.index() == kStr) {
    return ordered(std::string_view(std::get<std::string>(left)), op, std::string_view(std::get<std::string>(right)));
  }
  // Bools support only Eq and Ne. Ordered ops on bools, nulls and mixed kinds all end at false, so
  // even Null = Null is false.
  if (left.index() == kBool && right.index() == kBool) {
    if (op == IqlCompOp::Eq) return std::get<bool>(left) == std::get<bool>(right);
    if (op == IqlCompOp::Ne) return std::get<bool>(left) != std::get<bool>(right);
  }
  return false;
}

Ordering compare_for_sort(const IqlLiteral& a, const IqlLiteral& b) noexcept {
  if (a.index() == kInt && b.index() == kInt) return order_of(std::get<std::int64_t>(a), std::get<std::int64_t>(b));
  if (is_number(a) && is_number(b)) return order_of(as_double(a), as_double(b));
  if (a.index() == kStr && b.index() == kStr) {
    return order_of(std::string_view(std::get<std::string>(a)), std::string_view(std::get<std::string>(b)));
  }
  const bool a_null = a.index() == kNull;
  const bool b_null = b.index() == kNull;
  // Nulls sort after every non-null in ascending order, and first once descending reverses the
  // result. Any other mixed pair, bools included, counts as Equal.
  if (a_null != b_null) return a_null ? Ordering::Greater : Ordering::Less;
  return Ordering::Equal;
}

Ordering compare_order_keys(std::span<const OrderExpr> order_by, std::span<const IqlLiteral> a,
                            std::span<const IqlLiteral> b) noexcept {
  // a and b each need at least order_by.size() keys; the first key that differs decides.
  for (std::size_t i = 0; i < order_by.size(); ++i) {
    Ordering o = compare_for_sort(a[i], b[i]);
    if (order_by[i].descending) o = reversed(o);
    if (o != Ordering::Equal) return o;
  }
  return Ordering::Equal;
}

IqlLiteral runtime_value_from_json(const json::Value& member) {
  switch (member.type()) {
    case json::Value::value_t::boolean: return member.get<bool>();
    case json::Value::value_t::number_integer: return member.get<std::int64_t>();
    case json::Value::value_t::number_unsigned: {
      const auto v = member.get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(v);
      }
      // Unsigned values above 2^63 - 1 become doubles, so 2^64 - 1 reads as about 1.8e19, possibly
      // rounded.
      return static_cast<double>(v);
    }
    case json::Value::value_t::number_float: return member.get<double>();
    case json::Value::value_t::string: return member.get<std::string>();
    // Any other JSON type, null, arrays and objects included, becomes Null.
    default: return NullLiteral{};
  }
}

IqlLiteral property_runtime_value(std::string_view field, std::uint64_t id, const json::Value* payload) {
  // "id" reads the node id, not the payload. The cast keeps its bits, so 2^64 - 1 reads as -1.
  if (field == "id") return static_cast<std::int64_t>(id);
  if (payload == nullptr || !payload->is_object()) return NullLiteral{};
  const auto& object = payload->get_ref<const json::Value::object_t&>();
  const auto it = object.find(std::string(field));
  if (it == object.end()) return NullLiteral{};
  return runtime_value_from_json(it->second);
}

}  // namespace dazevizer::query
