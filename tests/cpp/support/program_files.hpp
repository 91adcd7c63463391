// Files the build puts beside the test programs (the child writer, the hook libraries), found from the
// running program's own place. No build folder is compiled into the tests, so a test object is the same in
// every clone and the compiler cache can share it.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace dazevizer::testing {

// The path of `name` in the folder that holds the running program. Throws when /proc/self/exe is unreadable.
inline std::string beside_this_program(std::string_view name) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw std::runtime_error("cannot read /proc/self/exe: " + error.message());
  return (self.parent_path() / name).string();
}

}  // namespace dazevizer::testing
