/*
 * Builds one COLLECT list element from a row's bound node. A bare variable yields the node id;
 * otherwise it copies one top-level payload member. It yields nothing when the variable is unbound
 * or the member is absent.
 */
#include "query/collect.hpp"

namespace dazevizer::query {

std::optional<json::OwnedValue> collect_element(const AggregateInner& inner, std::optional<BoundNode> bound) {
  if (!bound) return std::nullopt;
  if (std::holds_alternative<Variable>(inner)) return json::Value(bound->id);
  const json::Value* payload = bound->payload;
  if (payload == nullptr || !payload->is_object()) return std::nullopt;
  const auto& object = payload->get_ref<const json::Value::object_t&>();
  const auto it = object.find(std::get<Property>(inner).field);
  if (it == object.end()) return std::nullopt;
  return json::OwnedValue(it->second);
}

}  // namespace dazevizer::query
