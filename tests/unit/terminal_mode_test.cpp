#include "cli/terminal_mode.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "tests/support/pty.h"

namespace pellucor {
namespace {

class TerminalModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!terminal_.ok()) GTEST_SKIP() << "no pseudo-terminal";
  }
  test::StdinTerminal terminal_;
};

TEST_F(TerminalModeTest, TerminalIsGivenBackExactlyAsItWasOnEveryWayOut) {
  struct Case {
    const char* name;
    bool echo_before;
    bool throws;
  };
  const Case cases[] = {
      {"returns", true, false},
      {"throws", true, true},
      {"echo was off already", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    termios before = terminal_.modes();
    // Modes of the user's own besides echo, which must survive as well.
    before.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL);
    before.c_cc[VERASE] = 0x08;
    if (c.echo_before) {
      before.c_lflag |= ECHO;
    } else {
      before.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    }
    ASSERT_TRUE(terminal_.set_modes(before));
    try {
      const TerminalInput changed(STDIN_FILENO, "");
      EXPECT_TRUE(changed);
      // The terminal's own line editing, echo and translation of CR and NL
      // off; everything else as the user had it.
      const termios now = terminal_.modes();
      const auto taken_local = static_cast<tcflag_t>(ICANON | ECHO);
      EXPECT_EQ(now.c_lflag & taken_local, 0u);
      EXPECT_EQ(now.c_lflag | taken_local, before.c_lflag | taken_local);
      const auto taken_input = static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
      EXPECT_EQ(now.c_iflag | taken_input, before.c_iflag | taken_input);
      EXPECT_EQ(now.c_iflag & taken_input, 0u);
      EXPECT_EQ(now.c_cc[VMIN], 1);
      EXPECT_EQ(now.c_cc[VERASE], 0x08);
      if (c.throws) throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
    }
    EXPECT_TRUE(test::same_modes(terminal_.modes(), before)) << "lflag " << std::hex << terminal_.modes().c_lflag << " not "
                                             << before.c_lflag;
  }
}

// Whether a descriptor is a terminal is a property of the device it reads,
// whatever the name it was opened by: one that hung up is neither an
// ordinary terminal nor something else.
TEST(TerminalState, TellsATerminalOneThatHungUpAndAnythingElse) {
  const test::PseudoTerminal live;
  ASSERT_GE(live.master(), 0);
  const int live_slave = ::open(live.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  const test::HungUpTerminal gone("my-secret\n");
  int pipe_fds[2] = {-1, -1};
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int file = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  struct Case {
    const char* name;
    int fd;
    TerminalState state;
  } cases[] = {
      {"terminal", live_slave, TerminalState::Terminal},
      {"its master", live.master(), TerminalState::Terminal},
      {"terminal that hung up", gone.fd(), TerminalState::HungUp},
      {"pipe", pipe_fds[0], TerminalState::NotATerminal},
      {"device", null, TerminalState::NotATerminal},
      {"file", file, TerminalState::NotATerminal},
      {"closed", 1000, TerminalState::NotATerminal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.fd >= 0);
    EXPECT_EQ(terminal_state(c.fd), c.state);
  }
  for (int fd : {live_slave, pipe_fds[0], pipe_fds[1], null, file}) ::close(fd);
}

// Every signal's action, as it is now; put back when it goes (the sanitizer
// build's runtime has handlers of its own the other tests rely on).
class SignalActions {
 public:
  SignalActions() {
    for (int sig = 1; sig < NSIG; ++sig) saved_[sig] = ::sigaction(sig, nullptr, &actions_[sig]) == 0;
  }
  ~SignalActions() {
    for (int sig = 1; sig < NSIG; ++sig) {
      if (saved_[sig]) ::sigaction(sig, &actions_[sig], nullptr);
    }
  }
  SignalActions(const SignalActions&) = delete;
  SignalActions& operator=(const SignalActions&) = delete;

 private:
  struct sigaction actions_[NSIG] {};
  bool saved_[NSIG] = {};
};

void (*handler_of(int sig))(int) {
  struct sigaction now {};
  ::sigaction(sig, nullptr, &now);
  return now.sa_handler;
}

// Whatever the guard takes of every signal that can be caught, it gives
// back; what the process ignores it leaves ignored all along.
TEST_F(TerminalModeTest, EarlierHandlersComeBackAndIgnoredSignalsStayIgnored) {
  const SignalActions actions;
  static void (*const kEarlier)(int) = [](int) {};
  // As under nohup, and as the program ignores SIGPIPE and SIGXFSZ.
  const int ignored[] = {SIGHUP, SIGPIPE, SIGXFSZ, SIGUSR1, SIGRTMIN};
  std::vector<int> handled;
  for (int sig = 1; sig <= SIGRTMAX; ++sig) {
    if (std::find(std::begin(ignored), std::end(ignored), sig) != std::end(ignored)) continue;
    if (::signal(sig, kEarlier) != SIG_ERR) handled.push_back(sig);
  }
  for (int sig : ignored) ::signal(sig, SIG_IGN);
  {
    const TerminalInput changed(STDIN_FILENO, "");
    EXPECT_TRUE(changed);
    for (int sig : ignored) EXPECT_EQ(handler_of(sig), SIG_IGN) << sigdescr_np(sig);
  }
  for (int sig : handled) EXPECT_EQ(handler_of(sig), kEarlier) << sigdescr_np(sig);
  for (int sig : ignored) EXPECT_EQ(handler_of(sig), SIG_IGN) << sigdescr_np(sig);
}

// What the handler that had a fault before the guard (a sanitizer's, which
// reports where the program was) finds when the fault comes during a read.
volatile sig_atomic_t g_fault_seen = 0;
termios g_modes_at_fault{};

void earlier_fault_handler(int sig, siginfo_t*, void*) {
  g_fault_seen = sig;
  ::tcgetattr(STDIN_FILENO, &g_modes_at_fault);
}

// A fault during a read reaches the handler that had it before the guard,
// once the terminal is given back; the guard does not end the process in
// its place.
TEST_F(TerminalModeTest, FaultGoesToTheEarlierHandlerOnceTheTerminalIsBack) {
  const termios before = terminal_.modes();
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    SCOPED_TRACE(sigdescr_np(sig));
    const SignalActions actions;
    struct sigaction earlier {};
    earlier.sa_sigaction = earlier_fault_handler;
    earlier.sa_flags = SA_SIGINFO;
    sigemptyset(&earlier.sa_mask);
    ASSERT_EQ(::sigaction(sig, &earlier, nullptr), 0);
    g_fault_seen = 0;
    g_modes_at_fault = {};
    {
      const TerminalInput changed(STDIN_FILENO, "");
      ASSERT_TRUE(changed);
      ::raise(sig);
    }
    EXPECT_EQ(g_fault_seen, sig);
    EXPECT_TRUE(test::same_modes(g_modes_at_fault, before)) << "the terminal was still taken";
  }
  EXPECT_TRUE(test::same_modes(terminal_.modes(), before));
}

