#include "hook/shared_library.hpp"

#include <dlfcn.h>

#include <utility>

namespace dazevizer::hook {

std::expected<SharedLibrary, std::string> SharedLibrary::open(std::string_view path) {
  const bool terminated = path.ends_with('\0');
  if (terminated) path.remove_suffix(1);
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string(terminated ? "could not create a C string from bytes with trailing null"
                                                  : "could not create a C string from bytes"));
  }
  // The loader reads an empty name as the running program itself, whose symbols are no hook.
  if (path.empty()) return std::unexpected(std::string("an empty path names no shared library"));
  const std::string c_path(path);
  void* handle = dlopen(c_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* message = dlerror();
    return std::unexpected(std::string(message != nullptr ? message
                                                          : "dlopen failed, but system did not report the error"));
  }
  return SharedLibrary(handle);
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

SharedLibrary::~SharedLibrary() { close(); }

void SharedLibrary::close() noexcept {
  if (handle_ != nullptr) dlclose(std::exchange(handle_, nullptr));
}

void* SharedLibrary::symbol(const char* name) const noexcept {
  dlerror();  // clear a pending error so a stale one is not mistaken for this lookup's
  return dlsym(handle_, name);
}

}  // namespace dazevizer::hook
