// The keys an agent sends through tmux reach the program as typed: the
// command line, Enter, the secret and Enter in one `tmux send-keys`, and
// Ctrl-D in the next, into a real interactive bash and zsh in a tmux pane.
// The shell's line editor reads only its command line; the terminal hands
// the secret's line over unedited once the shell turns canonical mode back
// on, and the Ctrl-D comes after it, edited by the terminal. The program
// stores the secret and ends, every time, without waiting for a Ctrl-D it
// was sent already.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/enrolled_cli.h"
#include "tests/support/real_shell.h"
#include "tests/support/tmux_server.h"

namespace pellucor {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::ShellKind;

// Generous: a passing run ends in well under a second; one that waits for
// keys given already is killed at the deadline.
constexpr auto kDeadline = 20s;
constexpr int kRuns = 5;

// Words that need no quotes are left as they are.
std::string quoted(const std::string& word) {
  if (word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./=:+,@%-") ==
      std::string::npos) {
    return word;
  }
  std::string out = "'";
  for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

class TmuxSendKeys : public testing::EnrolledCli, public ::testing::WithParamInterface<ShellKind> {
 protected:
  // The shell of the pane, run by `env -i` with the environment the
  // program needs and nothing of the test's own shell settings.
  std::vector<std::string> shell_command() {
    std::vector<std::string> command{"/usr/bin/env", "-i"};
    for (const char* name : {"PATH", "LANG", "LC_ALL", "LC_CTYPE", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) command.push_back(std::string(name) + "=" + value);
    }
    command.push_back("PS1=tmux-keys$ ");
    command.push_back("HISTFILE=/dev/null");
    command.push_back("TERM=xterm");
    for (const auto& [name, value] : options({}).env) {
      if (value) command.push_back(name + "=" + *value);
    }
    if (GetParam() == ShellKind::bash) {
      command.insert(command.end(), {"/bin/bash", "--norc", "--noprofile", "-i"});
    } else {
      command.insert(command.end(), {"/bin/zsh", "-f", "-i"});
    }
    return command;
  }
};

TEST_P(TmuxSendKeys, SecretAndCtrlDSentWithTheCommandAreStored) {
  test::TmuxServer tmux((home_ / "tmux.sock").string(), shell_command());
  ASSERT_TRUE(tmux.started()) << tmux.trouble();
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1) + " of " + std::to_string(kRuns));
    ASSERT_TRUE(tmux.await_shell_reading(kDeadline)) << "the shell does not read its command line: "
                                                     << tmux.screen();
    const std::string title = "T" + std::to_string(run);
    const std::filesystem::path status_file = home_ / ("status-" + title);
    const std::string command = quoted(PELLUCOR_CLI_PATH) + " put credential " + title +
                                " --password-file -; echo $? > " + quoted(status_file.string());
    const std::size_t calls_before = actions().size();
    ASSERT_TRUE(tmux.send_keys({command, "Enter", "agent-secret", "Enter"}));
    ASSERT_TRUE(tmux.send_keys({"C-d"}));

    std::string status;
    for (const auto end = Clock::now() + kDeadline; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
      status = file_text(status_file);
      if (!status.empty() && status.back() == '\n') break;
    }
    if (status.empty() || status.back() != '\n') {
      const std::string screen = tmux.screen();
      tmux.kill_job_in_front();
      FAIL() << "no exit status within " << kDeadline.count()
             << " s: the program waited for keys it was sent already, and was killed; the pane showed:\n"
             << screen;
    }
    EXPECT_EQ(status, "0\n") << tmux.screen();
    const std::vector<std::string> calls = actions();
    EXPECT_EQ(std::count(calls.begin() + static_cast<std::ptrdiff_t>(calls_before), calls.end(), "entry.upsert"), 1);
    EXPECT_EQ(sent_secret("Password"), "agent-secret");
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, TmuxSendKeys, ::testing::Values(ShellKind::bash, ShellKind::zsh),
                         [](const ::testing::TestParamInfo<ShellKind>& info) {
                           return std::string(test::shell_name(info.param));
                         });

}  // namespace
}  // namespace pellucor
