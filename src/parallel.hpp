// Data-parallel loops on oneTBB's shared pool of worker threads, and the one question before any work
// goes to that runtime: whether this process can use it at all. A child forked from a process that had
// used it inherits its bookkeeping (arenas counting workers in their slots, sleeping workers to wake)
// but not one of its threads, and work handed to it there can wait for ever. In such a child the
// loops run on the calling thread, and so does a batch search; and when it leaves through exit(), it
// ends before the runtime's exit handler, which could wait for ever too, runs. So do they in a process
// whose runtime once failed to start its threads or its own state: that failure can leave it half made
// (a one-time set-up marked as under way for ever, a worker counted that never started), and work handed
// to it afterwards could wait for ever as well. The runtime runs at most one thread per processor the
// process may use, and starts only where the process can run them all: until then the loops run on the
// calling thread.
#pragma once

#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>

#include "exception_state.hpp"

namespace dazevizer::parallel {

// False in a process forked since this process or an ancestor first handed work to the runtime, in a
// process whose runtime failed (HandOver), and while the runtime is not started: the first call starts
// it where the process can run and hold every worker (stack, thread-local data, the runtime's state);
// where it cannot, a call a second or more later tries again. The first call marks the runtime as used:
// call it before every hand-over. In such a child, and in a process whose runtime failed, exit() runs
// the exit handlers registered after this code was loaded, flushes the C streams and ends the process
// with its status, skipping the handlers registered before it (the runtime's among them). Waits on no
// lock, so a child forked while another thread of its parent was inside it goes on.
bool runtime_usable() noexcept;

// One hand-over of work to the runtime, telling a failure of the work from one of the runtime itself.
class HandOver {
 public:
  // Runs one piece of the work on this thread, its exception state made first; an exception leaving
  // the piece is the work's own.
  template <class Piece>
  void piece(const Piece& run) {
    make_exception_state();
    try {
      run();
    } catch (...) {
      piece_threw_.store(true, std::memory_order_relaxed);
      throw;
    }
  }

  // Runs a piece where the runtime cannot let an exception through (a reduction's join: one thrown
  // there leaves the runtime's bookkeeping half undone and the caller waiting). The first such
  // exception is kept, later such pieces are skipped, and operator() throws it once the work is done.
  template <class Piece>
  void piece_that_must_not_throw(const Piece& run) noexcept {
    if (kept_.load(std::memory_order_acquire)) return;
    make_exception_state();
    try {
      run();
    } catch (...) {
      keep(std::current_exception());
    }
  }

  // Runs `hand_over`, which gives the runtime work made of piece() calls and waits for it. A piece's
  // exception passes through. Any other is the runtime's own failure (its threads or its state could
  // not be made): the runtime is not used again in this process, and std::bad_alloc is thrown, so the
  // caller fails as one that ran out of memory and its next call runs on the calling thread.
  template <class Run>
  void operator()(const Run& hand_over) {
    try {
      hand_over();
    } catch (...) {
      if (piece_threw_.load(std::memory_order_relaxed)) throw;
      give_up_the_runtime();
    }
    if (kept_.load(std::memory_order_acquire)) std::rethrow_exception(kept_exception_);
  }

 private:
  [[noreturn]] static void give_up_the_runtime();
  void keep(std::exception_ptr exception) noexcept;

  std::atomic<bool> piece_threw_{false};
  std::atomic_flag keeping_;
  std::atomic<bool> kept_{false};
  std::exception_ptr kept_exception_;
};

// tbb::parallel_for(range, body, partitioner...), or body(range) on the calling thread where the range
// cannot be split (the runtime, and its workers, are not started for it) or the runtime is not usable.
template <class Range, class Body, class... Partitioner>
void for_ranges(const Range& range, const Body& body, const Partitioner&... partitioner) {
  if (!range.is_divisible() || !runtime_usable()) {
    body(range);
    return;
  }
  HandOver hand_over;
  hand_over([&] {
    tbb::parallel_for(range, [&](const Range& part) { hand_over.piece([&] { body(part); }); }, partitioner...);
  });
}

// A splitting body of tbb::parallel_reduce whose calls run as pieces of one hand-over.
template <class Body>
class PiecesOf {
 public:
  PiecesOf(Body& body, HandOver& hand_over) : body_(&body), hand_over_(&hand_over) {}
  PiecesOf(PiecesOf& other, tbb::split) : hand_over_(other.hand_over_) {
    hand_over_->piece([&] { split_off_.emplace(*other.body_, tbb::split{}); });
    body_ = &*split_off_;
  }
  template <class Range>
  void operator()(const Range& range) {
    hand_over_->piece([&] { (*body_)(range); });
  }
  void join(PiecesOf& right) {
    hand_over_->piece_that_must_not_throw([&] { body_->join(*right.body_); });
  }

 private:
  std::optional<Body> split_off_;
  Body* body_;
  HandOver* hand_over_;
};

// tbb::parallel_reduce(range, body) with a splitting body, or body(range) on the calling thread as in
// for_ranges.
template <class Range, class Body>
void reduce_ranges(const Range& range, Body& body) {
  if (!range.is_divisible() || !runtime_usable()) {
    body(range);
    return;
  }
  HandOver hand_over;
  hand_over([&] {
    PiecesOf<Body> pieces(body, hand_over);
    tbb::parallel_reduce(range, pieces);
  });
}

// The threads a loop started here may use: the current arena's, 1 where loops run on the calling thread.
int max_concurrency() noexcept;

}  // namespace dazevizer::parallel
