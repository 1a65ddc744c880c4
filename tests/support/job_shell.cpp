/*
 * Runs a program as the job of a small forked shell on a fresh pseudo-terminal, so that it has a
 * controlling terminal and a process group as at a user's shell. The constructor prepares every
 * string and pipe before forking. The shell becomes session leader on the slave, forks the job
 * into its own group, sends back the job's pid, then serves one-byte commands over one pipe with
 * one int each over another. tell writes a command and answer reads the int while draining
 * terminal output into screen. StartCue holds a program behind a FIFO until give is called.
 */
#include "tests/support/job_shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace pellucor::test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What the forked shell needs, all of it made before the fork: the test
// process has threads, so the children call nothing but system calls until
// the program is executed.
struct ShellPlan {
  const char* slave = nullptr;
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // or nullptr
  bool in_background = false;
  bool line_editing = false;
  bool keeps_icrnl = false;
  int out = -1;
  int err = -1;  // or -1: the terminal
  // Read end of the one-byte command pipe; answers is the write end of the int reply pipe.
  int commands = -1;
  int answers = -1;
};

// A line editor's modes: it reads key by key, echoes itself, and (unless
// it `keeps_icrnl`) takes Enter as the carriage return it is.
termios line_editing_modes(termios t, bool keeps_icrnl) {
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  // `|` binds tighter than `?:`, so without keeps_icrnl both ICRNL and INLCR are cleared and Enter
  // arrives as "\r". With it only INLCR goes, and "\r" still reaches readers as "\n".
  t.c_iflag &= ~static_cast<tcflag_t>(keeps_icrnl ? INLCR : ICRNL | INLCR);
  // A read returns as soon as one byte is there, with no timer.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

// setsid leaves the shell with no controlling terminal, so opening the slave and TIOCSCTTY make
// that slave its terminal.
[[noreturn]] void run_shell(const ShellPlan& plan) {
  ::setsid();
  const int tty = ::open(plan.slave, O_RDWR);  // becomes the session's terminal
  // Exit codes 120 to 124 tell which setup step in the shell failed; 122 is chdir and 127 is
  // execve in the job.
  if (tty < 0) ::_exit(120);
  ::ioctl(tty, TIOCSCTTY, 0);
  // A shell moves the terminal between groups while it is not in front.
  ::signal(SIGTTOU, SIG_IGN);
  termios user{};
  // These modes, as they are when the shell starts, are the ones UserModes restores.
  if (::tcgetattr(tty, &user) != 0) ::_exit(121);
  const termios editing = line_editing_modes(user, plan.keeps_icrnl);
  // Applied before the job is forked, so the terminal stays in these modes until a UserModes
  // command.
  if (plan.line_editing && ::tcsetattr(tty, TCSANOW, &editing) != 0) ::_exit(121);
  const pid_t job = ::fork();
  if (job < 0) ::_exit(121);
  if (job == 0) {
    ::setpgid(0, 0);
    // Both the job and the shell set the group and the foreground group, so it is right whichever
    // of them runs first.
    if (!plan.in_background) ::tcsetpgrp(tty, ::getpid());
    ::signal(SIGTTOU, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(tty, 0);
    ::dup2(plan.err >= 0 ? plan.err : tty, 2);
    ::dup2(plan.out, 1);
    ::close(tty);
    if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) ::_exit(122);
    // Cores allowed, so one written by a signal shows up in the cwd.
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    // The soft core limit is raised to the hard one.
    core.rlim_cur = core.rlim_max;
    ::setrlimit(RLIMIT_CORE, &core);
    ::execve(plan.program, plan.argv, plan.envp);
    ::_exit(127);
  }
  ::setpgid(job, job);
  if (!plan.in_background) ::tcsetpgrp(tty, job);
  // The first answer is always the job's pid, which the constructor reads into job_.
  int answer = job;
  if (::write(plan.answers, &answer, sizeof answer) != sizeof answer) ::_exit(123);
  // The loop ends when the command pipe reaches end of file or fails a read, and the shell then
  // exits.
  for (char c = 0; ::read(plan.commands, &c, 1) == 1;) {
    answer = 0;
    switch (c) {
      case ShellJob::Wait:
        // EINTR is retried. On any other failure answer stays 0.
        while (::waitpid(job, &answer, WUNTRACED) < 0 && errno == EINTR) {
        }
        break;
      case ShellJob::TakeTerminal:
        // This works from the background only because the shell ignores SIGTTOU.
        if (::tcsetpgrp(tty, ::getpgrp()) != 0) answer = errno;
        break;
      case ShellJob::Foreground:
        // SIGCONT to the whole group is sent even when tcsetpgrp failed and errno is the answer.
        if (::tcsetpgrp(tty, job) != 0) answer = errno;
        ::kill(-job, SIGCONT);
        break;
      case ShellJob::Background: ::kill(-job, SIGCONT); break;
      case ShellJob::LineEditing:
        if (::tcsetattr(tty, TCSANOW, &editing) != 0) answer = errno;
        break;
      case ShellJob::UserModes:
        if (::tcsetattr(tty, TCSANOW, &user) != 0) answer = errno;
        break;
      // An unknown command is answered with EINVAL, keeping one answer per command.
      default: answer = EINVAL; break;
    }
    if (::write(plan.answers, &answer, sizeof answer) != sizeof answer) ::_exit(124);
  }
  ::_exit(0);
}

// The pointers point into `texts`, which must outlive them and stay unchanged. The trailing
// nullptr ends the list, as execve needs.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// Example: a canonical, echoing terminal gives "ECHO=1 ICANON=1 ICRNL=1 ISIG=1".
std::string modes_text(const termios& t) {
  const auto bit = [](tcflag_t flags, tcflag_t b) { return (flags & b) != 0 ? "1" : "0"; };
  return std::string("ECHO=") + bit(t.c_lflag, ECHO) + " ICANON=" + bit(t.c_lflag, ICANON) +
         " ICRNL=" + bit(t.c_iflag, ICRNL) + " ISIG=" + bit(t.c_lflag, ISIG);
}

ShellJob::ShellJob(const JobOptions& options) {
  // Any early return leaves the object with no shell forked.
  if (tty_.master() < 0 || ::tcgetattr(tty_.master(), &user_modes_) != 0) return;
  // Writes that the terminal cannot take now return at once, so that typing
  // at a program that stopped reading fails the test instead of hanging it.
  const int flags = ::fcntl(tty_.master(), F_GETFL);
  if (flags < 0 || ::fcntl(tty_.master(), F_SETFL, flags | O_NONBLOCK) != 0) return;
  // The user's extra modes are put on the terminal before the shell reads its modes, so UserModes
  // restores them as well.
  if (options.user_local_modes != 0 || options.user_input_modes != 0) {
    user_modes_.c_lflag |= options.user_local_modes;
    user_modes_.c_iflag |= options.user_input_modes;
    if (::tcsetattr(tty_.master(), TCSANOW, &user_modes_) != 0) return;
  }
  int out[2], commands[2], answers[2];
  // O_CLOEXEC keeps these pipes out of the executed job. Its stdout survives because dup2 does not
  // copy the flag onto fd 1.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(commands, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  if (::pipe2(answers, O_CLOEXEC) != 0) {
    for (int fd : {out[0], out[1], commands[0], commands[1]}) ::close(fd);
    return;
  }
  const RunOptions& run = options.run;
  // argv[0] is argv0 when given, else the program path.
  std::vector<std::string> args{run.argv0.value_or(run.program)};
  args.insert(args.end(), run.args.begin(), run.args.end());
  // Everything the child uses is built here, before the fork; `slave` must live until then.
  std::vector<std::string> env = child_environment(run);
  const std::vector<char*> argv = pointers(args);
  const std::vector<char*> envp = pointers(env);
  const std::string slave = tty_.slave_path();

  ShellPlan plan;
  plan.slave = slave.c_str();
  plan.program = run.program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = run.cwd ? run.cwd->c_str() : nullptr;
  plan.in_background = options.in_background;
  plan.line_editing = options.shell_line_editing;
  plan.keeps_icrnl = options.line_editor_keeps_icrnl;
  plan.out = options.stdout_fd >= 0 ? options.stdout_fd : out[1];
  plan.err = options.stderr_fd;
  plan.commands = commands[0];
  plan.answers = answers[1];
  // If fork fails, shell_ is negative, no answer is read, and job_ stays unset.
  shell_ = ::fork();
  if (shell_ == 0) run_shell(plan);
  ::close(out[1]);
  ::close(commands[0]);
  ::close(answers[1]);
  out_ = out[0];
  commands_ = commands[1];
  answers_ = answers[0];
  if (shell_ > 0) {
    // The shell's first answer is the job's pid.
    if (auto pid = answer()) job_ = *pid;
  }
}

