// What the terminal already holds when the program starts gives the same
// result as the same keys typed after the prompt. Each state is built on
// purpose (tests/support/held_keys): keys a shell's line editor left unread,
// which the terminal hands over unedited as one line once the shell turns
// canonical mode back on (the keys of `tmux send-keys 'cmd' Enter 'secret'
// Enter`); keys typed while the program starts, which the terminal edits
// into lines, keeping an end of input (Ctrl-D) as a NUL that marks it; and
// keys typed once the program has taken the terminal.
//
// The one difference allowed is the terminal's own: a line typed ahead
// keeps at most 4,095 bytes, so a line of that many typed ahead may have
// been cut, and is refused with one error line, nothing stored. Keys
// handed over unedited are never cut: the terminal holds 4,095 of them and
// the rest come once the program reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/enrolled_cli.h"
#include "tests/support/enrolment.h"
#include "tests/support/held_keys.h"

namespace pellucor {
namespace {

using test::HeldKeys;
using test::HeldRun;
using test::ShellKind;

using test::kBlobCut;
using test::kStdinCut;

std::string marked(std::size_t size) { return test::marked_text(size); }

enum class Command { Put, Init };

// init's keys name the enrolment's parts; each run gets its own enrolment.
constexpr char kBlob[] = "<blob>";
constexpr char kLongBlob[] = "<long blob>";
constexpr char kKey[] = "<key>";
// Every byte given before the program starts, in whole lines.
constexpr int kAllOfThem = -1;

struct Row {
  const char* name;
  Command command;
  HeldKeys keys;
  // What the terminal holds in whole lines when the program starts.
  int unread;
  // What put stores as the Password (nullopt: an entry without one).
  std::optional<std::string> password;
  // The refusal of a line the terminal may have cut, or nullptr.
  const char* refusal = nullptr;
  tcflag_t user_input_modes = 0;
};

const Row kRows[] = {
    // The states a terminal holds keys in, as it hands them over once
    // canonical mode is off.
    // "b\nc\0\0": two ends of input, the first closing a half line.
    {"TypedAheadLinesAndEndsOfInput", Command::Put, {"", "a\x7f" "b\rc\x04\x04", ""}, 3, "b\nc"},
    // "agent-secret\r\0"
    {"HandedOverLineCtrlDTypedAfter", Command::Put, {"agent-secret\r", "\x04", ""}, 13, "agent-secret"},
    // "agent-secret\r\x04"
    {"HandedOverLineAndCtrlD", Command::Put, {"agent-secret\r\x04", "", ""}, 14, "agent-secret"},
    // "abd", no line yet
    {"TypedAheadHalfLine", Command::Put, {"", "abc\x7f" "d", "\r\x04"}, 0, "abd"},
    // 4,095 bytes and "\n": the rest of the line is gone.
    {"TypedAheadLongLine", Command::Put, {"", marked(5000) + "\r", "\x04"}, 4096, marked(5000), kStdinCut},
    // 4,095 bytes, no line yet.
    {"TypedAheadLongHalfLine", Command::Put, {"", marked(5000), "\r\x04"}, 0, marked(5000), kStdinCut},
    // 4,095 bytes as a line; the rest come once the program reads.
    {"HandedOverLongChunk", Command::Put, {marked(5000), "\r\x04", ""}, 4095, marked(5000)},
    {"HandedOverLongLineAndCtrlD", Command::Put, {marked(5000) + "\r\x04", "", ""}, 4095, marked(5000)},
    // "abcd\n": "abc" handed over, then "d\n", the line the terminal
    // edited; the erase cannot reach back into "abc", and need not here.
    {"HandedOverHalfLineFinishedTyped", Command::Put, {"abc", "de\x7f\r\x04", ""}, 5, "abcd"},

    // The terminal's editing keys, the user's own.
    {"TypedAheadErase", Command::Put, {"", "agent-secrex\x7ft\r\x04", ""}, 13, "agent-secret"},
    {"HandedOverErase", Command::Put, {"agent-secrex\x7ft\r", "\x04", ""}, 15, "agent-secret"},
    {"TypedAheadWordErase", Command::Put, {"", "agent-secret junk\x17\x7f\r\x04", ""}, 13, "agent-secret"},
    {"HandedOverWordErase", Command::Put, {"agent-secret junk\x17\x7f\r", "\x04", ""}, 20, "agent-secret"},
    {"TypedAheadKill", Command::Put, {"", "wrong\x15" "agent-secret\r\x04", ""}, 13, "agent-secret"},
    {"HandedOverKill", Command::Put, {"wrong\x15" "agent-secret\r", "\x04", ""}, 19, "agent-secret"},
    {"TypedAheadUtf8Erase", Command::Put, {"", "agent-s\xc3\xa9" "cr\xc3\xa9\x7f" "et\r\x04", ""}, 14,
     "agent-s\xc3\xa9" "cret", nullptr, IUTF8},
    {"HandedOverUtf8Erase", Command::Put, {"agent-s\xc3\xa9" "cr\xc3\xa9\x7f" "et\r", "\x04", ""}, 17,
     "agent-s\xc3\xa9" "cret", nullptr, IUTF8},

    // Line ends: Enter, and a line feed as a harness sends it.
    {"TypedAheadCrLine", Command::Put, {"", "agent-secret\r\x04", ""}, 13, "agent-secret"},
    {"TypedAheadLfLine", Command::Put, {"", "agent-secret\n\x04", ""}, 13, "agent-secret"},
    {"HandedOverLfLine", Command::Put, {"agent-secret\n\x04", "", ""}, 14, "agent-secret"},
    // A value of several lines keeps the line end that closes it.
    {"HandedOverTwoLines", Command::Put, {"line1\rline2\r", "\x04", ""}, 12, "line1\nline2\n"},

    // Lines near what the terminal holds.
    // A line that fills the terminal: a Ctrl-D typed after it waits until
    // the program reads, and comes in before or after the program has
    // taken the terminal, as the kernel gets to it; typed once the program
    // has taken the terminal, it comes after.
    {"HandedOverLine4094", Command::Put, {marked(4094) + "\r", "\x04", ""}, 4095, marked(4094)},
    {"HandedOverLine4094CtrlDOnceTaken", Command::Put, {marked(4094) + "\r", "", "\x04"}, 4095, marked(4094)},
    {"HandedOverLine4095", Command::Put, {marked(4095) + "\r", "\x04", ""}, 4095, marked(4095)},
    {"HandedOverTwoLinesFillingTheTerminal", Command::Put,
     {marked(2000) + "\r" + marked(2093) + "\r", "\x04", ""}, 4095, marked(2000) + "\n" + marked(2093) + "\n"},
    {"HandedOverTwoLinesFillingTheTerminalCtrlDOnceTaken", Command::Put,
     {marked(2000) + "\r" + marked(2093) + "\r", "", "\x04"}, 4095, marked(2000) + "\n" + marked(2093) + "\n"},
    {"TypedAheadLine4094", Command::Put, {"", marked(4094) + "\r", "\x04"}, 4095, marked(4094)},
    {"TypedAheadLine4095", Command::Put, {"", marked(4095) + "\r", "\x04"}, 4096, marked(4095), kStdinCut},

    // Ctrl-D before, inside and after the keys handed over. At the start
    // of a line it ends the input: nothing typed, no Password.
    {"CtrlDStartsTheChunk", Command::Put, {"\x04" "agent-secret\r", "", ""}, 14, std::nullopt},
    {"CtrlDInsideTheChunk", Command::Put, {"agent-\x04secret\r\x04", "", ""}, 15, "agent-secret"},
    {"CtrlDOnceTaken", Command::Put, {"agent-secret\r", "", "\x04"}, 13, "agent-secret"},
    {"CtrlDTypedAheadFirst", Command::Put, {"", "\x04" "agent-secret\r\x04", ""}, 13, std::nullopt},

    // init's two lines, the blob shown and the key hidden.
    {"InitTypedAhead", Command::Init, {"", "<blob>\r<key>\r", ""}, kAllOfThem, std::nullopt},
    {"InitHandedOver", Command::Init, {"<blob>\r<key>\r", "", ""}, kAllOfThem, std::nullopt},
    {"InitBlobHandedOverKeyTypedAhead", Command::Init, {"<blob>\r", "<key>\r", ""}, kAllOfThem, std::nullopt},
    {"InitKeyOnceTaken", Command::Init, {"<blob>\r", "", "<key>\r"}, kAllOfThem, std::nullopt},
    {"InitLongBlobTypedAhead", Command::Init, {"", "<long blob>\r<key>\r", ""}, 4096, std::nullopt, kBlobCut},
    {"InitLongBlobHandedOver", Command::Init, {"<long blob>\r<key>\r", "", ""}, 4095, std::nullopt},
};

// One row at the terminal a shell's line editor held: bash's or zsh's
// modes. Rows with nothing handed over run once: no shell left keys.
struct Cell {
  const Row* row;
  ShellKind shell;
};

std::string cell_name(const Cell& cell) {
  if (cell.row->keys.unedited.empty()) return cell.row->name;
  return std::string(cell.row->name) + (cell.shell == ShellKind::bash ? "_Bash" : "_Zsh");
}

void PrintTo(const Cell& cell, std::ostream* os) { *os << cell_name(cell); }

std::vector<Cell> every_cell() {
  std::vector<Cell> cells;
  for (const Row& row : kRows) {
    cells.push_back({&row, ShellKind::bash});
    if (!row.keys.unedited.empty()) cells.push_back({&row, ShellKind::zsh});
  }
  return cells;
}

std::string replaced(std::string text, const std::string& name, const std::string& value) {
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
    text.replace(at, name.size(), value);
  }
  return text;
}

// The error lines: each "PL-NNNN: " the terminal showed, to the end of its
// line (the echo of keys typed ahead may stand before it on the screen; a
// blob's echo holds "PL-" but never a colon).
std::vector<std::string> error_lines(const std::string& screen) {
  std::vector<std::string> lines;
  for (std::size_t at = screen.find("PL-"); at != std::string::npos; at = screen.find("PL-", at + 1)) {
    const bool code = screen.size() > at + 9 && screen.compare(at + 7, 2, ": ") == 0 &&
                      std::all_of(screen.begin() + static_cast<std::ptrdiff_t>(at + 3),
                                  screen.begin() + static_cast<std::ptrdiff_t>(at + 7),
                                  [](char c) { return c >= '0' && c <= '9'; });
    if (code) lines.push_back(screen.substr(at, screen.find_first_of("\r\n", at) - at));
  }
  return lines;
}

// What a run came to: its exit status, error lines and what it kept.
struct Outcome {
  int exit_status = -1;  // -1: ended by a signal, or killed at the deadline
  std::vector<std::string> errors;
  // put: the Password of its entry.upsert ("<no field Password>"), or
  // "<nothing stored>"; init: "enrolled" or "not enrolled".
  std::string kept;

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "exit " << o.exit_status << ", errors [";
  for (const std::string& e : o.errors) os << e << ";";
  os << "], kept " << o.kept.size() << " bytes: ";
  if (o.kept.size() <= 100) return os << test::described(o.kept);
  return os << test::described(o.kept.substr(0, 40)) << " \u2026 " << test::described(o.kept.substr(o.kept.size() - 40));
}

class TerminalStates : public testing::EnrolledCli, public ::testing::WithParamInterface<Cell> {
 protected:
  // The keys of `keys` with init's parts filled in from a fresh enrolment
  // of the fixture's agent (with a replica for the long blob, which makes
  // the blob longer than the terminal holds).
  HeldKeys with_enrolment(HeldKeys keys) const {
    testing::EnrolledAgent agent = agent_;
    const testing::Enrolment short_one = testing::mint_enrolment(agent);
    agent.replica_host = "127.0.0.1:1";
    agent.replica_pub = agent.pop_pub;
    const testing::Enrolment long_one = testing::mint_enrolment(agent);
    const bool long_blob = keys.all().find(kLongBlob) != std::string::npos;
    EXPECT_LT(short_one.blob.size() + short_one.key.size() + 2, static_cast<std::size_t>(test::kTerminalHolds));
    EXPECT_GT(long_one.blob.size(), static_cast<std::size_t>(test::kTerminalHolds));
    const testing::Enrolment& e = long_blob ? long_one : short_one;
    for (std::string* part : {&keys.unedited, &keys.typed_ahead, &keys.once_taken}) {
      *part = replaced(replaced(replaced(*part, kLongBlob, e.blob), kBlob, e.blob), kKey, e.key);
    }
    return keys;
  }

