/*
 * Runs bash or zsh as the leader of a new session on a PseudoTerminal, and gives tests waits over
 * what it shows. The constructor sizes the terminal, makes the master non-blocking, builds a
 * pruned environment and forks. The child then makes the slave its controlling terminal and its
 * stdio before calling execve. Every wait goes through await, which alternates a predicate with
 * read_screen appending master output to `screen`. The predicates look at `screen`, the foreground
 * process group and the ICANON flag. command_line appends a status echo that status_at finds, and
 * the destructor kills the front job and the shell and reaps the shell.
 */
#include "tests/support/real_shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace pellucor::test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The exit status as the command line shows it. The shell's echo of the
// command line itself shows "$?" there, never digits.
constexpr std::string_view kStatusReport = "; echo \"<<rc=$?>>\"";

// Where the screen shows the status ("<<rc=N>>"), or npos.
std::size_t status_at(std::string_view screen) {
  // Example: "<<rc=0>>" has its first non-digit at at+6, and ">>" follows, so it matches. The
  // echoed command line "<<rc=$?>>" fails because '$' sits right at at+5, so no digit is there.
  for (std::size_t at = screen.find("<<rc="); at != std::string_view::npos; at = screen.find("<<rc=", at + 1)) {
    const std::size_t end = screen.find_first_not_of("0123456789", at + 5);
    if (end != at + 5 && end != std::string_view::npos && screen.substr(end, 2) == ">>") return at;
  }
  return std::string_view::npos;
}

// The pointers point into `texts`, which must outlive the result and stay unmodified; the trailing
// nullptr ends the list as execve requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Words that need no quotes are left as they are, so that the command
// line reads as typed.
std::string quoted(const std::string& word) {
  // An empty word is never plain, so it becomes '' and still counts as one argument.
  const bool plain = !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                             "0123456789_./=:+,@%-") == std::string::npos;
  if (plain) return word;
  std::string out = "'";
  // Each single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

const char* shell_name(ShellKind kind) { return kind == ShellKind::bash ? "bash" : "zsh"; }

