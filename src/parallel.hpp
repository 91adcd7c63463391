// Data-parallel loops on oneTBB's shared pool of worker threads, and the one question before any work
// goes to that runtime: whether this process can use it at all. A child forked from a process that had
// used it inherits its bookkeeping (arenas counting workers in their slots, sleeping workers to wake)
// but not one of its threads, and work handed to it there can wait for ever. In such a child the
// loops run on the calling thread, and so does a batch search; and when it leaves through exit(), it
// ends before the runtime's exit handler, which could wait for ever too, runs.
#pragma once

#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

namespace dazevizer::parallel {

// False in a process forked since this process or an ancestor first handed work to the runtime. The
// first call marks the runtime as used: call it before every hand-over. In such a child, exit() runs
// the exit handlers registered after that first call, flushes the C streams and ends the process with
// its status, skipping the handlers registered before it (the runtime's among them).
bool runtime_usable() noexcept;

// tbb::parallel_for(range, body, partitioner...), or body(range) on the calling thread.
template <class Range, class Body, class... Partitioner>
void for_ranges(const Range& range, const Body& body, const Partitioner&... partitioner) {
  if (!runtime_usable()) {
    body(range);
    return;
  }
  tbb::parallel_for(range, body, partitioner...);
}

// tbb::parallel_reduce(range, body) with a splitting body, or body(range) on the calling thread.
template <class Range, class Body>
void reduce_ranges(const Range& range, Body& body) {
  if (!runtime_usable()) {
    body(range);
    return;
  }
  tbb::parallel_reduce(range, body);
}

// The threads a loop started here may use: the current arena's, 1 where loops run on the calling thread.
int max_concurrency() noexcept;

}  // namespace dazevizer::parallel
