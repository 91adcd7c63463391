// A thread's C++ exception state (what a throw in flight is recorded in) is thread-local data of the
// C++ runtime. Loaded with this library rather than with the program, that runtime's thread-local data,
// like this library's own, is allocated by the C library at a thread's first use of it: a thread's
// first throw. If memory has run out by then, the C library ends the process instead of letting the
// std::bad_alloc be thrown. So each thread that can throw makes that state first, while it still can.
#pragma once

namespace dazevizer {

// Makes this thread's exception state (and this library's thread-local data) unless made already; after
// it a throw on this thread needs no thread-local allocation. Cheap once made.
void make_exception_state() noexcept;

}  // namespace dazevizer
