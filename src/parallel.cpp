#include "parallel.hpp"

#include <pthread.h>
#include <sched.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <variant>

namespace dazevizer::parallel {

namespace {

std::atomic<bool> g_used{false};       // work went to the runtime in this process or before its fork
std::atomic<bool> g_inherited{false};  // ... and this process is a child forked since
std::atomic<bool> g_failed{false};     // the runtime failed in this process (HandOver)

void in_child() { g_inherited.store(g_used.load()); }

// The runtime's own exit handler, in a child, takes over the bookkeeping it inherited: a lock that a
// thread of the parent held at the fork, or workers it counts and waits for, would keep the child from
// ever ending; and so can the bookkeeping a failed start left half made. Such a process ends here
// instead, with its buffered output written out, once the exit handlers registered after this one have
// run and before the runtime's (registered when it loaded).
void end_before_a_runtime_it_cannot_use(int status, void*) {
  if (!g_inherited.load() && !g_failed.load()) return;
  std::fflush(nullptr);
  ::_exit(status);
}

bool watch_forks() {
  const bool watching = ::pthread_atfork(nullptr, nullptr, &in_child) == 0;
  return ::on_exit(&end_before_a_runtime_it_cannot_use, nullptr) == 0 && watching;
}

// Installed while this code is loaded, before any thread can hand work to the runtime: a handler
// installed during a fork that is already under way would miss that child, and a one-time guard
// around the installation could be copied into a child held by a thread the child does not have.
const bool g_watching = watch_forks();

// The most threads the runtime may run: the batch pool's cap.
constexpr std::size_t kMostThreads = 64;

enum class Start { NotYet, Under, Done };
std::atomic<Start> g_start{Start::NotYet};
// Set by the start where the process could not run as many threads as the runtime may start, or where
// the runtime would run more than a start can hold. Never destroyed: lifting it in the exit sequence
// would have the runtime start the threads it held back, and a failure to start one there ends the
// process.
union ThreadCap {
  constexpr ThreadCap() : unset{} {}
  ~ThreadCap() {}
  std::monostate unset;
  tbb::global_control cap;
};
ThreadCap g_thread_cap;

void* return_at_once(void*) { return nullptr; }

// How many of `wanted` threads with the runtime's stack size this process can run at once, now.
std::size_t threads_that_can_start(std::size_t wanted) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return 0;
  ::pthread_attr_setstacksize(&attributes,
                              tbb::global_control::active_value(tbb::global_control::thread_stack_size));
  std::array<pthread_t, kMostThreads> threads{};
  std::size_t started = 0;
  while (started < wanted && ::pthread_create(&threads[started], &attributes, &return_at_once, nullptr) == 0) {
    ++started;
  }
  for (std::size_t i = 0; i < started; ++i) ::pthread_join(threads[i], nullptr);
  ::pthread_attr_destroy(&attributes);
  return started;
}

// Workers started by hold_every_worker; only the runtime's start and a raised cap add to them, never
// two at once (the start is single-flight, and the cap is raised once the start is done).
std::atomic<std::size_t> g_workers_started{0};

// Set while workers are held by the start; the holding tasks wait on it.
std::atomic<bool> g_holding{false};

void hold_a_worker() {
  while (g_holding.load(std::memory_order_acquire)) g_holding.wait(true, std::memory_order_acquire);
}

// Lets every held worker go, also when a start fails half way.
class LetGoOfTheWorkers {
 public:
  LetGoOfTheWorkers() { g_holding.store(true, std::memory_order_release); }
  ~LetGoOfTheWorkers() {
    g_holding.store(false, std::memory_order_release);
    g_holding.notify_all();
  }
  LetGoOfTheWorkers(const LetGoOfTheWorkers&) = delete;
  LetGoOfTheWorkers& operator=(const LetGoOfTheWorkers&) = delete;
};

// The runtime's own way starts its workers in a chain: a worker that starts wakes up to two more, and
// starting one allocates (a copy of the affinity mask, a thread) on that worker's thread, with nothing
// of ours on the stack, so a failure there ends the process. A thread whose arena asks for two workers
// wakes those two itself. So `workers` are asked for two at a time, each pair by a small arena of its
// own, and held there by tasks that wait until the last pair has been asked for: a held worker is not
// among the sleeping ones, so each arena wakes the next two (sleeping ones first, then those never
// started) on this thread, and none is left over for a worker to start. (Other arenas' demand that the
// cap kept waiting is not ours to hold: a cap raised while it waits gives it workers the runtime's way.)
// A failure to start one throws.
void hold_every_worker(std::size_t workers) {
  constexpr std::size_t kPerArena = 2;
  std::array<std::optional<tbb::task_arena>, kMostThreads / kPerArena> arenas;
  const LetGoOfTheWorkers let_go;
  for (std::size_t asked = 0, pair = 0; asked < workers; asked += kPerArena, ++pair) {
    const std::size_t these = std::min(kPerArena, workers - asked);
    // A slot for an outside thread, as every arena has one; no thread of ours ever enters it.
    tbb::task_arena& arena = arenas[pair].emplace(static_cast<int>(these + 1), 1);
    for (std::size_t i = 0; i < these; ++i) arena.enqueue(&hold_a_worker);
  }
}

// The runtime's state after a failure of its own cannot be trusted: work goes to it no more.
[[noreturn]] void stop_using_the_runtime() {
  g_failed.store(true);
  throw std::bad_alloc();
}

// The threads the runtime may run now, the calling thread among them.
std::size_t threads_allowed() {
  return tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
}

// The workers the runtime may run now, as many as a start can hold.
std::size_t workers_allowed() { return std::min(threads_allowed(), kMostThreads) - 1; }

// Starts the workers the runtime may run now that have not started yet.
void start_every_worker() {
  const std::size_t workers = workers_allowed();
  if (workers <= g_workers_started.load()) return;
  hold_every_worker(workers);
  g_workers_started.store(workers);
}

// A worker the runtime fails to start, when another of its workers starts it, ends the process; and
// one the calling thread fails to start leaves the runtime counting it. So before the runtime starts
// any, the process tries how many threads it can run, the runtime is held to that many (and to no more
// than a start can hold), and this thread starts the workers. A process that can run none has nothing
// to gain from the runtime and much to lose (its bookkeeping, short of memory, can leave a loop waiting
// for ever): it runs its loops on the calling thread. So does one whose workers failed to start.
void start_the_runtime() noexcept {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int usable = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
  const std::size_t wanted =
      std::min<std::size_t>(std::max<std::size_t>({static_cast<std::size_t>(std::max(online, 1L)),
                                                   static_cast<std::size_t>(std::max(usable, 1))}),
                            kMostThreads) - 1;
  const std::size_t workers = threads_that_can_start(wanted);
  if (workers == 0) {
    g_failed.store(true);
    return;
  }
  try {
    if (workers < wanted || threads_allowed() > workers + 1) {
      std::construct_at(&g_thread_cap.cap, tbb::global_control::max_allowed_parallelism, workers + 1);
    }
    start_every_worker();
  } catch (...) {
    g_failed.store(true);
  }
}

// The first caller starts the runtime; callers meeting it wait for that start, which ends on its own.
void started() noexcept {
  if (g_start.load(std::memory_order_acquire) == Start::Done) return;
  Start expected = Start::NotYet;
  if (g_start.compare_exchange_strong(expected, Start::Under, std::memory_order_acq_rel)) {
    start_the_runtime();
    g_start.store(Start::Done, std::memory_order_release);
    return;
  }
  while (g_start.load(std::memory_order_acquire) != Start::Done) ::sched_yield();
}

}  // namespace

bool runtime_usable() noexcept {
  if (g_inherited.load() || g_failed.load()) return false;
  g_used.store(true);
  started();
  return !g_failed.load();
}

MoreThreads::MoreThreads(std::size_t threads) {
  try {
    cap_.emplace(tbb::global_control::max_allowed_parallelism, std::max(threads, threads_allowed()));
    start_every_worker();
  } catch (...) {
    stop_using_the_runtime();
  }
}

void HandOver::give_up_the_runtime() { stop_using_the_runtime(); }

void HandOver::keep(std::exception_ptr exception) noexcept {
  if (keeping_.test_and_set(std::memory_order_acq_rel)) return;
  kept_exception_ = std::move(exception);
  kept_.store(true, std::memory_order_release);
}

int max_concurrency() noexcept { return runtime_usable() ? tbb::this_task_arena::max_concurrency() : 1; }

}  // namespace dazevizer::parallel