// Never reached: the stack runs out first. Read at every depth, so the
// recursion cannot be proved endless or turned into a loop.
volatile int g_no_depth = -1;

// Takes a frame of its own at every depth and uses it after the call below
// returns, so every frame stays on the stack until it overflows.
[[gnu::noinline]] int overflow_the_stack(int depth) {
  volatile char frame[4096];
  frame[static_cast<unsigned>(depth) % sizeof frame] = 1;
  if (depth == g_no_depth) return 0;
  return overflow_the_stack(depth + 1) + frame[0];
}

// A stack that overflows during a read leaves no room on it for a handler:
// the fault is handled on an alternate stack, which gives the terminal back
// before the process ends by the fault. The sanitizer build's runtime has
// a handler and an alternate stack of its own, which then report the
// overflow.
TEST_F(TerminalModeTest, StackOverflowDuringAReadGivesTheTerminalBack) {
  const termios before = terminal_.modes();
  int report[2] = {-1, -1};
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(report[1], STDERR_FILENO);
    // However large the stack may grow here, it overflows soon.
    rlimit stack{};
    if (::getrlimit(RLIMIT_STACK, &stack) == 0 && (stack.rlim_cur == RLIM_INFINITY || stack.rlim_cur > (8u << 20))) {
      stack.rlim_cur = 8u << 20;
      ::setrlimit(RLIMIT_STACK, &stack);
    }
    const TerminalInput changed(STDIN_FILENO, "");
    if (!changed) ::_exit(2);
    ::_exit(overflow_the_stack(0) == 0 ? 3 : 4);
  }
  ::close(report[1]);
  std::string reported;
  char buf[4096];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) != 0;) {
    if (n > 0) reported.append(buf, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_NE(reported.find("AddressSanitizer: stack-overflow"), std::string::npos) << reported;
  EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0)) << "status " << status;
#else
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status << ": " << reported;
#endif
  EXPECT_FALSE(WIFSIGNALED(status) && WCOREDUMP(status)) << "a core was written";
  EXPECT_TRUE(test::same_modes(terminal_.modes(), before)) << "the terminal was left taken";
}

}  // namespace
}  // namespace pellucor
