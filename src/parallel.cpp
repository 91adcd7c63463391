#include "parallel.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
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

// Room a worker needs once it runs, beyond its stack: its thread-local data and exception state, which
// the C library allocates at first use and ends the process when it cannot, and the runtime's state for
// it; a worker that finds none of it once started ends the process.
constexpr std::size_t kRoomPerWorker = std::size_t{1} << 20;
// Room the runtime's own start needs (its shared state, the arenas that start the workers).
constexpr std::size_t kRoomForTheRuntime = std::size_t{4} << 20;
// A start put off for want of room or threads is tried again by a parallel call this long after, not
// sooner: a process short of memory would otherwise pay for a start at every call.
constexpr std::chrono::seconds kStartAgainAfter{1};

// Set by the start where the runtime would run more threads than a start can hold. Never destroyed:
// lifting it in the exit sequence would have the runtime start the threads it held back, and a failure
// to start one there ends the process.
union ThreadCap {
  constexpr ThreadCap() : unset{} {}
  ~ThreadCap() {}
  std::monostate unset;
  tbb::global_control cap;
};
ThreadCap g_thread_cap;

// `bytes` of the C heap, held while the object lives; none where there is no room for them.
class Room {
 public:
  explicit Room(std::size_t bytes) noexcept : block_(std::malloc(bytes)) {}
  ~Room() { std::free(block_); }
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;
  explicit operator bool() const noexcept { return block_ != nullptr; }

 private:
  void* block_;
};

// A stack of our own for a probe thread: the C library keeps the stacks it made for threads that ended,
// and those would take from the room the workers are to find.
class ProbeStack {
 public:
  explicit ProbeStack(std::size_t bytes) noexcept
      : bytes_(bytes),
        base_(::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0)) {}
  ~ProbeStack() {
    if (base_ != MAP_FAILED) ::munmap(base_, bytes_);
  }
  ProbeStack(const ProbeStack&) = delete;
  ProbeStack& operator=(const ProbeStack&) = delete;
  void* base() const noexcept { return base_ == MAP_FAILED ? nullptr : base_; }
  std::size_t bytes() const noexcept { return bytes_; }

 private:
  std::size_t bytes_;
  void* base_;
};

// Threads standing in for the workers, each holding what a worker needs once it runs until all have
// looked for it.
struct Probe {
  std::atomic<std::size_t> looked{0};
  std::atomic<std::size_t> found{0};
  std::atomic<bool> done{false};
};

void* stand_in_for_a_worker(void* argument) {
  Probe& probe = *static_cast<Probe*>(argument);
  std::optional<Room> held;
  // The room is found before the thread-local data is made: making it without room ends the process.
  if (Room(kRoomPerWorker)) {
    make_exception_state();
    held.emplace(kRoomPerWorker);
  }
  if (held && *held) probe.found.fetch_add(1);
  probe.looked.fetch_add(1);
  probe.looked.notify_all();
  while (!probe.done.load(std::memory_order_acquire)) probe.done.wait(false, std::memory_order_acquire);
  return nullptr;
}

// Starts one stand-in on `stack`; false where the thread cannot start.
bool start_a_stand_in(pthread_t& thread, const ProbeStack& stack, Probe& probe) {
  if (stack.base() == nullptr) return false;
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  const bool started = ::pthread_attr_setstack(&attributes, stack.base(), stack.bytes()) == 0 &&
                       ::pthread_create(&thread, &attributes, &stand_in_for_a_worker, &probe) == 0;
  ::pthread_attr_destroy(&attributes);
  return started;
}

// Whether this process can now run `workers` more threads with stacks of `stack_bytes`, each with the
// room a worker needs once it runs, and the runtime the room its start needs, all at once.
bool workers_can_live(std::size_t workers, std::size_t stack_bytes) noexcept {
  const Room for_the_runtime(kRoomForTheRuntime);
  if (!for_the_runtime) return false;
  Probe probe;
  std::array<pthread_t, kMostThreads> threads{};
  std::array<std::optional<ProbeStack>, kMostThreads> stacks;
  std::size_t started = 0;
  while (started < workers && start_a_stand_in(threads[started], stacks[started].emplace(stack_bytes), probe)) {
    ++started;
  }
  for (std::size_t looked = probe.looked.load(); looked < started; looked = probe.looked.load()) {
    probe.looked.wait(looked);
  }
  probe.done.store(true, std::memory_order_release);
  probe.done.notify_all();
  for (std::size_t i = 0; i < started; ++i) ::pthread_join(threads[i], nullptr);
  return probe.found.load() == workers;
}

// Set while workers are held by the start; the holding tasks wait on it.
std::atomic<bool> g_holding{false};
// The workers held so far by the start under way.
std::atomic<std::size_t> g_held{0};

// Runs on each worker as it starts, while the start has room for it: its exception state and this
// library's thread-local data, allocated at their first use, cannot be made without room later.
void hold_a_worker() {
  make_exception_state();
  g_held.fetch_add(1, std::memory_order_acq_rel);
  while (g_holding.load(std::memory_order_acquire)) g_holding.wait(true, std::memory_order_acquire);
}

// How long the start waits for the workers it asked for to be held before it gives the runtime up, in
// the waiting thread's own processor time: a process stopped and continued meanwhile has not waited.
constexpr std::chrono::nanoseconds kWorkersHeldWithin = std::chrono::seconds{10};

std::chrono::nanoseconds this_threads_processor_time() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec};
}

