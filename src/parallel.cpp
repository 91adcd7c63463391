#include "parallel.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

#include "exception_state.hpp"
#include "log.hpp"

namespace dazevizer::parallel {

namespace {

// Each worker's stack: the engine's loops recurse little.
constexpr std::size_t kStackBytes = std::size_t{4} << 20;
// Address space a worker takes once it runs, beyond its stack: the allocator arena the C library
// reserves for a new thread (64 MiB on 64-bit glibc, cut from a reservation of twice that, which must
// fit: a thread it cannot give an arena has each of its allocations mapped apart, a page at least),
// and a little heap for its thread-local data and working memory.
constexpr std::size_t kArenaReservationBytes = std::size_t{128} << 20;
constexpr std::size_t kWorkerHeapBytes = std::size_t{1} << 20;
// Address space a worker's start leaves to the rest of the process under a cap: the calling thread's
// own call and the program around it run on it.
constexpr std::size_t kRoomForTheProgram = std::size_t{8} << 20;
// Heap a new worker must find before it makes its thread-local data, which the C library allocates at
// first use and ends the process when it cannot. Below malloc's mapping threshold, so that freeing it
// leaves it in the heap for that data to take.
constexpr std::size_t kRoomToStart = std::size_t{32} << 10;
// Workers missing for want of memory or threads are tried again by a parallel call this long after,
// not sooner: a process short of either would otherwise pay for a start at every call.
constexpr std::chrono::seconds kStartAgainAfter{1};
// The processors the process may use are counted again this long after they were last counted: a
// parallel call pays for no system call, and a CPU set widened or narrowed is seen within it.
constexpr std::chrono::seconds kCountAgainAfter{1};
// How long a worker out of work, and an owner whose workers are still inside its job, spin before
// they sleep: about what waking a sleeping thread costs. A worker out of work spins only where the
// newest job was shared this soon after the job before it ended: where loops come further apart, a spin
// after each would be all waste.
constexpr std::chrono::microseconds kSpinFor{50};

// The workers are the engine's batch workers to whoever reads the log, so their starts go under the
// engine's target.
constexpr std::string_view kWorkerLogTarget = "dazevizer::database";

// Linux keeps 15 bytes of a thread's name plus the terminator.
constexpr std::size_t kOsNameBytes = 15;

// This thread's ThreadCap.
thread_local std::size_t t_most_threads = kMostThreads;
// On a worker, one more than the forks of the process whose pool it serves; 0 on other threads. A
// worker starts no thread, but in a child forked from its chunk it is the child's own thread.
thread_local std::size_t t_worker_after_forks = 0;

// The processors the process may use: its main thread's affinity (Linux keeps one per thread, and a
// thread may keep to a few of them), or this thread's where that cannot be read.
bool read_the_process_affinity(cpu_set_t& set) noexcept {
  CPU_ZERO(&set);
  return ::sched_getaffinity(::getpid(), sizeof set, &set) == 0 || ::sched_getaffinity(0, sizeof set, &set) == 0;
}

// A worker runs on the processors of the process, not on those of the thread that happened to start it
// (one that keeps to a processor of its own would otherwise take every worker there with it).
void take_the_process_affinity() noexcept {
  cpu_set_t set;
  if (read_the_process_affinity(set)) ::sched_setaffinity(0, sizeof set, &set);
}

// A clock that costs a parallel call next to nothing to read; coarse, but fine to a second.
std::int64_t coarse_now_ns() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The address space this process has mapped (what an address-space cap counts), read from
// /proc/self/statm without allocating; 0 where it cannot be read.
std::size_t mapped_bytes() noexcept {
  const int file = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (file < 0) return 0;
  char text[128];
  const ssize_t length = ::read(file, text, sizeof text);
  ::close(file);
  std::size_t pages = 0;
  if (length <= 0 || std::from_chars(text, text + length, pages).ec != std::errc{}) return 0;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Whether the process keeps kRoomForTheProgram of address space once one more worker has taken its
// stack (with its guard page), its arena's reservation and its heap, and the `coming` workers started
// before it theirs: always where the address space is not capped; never where what is mapped cannot
// be read.
bool room_for_a_worker(std::size_t coming) noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  const std::size_t mapped = mapped_bytes();
  const std::size_t takes = kStackBytes + static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) +
                            (coming + 1) * (kArenaReservationBytes + kWorkerHeapBytes) + kRoomForTheProgram;
  return mapped != 0 && limit.rlim_cur > mapped && limit.rlim_cur - mapped >= takes;
}

// One loop handed to the pool: its chunks are claimed in order by every thread that joins it.
struct Job {
  Job(std::size_t chunks, absl::FunctionRef<void(std::size_t)> run, std::size_t most_workers,
      std::size_t process)
      : count(chunks), chunk(run), most_joined(most_workers), forks(process) {}

