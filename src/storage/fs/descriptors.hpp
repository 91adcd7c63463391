// The descriptors this process holds through the production file system, kept so that a forked child
// can close its copies of them at once. A copy shares the parent's open file description, and with it
// the parent's advisory locks: kept open, it would hold the database locked for as long as the child
// lives, whatever the parent does. A fork handler closes every copy in the child before any of the
// child's own code runs. The registry's lock is held only to record and forget descriptors, never
// across open(2) or close(2), which can block; a fork waits a short while for opens and closes under
// way instead (descriptors.cpp says what is at stake when one outlasts that wait).
#pragma once

#include <sys/types.h>

namespace dazevizer::storage::fs {

// ::open(path, flags | O_CLOEXEC | O_NONBLOCK, 0666), retried on EINTR, recording the descriptor it
// returns. Without O_NONBLOCK the open of a FIFO waits for the other end. -1 with errno set on failure.
int open_recorded(const char* path, int flags);

// Forgets and closes a descriptor of open_recorded. One this process does not hold (its copy was
// closed after a fork) is left alone: its number may name another file by now. -1 with errno set
// when the close fails.
int close_recorded(int fd);

// The id of the calling process, kept current across forks without asking the kernel each time.
pid_t current_process_id() noexcept;

}  // namespace dazevizer::storage::fs
