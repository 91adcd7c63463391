// Data-parallel loops on the engine's own pool of worker threads. The pool is this library's alone: no
// other library in the process hands it work, so a loop never waits for work that is not ours. Its
// workers are started by a parallel call, on the calling thread and never on a worker, one per processor
// the process may use (its affinity, counted again by a parallel call once a second; at most 64, the
// caller among them), and live as long as the process. Where the affinity widens, a call starts the
// workers the new processors call for; where it narrows, loops take no more workers than it allows and
// the others wait. Under an address-space cap a worker starts only where the process keeps room beside
// it: the cap less what the process has mapped must hold its stack, the reservation the C library makes
// for a new thread's allocator arena, its heap, and 8 MiB for the rest of the process; where what is
// mapped cannot be read (a hidden /proc), none starts under a cap. A worker that cannot be started, or
// cannot make what it needs once it runs, leaves the pool smaller; a parallel call a second or more
// later, made on a thread other than a worker, tries again. A forked child starts with no workers and
// makes its own; a child forked from a chunk on a worker runs the rest of that loop and then ends with
// status 1, saying why on standard error: the program it came from runs on a thread the child does not
// have.
#pragma once

#include <absl/functional/function_ref.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace dazevizer::parallel {

// The pool never has more threads than this, the caller among them.
inline constexpr std::size_t kMostThreads = 64;

// Runs chunk(0) .. chunk(count - 1), each once, on the pool's workers and the calling thread, and
// returns once every chunk has ended. The caller takes chunks itself and waits only for chunks that are
// running, so a loop started inside a chunk cannot deadlock. After a chunk throws, the chunks not yet
// begun are skipped and the first exception is rethrown here. The loop itself allocates nothing on any
// thread; a call may first start the workers the pool misses, which never fails it.
// In a child forked while the loop ran (from one of its chunks on the calling thread), the chunks the
// parent's workers held never end: once the caller has run the rest, the loop throws LoopCutByFork.
void run_chunks(std::size_t count, absl::FunctionRef<void(std::size_t)> chunk);

// A loop begun before a fork that the child cannot finish: some of its chunks were on the parent's
// workers, which the child does not have.
class LoopCutByFork : public std::runtime_error {
 public:
  LoopCutByFork();
};

// While it lives, loops started on this thread run on at most `threads` threads, this one among them
// (1: on this thread alone). For measurements and tests that compare thread counts.
class ThreadCap {
 public:
  explicit ThreadCap(std::size_t threads) noexcept;
  ~ThreadCap();
  ThreadCap(const ThreadCap&) = delete;
  ThreadCap& operator=(const ThreadCap&) = delete;

 private:
  std::size_t previous_;
};

// The threads a loop started now on this thread may run on: the workers the pool has, plus the caller,
// within the processors last counted and this thread's ThreadCap.
std::size_t concurrency() noexcept;

// The processors this process may use (its main thread's affinity, whichever thread asks), 1 where
// they cannot be read: read now, a system call each time. The engine reads counted_processors(); tests
// use this to see a change of affinity at once.
std::size_t processors() noexcept;

// processors() as the pool last counted them, counted again by this call where the count is a second
// old: without a system call on most calls, and a change seen within a second.
std::size_t counted_processors() noexcept;

// The workers running in this process (0 before the first parallel call, and in a child until its own).
std::size_t workers() noexcept;

// Runs body(chunk_begin, chunk_end) over [begin, end) cut in chunks of `grain` (the last shorter) as
// run_chunks does.
template <class Body>
void for_chunks(std::size_t begin, std::size_t end, std::size_t grain, const Body& body) {
  if (begin >= end) return;
  grain = std::max<std::size_t>(grain, 1);
  run_chunks((end - begin + grain - 1) / grain, [&](std::size_t chunk) {
    const std::size_t first = begin + chunk * grain;
    body(first, std::min(end, first + grain));
  });
}

// Where chunk_parts cuts `rows` rows shared by `threads` threads: the chunks' ends, each the next
// chunk's start, from 0 to `rows`. Each chunk takes 1/threads of the rows still left, at least `grain`
// and at least 1/(32 * threads) of all rows, so the chunks claimed first are large and the last small:
// a thread that starts late or falls behind holds little of what is left. About 4 chunks per thread
// (for 1, 2 and 8 threads: 1, 7 and 33 chunks of many rows); the same arguments give the same chunks.
std::vector<std::size_t> chunk_ends(std::size_t rows, std::size_t grain, std::size_t threads);

// Runs body(part, chunk_begin, chunk_end) over [begin, end) in the chunks chunk_ends cuts for the
// threads a loop may run on now, and returns the parts in chunk order for the caller to join. Every
// part is made (value-initialised) on the calling thread before any chunk runs: running out of memory
// for them throws std::bad_alloc here.
template <class Part, class Body>
std::vector<Part> chunk_parts(std::size_t begin, std::size_t end, std::size_t grain, const Body& body) {
  if (begin >= end) return {};
  const std::vector<std::size_t> ends = chunk_ends(end - begin, grain, concurrency());
  std::vector<Part> parts(ends.size());
  run_chunks(parts.size(), [&](std::size_t chunk) {
    body(parts[chunk], begin + (chunk == 0 ? 0 : ends[chunk - 1]), begin + ends[chunk]);
  });
  return parts;
}

// "dazevizer-query-{index}", worker `index`'s name in logs (each start is logged at debug level under
// "dazevizer::database"), and its OS thread name, shortened to fit Linux's 15 bytes. Workers are
// numbered from 1 as they start, each taking the lowest number no live worker has.
std::string worker_name(std::size_t index);
std::string worker_os_name(std::size_t index);

}  // namespace dazevizer::parallel