  // The next unclaimed chunk, or `count` where none is left.
  std::size_t claim() noexcept { return std::min(next.fetch_add(1, std::memory_order_relaxed), count); }

  // Runs chunk `i`, and then the chunks this thread can still claim; after a chunk threw, the rest are
  // only claimed.
  void run_from(std::size_t i) noexcept {
    for (; i < count; i = claim()) {
      if (!failed.load(std::memory_order_acquire)) {
        try {
          chunk(i);
        } catch (...) {
          keep(std::current_exception());
        }
      }
      ended.fetch_add(1, std::memory_order_release);
    }
  }

  void keep(std::exception_ptr thrown) noexcept {
    if (keeping.test_and_set(std::memory_order_acq_rel)) return;
    error = std::move(thrown);
    failed.store(true, std::memory_order_release);
  }

  const std::size_t count;
  const absl::FunctionRef<void(std::size_t)> chunk;
  const std::size_t most_joined;
  // The forks of the process it began in: a child that inherits it knows it by the count.
  const std::size_t forks;
  std::atomic<std::size_t> next{0};
  // Chunks run or skipped.
  std::atomic<std::size_t> ended{0};
  std::atomic_flag keeping;
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  // The workers inside the job: changed under the pool's mutex, read without it by an owner that spins.
  std::atomic<std::size_t> joined{0};
  // Guarded by the pool's mutex: its place among the open jobs.
  Job* older = nullptr;
  Job* newer = nullptr;
};

// The workers, the jobs they may join, and the start of missing workers. Made when this code loads
// and never destroyed: its workers live until the process ends.
class Pool {
 public:
  // The workers wanted: one per processor the process may use, less the caller, as last counted.
  std::size_t wanted() const noexcept { return wanted_.load(std::memory_order_acquire); }

  // The processors the process may use, as last counted.
  std::size_t counted_processors() noexcept {
    count_processors_now_and_then();
    return processors_.load(std::memory_order_acquire);
  }

  std::size_t available() const noexcept { return available_.load(std::memory_order_acquire); }

  // The workers started and not failed, ready or still coming up.
  std::size_t started() const noexcept { return std::popcount(indices_.load(std::memory_order_acquire)); }

  // How many forks led to this process, its own count in a child.
  std::size_t forks() const noexcept { return forks_; }

  // Counts the processors again where the last count is kCountAgainAfter old, then starts the
  // missing workers unless a start failed less than kStartAgainAfter ago or another thread is starting
  // them now; either way returns at once with the workers there are. A worker starts only where the
  // process keeps room beside it.
  void start_missing() noexcept {
    if (t_worker_after_forks == forks_ + 1) return;
    count_processors_now_and_then();
    if (started() >= wanted()) return;
    if (put_off()) return;
    std::unique_lock starting(starting_, std::try_to_lock);
    if (!starting) return;
    // A worker that fails once started puts the start off as well.
    while (started() < wanted() && !put_off()) {
      if (!room_for_a_worker(coming_.load(std::memory_order_acquire))) {
        put_the_start_off();
        return;
      }
      const std::size_t index = take_an_index();
      coming_.fetch_add(1, std::memory_order_acq_rel);
      if (!start_a_worker(index)) {
        a_worker_failed(index);
        return;
      }
      log_a_start(index);
    }
  }