ShellJob::~ShellJob() {
  // The job's group and the job itself are killed unless await_change saw it end. The shell is
  // always killed and reaped.
  if (job_ > 0 && !ended_) {
    ::kill(-job_, SIGKILL);
    ::kill(job_, SIGKILL);
  }
  for (int fd : {out_, commands_, answers_}) {
    if (fd >= 0) ::close(fd);
  }
  if (shell_ > 0) {
    ::kill(shell_, SIGKILL);
    ::waitpid(shell_, nullptr, 0);
  }
}

termios ShellJob::modes() const {
  termios t{};
  // A failure is reported but does not stop the test; the zeroed termios comes back.
  EXPECT_EQ(::tcgetattr(master(), &t), 0);
  return t;
}

std::optional<int> ShellJob::tell(Command command) {
  const char c = command;
  // nullopt when the write fails or no answer comes within answer's 30 seconds.
  if (::write(commands_, &c, 1) != 1) return std::nullopt;
  return answer();
}

int ShellJob::await_change() {
  const auto status = tell(Wait);
  // With no answer, 0 is returned after the failure is recorded.
  if (!status) {
    ADD_FAILURE() << "the job neither stopped nor ended: " << screen;
    return 0;
  }
  if (WIFEXITED(*status) || WIFSIGNALED(*status)) {
    ended_ = true;
    // After the end, whatever the terminal still shows is read for 100 ms.
    screen += read_some(master(), 100ms);
  }
  return *status;
}

