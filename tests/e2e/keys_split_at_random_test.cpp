// The command line and its keys, sent to a real interactive shell (bash and
// zsh) in pieces split at random points with random gaps between them, give
// what the same keys typed after the prompt give. Where a split falls
// decides which keys the shell's line editor leaves unread, which the
// terminal edits while the program starts, and which the program reads
// itself; the result must not depend on it. The seeds are fixed, so a
// failure can be run again: it shows its seed and the pieces.
//
// An erase typed after keys the terminal has handed over already cannot
// reach back into them: the terminal drops it. That is the terminal's own
// limit, so no split parts an erase from the keys it erases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/enrolled_cli.h"
#include "tests/support/held_keys.h"
#include "tests/support/job_shell.h"
#include "tests/support/real_shell.h"

namespace pellucor {
namespace {

using test::RealShell;
using test::ShellKind;
using test::screen_tail;

struct Row {
  const char* name;
  std::string keys;  // after the command line and its Enter
  std::string password;
};

const Row kRows[] = {
    {"Line", "agent-secret\r\x04", "agent-secret"},
    {"TwoLines", "line1\rline2\r\x04", "line1\nline2\n"},
    {"Corrected", "agent-secrex\x7ft junk\x17\x7f\r\x04", "agent-secret"},
};

const std::uint32_t kSeeds[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct Cell {
  ShellKind shell;
  const Row* row;
  std::uint32_t seed;
};

std::string cell_name(const Cell& cell) {
  return std::string(test::shell_name(cell.shell)) + "_" + cell.row->name + "_Seed" + std::to_string(cell.seed);
}

void PrintTo(const Cell& cell, std::ostream* os) { *os << cell_name(cell); }

std::vector<Cell> every_cell() {
  std::vector<Cell> cells;
  for (const ShellKind shell : {ShellKind::bash, ShellKind::zsh}) {
    for (const Row& row : kRows) {
      for (const std::uint32_t seed : kSeeds) cells.push_back({shell, &row, seed});
    }
  }
  return cells;
}

// The points in `keys` where a split would part an erase (DEL, Ctrl-W,
// Ctrl-U) from a key it erases, as the terminal's canonical mode erases:
// a split at p sends keys[p] first in the next piece.
std::vector<bool> splits_parting_an_erase(const std::string& keys) {
  std::vector<bool> parting(keys.size() + 1, false);
  std::vector<std::size_t> line;  // where the keys of the line being typed stand
  const auto is_word = [&](std::size_t at) {
    const auto c = static_cast<unsigned char>(keys[at]);
    return std::isalnum(c) != 0 || c == '_';
  };
  for (std::size_t at = 0; at < keys.size(); ++at) {
    const char c = keys[at];
    std::optional<std::size_t> first_erased;
    if (c == '\x7f' && !line.empty()) {
      first_erased = line.back();
      line.pop_back();
    } else if (c == '\x17') {
      bool seen_word = false;
      while (!line.empty() && (is_word(line.back()) || !seen_word)) {
        seen_word = seen_word || is_word(line.back());
        first_erased = line.back();
        line.pop_back();
      }
    } else if (c == '\x15' && !line.empty()) {
      first_erased = line.front();
      line.clear();
    } else if (c == '\r' || c == '\n' || c == '\x04') {
      line.clear();
    } else {
      line.push_back(at);
    }
    if (first_erased) {
      for (std::size_t p = *first_erased + 1; p <= at; ++p) parting[p] = true;
    }
  }
  return parting;
}

// One way to send `sent`: the points it is split at, and the pause before
// each piece after the first.
struct Split {
  std::vector<std::size_t> points;
  std::vector<int> gaps_ms;
};

// Random points of `size` bytes, only where `allowed`, with gaps of 0 to
// 20 ms: at most one within the command line (its first `command` bytes,
// Enter the last), where the shell's line editor takes any split alike, and
// one to four from its Enter on. mt19937 gives the same numbers everywhere;
// they are taken straight, not through a distribution.
Split random_split(std::uint32_t seed, std::size_t size, std::size_t command, const std::vector<bool>& allowed) {
  std::mt19937 random(seed);
  Split split;
  if (random() % 2 == 0) split.points.push_back(1 + random() % (command - 2));
  std::vector<std::size_t> candidates;
  for (std::size_t p = command - 1; p < size; ++p) {
    if (allowed[p]) candidates.push_back(p);
  }
  for (std::size_t more = 1 + random() % 4; more > 0 && !candidates.empty(); --more) {
    const std::size_t pick = random() % candidates.size();
    split.points.push_back(candidates[pick]);
    candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(pick));
  }
  std::sort(split.points.begin(), split.points.end());
  for (std::size_t i = 0; i < split.points.size(); ++i) split.gaps_ms.push_back(static_cast<int>(random() % 21));
  return split;
}

std::string shown(const Split& split) {
  std::string out = "split at";
  for (std::size_t i = 0; i < split.points.size(); ++i) {
    out += " " + std::to_string(split.points[i]) + " (after " + std::to_string(split.gaps_ms[i]) + " ms)";
  }
  return out;
}

struct Outcome {
  std::optional<int> status;  // nullopt: waited for keys given already, killed
  std::string password;

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "exit status ";
  if (o.status) {
    os << *o.status;
  } else {
    os << "none (killed)";
  }
  return os << ", Password \"" << test::described(o.password) << "\"";
}

class KeysSplitAtRandom : public testing::EnrolledCli, public ::testing::WithParamInterface<Cell> {
 protected:
  std::vector<std::string> words(const test::RunOptions& cli) const {
    std::vector<std::string> out{cli.program};
    out.insert(out.end(), cli.args.begin(), cli.args.end());
    return out;
  }

