// Another library of the host process with a worker pool of its own (the system's oneTBB): loaded by the
// worker tests, it keeps that pool's workers busy with long tasks of its own while the engine makes its
// first parallel calls.
#include <tbb/parallel_for.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<int> g_running{0};

}  // namespace

extern "C" {

// Runs a parallel_for of `tasks` tasks, each sleeping `seconds`, on a thread of its own; returns at once.
__attribute__((visibility("default"))) void foreign_pool_start(int tasks, double seconds) {
  std::thread([tasks, seconds] {
    tbb::parallel_for(0, tasks, [seconds](int) {
      g_running.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      g_running.fetch_sub(1);
    });
  }).detach();
}

// The tasks running now.
__attribute__((visibility("default"))) int foreign_pool_running() { return g_running.load(); }

}  // extern "C"
