// A shared library opened with every symbol bound at load and kept local, closed when the owner is
// destroyed. Binding at load makes a library with an unresolvable symbol fail to load with the
// loader's text, instead of ending the process at its first call from inside a search.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace dazevizer::hook {

class SharedLibrary {
 public:
  // Opens `path`. A path with a NUL byte before its end (one final NUL is allowed; the text says
  // whether there was one), an empty path (also when only a final NUL was left off) or a failed open
  // gives a reason text, for a failed open the loader's, e.g. its own message for a missing file.
  static std::expected<SharedLibrary, std::string> open(std::string_view path);

  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // The address of `name`, or nullptr when the library does not export it.
  void* symbol(const char* name) const noexcept;

 private:
  explicit SharedLibrary(void* handle) noexcept : handle_(handle) {}
  void close() noexcept;

  void* handle_ = nullptr;
};

}  // namespace dazevizer::hook
