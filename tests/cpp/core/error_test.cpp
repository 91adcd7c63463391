/*
 * Tests the error type: each kind's exact display text and tag number, I/O errors built from an
 * errno, the Result value-or-error wrapper, escaping of bytes that are not UTF-8, and the
 * invariant macro. The display test walks a table of cases and records which tags appeared. It
 * then fails for any kind up to kErrorKindCount that no case covers. The escape test feeds the
 * same raw text through several constructors and checks both the stored text and the full display.
 */
#include "error.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "utf8.hpp"

namespace dazevizer {
namespace {

// The largest uint64_t checks that ids and byte counts print in full decimal
// (18446744073709551615), with no sign or truncation.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Pairs an error with the tag it must report and the exact text display() must return.
struct DisplayCase {
  IlvarenError error;
  int tag;
  const char* text;
};

TEST(IlvarenErrorTest, EveryKindDisplaysItsExactText) {
  const DisplayCase cases[] = {
      {IlvarenError::io("disk gone"), 0, "I/O 错误 (I/O error): disk gone"},
      {IlvarenError::serialization("bad"), 1, "序列化错误 (Serialization error): bad"},
      {IlvarenError::dimension_mismatch(128, 64), 2, "向量维度不匹配 (Vector dimension mismatch): 期望 128，实际 64"},
      {IlvarenError::node_not_found(kMax), 3, "节点不存在 (Node not found): 18446744073709551615"},
      {IlvarenError::invalid_vector("NaN"), 4, "非法向量 (Invalid vector): NaN"},
      {IlvarenError::payload_too_large(9000000, 8388608), 5,
       "Payload 过大 (Payload too large): 9000000 字节，上限 8388608 字节"},
      {IlvarenError::node_already_exists(7), 6, "节点已存在 (Node already exists): 7"},
      {IlvarenError::database_locked("db.lock"), 7, "数据库已锁定 (Database locked): db.lock"},
      {IlvarenError::read_only("flush"), 8, "只读数据库不允许执行操作 (Read-only database operation denied): flush"},
      {IlvarenError::recovery_required("db.wal"), 9,
       "数据库需要由可写句柄先完成 WAL 恢复 (Database recovery required): db.wal"},
      {IlvarenError::immutable_generation_invalid("x"), 10,
       "不可变 generation 不完整或校验失败 (Immutable generation invalid): x"},
      {IlvarenError::generation_busy("g"), 11, "generation 仍被 Reader 使用 (Generation is busy): g"},
      {IlvarenError::corrupted_file("c"), 12, "文件损坏 (Corrupted file): c"},
      {IlvarenError::query_parse("p"), 13, "查询解析错误 (Query parse error): p"},
      {IlvarenError::query_execution("e"), 14, "查询执行错误 (Query execution error): e"},
      {IlvarenError::hook_load("h"), 15, "Hook 加载失败 (Hook load error): h"},
      {IlvarenError::wal_closed(), 16, "WAL 写入器已关闭，无法执行写操作 (WAL writer is closed)"},
      {IlvarenError::capacity_rejected(10, 4096, 1000, 2048), 17,
       "容量预留被拒绝 (Capacity reservation rejected): 请求新增 10 个节点，预计新增 4096 字节，当前估算 1000 "
       "字节，内存上限 2048 字节"},
      {IlvarenError::capacity_rejected(kMax, kMax, kMax, kMax), 17,
       "容量预留被拒绝 (Capacity reservation rejected): 请求新增 18446744073709551615 个节点，预计新增 "
       "18446744073709551615 字节，当前估算 18446744073709551615 字节，内存上限 18446744073709551615 字节"},
      {IlvarenError::capacity_allocation_failed("oom"), 18, "容量预留失败 (Capacity allocation failed): oom"},
      {IlvarenError::database_closed(), 19, "数据库已关闭 (Database closed)"},
      {IlvarenError::unsupported_wal_version(65535, 2), 20,
       "不支持的 WAL 版本 (Unsupported WAL version): 发现 65535，当前支持 2"},
      {IlvarenError::unsupported_wal_version(3, 2, "db.wal"), 20,
       "不支持的 WAL 版本 (Unsupported WAL version): 发现 3，当前支持 2: db.wal"},
      {IlvarenError::invalid_input("Vector dimension must be at least 1"), 21,
       "无效输入 (Invalid input): Vector dimension must be at least 1"},
      {IlvarenError::database_error("d"), 22, "数据库错误 (Database error): d"},
  };
  // Indexed by tag, so every case's tag must lie below kErrorKindCount.
  bool seen[kErrorKindCount] = {};
  for (const auto& c : cases) {
    // Labels any failure with the expected text, so the failing row can be identified.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.tag(), c.tag);
    EXPECT_EQ(c.error.display(), c.text);
    seen[c.tag] = true;
  }
  // Coverage check: a new error kind fails here until a case for it is added to the table.
  for (int tag = 0; tag < kErrorKindCount; ++tag) EXPECT_TRUE(seen[tag]) << "kind " << tag << " has no case";
}

TEST(IlvarenErrorTest, IoFromErrnoCarriesTheCodeAndThePlatformText) {
  // The display uses the platform's message for errno 2 ("No such file or directory"), followed by
  // "(os error 2)".
  auto e = IlvarenError::io_errno(2);
  EXPECT_EQ(e.kind(), ErrorKind::Io);
  EXPECT_EQ(e.os_errno(), 2);
  EXPECT_EQ(e.display(), "I/O 错误 (I/O error): No such file or directory (os error 2)");
}

TEST(IlvarenErrorTest, ResultCarriesValueOrError) {
  auto ok = []() -> Result<int> { return 5; }();
  // fail() turns the error into the error side of Result<int>, so has_value() is false.
  auto bad = []() -> Result<int> { return fail(IlvarenError::database_closed()); }();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 5);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::DatabaseClosed);
}

TEST(IlvarenErrorTest, TextsQuotingBytesThatAreNotUtf8AreEscaped) {
  // The bytes 0x81 and 0xFF are not valid UTF-8; the Chinese characters are, and must pass through
  // unchanged.
  const std::string quoted = "last read: '\x81\xff' in 数据";
  const IlvarenError errors[] = {
      IlvarenError::corrupted_file(quoted), IlvarenError::io(quoted),         IlvarenError::query_parse(quoted),
      IlvarenError::invalid_input(quoted),  IlvarenError::hook_load(quoted),  IlvarenError::read_only(quoted),
  };
  for (const IlvarenError& e : errors) {
    // Each invalid byte becomes a \x escape with uppercase hex digits.
    EXPECT_EQ(e.text(), "last read: '\\x81\\xFF' in 数据");
    // Escaping keeps the full display, prefix included, valid UTF-8.
    EXPECT_TRUE(utf8::is_valid(e.display())) << e.display();
  }
}

TEST(IlvarenErrorTest, InvariantThrowsInsteadOfAborting) {
  // The condition is false, so the macro throws InvariantViolation instead of ending the process;
  // a true condition does nothing.
  EXPECT_THROW(DAZEVIZER_INVARIANT(1 + 1 == 3, "arithmetic"), InvariantViolation);
  EXPECT_NO_THROW(DAZEVIZER_INVARIANT(true, "fine"));
}

}  // namespace
}  // namespace dazevizer