RealShell::RealShell(ShellKind kind, const RunOptions& run) {
  if (master() < 0) return;
  // winsize lists rows first, then columns: 50 rows of 300 columns.
  const winsize size{50, 300, 0, 0};
  const int flags = ::fcntl(master(), F_GETFL);
  if (::ioctl(master(), TIOCSWINSZ, &size) != 0 || flags < 0 ||
      ::fcntl(master(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return;
  }
  // The test's environment may carry a shell's settings (PROMPT_COMMAND,
  // TMOUT, ZDOTDIR...) that would change what the shell does; only these
  // are taken over.
  RunOptions o;
  o.clear_env = true;
  for (const char* name : {"PATH", "LANG", "LC_ALL", "LC_CTYPE", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) o.env[name] = value;
  }
  o.env["PS1"] = std::string(kPrompt);
  o.env["HISTFILE"] = "/dev/null";
  o.env["TERM"] = "xterm";
  // run.env is applied last, so a test can override PS1, HISTFILE or TERM.
  for (const auto& [name, value] : run.env) o.env[name] = value;
  std::vector<std::string> env = child_environment(o);
  std::vector<std::string> args = kind == ShellKind::bash
                                      ? std::vector<std::string>{"bash", "--norc", "--noprofile", "-i"}
                                      : std::vector<std::string>{"zsh", "-f", "-i"};
  const std::string program = kind == ShellKind::bash ? "/bin/bash" : "/bin/zsh";
  // A missing shell leaves shell_ at -1, so started() is false and the destructor does nothing.
  if (::access(program.c_str(), X_OK) != 0) return;
  // All allocation happens before the fork, so the child only passes ready pointers to system
  // calls.
  const std::vector<char*> argv = pointers(args);
  const std::vector<char*> envp = pointers(env);
  const std::string slave = tty_.slave_path();
  const char* cwd = run.cwd ? run.cwd->c_str() : nullptr;

  // The test process has threads: the child calls nothing but system calls
  // until the shell is executed.
  shell_ = ::fork();
  // The parent returns here with the child's pid, or -1 when fork failed.
  if (shell_ != 0) return;
  ::setsid();
  const int tty = ::open(slave.c_str(), O_RDWR);  // becomes the session's terminal
  if (tty < 0) ::_exit(120);
  ::ioctl(tty, TIOCSCTTY, 0);
  // Stdin, stdout and stderr all become the slave. The original descriptor is closed only when it
  // is not itself one of them.
  for (int fd = 0; fd < 3; ++fd) ::dup2(tty, fd);
  if (tty > 2) ::close(tty);
  // Signal dispositions and the mask come from the forking thread; both are reset so the shell
  // starts from the defaults.
  for (int sig = 1; sig < 32; ++sig) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(121);
  ::execve(program.c_str(), argv.data(), envp.data());
  ::_exit(127);
}

RealShell::~RealShell() {
  if (shell_ <= 0) return;
  // The job is killed by its process-group id, so every process in it goes, not only one.
  if (job_in_front()) ::kill(-::tcgetpgrp(master()), SIGKILL);
  ::kill(shell_, SIGKILL);
  ::waitpid(shell_, nullptr, 0);
}

std::string RealShell::command_line(const std::vector<std::string>& words) {
  std::string line;
  // Example: {"printf", "a b"} gives printf 'a b'; echo "<<rc=$?>>".
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + quoted(word);
  return line + std::string(kStatusReport);
}

bool RealShell::write_once(std::string_view bytes) {
  const ssize_t n = ::write(master(), bytes.data(), bytes.size());
  // A partial write counts as failure; the rest is not retried.
  return n == static_cast<ssize_t>(bytes.size());
}

void RealShell::read_screen(std::chrono::milliseconds wait) {
  pollfd p{master(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
  char buf[8192];
  const ssize_t n = ::read(master(), buf, sizeof buf);
  if (n > 0) {
    screen.append(buf, static_cast<std::size_t>(n));
  } else {
    // No slave open (the shell is gone): poll reports a hang-up at once.
    std::this_thread::sleep_for(1ms);
  }
}

// ready is tested before the deadline, so it can still succeed with `within` of zero.
bool RealShell::await(const std::function<bool()>& ready, std::chrono::milliseconds within) {
  for (const auto end = Clock::now() + within;;) {
    if (ready()) return true;
    if (Clock::now() >= end) return false;
    read_screen(5ms);
  }
}

termios RealShell::modes() const {
  termios t{};
  ::tcgetattr(master(), &t);
  return t;
}

bool RealShell::job_in_front() const {
  const pid_t group = ::tcgetpgrp(master());
  // After setsid the shell leads its own process group, whose id is its pid, so any other
  // foreground group is a job.
  return group > 0 && group != shell_;
}

bool RealShell::await_prompt() {
  return await([&] {
    // The prompt may be any earlier one on the screen. The shell being in front with ICANON off is
    // what shows its line editor is reading now.
    return screen.find(kPrompt) != std::string::npos && !job_in_front() && (modes().c_lflag & ICANON) == 0;
  });
}

bool RealShell::await_job(bool canonical) {
  return await([&] { return job_in_front() && ((modes().c_lflag & ICANON) != 0) == canonical; });
}

bool RealShell::await_job_reading() {
  if (!await_job(/*canonical=*/false)) return false;
  // The foreground group id is passed as a task id; await_reading watches that group leader's
  // task.
  return await_reading(::tcgetpgrp(master()), master(), kDeadline);
}

std::optional<int> RealShell::await_status() {
  const auto shown = [&] { return status_at(screen) != std::string::npos; };
  // atoi reads the digits that follow the five characters of "<<rc=" at the first status report on
  // the screen.
  if (await(shown)) return std::atoi(screen.c_str() + status_at(screen) + 5);
  if (job_in_front()) ::kill(-::tcgetpgrp(master()), SIGKILL);
  // The result is ignored; this only gives the killed job's status time to reach `screen` for
  // failure messages.
  await(shown, 5s);  // the shell reports the kill, for the screen
  return std::nullopt;
}

bool RealShell::no_keys_left_for_the_shell() {
  // The shell's echo of the command line shows the quotes; only its output
  // shows the marker whole.
  constexpr std::string_view marker = "<<next>>";
  const std::size_t status = status_at(screen);
  // The \r acts as Enter. The echo of the line keeps its quotes, so only the command's output
  // shows "<<next>>" whole.
  if (status == std::string::npos || !write_once("echo \"<<\"next\">>\"\r")) return false;
  // Counting starts just past the closing ">>" of the first status report.
  const std::size_t from = screen.find(">>", status) + 2;
  if (!await([&] { return screen.find(marker, from) != std::string::npos; })) return false;
  const std::string between = screen.substr(from, screen.find(marker, from) - from);
  std::size_t prompts = 0;
  // One prompt means the prompt after the status was followed straight by this command. Two or
  // more mean the shell read a leftover line first, and none means the marker came without a
  // prompt.
  for (std::size_t at = between.find(kPrompt); at != std::string::npos; at = between.find(kPrompt, at + 1)) ++prompts;
  return prompts == 1;
}

int RealShell::unread_input() const {
  // A separate slave descriptor with O_NOCTTY lets FIONREAD be asked without touching the shell's
  // terminal; -1 when opening or the ioctl fails.
  const int fd = ::open(tty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int unread = -1;
  if (::ioctl(fd, FIONREAD, &unread) != 0) unread = -1;
  ::close(fd);
  return unread;
}

std::string screen_tail(std::string_view screen, std::size_t count) {
  // The leading ellipsis marks that earlier bytes were cut off.
  std::string out = screen.size() > count ? "…" : "";
  for (const char c : screen.substr(screen.size() > count ? screen.size() - count : 0)) {
    const auto byte = static_cast<unsigned char>(c);
    // Line feeds and bytes from 0x80 up are kept as they are, so UTF-8 text stays readable. Other
    // control bytes and DEL become \xNN, e.g. a carriage return shows as \x0d.
    if (c == '\n' || (byte >= 0x20 && byte != 0x7f)) {
      out += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    }
  }
  return out;
}

}  // namespace pellucor::test
