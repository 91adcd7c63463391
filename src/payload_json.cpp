#include "payload_json.hpp"

#include <utility>
#include <vector>

#include "siphash.hpp"

namespace dazevizer {

namespace {

constexpr std::uint64_t kNodeBytes = 32;

void append_rendering(const json::Value& scalar, std::string& out) {
  if (scalar.is_boolean()) {
    out += scalar.get<bool>() ? "true" : "false";
  } else if (scalar.is_number()) {
    json::append_number(scalar, out);
  } else {
    out += scalar.get_ref<const std::string&>();
  }
}

}  // namespace

std::uint64_t payload_leaf_bit(std::string_view path, const json::Value& scalar) {
  SipHasher hasher(0, 0, 1, 3);
  hasher.write(path);
  hasher.write(":");
  if (scalar.is_string()) {
    hasher.write(scalar.get_ref<const std::string&>());
  } else {
    std::string rendering;
    append_rendering(scalar, rendering);
    hasher.write(rendering);
  }
  hasher.write_byte(0xFF);
  return std::uint64_t{1} << (hasher.finish() & 63);
}

void flatten_and_hash_json(std::string_view prefix, const json::Value& value, std::uint64_t& signature) {
  // Paths are kept once each; array elements share their parent's path index.
  std::vector<std::string> paths{std::string(prefix)};
  std::vector<std::pair<const json::Value*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [v, path] = pending.back();
    pending.pop_back();
    if (v->is_array()) {
      for (const auto& element : v->get_ref<const json::Value::array_t&>()) pending.emplace_back(&element, path);
    } else if (v->is_object()) {
      for (const auto& [key, child] : v->get_ref<const json::Value::object_t&>()) {
        paths.push_back(paths[path].empty() ? key : paths[path] + "." + key);
        pending.emplace_back(&child, paths.size() - 1);
      }
    } else if (v->is_boolean() || v->is_number() || v->is_string()) {
      signature |= payload_leaf_bit(paths[path], *v);
    }
  }
}

std::uint64_t payload_signature(const json::Value& payload) {
  std::uint64_t signature = 0;
  flatten_and_hash_json("", payload, signature);
  return signature;
}

std::string value_to_index_key(const json::Value& value) {
  if (value.is_null()) return "null";
  if (value.is_structured()) {
    std::string key("j:");
    if (!json::write_compact(value, key)) return "j:null";
    return key;
  }
  std::string key(value.is_boolean() ? "b:" : value.is_number() ? "n:" : "s:");
  append_rendering(value, key);
  return key;
}

std::uint64_t estimate_json_memory(const json::Value& value) {
  std::uint64_t total = 0;
  std::vector<const json::Value*> pending{&value};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    total += kNodeBytes;
    if (v->is_string()) {
      total += v->get_ref<const std::string&>().capacity();
    } else if (v->is_array()) {
      const auto& array = v->get_ref<const json::Value::array_t&>();
      total += kNodeBytes * array.capacity();
      for (const auto& element : array) pending.push_back(&element);
    } else if (v->is_object()) {
      for (const auto& [key, child] : v->get_ref<const json::Value::object_t&>()) {
        total += key.capacity();
        pending.push_back(&child);
      }
    }
  }
  return total;
}

}  // namespace dazevizer
