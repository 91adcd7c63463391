/*
 * Builds IlvarenError values and renders them. Factories for text kinds pass their text through
 * valid before storing it. Factories for numeric kinds store their numbers in fixed slots of
 * numbers_ and leave the text empty. display picks a label for the kind, then appends the text or
 * formats the slots, so the slot each factory fills must match the slot display reads for that
 * kind. invariant_failed turns a broken invariant into a thrown InvariantViolation.
 */
#include "error.hpp"

#include <cstring>
#include <fmt/format.h>

#include "utf8.hpp"

namespace dazevizer {

namespace {

// Texts may quote bytes of a damaged file; every text is made valid UTF-8 here, where texts enter.
std::string valid(std::string text) { return utf8::escape_invalid(std::move(text)); }

}  // namespace

// The message is the system text for the code followed by "(os error N)", and the code is also
// kept as a number.
IlvarenError IlvarenError::io_errno(int os_errno) {
  return io(fmt::format("{} (os error {})", std::strerror(os_errno), os_errno), os_errno);
}

IlvarenError IlvarenError::io(std::string text, int os_errno) {
  IlvarenError e(ErrorKind::Io, valid(std::move(text)));
  // Kept apart from the text so that callers can test the code without parsing the message.
  e.os_errno_ = os_errno;
  return e;
}

IlvarenError IlvarenError::serialization(std::string text) {
  return {ErrorKind::Serialization, valid(std::move(text))};
}

IlvarenError IlvarenError::dimension_mismatch(std::uint64_t expected, std::uint64_t actual) {
  // Slot 0 holds the expected length and slot 1 the actual one; display prints them in that order.
  IlvarenError e(ErrorKind::DimensionMismatch, {});
  e.numbers_[0] = expected;
  e.numbers_[1] = actual;
  return e;
}

// Slot 0 holds the id; node_already_exists uses the same slot.
IlvarenError IlvarenError::node_not_found(std::uint64_t id) {
  IlvarenError e(ErrorKind::NodeNotFound, {});
  e.numbers_[0] = id;
  return e;
}

IlvarenError IlvarenError::invalid_vector(std::string text) {
  return {ErrorKind::InvalidVector, valid(std::move(text))};
}

IlvarenError IlvarenError::payload_too_large(std::uint64_t size, std::uint64_t limit) {
  IlvarenError e(ErrorKind::PayloadTooLarge, {});
  // Slot 0 holds the size in bytes and slot 1 the limit.
  e.numbers_[0] = size;
  e.numbers_[1] = limit;
  return e;
}

IlvarenError IlvarenError::node_already_exists(std::uint64_t id) {
  IlvarenError e(ErrorKind::NodeAlreadyExists, {});
  e.numbers_[0] = id;
  return e;
}

// Each text kind from here on differs only in its ErrorKind; the text passes through valid either
// way.
IlvarenError IlvarenError::database_locked(std::string text) {
  return {ErrorKind::DatabaseLocked, valid(std::move(text))};
}
IlvarenError IlvarenError::read_only(std::string operation) {
  return {ErrorKind::ReadOnly, valid(std::move(operation))};
}
IlvarenError IlvarenError::recovery_required(std::string text) {
  return {ErrorKind::RecoveryRequired, valid(std::move(text))};
}
IlvarenError IlvarenError::immutable_generation_invalid(std::string text) {
  return {ErrorKind::ImmutableGenerationInvalid, valid(std::move(text))};
}
IlvarenError IlvarenError::generation_busy(std::string text) {
  return {ErrorKind::GenerationBusy, valid(std::move(text))};
}
IlvarenError IlvarenError::corrupted_file(std::string text) {
  return {ErrorKind::CorruptedFile, valid(std::move(text))};
}
IlvarenError IlvarenError::query_parse(std::string text) { return {ErrorKind::QueryParse, valid(std::move(text))}; }
IlvarenError IlvarenError::query_execution(std::string text) {
  return {ErrorKind::QueryExecution, valid(std::move(text))};
}
IlvarenError IlvarenError::hook_load(std::string text) { return {ErrorKind::HookLoad, valid(std::move(text))}; }
// WalClosed and DatabaseClosed carry neither text nor numbers, and display gives each a fixed
// message.
IlvarenError IlvarenError::wal_closed() { return {ErrorKind::WalClosed, {}}; }

// Slots 0 to 3 hold the requested nodes, the estimate, the current size and the limit, in the
// order display prints them.
IlvarenError IlvarenError::capacity_rejected(std::uint64_t requested_nodes, std::uint64_t estimated_bytes,
                                             std::uint64_t current_bytes, std::uint64_t limit_bytes) {
  IlvarenError e(ErrorKind::CapacityRejected, {});
  e.numbers_[0] = requested_nodes;
  e.numbers_[1] = estimated_bytes;
  e.numbers_[2] = current_bytes;
  e.numbers_[3] = limit_bytes;
  return e;
}

IlvarenError IlvarenError::capacity_allocation_failed(std::string text) {
  return {ErrorKind::CapacityAllocationFailed, valid(std::move(text))};
}
IlvarenError IlvarenError::database_closed() { return {ErrorKind::DatabaseClosed, {}}; }

IlvarenError IlvarenError::unsupported_wal_version(std::uint16_t found, std::uint16_t supported,
                                                   std::string log_path) {
  // The log path is the only text; the found and supported versions fill slots 0 and 1.
  IlvarenError e(ErrorKind::UnsupportedWalVersion, valid(std::move(log_path)));
  e.numbers_[0] = found;
  e.numbers_[1] = supported;
  return e;
}

IlvarenError IlvarenError::invalid_input(std::string text) { return {ErrorKind::InvalidInput, valid(std::move(text))}; }
IlvarenError IlvarenError::database_error(std::string text) {
  return {ErrorKind::DatabaseError, valid(std::move(text))};
}

// Example: dimension_mismatch(3, 4) renders the mismatch label with 3 as expected and 4 as actual;
// text kinds render as the label, a colon and then the text.
std::string IlvarenError::display() const {
  const auto& n = numbers_;
  switch (kind_) {
    // Each label pairs a Chinese phrase with its English form, and text_ follows it verbatim.
    case ErrorKind::Io: return "I/O 错误 (I/O error): " + text_;
    case ErrorKind::Serialization: return "序列化错误 (Serialization error): " + text_;
    case ErrorKind::DimensionMismatch:
      return fmt::format("向量维度不匹配 (Vector dimension mismatch): 期望 {}，实际 {}", n[0], n[1]);
    case ErrorKind::NodeNotFound: return fmt::format("节点不存在 (Node not found): {}", n[0]);
    case ErrorKind::InvalidVector: return "非法向量 (Invalid vector): " + text_;
    case ErrorKind::PayloadTooLarge:
      return fmt::format("Payload 过大 (Payload too large): {} 字节，上限 {} 字节", n[0], n[1]);
    case ErrorKind::NodeAlreadyExists: return fmt::format("节点已存在 (Node already exists): {}", n[0]);
    case ErrorKind::DatabaseLocked: return "数据库已锁定 (Database locked): " + text_;
    case ErrorKind::ReadOnly: return "只读数据库不允许执行操作 (Read-only database operation denied): " + text_;
    case ErrorKind::RecoveryRequired:
      return "数据库需要由可写句柄先完成 WAL 恢复 (Database recovery required): " + text_;
    case ErrorKind::ImmutableGenerationInvalid:
      return "不可变 generation 不完整或校验失败 (Immutable generation invalid): " + text_;
    case ErrorKind::GenerationBusy: return "generation 仍被 Reader 使用 (Generation is busy): " + text_;
    case ErrorKind::CorruptedFile: return "文件损坏 (Corrupted file): " + text_;
    case ErrorKind::QueryParse: return "查询解析错误 (Query parse error): " + text_;
    case ErrorKind::QueryExecution: return "查询执行错误 (Query execution error): " + text_;
    case ErrorKind::HookLoad: return "Hook 加载失败 (Hook load error): " + text_;
    case ErrorKind::WalClosed: return "WAL 写入器已关闭，无法执行写操作 (WAL writer is closed)";
    case ErrorKind::CapacityRejected:
      return fmt::format(
          "容量预留被拒绝 (Capacity reservation rejected): 请求新增 {} 个节点，预计新增 {} 字节，当前估算 {} "
          "字节，内存上限 {} 字节",
          n[0], n[1], n[2], n[3]);
    case ErrorKind::CapacityAllocationFailed: return "容量预留失败 (Capacity allocation failed): " + text_;
    case ErrorKind::DatabaseClosed: return "数据库已关闭 (Database closed)";
    case ErrorKind::UnsupportedWalVersion: {
      std::string text = fmt::format("不支持的 WAL 版本 (Unsupported WAL version): 发现 {}，当前支持 {}", n[0], n[1]);
      // The path is appended after ": " only when one was given.
      return text_.empty() ? text : text + ": " + text_;
    }
    case ErrorKind::InvalidInput: return "无效输入 (Invalid input): " + text_;
    case ErrorKind::DatabaseError: return "数据库错误 (Database error): " + text_;
  }
  // Reached only when kind_ matches no case above, and the result is then an empty string.
  return {};
}

void invariant_failed(std::string_view what, const char* file, int line) {
  throw InvariantViolation(fmt::format("invariant violated: {} ({}:{})", what, file, line));
}

}  // namespace dazevizer
