// A shared library opened with lazy binding and local symbols, closed when the owner is destroyed.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace dazevizer::hook {

class SharedLibrary {
 public:
  // Opens `path`. A path with a NUL byte before its end (one final NUL is allowed) or a failed open
  // gives the loader's text, e.g. its own message for a missing file.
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
