#include "exception_state.hpp"

#include <cxxabi.h>

namespace dazevizer {

namespace {

// Non-null once this thread's exception state exists; reading it makes this library's thread-local data.
thread_local abi::__cxa_eh_globals* t_exception_state = nullptr;

}  // namespace

void make_exception_state() noexcept {
  if (t_exception_state == nullptr) t_exception_state = abi::__cxa_get_globals();
}

}  // namespace dazevizer
