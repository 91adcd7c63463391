// Vector elements and rows for tests over every element type.
#pragma once

#include <type_traits>

#include "vector/vector.hpp"

namespace dazevizer::testing {

// `v` as an element of T: f16 rounded from the float, integers and floats converted.
template <class T>
T element(double v) {
  if constexpr (std::is_same_v<T, f16>) {
    return f16_from_f32(static_cast<float>(v));
  } else {
    return static_cast<T>(v);
  }
}

}  // namespace dazevizer::testing
