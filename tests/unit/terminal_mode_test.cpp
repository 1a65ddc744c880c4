#include "cli/terminal_mode.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <new>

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

TEST_F(TerminalModeTest, EarlierHandlersComeBackAndIgnoredSignalsStayIgnored) {
  static void (*const kEarlier)(int) = [](int) {};
  const int handled[] = {SIGINT, SIGTERM, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT};
  for (int sig : handled) ::signal(sig, kEarlier);
  ::signal(SIGHUP, SIG_IGN);  // as under nohup
  const auto handler_of = [](int sig) {
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    return now.sa_handler;
  };
  {
    const TerminalInput changed(STDIN_FILENO, "");
    EXPECT_TRUE(changed);
    EXPECT_EQ(handler_of(SIGHUP), SIG_IGN);
  }
  for (int sig : handled) EXPECT_EQ(handler_of(sig), kEarlier) << sigabbrev_np(sig);
  EXPECT_EQ(handler_of(SIGHUP), SIG_IGN);
  for (int sig : handled) ::signal(sig, SIG_DFL);
  ::signal(SIGHUP, SIG_DFL);
}

}  // namespace
}  // namespace pellucor
