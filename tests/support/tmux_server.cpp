#include "tests/support/tmux_server.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace pellucor::test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kTmux = "/usr/bin/tmux";

// The tmux client's own environment: the test's may name a server of its
// own (TMUX) or a folder for sockets; only these are taken over.
RunOptions client(const std::string& socket, std::vector<std::string> args) {
  RunOptions o;
  o.program = kTmux;
  o.args = {"-S", socket, "-f", "/dev/null"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.clear_env = true;
  for (const char* name : {"PATH", "LANG", "LC_ALL", "LC_CTYPE"}) {
    if (const char* value = std::getenv(name)) o.env[name] = value;
  }
  o.timeout = 20s;
  return o;
}

}  // namespace

bool tmux_available() { return ::access(kTmux, X_OK) == 0; }

TmuxServer::TmuxServer(std::string socket, std::vector<std::string> command) : socket_(std::move(socket)) {
  if (!tmux_available()) {
    trouble_ = "no tmux to run (scripts/setup installs it)";
    return;
  }
  std::vector<std::string> args{"new-session", "-d", "-s", "S", "-x", "300", "-y", "50", "--"};
  args.insert(args.end(), command.begin(), command.end());
  const RunResult made = run_process(client(socket_, args));
  if (!made.exited_with(0)) {
    trouble_ = "tmux new-session: " + made.err;
    return;
  }
  const RunResult pane = tmux({"display-message", "-p", "-t", "S", "#{pane_pid} #{pane_tty}"});
  std::istringstream fields(pane.out);
  pid_t pid = -1;
  fields >> pid >> pane_tty_;
  if (!pane.exited_with(0) || pid <= 0 || pane_tty_.empty()) {
    trouble_ = "no pane: " + pane.out + pane.err;
    return;
  }
  pane_pid_ = pid;
}

TmuxServer::~TmuxServer() {
  if (!socket_.empty() && tmux_available()) {
    if (started()) kill_job_in_front();
    run_process(client(socket_, {"kill-server"}));
  }
}

RunResult TmuxServer::tmux(std::vector<std::string> args) const { return run_process(client(socket_, std::move(args))); }

bool TmuxServer::send_keys(std::vector<std::string> keys) const {
  std::vector<std::string> args{"send-keys", "-t", "S"};
  args.insert(args.end(), keys.begin(), keys.end());
  return tmux(std::move(args)).exited_with(0);
}

std::string TmuxServer::screen() const {
  std::string shown = tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", "S"}).out;
  shown.erase(shown.find_last_not_of('\n') + 1);  // the empty rows below the last line shown
  return shown;
}

pid_t TmuxServer::group_in_front() const {
  // The foreground group of the shell's terminal, as the kernel shows it
  // for the shell (tpgid, the eighth field): the pane's terminal is not
  // the test's, so no call on it tells.
  std::ifstream stat("/proc/" + std::to_string(pane_pid_) + "/stat");
  const std::string text{std::istreambuf_iterator<char>(stat), {}};
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return -1;
  std::istringstream fields(text.substr(name_end + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = -1;
  fields >> state >> ppid >> pgrp >> session >> tty >> tpgid;
  return fields ? static_cast<pid_t>(tpgid) : -1;
}

bool TmuxServer::await_shell_reading(std::chrono::milliseconds within) const {
  for (const auto end = Clock::now() + within; Clock::now() < end; std::this_thread::sleep_for(2ms)) {
    if (group_in_front() != pane_pid_) continue;
    const int fd = ::open(pane_tty_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    termios t{};
    const bool read_by_line_editor = ::tcgetattr(fd, &t) == 0 && (t.c_lflag & ICANON) == 0;
    ::close(fd);
    if (read_by_line_editor) return true;
  }
  return false;
}

void TmuxServer::kill_job_in_front() const {
  const pid_t group = group_in_front();
  if (group > 0 && group != pane_pid_) ::kill(-group, SIGKILL);
}

}  // namespace pellucor::test