  void run(Job& job) {
    // Shared wherever a worker is up or one may still start: a long first loop, and one whose caller
    // lost the start to another thread, is joined by the workers as they come up.
    if (job.count > 1 && job.most_joined > 0 && (started() > 0 || !put_off())) {
      share(job);
    } else {
      job.run_from(job.claim());
    }
    if (job.error) std::rethrow_exception(job.error);
  }

  // A worker's life once it has what it needs: it waits for open jobs, joins the newest it can claim a
  // chunk of (a loop started inside a chunk comes before the loop it serves), and leaves it once nothing
  // is left to claim. It joins only with a chunk in hand: an owner waits for no worker that has none.
  // It returns only in a child forked from one of its chunks, where it is no worker of the child's pool
  // (and, with every signal blocked, must not sleep there).
  void serve(std::size_t index) noexcept {
    const std::size_t forks = forks_;
    t_worker_after_forks = forks + 1;
    name_this_worker(index);
    std::size_t affinity_seen = affinity_changes_.load(std::memory_order_acquire);
    take_the_process_affinity();
    available_.fetch_add(1, std::memory_order_acq_rel);
    std::unique_lock lock(mutex_);
    for (;;) {
      std::size_t chunk = 0;
      Job* job = claim_in_an_open_job(chunk);
      if (job == nullptr) {
        const std::size_t seen = shared_.load(std::memory_order_relaxed);
        const bool spin = loops_come_close_;
        lock.unlock();
        if (spin) spin_while([&] { return shared_.load(std::memory_order_relaxed) == seen; });
        lock.lock();
        // Jobs are shared under the mutex: one shared since `seen` is not missed.
        if (shared_.load(std::memory_order_relaxed) == seen) work_.wait(lock);
        continue;
      }
      job->joined.fetch_add(1, std::memory_order_relaxed);
      lock.unlock();
      follow_the_process_affinity(affinity_seen);
      job->run_from(chunk);
      lock.lock();
      if (job->joined.fetch_sub(1, std::memory_order_release) == 1) left_.notify_all();
      if (forks_ != forks) return;
    }
  }

  // A worker that could not start, or started but could not make what it needs: its place is free
  // for a later start.
  void a_worker_failed(std::size_t index) noexcept {
    put_the_start_off();
    indices_.fetch_and(~index_bit(index), std::memory_order_acq_rel);
    coming_.fetch_sub(1, std::memory_order_acq_rel);
  }

  // A worker that has made what it needs (its arena among it): it no longer takes room to come.
  void a_worker_came() noexcept { coming_.fetch_sub(1, std::memory_order_acq_rel); }

  // In a child just forked: none of the parent's workers came along, and a lock one of its threads
  // held stays held in the child. The pool starts afresh.
  void forget_the_parent() noexcept {
    const std::size_t forks = forks_ + 1;
    std::construct_at(this);
    forks_ = forks;
  }

 private:
  // Spins while `waiting()` holds, at most kSpinFor: loops that follow one another closely find the
  // workers awake, and a pool without work sleeps soon after its last loop.
  template <class Waiting>
  static void spin_while(const Waiting& waiting) noexcept {
    constexpr std::size_t kLooksPerClockRead = 64;
    const auto until = std::chrono::steady_clock::now() + kSpinFor;
    for (std::size_t looks = 1; waiting(); ++looks) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      if (looks % kLooksPerClockRead == 0 && std::chrono::steady_clock::now() >= until) return;
    }
  }

  static std::chrono::steady_clock::rep now() noexcept {
    return std::chrono::steady_clock::now().time_since_epoch().count();
  }

  static constexpr std::chrono::steady_clock::rep spin_ticks() noexcept {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(kSpinFor).count();
  }

  bool put_off() const noexcept { return now() < start_again_at_.load(std::memory_order_acquire); }

