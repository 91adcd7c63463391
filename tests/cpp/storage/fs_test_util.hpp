// Small helpers shared by the file-system seam tests.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <span>
#include <string>
#include <string_view>

#include "storage/fs/fs.hpp"

namespace dazevizer::storage::fs::test {

inline std::span<const std::byte> bytes_of(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Writes a whole file (created or truncated) without any sync.
inline void put_file(FileSystem& fs, const std::string& path, std::string_view contents) {
  auto file = fs.open(path, OpenMode::CreateTruncate);
  ASSERT_TRUE(file.has_value()) << path << ": " << file.error().display();
  ASSERT_TRUE(file->write_at(0, bytes_of(contents)).has_value());
  ASSERT_TRUE(file->close().has_value());
}

// The file's contents, or "<errno N>" when it cannot be read, so expectations read as one string.
inline std::string contents_or_errno(FileSystem& fs, const std::string& path) {
  auto contents = read_file(fs, path);
  if (!contents) return "<errno " + std::to_string(contents.error().os_errno()) + ">";
  return *contents;
}

template <class T>
void expect_io(const Result<T>& result, int os_errno) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);
  EXPECT_EQ(result.error().os_errno(), os_errno) << result.error().display();
}

}  // namespace dazevizer::storage::fs::test
