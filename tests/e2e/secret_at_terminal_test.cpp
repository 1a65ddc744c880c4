// Secrets typed at a terminal for the options that read standard input
// ("-" and --json): nothing typed is shown, the input still ends at end of
// input (Ctrl-D), what was typed reaches the vault sealed, and the terminal
// gets its echo back on every way out.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/enrolled_cli.h"
#include "tests/support/job_shell.h"

namespace pellucor {
namespace {

using test::ShellJob;
using namespace std::chrono_literals;

class SecretAtATerminal : public testing::EnrolledCli {
 protected:
  // Runs pellucor-cli with `args` as the foreground job of a shell on a
  // fresh terminal, held back until `cue` is given when there is one; false
  // when it could not start.
  bool start(std::vector<std::string> args, tcflag_t user_local_modes = 0, const test::StartCue* cue = nullptr) {
    job_.reset();
    test::JobOptions o;
    o.user_local_modes = user_local_modes;
    o.run = options(std::move(args));
    if (cue != nullptr) o.run = cue->held(std::move(o.run));
    o.run.cwd = home_.string();  // where a core, if one were written, would show
    job_ = std::make_unique<ShellJob>(o);
    return job_->started();
  }
  ShellJob& job() { return *job_; }

  std::unique_ptr<ShellJob> job_;
};

TEST_F(SecretAtATerminal, TypedSecretIsNotShownAndArrivesWhole) {
  const std::string summary = file("summary", "A summary");
  const std::string content = file("content", "Some content");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string typed;   // before the end of input
    const char* label;   // the field it must reach
    std::string secret;  // what that field must hold
  } cases[] = {
      {"put secret field", {"put", "credential", "GitHub", "--password-file", "-"}, "typed-pw-1\n", "Password",
       "typed-pw-1"},
      {"put --json", {"put", "--json"}, R"({"type": "credential", "title": "J", "password": "typed-pw-2"})" "\n",
       "Password", "typed-pw-2"},
      {"note summary", {"note", "create", "--summary-file", "-", "--content-file", content}, "typed-summary\n",
       "summary", "typed-summary"},
      {"memory content", {"memory", "create", "--summary-file", summary, "--content-file", "-"},
       "typed line one\ntyped line two\n", "content", "typed line one\ntyped line two\n"},
      {"note --json", {"note", "create", "--json"}, R"({"summary": "S", "content": "typed-content-3"})" "\n",
       "content", "typed-content-3"},
      // Past the terminal's own line buffer (4 KiB), which would cut a line.
      {"put, an 8,000-character line", {"put", "credential", "Long", "--password-file", "-"},
       "typed" + std::string(7995, 'p') + "\n", "Password", "typed" + std::string(7995, 'p')},
      {"put --json on one line", {"put", "--json"},
       R"({"type": "credential", "title": "J", "password": "typed)" + std::string(5000, 'q') + "\"}\n",
       "Password", "typed" + std::string(5000, 'q')},
      {"memory content, a 6,000-character paragraph", {"memory", "create", "--summary-file", summary, "--content-file", "-"},
       "first line\ntyped " + std::string(6000, 'w') + " end\n", "content",
       "first line\ntyped " + std::string(6000, 'w') + " end\n"},
      // The terminal's erase and kill characters correct what is typed.
      {"put, corrected", {"put", "credential", "GitHub", "--password-file", "-"}, "wrongX\x7f\x15typedY\x7f\n",
       "Password", "typed"},
      // Standard input by another name, and the terminal itself.
      {"put, /dev/stdin", {"put", "credential", "GitHub", "--password-file", "/dev/stdin"}, "typed-pw-4\n",
       "Password", "typed-pw-4"},
      {"put, /dev/tty", {"put", "credential", "GitHub", "--password-file", "/dev/tty"}, "typed-pw-5\n", "Password",
       "typed-pw-5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start(c.args));
    EXPECT_TRUE(job().await_echo(false)) << "echo stays on while the secret is typed: " << job().screen;
    job().type(c.typed);
    job().type("\x04");  // end of input
    const int status = job().await_change();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << job().screen;
    EXPECT_EQ(job().screen.find("typed"), std::string::npos) << "shown: " << job().screen;
    EXPECT_TRUE(test::same_modes(job().modes(), job().user_modes())) << test::modes_text(job().modes());
    EXPECT_EQ(sent_secret(c.label), c.secret);
  }
}

// A paste too large to take is refused, and none of it is left in the
// terminal for the shell, which would show the hidden text, keep it in its
// history and run its lines.
TEST_F(SecretAtATerminal, RefusedPasteLeavesNothingForTheShell) {
  const std::string summary = file("summary", "A summary");
  ASSERT_TRUE(start({"note", "create", "--summary-file", summary, "--content-file", "-"}));
  ASSERT_TRUE(job().await_echo(false)) << job().screen;
  std::string paste;
  while (paste.size() < 330000) paste += "typed " + std::string(64, 'z') + "\n";
  job().type(paste + "echo LEAKED\n");
  const int status = job().await_change();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
  EXPECT_NE(job().screen.find("PL-2110: stdin exceeds 262144 bytes (refuse to buffer unbounded input)"),
            std::string::npos)
      << job().screen.substr(0, 2000);
  EXPECT_EQ(job().screen.find("typed"), std::string::npos) << "shown";
  EXPECT_EQ(job().unread_input(), 0) << "left for the shell";
  EXPECT_TRUE(test::same_modes(job().modes(), job().user_modes())) << test::modes_text(job().modes());
  EXPECT_TRUE(vault_->calls().empty());
}

// Giving up while the secret is typed leaves the terminal echoing, and
// nothing is sent; a stop hands the shell a terminal that echoes, and once
// in front again the input is hidden again.
TEST_F(SecretAtATerminal, SignalsGiveTheEchoBack) {
  for (const char* interrupt : {"\x03", "\x1c"}) {
    SCOPED_TRACE(interrupt[0] == '\x03' ? "Ctrl-C" : "Ctrl-\\");
    ASSERT_TRUE(start({"put", "credential", "GitHub", "--password-file", "-"}));
    ASSERT_TRUE(job().await_echo(false)) << job().screen;
    job().type("half a secret");
    job().type(interrupt);
    const int status = job().await_change();
    EXPECT_TRUE(WIFSIGNALED(status) && !WCOREDUMP(status)) << "status " << status << ": " << job().screen;
    EXPECT_TRUE(test::same_modes(job().modes(), job().user_modes())) << test::modes_text(job().modes());
  }
  EXPECT_TRUE(vault_->calls().empty());

  ASSERT_TRUE(start({"put", "credential", "GitHub", "--password-file", "-"}));
  ASSERT_TRUE(job().await_echo(false)) << job().screen;
  job().type("dropped by the stop");
  job().type("\x1a");
  int status = job().await_change();
  ASSERT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTSTP) << "status " << status;
  ASSERT_EQ(job().tell(ShellJob::TakeTerminal), 0);
  EXPECT_TRUE(test::same_modes(job().modes(), job().user_modes())) << "stopped with " << test::modes_text(job().modes());
  ASSERT_EQ(job().tell(ShellJob::Foreground), 0);
  EXPECT_TRUE(job().await_echo(false)) << "the input is not hidden again";
  job().type("typed after fg\n\x04");
  status = job().await_change();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << job().screen;
  EXPECT_EQ(job().screen.find("typed"), std::string::npos) << "shown: " << job().screen;
  EXPECT_TRUE(test::same_modes(job().modes(), job().user_modes())) << test::modes_text(job().modes());
  EXPECT_EQ(sent_secret("Password"), "typed after fg");
}