  test::RunOptions command(const Row& row, const std::string& title) {
    test::RunOptions o = row.command == Command::Put
                             ? options({"put", "credential", title, "--password-file", "-"})
                             : options({"init"});
    o.cwd = home_.string();
    return o;
  }

  Outcome outcome(const Row& row, const HeldRun& run, std::size_t upserts_before) {
    Outcome o;
    if (run.status && WIFEXITED(*run.status)) o.exit_status = WEXITSTATUS(*run.status);
    o.errors = error_lines(run.screen);
    if (row.command == Command::Init) {
      o.kept = std::filesystem::exists(config_path()) ? "enrolled" : "not enrolled";
      if (o.exit_status == 0) {
        EXPECT_EQ(run.out.rfind("OK: Enrolled.", 0), 0u) << run.out;
      }
      return o;
    }
    const std::vector<std::string> calls = actions();
    const auto upserts = static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "entry.upsert"));
    o.kept = upserts == upserts_before ? "<nothing stored>" : sent_secret("Password");
    EXPECT_LE(upserts, upserts_before + 1);
    return o;
  }

  // Runs the row's command with `keys` given as `held` (the state) or,
  // without it, all typed after the prompt.
  Outcome run_row(const Row& row, const HeldKeys& keys, const std::string& title, bool held) {
    if (row.command == Command::Init) std::filesystem::remove(config_path());  // not enrolled yet
    const std::vector<std::string> calls = actions();
    const auto upserts = static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "entry.upsert"));
    const test::HeldTerminal terminal{GetParam().shell, row.user_input_modes, home_.string()};
    int unread = row.unread;
    if (unread == kAllOfThem) unread = static_cast<int>(keys.unedited.size() + keys.typed_ahead.size());
    const HeldRun run = held ? test::run_with_held_keys(command(row, title), terminal, keys, unread)
                             : test::run_with_keys_after_the_prompt(command(row, title), terminal, keys.all());
    EXPECT_EQ(run.trouble, "") << "the terminal was not brought into the state";
    if (!run.trouble.empty()) return {};
    const Outcome o = outcome(row, run, upserts);
    last_screen_ = test::screen_tail(run.screen, 600);
    return o;
  }

  std::string last_screen_;
};

