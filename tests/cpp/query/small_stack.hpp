// Runs a function on a thread with a small stack, to show that deep trees are walked without recursion.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <stdexcept>

namespace dazevizer::query::testing {

inline constexpr std::size_t kSmallStackBytes = 256 * 1024;

// Runs `fn` on a new thread whose stack holds `stack_bytes`, and waits for it.
inline void run_on_small_stack(const std::function<void()>& fn, std::size_t stack_bytes = kSmallStackBytes) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  const int rc = pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("pthread_create failed");
  pthread_join(thread, nullptr);
}

}  // namespace dazevizer::query::testing
