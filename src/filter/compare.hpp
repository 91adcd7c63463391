// The one comparison of range filters, shared by the evaluator of parsed payloads and that of texts.
#pragma once

#include "filter/filter.hpp"

namespace dazevizer::filter {

template <class T>
bool compare(const T& value, RangeOp op, const T& bound) {
  switch (op) {
    case RangeOp::Gt: return value > bound;
    case RangeOp::Gte: return value >= bound;
    case RangeOp::Lt: return value < bound;
    case RangeOp::Lte: return value <= bound;
  }
  return false;
}

}  // namespace dazevizer::filter
