/*
 * Decides a Filter on a parsed payload by visiting its variant node with Evaluator, whose
 * overloads each look up one top-level field and test it, while And and Or recurse through
 * Filter::matches. A missing field fails every positive test, but Ne and Nin count it as a match.
 * Range bounds choose numeric or byte-wise text comparison by the bound's alternative.
 */
#include <algorithm>
#include <string_view>

#include "filter/compare.hpp"
#include "filter/filter.hpp"
#include "filter/time.hpp"

namespace dazevizer {

namespace {

using filter::compare;
using json::Value;

// A non-object payload or an absent key yields nullptr, which every operator reads as a missing
// field.
const Value* lookup(const Value& payload, const std::string& field) {
  if (!payload.is_object()) return nullptr;
  const auto& object = payload.get_ref<const Value::object_t&>();
  auto it = object.find(field);
  return it == object.end() ? nullptr : &it->second;
}

// Membership uses json::equal, so In, Nin and All share Eq's notion of equality.
bool contains_equal(const Value::array_t& list, const Value& v) {
  return std::ranges::any_of(list, [&](const Value& e) { return json::equal(e, v); });
}

bool contains_equal(const std::vector<json::OwnedValue>& list, const Value& v) {
  return std::ranges::any_of(list, [&](const json::OwnedValue& e) { return json::equal(*e, v); });
}

const std::string* as_string(const Value* v) {
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// A double bound matches only numeric fields and a string bound only string fields, so {"age":
// "18"} never satisfies Gte 18.0.
bool range_matches(const Value* v, RangeOp op, const filter::ComparableValue& bound) {
  if (v == nullptr) return false;
  if (const double* x = std::get_if<double>(&bound)) return v->is_number() && compare(json::number_value(*v), op, *x);
  const auto* s = as_string(v);
  // std::string compares bytes as unsigned, a proper prefix first.
  return s != nullptr && compare(*s, op, std::get<std::string>(bound));
}

// A string that does not parse as RFC 3339 gives no nanoseconds and fails the range instead of
// raising an error.
bool time_matches(const Value* v, RangeOp op, std::int64_t bound) {
  const auto* s = as_string(v);
  if (s == nullptr) return false;
  auto nanos = filter::parse_rfc3339_nanos(*s);
  return nanos && compare(*nanos, op, bound);
}

// Each wanted value must appear somewhere in the array; an empty wanted list matches any array but
// still fails on a missing or non-array field.
bool all_matches(const Value* v, const std::vector<json::OwnedValue>& wanted) {
  if (v == nullptr || !v->is_array()) return false;
  const auto& have = v->get_ref<const Value::array_t&>();
  return std::ranges::all_of(wanted, [&](const json::OwnedValue& w) { return contains_equal(have, *w); });
}

struct Evaluator {
  const Value& payload;

  bool operator()(const filter::Eq& f) const {
    const Value* v = lookup(payload, f.field);
    return v != nullptr && json::equal(*v, *f.value);
  }
  bool operator()(const filter::Ne& f) const {
    const Value* v = lookup(payload, f.field);
    // A missing field counts as unequal.
    return v == nullptr || !json::equal(*v, *f.value);
  }
  template <RangeOp Op>
  bool operator()(const filter::Bound<Op>& f) const {
    const Value* v = lookup(payload, f.field);
    return v != nullptr && v->is_number() && compare(json::number_value(*v), Op, f.value);
  }
  bool operator()(const filter::Range& f) const { return range_matches(lookup(payload, f.field), f.op, f.value); }
  bool operator()(const filter::TimeRange& f) const {
    return time_matches(lookup(payload, f.field), f.op, f.nanos);
  }
  bool operator()(const filter::In& f) const {
    const Value* v = lookup(payload, f.field);
    return v != nullptr && contains_equal(f.values, *v);
  }
  bool operator()(const filter::Nin& f) const {
    const Value* v = lookup(payload, f.field);
    return v == nullptr || !contains_equal(f.values, *v);
  }
  bool operator()(const filter::And& f) const {
    // all_of stops at the first failing child; an empty And matches everything and an empty Or
    // matches nothing.
    return std::ranges::all_of(f.children, [&](const Filter& c) { return c.matches(payload); });
  }
  bool operator()(const filter::Or& f) const {
    return std::ranges::any_of(f.children, [&](const Filter& c) { return c.matches(payload); });
  }
  bool operator()(const filter::Exists& f) const { return (lookup(payload, f.field) != nullptr) == f.exists; }
  bool operator()(const filter::Size& f) const {
    const Value* v = lookup(payload, f.field);
    // Only arrays have a size here, so a string or object field fails.
    return v != nullptr && v->is_array() && v->size() == f.count;
  }
  bool operator()(const filter::All& f) const { return all_matches(lookup(payload, f.field), f.values); }
  bool operator()(const filter::TypeMatch& f) const {
    const Value* v = lookup(payload, f.field);
    return v != nullptr && json::type_name(*v) == f.type_name;
  }
  bool operator()(const filter::StartsWith& f) const {
    const auto* s = as_string(lookup(payload, f.field));
    return s != nullptr && s->starts_with(f.prefix);
  }
  bool operator()(const filter::Contains& f) const {
    const auto* s = as_string(lookup(payload, f.field));
    return s != nullptr && s->find(f.text) != std::string::npos;
  }
};

}  // namespace

bool Filter::matches(const json::Value& payload) const { return std::visit(Evaluator{payload}, node_); }

}  // namespace dazevizer
