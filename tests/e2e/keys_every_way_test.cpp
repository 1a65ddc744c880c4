// The same keys give the same result whichever way they reach the program
// through a real interactive shell (bash and zsh):
// - after the prompt: written once the program has taken the terminal;
// - with the command: the command line, Enter and the keys in one write, as
//   `tmux send-keys 'pellucor-cli …' Enter 'agent-secret' Enter C-d` or the
//   send() of a send-then-expect harness (with "\n" line ends) gives them.
//   The shell's line editor reads only the command line; what the terminal
//   holds of the rest when the shell turns canonical mode back on comes to
//   the program's first canonical read as one unedited chunk (bash:
//   "agent-secret\r\x04"; zsh, which leaves CR-to-NL on:
//   "agent-secret\n\x04"). Of more keys than a page or so the terminal takes
//   the rest in later: in canonical mode (edited and echoed by the terminal)
//   when the shell has turned it on first, and past its 4 KiB only as the
//   program reads;
// - typed ahead: written while the program is still starting, the terminal
//   in canonical mode, which edits them as they come.
// The one difference allowed: typed ahead, a line of 4,095 bytes or more
// reaches the program cut to the 4,095 the terminal holds in canonical mode
// (the same bytes whether the line had 4,095 or more), and is refused with
// one error line rather than stored or used cut.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/enrolled_cli.h"
#include "tests/support/enrolment.h"
#include "tests/support/held_keys.h"
#include "tests/support/job_shell.h"
#include "tests/support/real_shell.h"