// The name a test shows for `sig`: "SIGUSR1", "SIGRTMIN+3".
std::string signal_name(int sig) {
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
  return std::string("SIG") + ::sigabbrev_np(sig);
}

// Every signal whose default action ends the process still ends it while a
// secret is typed, by that signal and without a core (which could hold what
// was typed), and the terminal is given back first: a user whose session
// sends SIGUSR1 or SIGALRM must not be left at a terminal without echo and
// line editing. A signal the process ignores stays ignored and the read
// goes on.
TEST_F(SecretAtATerminal, EveryEndingSignalGivesTheTerminalBack) {
  std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE,
                              SIGUSR1, SIGSEGV, SIGUSR2, SIGALRM,   SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM,
                              SIGPROF, SIGIO,   SIGPWR,  SIGSYS,    SIGPIPE, SIGXFSZ};
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) signals.push_back(sig);
  const auto among = [](const std::vector<int>& set, int sig) {
    return std::find(set.begin(), set.end(), sig) != set.end();
  };
  // Ignored by the program from its start: a write past a closed pipe or a
  // file-size limit is an error it reports.
  const std::vector<int> ignored_by_the_program = {SIGPIPE, SIGXFSZ};
  // The sanitizer build's runtime has its own handlers for these faults,
  // which report where the program was; they get the signal once the
  // terminal is back.
#if defined(__SANITIZE_ADDRESS__)
  const std::vector<int> sanitizer_faults = {SIGSEGV, SIGBUS, SIGFPE};
#else
  const std::vector<int> sanitizer_faults;