bool ShellJob::await_echo(bool on) {
  // Polls every 5 ms for at most 5 seconds.
  for (const auto end = Clock::now() + 5s; Clock::now() < end && echo_is_on(master()) != on;) {
    std::this_thread::sleep_for(5ms);
  }
  return echo_is_on(master()) == on;
}

bool ShellJob::await_screen(std::string_view text, std::size_t from) {
  // Generous: under the sanitizers on a loaded machine the job can take
  // seconds to start; a passing run leaves early.
  return read_until(master(), screen, text, from, 20s);
}

void ShellJob::type(std::string_view text) { write_input(text, true); }

void ShellJob::send(std::string_view text) { write_input(text, false); }

void ShellJob::write_input(std::string_view text, bool look) {
  // The deadline restarts after every write that makes progress, so 30 seconds bounds one stall,
  // not the whole text.
  auto give_up = Clock::now() + 30s;
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(master(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      ASSERT_TRUE(Clock::now() < give_up)
          << "the terminal took " << done << " of " << text.size() << " bytes and nothing more";
      // type reads the screen while blocked, draining echoed output. send only waits until the
      // master can be written again.
      if (look) {
        screen += read_some(master(), 5ms);
      } else {
        pollfd room{master(), POLLOUT, 0};
        ::poll(&room, 1, 5);
      }
      continue;
    }
    // ASSERT returns from write_input, leaving the rest unsent.
    ASSERT_GT(n, 0) << std::strerror(errno);
    done += static_cast<std::size_t>(n);
    give_up = Clock::now() + 30s;
  }
}

int ShellJob::unread_input() const {
  // O_NOCTTY keeps the slave from becoming the test process's controlling terminal. FIONREAD there
  // counts what a read on the slave would get.
  const int fd = ::open(tty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "opening " << tty_.slave_path() << ": " << std::strerror(errno);
    return -1;
  }
  int unread = -1;
  EXPECT_EQ(::ioctl(fd, FIONREAD, &unread), 0) << std::strerror(errno);
  ::close(fd);
  return unread;
}

// Whatever the job wrote to the out pipe within 200 ms.
std::string ShellJob::stdout_text() { return read_some(out_, 200ms); }

StartCue::StartCue(const std::string& folder) : path_(folder + "/start-cue") {
  if (::mkfifo(path_.c_str(), 0600) != 0) return;
  // O_RDWR lets the open return without a reader. fd_ stays -1 if mkfifo or open fails.
  fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

StartCue::~StartCue() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

RunOptions StartCue::held(RunOptions run) const {
  // "sh" becomes $0 and the FIFO $1, and shift drops it. For example, program /x with args a runs
  // /bin/sh -c '…' sh <folder>/start-cue /x a. After one line is read, exec replaces sh with /x a.
  std::vector<std::string> args{"-c", "read -r _ < \"$1\" && shift && exec \"$@\"", "sh", path_, run.program};
  args.insert(args.end(), run.args.begin(), run.args.end());
  run.program = "/bin/sh";
  run.args = std::move(args);
  run.argv0.reset();
  return run;
}

// One whole line, so the held shell's `read -r` returns.
bool StartCue::give() { return fd_ >= 0 && ::write(fd_, "go\n", 3) == 3; }

// One int from the shell, collecting the terminal's output meanwhile.
std::optional<int> ShellJob::answer() {
  int value = 0;
  std::size_t got = 0;
  for (const auto end = Clock::now() + 30s; got < sizeof value;) {
    if (Clock::now() >= end) return std::nullopt;
    pollfd p[2] = {{answers_, POLLIN, 0}, {master(), POLLIN, 0}};
    // Polling both descriptors every 20 ms keeps terminal output flowing into screen while the
    // shell has not answered.
    if (::poll(p, 2, 20) <= 0) continue;
    if ((p[1].revents & POLLIN) != 0) {
      char buf[4096];
      const ssize_t n = ::read(master(), buf, sizeof buf);
      if (n > 0) screen.append(buf, static_cast<std::size_t>(n));
    }
    if ((p[0].revents & (POLLIN | POLLHUP)) != 0) {
      // The int may come in pieces; got counts its bytes. A read of 0 or an error means the shell
      // is gone.
      const ssize_t n = ::read(answers_, reinterpret_cast<char*>(&value) + got, sizeof value - got);
      if (n <= 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
    }
  }
  return value;
}

}  // namespace pellucor::test
