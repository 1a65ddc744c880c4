/*
 * Both public writers run one loop that goes on after short writes and EINTR; they differ only in
 * whether it waits for a descriptor that takes nothing more or gives up with EAGAIN.
 */
#include "gate/write_fully.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "gate/descriptor_wait.h"

namespace pellucor {

namespace {

int write_all(int fd, const void* data, std::size_t size, bool wait) noexcept {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    // Asked before every write, so the non-waiting form cannot block even on a descriptor in
    // blocking mode.
    if (!wait && !ready_now(fd, POLLOUT)) return EAGAIN;
    const ssize_t n = ::write(fd, next, size);
    if (n > 0) {
      next += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    // A write that took nothing would otherwise loop forever.
    if (n == 0) return EIO;
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (!wait) return EAGAIN;
      // A nonzero result from the wait ends the write with that error.
      if (const int failed = wait_until_ready(fd, POLLOUT); failed != 0) return failed;
      continue;
    }
    return error;
  }
  return 0;
}

}  // namespace

int write_fully(int fd, const void* data, std::size_t size) noexcept { return write_all(fd, data, size, true); }

int write_without_waiting(int fd, const void* data, std::size_t size) noexcept {
  return write_all(fd, data, size, false);
}

}  // namespace pellucor
