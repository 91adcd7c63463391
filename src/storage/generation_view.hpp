// The file system as an immutable open loads it: only the files its generation lists are examined,
// and each is read through the descriptor its check read, as the check found it. So a load answers
// exactly the bytes checked, whatever a writer does to the names meanwhile: it replaces every file a
// generation lists, and only ever appends to the vector file, past the size the generation lists.
// The manifest's check has shown that a companion it does not list is either missing or a link that
// cannot be followed (a volume that is not mounted), which counts as missing: the view shows every
// such name as free, so the loaders never follow it. Nothing may be written through the view.
#pragma once

#include <string>
#include <vector>

#include "storage/fs/fs.hpp"
#include "storage/snapshot.hpp"

namespace dazevizer::storage {

class GenerationView final : public fs::FileSystem {
 public:
  // `inner` and `generation` must outlive the view and every file opened through it.
  GenerationView(fs::FileSystem& inner, const std::string& db_path, snapshot::CheckedGeneration& generation);

  // A listed file opens for reading only (EROFS otherwise), as its check found it: its size is the
  // listed one and its bytes those checked. A companion the generation does not list is missing
  // (ENOENT); other names are `inner`'s.
  Result<fs::File> open(const std::string& path, fs::OpenMode mode) override;
  Result<fs::FileStat> stat(const std::string& path) override;
  Result<fs::FileStat> lstat(const std::string& path) override;
  // Refused (EROFS): an immutable open changes nothing.
  Result<void> rename(const std::string& from, const std::string& to) override;
  Result<void> rename_no_replace(const std::string& from, const std::string& to) override;
  Result<void> rename_exchange(const std::string& a, const std::string& b) override;
  Result<void> unlink(const std::string& path) override;
  Result<void> mkdir(const std::string& path) override;
  Result<void> sync_dir(const std::string& dir) override;

 protected:
  // The listed files' reads, cut at the listed size; writing fails with EBADF, closing keeps the
  // descriptor for the next open.
  Result<std::size_t> pread(int handle, std::uint64_t offset, std::span<std::byte> out) override;
  Result<void> pwrite(int handle, std::uint64_t offset, std::span<const std::byte> data) override;
  Result<void> append(int handle, std::span<const std::byte> data) override;
  Result<void> fsync(int handle) override;
  Result<void> ftruncate(int handle, std::uint64_t size) override;
  Result<std::uint64_t> fsize(int handle) override;
  Result<fs::Mapping> mmap(int handle, std::size_t length, fs::MapMode mode) override;
  Result<void> close(int handle) override;
  Result<fs::FileStat> fstat(int handle) override;

 private:
  bool unlisted(const std::string& path) const;
  // The index of the listed file at `path`, or -1.
  int listed(const std::string& path) const;
  snapshot::CheckedFile& file(int handle) { return generation_.files[static_cast<std::size_t>(handle)]; }

  fs::FileSystem& inner_;
  snapshot::CheckedGeneration& generation_;
  std::vector<std::string> unlisted_;  // the companions the generation does not list, as full names
};

}  // namespace dazevizer::storage