  void put_the_start_off() noexcept {
    const auto later = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kStartAgainAfter);
    start_again_at_.store(now() + later.count(), std::memory_order_release);
  }

  static std::uint64_t index_bit(std::size_t index) noexcept { return std::uint64_t{1} << (index - 1); }

  // Under the start's mutex: the lowest index no live worker has, marked taken. Numbers stay 1 to the
  // workers there are, a failed worker's taken again by the next.
  std::size_t take_an_index() noexcept {
    const std::size_t index = std::countr_one(indices_.load(std::memory_order_acquire)) + 1;
    indices_.fetch_or(index_bit(index), std::memory_order_acq_rel);
    return index;
  }

  // Once kCountAgainAfter has passed since the last count, one caller counts the processors the
  // process may use again; where their set changed, the workers wanted follow it, and every worker
  // takes the new set before its next job.
  void count_processors_now_and_then() noexcept {
    const std::int64_t at = coarse_now_ns();
    const bool counted = counted_once_.load(std::memory_order_acquire);
    if (counted && at < count_again_at_.load(std::memory_order_acquire)) return;
    // A call that finds the first count under way waits for it: it would otherwise take the process
    // for one processor and run its loop alone.
    std::unique_lock counting(counting_, std::defer_lock);
    if (counted) {
      if (!counting.try_lock()) return;
    } else {
      counting.lock();
    }
    if (counted_once_.load(std::memory_order_relaxed) && at < count_again_at_.load(std::memory_order_acquire)) {
      return;
    }
    count_again_at_.store(at + std::chrono::nanoseconds(kCountAgainAfter).count(), std::memory_order_release);
    cpu_set_t set;
    if (!read_the_process_affinity(set)) CPU_ZERO(&set);
    if (CPU_EQUAL(&set, &counted_) && counted_once_.load(std::memory_order_relaxed)) return;
    counted_ = set;
    const auto processors = static_cast<std::size_t>(std::max(CPU_COUNT(&set), 1));
    processors_.store(processors, std::memory_order_release);
    wanted_.store(std::min(processors, kMostThreads) - 1, std::memory_order_release);
    affinity_changes_.fetch_add(1, std::memory_order_acq_rel);
    counted_once_.store(true, std::memory_order_release);
  }

  // On a worker about to run a chunk: takes the process's processors again where their set changed
  // since it last took them.
  void follow_the_process_affinity(std::size_t& seen) const noexcept {
    const std::size_t changes = affinity_changes_.load(std::memory_order_acquire);
    if (changes == seen) return;
    seen = changes;
    take_the_process_affinity();
  }

  // Starts worker `index` on this thread, with every signal blocked (it inherits the mask: signals go
  // to the process's own threads). False where the system has no thread or memory for it.
  bool start_a_worker(std::size_t index) noexcept;

  // Logged by the starting thread: a worker may come up while the process exits, after the log's
  // settings are gone.
  static void log_a_start(std::size_t index) noexcept {
    try {
      const std::string name = worker_name(index);
      log::debug(kWorkerLogTarget, "批量查询工作线程 {} 已启动 (Batch query worker {} started)", name, name);
    } catch (const std::bad_alloc&) {
      // Unlogged for want of memory; the worker starts all the same.
    }
  }

  static void name_this_worker(std::size_t index) noexcept {
    try {
      ::pthread_setname_np(::pthread_self(), worker_os_name(index).c_str());
    } catch (const std::bad_alloc&) {
      // A worker that cannot be named for want of memory works unnamed.
    }
  }

  // Under the mutex: the newest job this worker may join that still had a chunk, claimed into `chunk`.
  Job* claim_in_an_open_job(std::size_t& chunk) const noexcept {
    for (Job* job = newest_; job != nullptr; job = job->older) {
      const bool full = job->joined.load(std::memory_order_relaxed) >= job->most_joined;
      if (full || job->failed.load(std::memory_order_relaxed)) continue;
      chunk = job->claim();
      if (chunk < job->count) return job;
    }
    return nullptr;
  }

  // Wakes as many idle workers as the job has chunks beyond the one its owner takes first.
  void wake_for(const Job& job) noexcept {
    const std::size_t wanted = std::min(job.count - 1, job.most_joined);
    if (wanted >= available()) {
      work_.notify_all();
      return;
    }
    for (std::size_t i = 0; i < wanted; ++i) work_.notify_one();
  }

  // Opens the job to the workers, takes its chunks beside them, and returns once no worker is inside.
  void share(Job& job) {
    {
      const std::lock_guard lock(mutex_);
      job.older = newest_;
      if (newest_ != nullptr) newest_->newer = &job;
      newest_ = &job;
      loops_come_close_ = now() - last_ended_at_ <= spin_ticks();
      shared_.fetch_add(1, std::memory_order_relaxed);
    }
    wake_for(job);
    job.run_from(job.claim());
    spin_while([&] { return job.joined.load(std::memory_order_acquire) != 0; });
    std::unique_lock lock(mutex_);
    // A loop begun before this process forked from it: the child's jobs never held it, and the chunks
    // the parent's workers held will not end here.
    if (job.forks != forks_) {
      if (job.ended.load(std::memory_order_acquire) < job.count) throw LoopCutByFork();
      return;
    }
    if (job.older != nullptr) job.older->newer = job.newer;
    (job.newer != nullptr ? job.newer->older : newest_) = job.older;
    left_.wait(lock, [&] { return job.joined.load(std::memory_order_acquire) == 0; });
    last_ended_at_ = now();
  }

  std::mutex mutex_;
  std::condition_variable work_;  // an open job for idle workers
  std::condition_variable left_;  // the last worker left a job
  Job* newest_ = nullptr;
  std::atomic<std::size_t> shared_{0};  // jobs shared so far, changed under the mutex
  // Guarded by the mutex: when the last shared job ended (steady_clock ticks), and whether the newest
  // came within kSpinFor of that, as loops of the whole pool arrive, not of one worker's.
  std::chrono::steady_clock::rep last_ended_at_ = 0;
  bool loops_come_close_ = false;
  std::size_t forks_ = 0;
  std::atomic<std::size_t> available_{0};
  // Bit i - 1 set: worker i started and has not failed.
  std::atomic<std::uint64_t> indices_{0};
  // Workers started that have not made what they need yet.
  std::atomic<std::size_t> coming_{0};
  std::atomic<std::size_t> wanted_{0};
  std::atomic<std::chrono::steady_clock::rep> start_again_at_{0};
  std::mutex starting_;
  // The processors last counted (guarded by counting_), when they are counted next (coarse_now_ns),
  // and how often their set has changed.
  std::mutex counting_;
  cpu_set_t counted_{};
  std::atomic<std::int64_t> count_again_at_{0};
  std::atomic<bool> counted_once_{false};
  std::atomic<std::size_t> processors_{1};
  std::atomic<std::size_t> affinity_changes_{0};
};