// Waits until `workers` are held; throws where they are not within kWorkersHeldWithin.
void wait_until_held(std::size_t workers) {
  const auto deadline = this_threads_processor_time() + kWorkersHeldWithin;
  while (g_held.load(std::memory_order_acquire) < workers) {
    if (this_threads_processor_time() > deadline) throw std::runtime_error("workers not held");
    ::sched_yield();
  }
}

// Lets every held worker go, also when a start fails half way.
class LetGoOfTheWorkers {
 public:
  LetGoOfTheWorkers() {
    g_held.store(0, std::memory_order_relaxed);
    g_holding.store(true, std::memory_order_release);
  }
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
// among the sleeping ones, so each arena starts the next two on this thread, and none is left over for
// a worker to start. A worker that has just started first looks for workers to start, and one that
// looks while a request (the next arena's, or the first loop's) is counted but not yet taken up by this
// thread starts one itself: so the next pair is asked for, and the start ends, only once the last pair
// is held, past that look. A failure to start one, or to hold it in time, throws.
void hold_every_worker(std::size_t workers) {
  constexpr std::size_t kPerArena = 2;
  std::array<std::optional<tbb::task_arena>, kMostThreads / kPerArena> arenas;
  const LetGoOfTheWorkers let_go;
  for (std::size_t asked = 0, pair = 0; asked < workers; asked += kPerArena, ++pair) {
    const std::size_t these = std::min(kPerArena, workers - asked);
    // A slot for an outside thread, as every arena has one; no thread of ours ever enters it.
    tbb::task_arena& arena = arenas[pair].emplace(static_cast<int>(these + 1), 1);
    for (std::size_t i = 0; i < these; ++i) arena.enqueue(&hold_a_worker);
    wait_until_held(asked + these);
  }
}

// The runtime's state after a failure of its own cannot be trusted: work goes to it no more.
[[noreturn]] void stop_using_the_runtime() {
  g_failed.store(true);
  throw std::bad_alloc();
}

// The threads the runtime may run: one per processor this process may use, unless capped.
std::size_t threads_allowed() {
  return tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
}

enum class Start {
  NotYet,
  Under,
  Done,      // every worker the runtime may run has started (none where it may run one thread)
  PutOff,    // the process could not run them all now, or not give them what they need: not started
  Failed,    // the runtime failed to start its workers or its own state: not used again
};

// A worker the runtime fails to start, when another of its workers starts it, ends the process; so
// does one that starts but cannot allocate its thread-local data or its state; and one the calling
// thread fails to start leaves the runtime counting it. So the runtime is started only where the
// process shows it can run every worker the runtime may run (one per processor it may use, the caller
// among them, at most kMostThreads) with what each needs once it runs, and then this thread starts
// them all. Where it cannot, the runtime is not touched: the loops run on the calling thread, and a
// later call tries again. A start of only some would leave a cap to raise later, and a raised cap lets
// the runtime start workers its own way.
Start start_the_runtime() noexcept {
  try {
    const std::size_t threads = std::min(threads_allowed(), kMostThreads);
    if (threads == 1) return Start::Done;
    const std::size_t stack_bytes = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
    if (!workers_can_live(threads - 1, stack_bytes)) return Start::PutOff;
    if (threads_allowed() > threads) {
      std::construct_at(&g_thread_cap.cap, tbb::global_control::max_allowed_parallelism, threads);
    }
    hold_every_worker(threads - 1);
    return Start::Done;
  } catch (...) {
    return Start::Failed;
  }
}

std::atomic<Start> g_start{Start::NotYet};
// When a put-off start may be tried again (steady clock, in its ticks).
std::atomic<std::chrono::steady_clock::rep> g_start_again_at{0};

Start start_once_more() noexcept {
  const Start outcome = start_the_runtime();
  if (outcome == Start::PutOff) {
    g_start_again_at.store((std::chrono::steady_clock::now() + kStartAgainAfter).time_since_epoch().count());
  }
  if (outcome == Start::Failed) g_failed.store(true);
  return outcome;
}

// Whether the runtime has started. One caller at a time starts it; callers meeting that start wait
// for it, which ends on its own.
bool started() noexcept {
  for (Start state = g_start.load(std::memory_order_acquire);; state = g_start.load(std::memory_order_acquire)) {
    if (state == Start::Done) return true;
    if (state == Start::Failed) return false;
    if (state == Start::Under) {
      ::sched_yield();
      continue;
    }
    if (state == Start::PutOff &&
        std::chrono::steady_clock::now().time_since_epoch().count() < g_start_again_at.load()) {
      return false;
    }
    if (g_start.compare_exchange_strong(state, Start::Under, std::memory_order_acq_rel)) {
      const Start outcome = start_once_more();
      g_start.store(outcome, std::memory_order_release);
      return outcome == Start::Done;
    }
  }
}

}  // namespace

bool runtime_usable() noexcept {
  if (g_inherited.load() || g_failed.load()) return false;
  g_used.store(true);
  return started();
}

void HandOver::give_up_the_runtime() { stop_using_the_runtime(); }

void HandOver::keep(std::exception_ptr exception) noexcept {
  if (keeping_.test_and_set(std::memory_order_acq_rel)) return;
  kept_exception_ = std::move(exception);
  kept_.store(true, std::memory_order_release);
}

int max_concurrency() noexcept { return runtime_usable() ? tbb::this_task_arena::max_concurrency() : 1; }

}  // namespace dazevizer::parallel