#endif
  for (int sig : signals) {
    SCOPED_TRACE(signal_name(sig));
    // What this test process ignores, the program inherits ignored (nohup).
    struct sigaction here {};
    ::sigaction(sig, nullptr, &here);
    const bool ignored = here.sa_handler == SIG_IGN || among(ignored_by_the_program, sig);
    ASSERT_TRUE(start({"put", "credential", "GitHub", "--password-file", "-"}));
    ASSERT_TRUE(job().await_echo(false)) << job().screen;
    const std::size_t calls_before = vault_->calls().size();
    job().type("typed before ");
    ASSERT_EQ(::kill(job().pid(), sig), 0);
    if (ignored) job().type("and after\n\x04");
    const int status = job().await_change();
    if (ignored) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << job().screen;
      EXPECT_EQ(sent_secret("Password"), "typed before and after");
    } else if (among(sanitizer_faults, sig)) {
      EXPECT_NE(job().screen.find("AddressSanitizer"), std::string::npos) << "status " << status << ": "
                                                                          << job().screen;
      EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0)) << "status " << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status << ": " << job().screen;
    }
    EXPECT_FALSE(WIFSIGNALED(status) && WCOREDUMP(status)) << "a core was written";
    if (!ignored) {
      EXPECT_EQ(vault_->calls().size(), calls_before) << "sent to the vault";
    }
    EXPECT_TRUE(test::same_modes(job().modes(), job().user_modes())) << test::modes_text(job().modes());
  }
}

// Keys typed while the program starts meet the terminal in the user's
// canonical mode, which makes lines of them as they come: an end of input
// (Ctrl-D) among them is kept as a mark, not as a byte. Whatever the
// terminal holds when the program takes it over is read first with that
// meaning: no byte the user did not type is stored, and no read waits for
// input given already.
TEST_F(SecretAtATerminal, KeysTypedAheadAreReadAsTyped) {
  struct Case {
    const char* name;
    std::string ahead;  // typed before the program runs
    std::string after;  // typed once it has taken the terminal
    std::string secret;
  } cases[] = {
      {"a line and the end of input", "agent-secret\n\x04", "", "agent-secret"},
      // A value of several lines keeps the line end that closes it.
      {"two lines and the end of input", "agent line one\nline two\n\x04", "", "agent line one\nline two\n"},
      {"the end of input after part of a line, then at a line start", "agent-secret\x04\x04", "", "agent-secret"},
      {"a line corrected with the terminal's keys", "agent-wrong\x15" "agent-secretX\x7f\n\x04", "",
       "agent-secret"},
      {"part of a line, finished after", "agent-", "secret\n\x04", "agent-secret"},
      {"part of a line handed over with Ctrl-D, finished after", "agent-\x04", "secret\n\x04", "agent-secret"},
      {"a line, the end of input after", "agent-secret\n", "\x04", "agent-secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::StartCue cue(home_.string());
    ASSERT_TRUE(cue.ready());
    ASSERT_TRUE(start({"put", "credential", "T", "--password-file", "-"}, 0, &cue));
    job().type(c.ahead);
    // The terminal echoes keys as it takes them in, and takes the keys of
    // one write in one piece: once their echo shows, all of them wait in
    // the terminal.
    ASSERT_TRUE(job().await_screen("agent")) << job().screen;
    ASSERT_TRUE(cue.give());
    if (!c.after.empty()) {
      ASSERT_TRUE(job().await_echo(false)) << job().screen;
      job().type(c.after);
    }
    const int status = job().await_change();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << job().screen;
    if (!job().ended()) continue;  // it waits for input given already: nothing more to look at
    EXPECT_EQ(job().stdout_text(), "OK: Created: T\n");
    EXPECT_EQ(sent_secret("Password"), c.secret);
    EXPECT_TRUE(test::same_modes(job().modes(), job().user_modes())) << test::modes_text(job().modes());
  }
}

// A stop drops the line being typed, as the terminal flushes its input on
// a stop; a terminal set to keep it (NOFLSH) keeps it, as its own line
// editing would.
TEST_F(SecretAtATerminal, StopKeepsTheLineBeingTypedOnlyWhereTheTerminalDoes) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "noflsh" : "flsh");
    ASSERT_TRUE(start({"put", "credential", "GitHub", "--password-file", "-"}, keep ? NOFLSH : 0));
    ASSERT_TRUE(job().await_echo(false)) << job().screen;
    job().type("kept line\nhalf ");
    // Taken by the job before the stop: what it has not read yet the
    // terminal itself flushes or keeps. The terminal passes typed bytes on
    // to its input a moment after they are typed.
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 2000 && job().unread_input() != 0; ++i) std::this_thread::sleep_for(5ms);
    job().type("\x1a");
    int status = job().await_change();
    ASSERT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTSTP) << "status " << status;
    ASSERT_EQ(job().tell(ShellJob::TakeTerminal), 0);
    ASSERT_EQ(job().tell(ShellJob::Foreground), 0);
    ASSERT_TRUE(job().await_echo(false)) << "the input is not hidden again";
    job().type("typed after fg\n\x04");
    status = job().await_change();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << job().screen;
    EXPECT_TRUE(test::same_modes(job().modes(), job().user_modes())) << test::modes_text(job().modes());
    EXPECT_EQ(sent_secret("Password"), keep ? "kept line\nhalf typed after fg\n" : "kept line\ntyped after fg\n");
  }
}

}  // namespace
}  // namespace pellucor