// Never destroyed: the workers wait on its members until the process ends.
union Forever {
  Forever() : pool() {}
  ~Forever() {}
  Pool pool;
};
Forever g_forever;
Pool& pool() noexcept { return g_forever.pool; }

// The C library makes a thread's thread-local data (this library's, the C++ runtime's exception state)
// at its first use and ends the process when it has no room for it: a new worker first looks for room,
// and frees it just before that use, so the data finds it.
bool make_what_a_worker_needs() noexcept {
  void* room = std::malloc(kRoomToStart);
  if (room == nullptr) return false;
  std::free(room);
  make_exception_state();
  return true;
}

// In a child forked from a chunk on a worker (a search hook's fork), once the chunk and the rest of its
// loop have run: this thread is the child's only one, but the program it would go back to is the
// parent's caller, on a thread the child does not have. The child ends, saying why, with a status
// that reports no success, without the exit handlers of a program that never ran in it.
[[noreturn]] void end_a_child_forked_on_a_worker() noexcept {
  constexpr std::string_view kWhy =
      "在引擎工作线程上 fork 出的子进程无法运行其程序的其余部分，fork 它的钩子返回后即退出；钩子应在子进程中自行以 "
      "_exit 或 exec 结束 (A child forked on one of the engine's worker threads cannot run the rest of its "
      "program, so it exits once the hook that forked it returns; a hook should end such a child itself, "
      "with _exit or exec)\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kWhy.data(), kWhy.size());
  ::_exit(EXIT_FAILURE);
}

