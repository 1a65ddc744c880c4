// A tmux server of a test's own, for tests of keys sent the way agents send
// them: `tmux send-keys` into a real interactive shell in a tmux pane.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace pellucor::test {

// TmuxServer starts a tmux server on the socket `socket` (a path of the
// test's, so that no other server is reached), without any configuration,
// with one detached session "S" of a 300-column window running `command`
// (executed as given, not through a shell). The destructor kills what runs
// in front of the pane's shell, then the server.
class TmuxServer {
 public:
  TmuxServer(std::string socket, std::vector<std::string> command);
  ~TmuxServer();
  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;

  // False when tmux could not be run or the session not made; `trouble`
  // then says why.
  bool started() const { return pane_pid_ > 0; }
  const std::string& trouble() const { return trouble_; }

  // tmux with `args` against this server.
  RunResult tmux(std::vector<std::string> args) const;
  // `tmux send-keys -t S` with `keys` (key names such as "Enter" and
  // "C-d", or text); false when tmux failed.
  bool send_keys(std::vector<std::string> keys) const;
  // What the pane shows, its history included.
  std::string screen() const;

  // The pane's shell is in front of its terminal with the terminal out of
  // canonical mode: its line editor reads its next command line. False
  // when that did not come within `within`.
  bool await_shell_reading(std::chrono::milliseconds within) const;

  // Kills the job in front of the pane's shell, if one is.
  void kill_job_in_front() const;

 private:
  // The process group in front of the pane's terminal, or -1.
  pid_t group_in_front() const;

  std::string socket_;
  std::string trouble_;
  pid_t pane_pid_ = -1;
  std::string pane_tty_;
};

// tmux_available tells whether tmux can be run (scripts/setup installs it).
bool tmux_available();

}  // namespace pellucor::test
