// A file system that passes every call to another one, for tests that watch or disturb a few calls:
// a subclass overrides just those.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "storage/fs/fs.hpp"

namespace dazevizer::testing {

// Every call that takes a path goes straight to the inner file system, so a subclass that
// overrides one of them leaves the rest unchanged. The calls that take a file handle below are
// never meant to reach this object.
class ForwardingFs : public storage::fs::FileSystem {
 public:
  // Only a reference is kept, so the inner file system must outlive this one.
  explicit ForwardingFs(storage::fs::FileSystem& inner) : inner_(inner) {}

  Result<storage::fs::File> open(const std::string& path, storage::fs::OpenMode mode) override {
    return inner_.open(path, mode);
  }
  Result<void> rename(const std::string& from, const std::string& to) override { return inner_.rename(from, to); }
  Result<void> rename_no_replace(const std::string& from, const std::string& to) override {
    return inner_.rename_no_replace(from, to);
  }
  Result<void> rename_exchange(const std::string& a, const std::string& b) override {
    return inner_.rename_exchange(a, b);
  }
  Result<void> unlink(const std::string& path) override { return inner_.unlink(path); }
  Result<void> mkdir(const std::string& path) override { return inner_.mkdir(path); }
  Result<storage::fs::FileStat> stat(const std::string& path) override { return inner_.stat(path); }
  Result<std::string> absolute(const std::string& path) override { return inner_.absolute(path); }
  Result<std::string> read_link(const std::string& path) override { return inner_.read_link(path); }
  Result<void> sync_dir(const std::string& dir) override { return inner_.sync_dir(dir); }

 protected:
  // Lets a subclass's override call the inner file system directly, without passing through this
  // object's other overrides.
  storage::fs::FileSystem& inner() { return inner_; }

  // A file opened here carries the inner file system, which serves every call on it.
  Result<std::size_t> pread(int, std::uint64_t, std::span<std::byte>) override { return unreachable(); }
  Result<void> pwrite(int, std::uint64_t, std::span<const std::byte>) override { return unreachable(); }
  Result<void> append(int, std::span<const std::byte>) override { return unreachable(); }
  Result<void> fsync(int) override { return unreachable(); }
  Result<void> ftruncate(int, std::uint64_t) override { return unreachable(); }
  Result<std::uint64_t> fsize(int) override { return unreachable(); }
  Result<storage::fs::Mapping> mmap(int, std::size_t, storage::fs::MapMode) override { return unreachable(); }
  Result<void> close(int) override { return unreachable(); }

 private:
  // Uses ADD_FAILURE, so the test is marked failed but keeps running. The caller still receives an
  // io error, so the misrouted call fails in the code under test as well.
  static std::unexpected<IlvarenError> unreachable() {
    ADD_FAILURE() << "a file of the inner file system was used through the forwarding one";
    return fail(IlvarenError::io("not a handle of this file system"));
  }

  // Not owned. It is shared with whoever built the inner file system and may also be used directly
  // alongside this wrapper.
  storage::fs::FileSystem& inner_;
};

}  // namespace dazevizer::testing
