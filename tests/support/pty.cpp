/*
 * Creates pseudo-terminal pairs and drives them from the master side for tests. PseudoTerminal
 * owns a master descriptor and records its slave path. StdinTerminal builds on it by putting the
 * slave on fd 0 for its lifetime; HungUpTerminal keeps only a slave whose master was closed right
 * after `typed` was written. The free functions work on a master descriptor. type_once_taken uses
 * await_reading, which reads /proc/<tid>/syscall, to hold its keys until the reader has left
 * canonical mode and blocks. await_keys_taken uses the stop and start characters in packet mode as
 * a barrier, and read_some and read_until gather output through read_once.
 */
#include "tests/support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace pellucor::test {

using Clock = std::chrono::steady_clock;

PseudoTerminal::PseudoTerminal() {
  // O_NOCTTY keeps the master from becoming the test's controlling terminal, and O_CLOEXEC keeps
  // it out of children the tests start.
  const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  const char* name = nullptr;
  // The slave can only be opened once grantpt and unlockpt have both succeeded. On any failure the
  // master is closed and master_ stays -1, which every user checks first.
  if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || (name = ::ptsname(fd)) == nullptr) {
    ::close(fd);
    return;
  }
  master_ = fd;
  slave_path_ = name;
}

PseudoTerminal::~PseudoTerminal() {
  if (master_ >= 0) ::close(master_);
}

StdinTerminal::StdinTerminal() {
  if (tty_.master() < 0) return;
  slave_ = ::open(tty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) return;
  // The old fd 0 is duplicated before dup2 replaces it, so the destructor can put it back.
  saved_stdin_ = ::dup(STDIN_FILENO);
  ::dup2(slave_, STDIN_FILENO);
}

StdinTerminal::~StdinTerminal() {
  // Standard input is restored before slave_ is closed, so fd 0 never refers to a descriptor
  // closed underneath it.
  if (saved_stdin_ >= 0) {
    ::dup2(saved_stdin_, STDIN_FILENO);
    ::close(saved_stdin_);
  }
  if (slave_ >= 0) ::close(slave_);
}

