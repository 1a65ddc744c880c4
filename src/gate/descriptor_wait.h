// Waiting on a descriptor that some other process may have put in
// non-blocking mode, which this program must not change for it.
#pragma once

namespace pellucor {

// wait_until_ready blocks until `fd` is ready for `events` (POLLIN or
// POLLOUT). Returns 0, or the errno of a poll that failed. An error or
// hang-up on the descriptor also ends the wait: the next read or write then
// reports it itself. Async-signal-safe.
int wait_until_ready(int fd, short events) noexcept;

// ready_now tells whether `fd` is ready for `events` at once, without
// waiting; an error or hang-up counts as ready, so that the next call
// reports it. Async-signal-safe.
bool ready_now(int fd, short events) noexcept;

}  // namespace pellucor
