#include "bindings/python/convert.hpp"

#include <string>

#include <fmt/format.h>

namespace dazevizer::bindings {

std::optional<storage::SyncMode> to_sync_mode(std::string_view text) {
  if (auto mode = storage::parse_sync_mode(text)) return mode;
  const std::string message =
      fmt::format("不支持的同步模式 (Unsupported sync_mode): '{}'。请使用 'full', 'normal' 或 'off'", text);
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return std::nullopt;
}

}  // namespace dazevizer::bindings