HungUpTerminal::HungUpTerminal(std::string_view typed) {
  // A local PseudoTerminal: its destructor closes the master when the constructor returns,
  // whichever path is taken, which is what leaves the slave hung up.
  PseudoTerminal tty;
  if (tty.master() < 0) return;
  const int slave = ::open(tty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return;
  // A short write counts as failure, so fd() stays -1 rather than holding a terminal with only
  // part of `typed`.
  if (::write(tty.master(), typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) {
    ::close(slave);
    return;
  }
  slave_ = slave;
}  // the master is closed here

HungUpTerminal::~HungUpTerminal() {
  if (slave_ >= 0) ::close(slave_);
}

termios StdinTerminal::modes() const {
  termios t{};
  ::tcgetattr(slave_, &t);
  return t;
}

bool StdinTerminal::set_modes(const termios& modes) const { return ::tcsetattr(slave_, TCSANOW, &modes) == 0; }

bool same_modes(const termios& a, const termios& b) {
  // c_cc is compared byte for byte over the whole array, so unused control-character slots count
  // too.
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

bool await_reading(pid_t id, int master, std::chrono::milliseconds within) {
  const std::string path = "/proc/" + std::to_string(id) + "/syscall";
  // Waiting for input: in a read, or in a poll before one.
  std::vector<std::string> waits = {std::to_string(SYS_read) + " ", std::to_string(SYS_ppoll) + " "};
#ifdef SYS_poll
  waits.push_back(std::to_string(SYS_poll) + " ");
#endif
  for (const auto end = Clock::now() + within; Clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    std::ifstream in(path);
    std::string call;
    // The file can no longer be read once the task has exited.
    if (!std::getline(in, call)) return false;  // gone
    for (const std::string& wait : waits) {
      if (call.starts_with(wait)) return true;
    }
    termios t{};
    // A reader that has put ICANON back has finished with the terminal, so waiting longer cannot
    // succeed.
    if (::tcgetattr(master, &t) == 0 && (t.c_lflag & ICANON) != 0) return false;  // done with the terminal
  }
  return false;
}

std::thread type_once_taken(int master, std::string keys, std::size_t pause_at, std::chrono::milliseconds pause) {
  // The caller's thread id is taken here, before the new thread starts, so the writer watches the
  // reader and not itself.
  const pid_t reader = ::gettid();
  return std::thread([master, reader, keys = std::move(keys), pause_at, pause]() mutable {
    if (keys.empty()) return;
    // Waits up to about 5 s (5000 polls, 1 ms apart) for ICANON to clear, then carries on even if
    // it never did.
    for (int i = 0; i < 5000; ++i) {
      termios t{};
      if (::tcgetattr(master, &t) == 0 && (t.c_lflag & ICANON) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (void)await_reading(reader, master, std::chrono::seconds(10));
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    for (std::size_t done = 0; done < keys.size();) {
      // The pause is taken only once: pause_at becomes npos, so later rounds write through to the
      // end.
      if (done == pause_at && pause.count() > 0) {
        std::this_thread::sleep_for(pause);
        pause_at = std::string::npos;
      }
      // Example: keys "abcdef" with pause_at 3. Writes stop at index 3 ("abc"), the thread sleeps,
      // then "def" follows. A pause_at beyond the keys is clamped to keys.size().
      const std::size_t end = done < pause_at ? std::min(pause_at, keys.size()) : keys.size();
      pollfd p{master, POLLOUT, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = ::write(master, keys.data() + done, end - done);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) & ~O_NONBLOCK);
  });
}

bool await_keys_taken(int master, std::string& screen, std::chrono::milliseconds within) {
  termios t{};
  // Without IXON the stop and start characters would be queued as input, and no TIOCPKT_START
  // would ever come.
  if (::tcgetattr(master, &t) != 0 || (t.c_iflag & IXON) == 0) return false;
  const int on = 1;
  // Packet mode prefixes every read with a status byte, which is how the master learns that output
  // was restarted.
  if (::ioctl(master, TIOCPKT, &on) != 0) return false;
  // VSTOP then VSTART: output is stopped and restarted. The restart can only be reported after the
  // terminal has processed every byte queued ahead of these two.
  const char flow[2] = {static_cast<char>(t.c_cc[VSTOP]), static_cast<char>(t.c_cc[VSTART])};
  const auto end = Clock::now() + within;
  bool started = false;
  // Writes both characters, retrying on EAGAIN or EINTR after a 5 ms wait for room, until the
  // deadline.
  for (std::size_t sent = 0; sent < sizeof flow && Clock::now() < end;) {
    const ssize_t n = ::write(master, flow + sent, sizeof flow - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      break;
    } else {
      pollfd room{master, POLLOUT, 0};
      ::poll(&room, 1, 5);
    }
  }
  // In packet mode a read gets a status byte first: TIOCPKT_DATA (0) and
  // what the terminal shows, or the changes of its state alone.
  while (!started && Clock::now() < end) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 5) <= 0) continue;
    char buf[4097];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (buf[0] == TIOCPKT_DATA) {
      screen.append(buf + 1, static_cast<std::size_t>(n - 1));
    } else if ((buf[0] & TIOCPKT_START) != 0) {
      started = true;
    }
  }
  // Packet mode is switched off on every path, so later reads of the master get plain bytes again.
  const int off = 0;
  ::ioctl(master, TIOCPKT, &off);
  return started;
}

bool echo_is_on(int fd) {
  termios t{};
  return ::tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

namespace {

// One poll and read of at most `wait`; false when nothing could be read.
bool read_once(int fd, std::string& out, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  // A hung-up master makes poll return at once and read fail; the short sleep stops callers' loops
  // from spinning.
  if (n <= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return false;
  }
  out.append(buf, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

std::string read_some(int fd, std::chrono::milliseconds wait) {
  std::string out;
  for (const auto end = Clock::now() + wait; Clock::now() < end;) {
    // The result of read_once is ignored: the loop always runs to the deadline, in slices of up to
    // 10 ms.
    read_once(fd, out, std::chrono::milliseconds(10));
  }
  return out;
}

bool read_until(int fd, std::string& screen, std::string_view text, std::size_t from,
                std::chrono::milliseconds within) {
  for (const auto end = Clock::now() + within;;) {
    // Checked before any read, so text already in `screen` returns at once. `from` lets a caller
    // skip earlier copies, e.g. a second prompt is found by passing the offset just past the
    // first.
    if (screen.find(text, from) != std::string::npos) return true;
    if (Clock::now() >= end) return false;
    read_once(fd, screen, std::chrono::milliseconds(5));
  }
}

}  // namespace pellucor::test