  test::RunOptions environment() {
    test::RunOptions o = options({});
    o.cwd = home_.string();
    return o;
  }

  Outcome outcome(const std::optional<int>& status, std::size_t calls_before) {
    const std::vector<std::string> calls = actions();
    const bool stored =
        std::count(calls.begin() + static_cast<std::ptrdiff_t>(calls_before), calls.end(), "entry.upsert") == 1;
    return {status, stored ? sent_secret("Password") : "<nothing stored>"};
  }

  // The keys typed once the program has taken the terminal.
  Outcome after_the_prompt(const std::string& title, const std::string& keys) {
    RealShell shell(GetParam().shell, environment());
    EXPECT_TRUE(shell.started() && shell.await_prompt()) << screen_tail(shell.screen);
    test::StartCue cue(home_.string());
    EXPECT_TRUE(cue.ready());
    const std::size_t calls_before = actions().size();
    const test::RunOptions held = cue.held(test::cli_options({"put", "credential", title, "--password-file", "-"}));
    EXPECT_TRUE(shell.write_once(RealShell::command_line(words(held)) + "\r"));
    EXPECT_TRUE(shell.await_job(/*canonical=*/true)) << screen_tail(shell.screen);
    EXPECT_TRUE(cue.give());
    EXPECT_TRUE(shell.await_job_reading()) << screen_tail(shell.screen);
    EXPECT_TRUE(shell.write_once(keys));
    return outcome(shell.await_status(), calls_before);
  }
};

TEST_P(KeysSplitAtRandom, SameResultAsTypedAfterThePrompt) {
  const Cell& cell = GetParam();
  const Row& row = *cell.row;

  const std::string command =
      RealShell::command_line(words(test::cli_options({"put", "credential", "S", "--password-file", "-"}))) + "\r";
  const std::string sent = command + row.keys;
  std::vector<bool> allowed(sent.size() + 1, true);
  const std::vector<bool> parting = splits_parting_an_erase(row.keys);
  for (std::size_t p = 0; p < parting.size(); ++p) allowed[command.size() + p] = !parting[p];
  const Split split = random_split(cell.seed, sent.size(), command.size(), allowed);
  SCOPED_TRACE("seed " + std::to_string(cell.seed) + ", " + shown(split) + " of \"" + test::described(sent) +
               "\" (the keys start at " + std::to_string(command.size()) + ")");

  RealShell shell(cell.shell, environment());
  ASSERT_TRUE(shell.started()) << "no " << test::shell_name(cell.shell) << " to run (scripts/setup installs it)";
  ASSERT_TRUE(shell.await_prompt()) << "no prompt: " << screen_tail(shell.screen);
  const std::size_t calls_before = actions().size();
  std::size_t from = 0;
  for (std::size_t i = 0; i <= split.points.size(); ++i) {
    const std::size_t to = i < split.points.size() ? split.points[i] : sent.size();
    ASSERT_TRUE(shell.write_once(sent.substr(from, to - from))) << "the terminal did not take a piece in one write";
    from = to;
    if (i < split.points.size()) shell.await([] { return false; }, std::chrono::milliseconds(split.gaps_ms[i]));
  }
  const Outcome split_up = outcome(shell.await_status(), calls_before);
  const std::string split_screen = screen_tail(shell.screen);

  const Outcome typed_after = after_the_prompt("A", row.keys);
  EXPECT_EQ(typed_after, (Outcome{0, row.password})) << "typed after the prompt";
  EXPECT_EQ(split_up, typed_after) << "sent in pieces; the terminal showed:\n" << split_screen;
}

INSTANTIATE_TEST_SUITE_P(Seeds, KeysSplitAtRandom, ::testing::ValuesIn(every_cell()),
                         [](const ::testing::TestParamInfo<Cell>& info) { return cell_name(info.param); });

}  // namespace
}  // namespace pellucor