namespace pellucor {
namespace {

using test::RealShell;
using test::ShellKind;
using test::screen_tail;

enum class Way { AfterThePrompt, WithTheCommand, WithTheCommandLf, TypedAhead };

const char* way_name(Way way) {
  switch (way) {
    case Way::AfterThePrompt: return "AfterThePrompt";
    case Way::WithTheCommand: return "WithTheCommand";
    case Way::WithTheCommandLf: return "WithTheCommandLf";
    case Way::TypedAhead: return "TypedAhead";
  }
  return "";
}

// The longest line the terminal keeps in canonical mode, its line end
// included, is 4,096 bytes.
constexpr std::size_t kCanonicalLine = 4095;
using test::kBlobCut;
using test::kStdinCut;

// 10,000 bytes of printable text in which a cut shows where it fell.
std::string long_line() { return test::marked_text(10000); }

enum class Command {
  Put,            // put credential T --password-file -
  Init,           // init, blob and key at the prompts
  InitLongBlob,   // the same with a blob longer than the terminal's line (an agent with a replica)
};

// The keys are written as tmux sends them: Enter "\r", Ctrl-D "\x04",
// BSpace "\x7f", C-w "\x17".
struct Row {
  const char* name;
  Command command;
  std::string keys;  // put's; init's are the blob, Enter, the key, Enter
  // What put stores as the Password: nullopt, an entry without one.
  std::optional<std::string> password;
  // The refusal when the keys are typed ahead (a line too long for the
  // terminal's canonical mode), or nullptr.
  const char* cut_refusal = nullptr;
};

const Row kRows[] = {
    {"Line", Command::Put, "agent-secret\r\x04", "agent-secret"},
    // An empty value is no value: the entry is created without it.
    {"EnterAlone", Command::Put, "\r\x04", std::nullopt},
    {"Corrected", Command::Put, "agent-secrex\x7ft junk\x17\x7f\r\x04", "agent-secret"},
    // Ctrl-D within a line hands over what is typed so far; the line goes on.
    {"CtrlDWithinTheLine", Command::Put, "agent-\x04secret\r\x04", "agent-secret"},
    {"LongLine", Command::Put, long_line() + "\r\x04", long_line(), kStdinCut},
    {"Init", Command::Init, "", std::nullopt},
    {"InitLongBlob", Command::InitLongBlob, "", std::nullopt, kBlobCut},
};

// The longest line of `keys`, its line end not counted.
std::size_t longest_line(const std::string& keys) {
  std::size_t longest = 0;
  for (std::size_t start = 0; start <= keys.size();) {
    const std::size_t end = std::min(keys.find('\r', start), keys.size());
    longest = std::max(longest, end - start);
    start = end + 1;
  }
  return longest;
}

// The keys a terminal in canonical mode takes in before anybody reads: all
// of them when they fit in its 4,095 bytes, else those up to the end of the
// line that fills them (a longer line is cut to fit). The rest waits for
// the program to read.
std::string taken_in_ahead(const std::string& keys) {
  std::size_t held = 0;
  for (std::size_t start = 0; start < keys.size();) {
    const std::size_t end = std::min(keys.find('\r', start), keys.size() - 1);
    held += end + 1 - start;
    if (held > kCanonicalLine) return keys.substr(0, end + 1);
    start = end + 1;
  }
  return keys;
}

// The last run of printable keys (its last 16 at most): the terminal's
// echo shows it once it has taken it in. Empty when there is none.
std::string echo_tail(const std::string& keys) {
  std::string run;
  bool in_run = false;
  for (const char c : keys) {
    const bool printable = c >= 0x20 && c < 0x7f;
    if (printable && !in_run) run.clear();
    if (printable) run += c;
    in_run = printable;
  }
  return run.size() > 16 ? run.substr(run.size() - 16) : run;
}

// The error lines (those that start with "PL-") the terminal showed.
std::vector<std::string> error_lines(const std::string& screen) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < screen.size();) {
    const std::size_t end = std::min(screen.find_first_of("\r\n", start), screen.size());
    if (screen.compare(start, 3, "PL-") == 0) lines.push_back(screen.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// One cell of the table: a row's keys given one way at one shell.
struct Cell {
  ShellKind shell;
  Way way;
  const Row* row;
};

std::string cell_name(const Cell& cell) {
  std::string shell = test::shell_name(cell.shell);
  shell[0] = static_cast<char>(shell[0] - 'a' + 'A');
  return shell + "_" + way_name(cell.way) + "_" + cell.row->name;
}

void PrintTo(const Cell& cell, std::ostream* os) { *os << cell_name(cell); }

std::vector<Cell> every_cell() {
  std::vector<Cell> cells;
  for (const ShellKind shell : {ShellKind::bash, ShellKind::zsh}) {
    for (const Way way : {Way::AfterThePrompt, Way::WithTheCommand, Way::WithTheCommandLf, Way::TypedAhead}) {
      for (const Row& row : kRows) cells.push_back({shell, way, &row});
    }
  }
  return cells;
}

class KeysEveryWay : public testing::EnrolledCli, public ::testing::WithParamInterface<Cell> {
 protected:
  // init's keys for an enrolment of the fixture's agent; with a long blob,
  // one with a replica.
  std::string init_keys(bool long_blob) const {
    testing::EnrolledAgent agent = agent_;
    if (long_blob) {
      agent.replica_host = "127.0.0.1:1";
      agent.replica_pub = agent.pop_pub;
    }
    const testing::Enrolment enrolment = testing::mint_enrolment(agent);
    return enrolment.blob + "\r" + enrolment.key + "\r";
  }

  // Starts `cli_args` at the shell and gives it `keys` the way `way` says.
  void deliver(RealShell& shell, Way way, const std::vector<std::string>& cli_args, const std::string& keys) {
    const test::RunOptions cli = test::cli_options(cli_args);
    if (way == Way::WithTheCommand || way == Way::WithTheCommandLf) {
      std::vector<std::string> words{cli.program};
      words.insert(words.end(), cli.args.begin(), cli.args.end());
      std::string sent = RealShell::command_line(words) + "\r" + keys;
      if (way == Way::WithTheCommandLf) std::replace(sent.begin(), sent.end(), '\r', '\n');
      ASSERT_TRUE(shell.write_once(sent)) << "the terminal did not take the keys in one write";
      return;
    }
    // The program is held back until the cue: the job is /bin/sh waiting
    // for it, which then executes the program in its own place, so that
    // the job in front is the same before and after.
    cue_ = std::make_unique<test::StartCue>(home_.string());
    ASSERT_TRUE(cue_->ready());
    const test::RunOptions held = cue_->held(cli);
    std::vector<std::string> words{held.program};
    words.insert(words.end(), held.args.begin(), held.args.end());
    ASSERT_TRUE(shell.write_once(RealShell::command_line(words) + "\r"));
    ASSERT_TRUE(shell.await_job(/*canonical=*/true)) << "the shell did not start the job: " << screen_tail(shell.screen);
    if (way == Way::TypedAhead) {
      const std::size_t from = shell.screen.size();
      ASSERT_TRUE(shell.write_once(keys));
      // The terminal takes in the keys of one write a page at a time, in
      // order, and echoes what it has taken in. Once the echo of the last
      // printable keys it takes, and of the line end after them, shows,
      // and a line (or what Ctrl-D handed over) waits to be read, they are
      // in.
      const std::string tail = echo_tail(taken_in_ahead(keys));
      ASSERT_TRUE(shell.await([&] {
        const std::size_t run = shell.screen.find(tail, from);
        return shell.unread_input() > 0 && run != std::string::npos &&
               shell.screen.find("\r\n", run + tail.size()) != std::string::npos;
      })) << "the terminal did not take the keys in: " << screen_tail(shell.screen);
      ASSERT_TRUE(cue_->give());
    } else {
      ASSERT_TRUE(cue_->give());
      ASSERT_TRUE(shell.await_job_reading())
          << "the program did not take the terminal: " << screen_tail(shell.screen);
      ASSERT_TRUE(shell.write_once(keys)) << "the terminal did not take the keys in one write";
    }
  }

  std::unique_ptr<test::StartCue> cue_;  // kept until the program has read it
};

TEST_P(KeysEveryWay, SameKeysSameResult) {
  const Cell& cell = GetParam();
  const Row& row = *cell.row;
  std::vector<std::string> args{"put", "credential", "T", "--password-file", "-"};
  std::string keys = row.keys;
  if (row.command != Command::Put) {
    std::filesystem::remove(config_path());  // not enrolled yet
    args = {"init"};
    keys = init_keys(row.command == Command::InitLongBlob);
  }
  ASSERT_EQ(longest_line(keys) >= kCanonicalLine, row.cut_refusal != nullptr)
      << "the longest line has " << longest_line(keys) << " bytes";
  const bool refused = cell.way == Way::TypedAhead && row.cut_refusal != nullptr;

  test::RunOptions environment = options({});
  environment.cwd = home_.string();
  RealShell shell(cell.shell, environment);
  ASSERT_TRUE(shell.started()) << "no " << test::shell_name(cell.shell) << " to run (scripts/setup installs it)";
  ASSERT_TRUE(shell.await_prompt()) << "no prompt: " << screen_tail(shell.screen);
  ASSERT_NO_FATAL_FAILURE(deliver(shell, cell.way, args, keys));
  const std::optional<int> status = shell.await_status();
  ASSERT_TRUE(status) << "no exit status within " << RealShell::kDeadline.count()
                      << " ms: the program waited for keys given already, and was killed; the terminal showed: "
                      << screen_tail(shell.screen);
  const std::string shown = screen_tail(shell.screen);
  EXPECT_EQ(*status, refused ? 1 : 0) << shown;
  EXPECT_TRUE(shell.no_keys_left_for_the_shell()) << "keys left for the shell: " << screen_tail(shell.screen);

  const std::vector<std::string> calls = actions();
  const auto upserts = std::count(calls.begin(), calls.end(), "entry.upsert");
  const bool enrolled = std::filesystem::exists(config_path());
  if (refused) {
    EXPECT_THAT(error_lines(shell.screen), ::testing::ElementsAre(row.cut_refusal));
    if (row.command == Command::Put) {
      EXPECT_EQ(upserts, 0) << "sent a Password of " << sent_secret("Password").size() << " bytes";
    } else {
      EXPECT_FALSE(enrolled);
    }
    return;
  }
  EXPECT_THAT(error_lines(shell.screen), ::testing::IsEmpty());
  if (row.command == Command::Put) {
    EXPECT_NE(shell.screen.find("OK: Created: T"), std::string::npos) << shown;
    EXPECT_EQ(upserts, 1);
    const std::string sent = sent_secret("Password");
    const std::string expected = row.password.value_or("<no field Password>");
    EXPECT_TRUE(sent == expected) << "stored " << sent.size() << " bytes: " << screen_tail(sent, 200)
                                  << "\nexpected " << expected.size() << " bytes; the first difference at byte "
                                  << std::mismatch(sent.begin(), sent.end(), expected.begin(), expected.end())
                                             .first - sent.begin();
  } else {
    EXPECT_NE(shell.screen.find("Enrolled."), std::string::npos) << shown;
    EXPECT_TRUE(enrolled);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, KeysEveryWay, ::testing::ValuesIn(every_cell()),
                         [](const ::testing::TestParamInfo<Cell>& info) { return cell_name(info.param); });

}  // namespace
}  // namespace pellucor