TEST_P(TerminalStates, SameResultAsTypedAfterThePrompt) {
  const Row& row = *GetParam().row;
  const HeldKeys keys = row.command == Command::Init ? with_enrolment(row.keys) : row.keys;
  SCOPED_TRACE("handed over unedited \"" + test::described(keys.unedited) + "\", typed ahead \"" +
               test::described(keys.typed_ahead) + "\", typed once taken \"" + test::described(keys.once_taken) +
               "\"");

  const Outcome held = run_row(row, keys, "T", true);
  const std::string held_screen = last_screen_;
  const Outcome after = run_row(row, row.command == Command::Init ? with_enrolment(row.keys) : keys, "A", false);
  const std::string after_screen = last_screen_;

  // The same keys after the prompt: the whole value, whatever its length.
  Outcome expected{0, {}, row.password.value_or("<no field Password>")};
  if (row.command == Command::Init) expected.kept = "enrolled";
  EXPECT_EQ(after, expected) << "typed after the prompt; the terminal showed:\n" << after_screen;

  if (row.refusal != nullptr) {
    EXPECT_EQ(held, (Outcome{1, {row.refusal}, row.command == Command::Init ? "not enrolled" : "<nothing stored>"}))
        << "a line typed ahead that the terminal may have cut; the terminal showed:\n"
        << held_screen;
  } else {
    EXPECT_EQ(held, after) << "held by the terminal; the terminal showed:\n" << held_screen;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, TerminalStates, ::testing::ValuesIn(every_cell()),
                         [](const ::testing::TestParamInfo<Cell>& info) { return cell_name(info.param); });

}  // namespace
}  // namespace pellucor
