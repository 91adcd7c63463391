// Builds test values from JSON text with the system's own reader (integers kept apart from floats).
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json.hpp"

namespace dazevizer::testing {

inline json::Value J(std::string_view text) {
  auto value = json::read(text);
  EXPECT_TRUE(value.has_value()) << "test JSON does not read: " << text;
  return value ? std::move(**value) : json::Value();
}

// `depth` arrays nested inside each other, built without recursion.
inline json::Value nested_arrays(std::size_t depth) {
  json::Value v = json::Value::array();
  for (std::size_t i = 1; i < depth; ++i) {
    json::Value outer = json::Value::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

inline std::string nested_array_text(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace dazevizer::testing
