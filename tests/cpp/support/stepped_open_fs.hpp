// A file system that runs a step of the test around each open of one path: another open of the same
// database landing just before that open, or just after it, between a file's open and its lock.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "support/forwarding_fs.hpp"

namespace dazevizer::testing {

class SteppedOpenFs final : public ForwardingFs {
 public:
  enum class When { Before, After };  // After: only after an open that succeeded

  SteppedOpenFs(storage::fs::FileSystem& inner, std::string path, When when,
                std::function<void(storage::fs::OpenMode)> step)
      : ForwardingFs(inner), path_(std::move(path)), when_(when), step_(std::move(step)) {}

  Result<storage::fs::File> open(const std::string& path, storage::fs::OpenMode mode) override {
    const bool stepped = path == path_;
    if (stepped && when_ == When::Before) step_(mode);
    auto file = inner().open(path, mode);
    if (stepped && file && when_ == When::After) step_(mode);
    return file;
  }

 private:
  std::string path_;
  When when_;
  std::function<void(storage::fs::OpenMode)> step_;
};

}  // namespace dazevizer::testing