void* work(void* index) {
  const auto worker = reinterpret_cast<std::uintptr_t>(index);
  if (!make_what_a_worker_needs()) {
    pool().a_worker_failed(worker);
    return nullptr;
  }
  pool().a_worker_came();
  pool().serve(worker);
  end_a_child_forked_on_a_worker();
}

bool Pool::start_a_worker(std::size_t index) noexcept {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_t thread;
  const bool started = ::pthread_attr_setstacksize(&attributes, kStackBytes) == 0 &&
                       ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                       ::pthread_create(&thread, &attributes, &work, reinterpret_cast<void*>(index)) == 0;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::pthread_attr_destroy(&attributes);
  return started;
}

void in_child() { pool().forget_the_parent(); }

constexpr std::size_t ceil_div(std::size_t a, std::size_t b) noexcept { return a / b + (a % b != 0); }

// Registered while this code loads, before any thread can start a worker: a handler registered during
// a fork already under way would miss that child.
const bool g_watching_forks = ::pthread_atfork(nullptr, nullptr, &in_child) == 0;

}  // namespace

void run_chunks(std::size_t count, absl::FunctionRef<void(std::size_t)> chunk) {
  if (count == 0) return;
  if (count > 1) pool().start_missing();
  Job job(count, chunk, std::min(t_most_threads, pool().wanted() + 1) - 1, pool().forks());
  pool().run(job);
}

LoopCutByFork::LoopCutByFork()
    : std::runtime_error(
          "fork 之前开始的并行循环无法在子进程中完成：它的部分分块在父进程的工作线程上 "
          "(A parallel loop begun before the process forked cannot end in the child: some of its chunks "
          "were on the parent's workers)") {}

ThreadCap::ThreadCap(std::size_t threads) noexcept : previous_(t_most_threads) {
  t_most_threads = std::clamp<std::size_t>(threads, 1, kMostThreads);
}

ThreadCap::~ThreadCap() { t_most_threads = previous_; }

std::size_t concurrency() noexcept {
  pool().start_missing();
  return std::min({pool().available() + 1, pool().wanted() + 1, t_most_threads});
}

std::size_t processors() noexcept {
  cpu_set_t set;
  if (!read_the_process_affinity(set)) return 1;
  return static_cast<std::size_t>(std::max(CPU_COUNT(&set), 1));
}

std::size_t counted_processors() noexcept { return pool().counted_processors(); }

std::size_t workers() noexcept { return pool().available(); }

std::vector<std::size_t> chunk_ends(std::size_t rows, std::size_t grain, std::size_t threads) {
  if (rows == 0) return {};
  if (threads <= 1) return {rows};
  // The smallest chunk, a share of all rows per thread: what a thread that falls behind may still hold.
  constexpr std::size_t kShareOfAll = 32;
  const std::size_t least = std::max({grain, std::size_t{1}, ceil_div(rows, kShareOfAll * threads)});
  std::vector<std::size_t> ends;
  for (std::size_t at = 0; at < rows;) {
    const std::size_t left = rows - at;
    const std::size_t size = std::max(least, ceil_div(left, threads));
    // A rest smaller than the smallest chunk goes with this one.
    at = left - std::min(size, left) < least ? rows : at + size;
    ends.push_back(at);
  }
  return ends;
}

std::string worker_name(std::size_t index) { return fmt::format("dazevizer-query-{}", index); }

std::string worker_os_name(std::size_t index) {
  std::string name = fmt::format("dazevizer-q-{}", index);
  if (name.size() > kOsNameBytes) name.resize(kOsNameBytes);
  return name;
}

}  // namespace dazevizer::parallel
