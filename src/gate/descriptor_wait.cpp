/*
 * Two poll wrappers that leave the descriptor's blocking mode untouched: one waits without a time
 * limit, the other only checks once.
 */
#include "gate/descriptor_wait.h"

#include <poll.h>

#include <cerrno>

namespace pellucor {

int wait_until_ready(int fd, short events) noexcept {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, -1);
    // POLLNVAL means `fd` is not open; an EINTR restarts the wait.
    if (ready > 0) return (p.revents & POLLNVAL) != 0 ? EBADF : 0;
    if (ready < 0 && errno != EINTR) return errno;
  }
}

bool ready_now(int fd, short events) noexcept {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

}  // namespace pellucor
