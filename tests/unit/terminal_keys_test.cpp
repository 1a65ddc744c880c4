// The terminal reader against the terminal itself. Each row sets a fresh
// pseudo-terminal's modes, types keys on it and lets /bin/cat read them in
// canonical mode: what cat writes out is what the kernel's own line editing
// makes of those keys. The reader turns canonical mode off and edits by
// itself, so that no line is cut at the kernel's line buffer; it must still
// end with the same bytes, whether the keys come while it reads or were typed
// before it started (the kernel then holds them, already edited), and give
// the terminal's modes back as they were.
//
// Keys in the rows, as the pseudo-terminal has them unless the row remaps
// them: ^? \x7f erase, ^U \x15 kill, ^W \x17 word erase, ^V \x16 literal
// next, ^R \x12 reprint, ^D \x04 end of input. Echo is on unless a row takes
// it off; whatever the terminal shows is read and dropped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/terminal_reader.h"
#include "tests/support/process.h"
#include "tests/support/pty.h"

namespace pellucor {
namespace {

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// How long cat or the reader may take over a few dozen keys before the test
// gives up on it: far more than either needs, so that only a reader waiting
// for keys that never come meets it.
constexpr std::chrono::milliseconds kGiveUp{10000};

// Changes to a fresh pseudo-terminal's modes.
using Modes = void (*)(termios&);

struct Row {
  const char* name;
  Modes modes;
  std::string keys;  // typed, ending with the end of input
  std::string cat;   // what cat reads: the terminal's own editing
  // The first line of `cat` ends at a line end of its own (not at the
  // end-of-line keys or mid-line end of input, which cat's output does not
  // show), so a line read is compared with it too.
  bool line = false;
  // What is read of the keys typed before the read (the whole text, and the
  // line), where the terminal's own editing cannot be told from keys: its
  // mark of an end of input is a NUL, so a NUL typed as data reads as one;
  // a control character typed after literal-next, and a line feed it
  // translated to CR, are edited again as keys. Unset: what cat reads.
  std::optional<std::string> ahead = std::nullopt;
  std::optional<std::string> ahead_line = std::nullopt;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

void no_change(termios&) {}

// The same keys read with and without UTF-8: an erase takes the whole last
// character or its last byte; a word erase goes by the kernel's Latin-1 idea
// of a letter, for UTF-8 the class of a character's lead byte (0xD7, which
// leads Hebrew letters, is not a letter there).
const std::string kUtf8Keys =
    "caf\xC3\xA9\x7f\x7f"
    "e\n"
    "Gr\xC3\xBC\xC3\x9F"
    "e aus K\xC3\xB6"
    "ln\x17"
    "Bonn\n"
    "key \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D\x17"
    "x\n\x04";

const std::string kReprintKeys =
    "abc\x12"
    "def\x12"
    "\n\x04";

const Row kRows[] = {
    {"WordEraseAfterPunctuation", no_change,
     "correct-horse-battery\x17"
     "staple\n"
     "user@example.com\x17"
     "org\n\x04",
     "correct-horse-staple\nuser@example.org\n", true},
    {"WordEraseOverTrailingBlanks", no_change,
     "one two \t \x17"
     "three\n"
     "say hi!  \x17"
     "there\n\x04",
     "one three\nsay there\n", true},
    {"Utf8CharactersUnderIutf8", [](termios& t) { t.c_iflag |= IUTF8; }, kUtf8Keys,
     "cae\n"
     "Gr\xC3\xBC\xC3\x9F"
     "e aus Bonn\n"
     "x\n",
     true},
    {"Utf8BytesWithoutIutf8", [](termios& t) { t.c_iflag &= ~static_cast<tcflag_t>(IUTF8); }, kUtf8Keys,
     "cafe\n"
     "Gr\xC3\xBC\xC3\x9F"
     "e aus K\xC3\xB6"
     "Bonn\n"
     "x\n",
     true},
    {"ReprintIsNotStored", no_change, kReprintKeys, "abcdef\n", true},
    {"ReprintWithoutEchoIsData", [](termios& t) { t.c_lflag &= ~static_cast<tcflag_t>(ECHO); }, kReprintKeys,
     "abc\x12"
     "def\x12"
     "\n",
     true},
    {"RemappedEditingKeys",
     [](termios& t) {
       t.c_cc[VERASE] = 0x08;
       t.c_cc[VKILL] = 0x18;
       t.c_cc[VWERASE] = 0x02;
     },
     "drop me\x18"
     "keep\x7f\x15\x17"
     " one\x02"
     "two\x08"
     "o\n\x04",
     "keep\x7f\x15\x17"
     " two\n",
     true},
    {"DisabledKeysAreNeverSpecial",
     [](termios& t) {
       t.c_cc[VERASE] = _POSIX_VDISABLE;
       t.c_cc[VKILL] = _POSIX_VDISABLE;
       t.c_cc[VWERASE] = _POSIX_VDISABLE;
       t.c_cc[VLNEXT] = _POSIX_VDISABLE;
     },
     "a\0b\x7f\x15\x17\x16"
     "c\n\x04"s,
     "a\0b\x7f\x15\x17\x16"
     "c\n"s,
     true, "ab\x7f\x15\x17\x16"
     "c\n", "a"},
    {"CrIsDataWithoutIcrnl", [](termios& t) { t.c_iflag &= ~static_cast<tcflag_t>(ICRNL); },
     "one\rtwo\n\x04", "one\rtwo\n", true},
    {"CrIsDroppedUnderIgncr", [](termios& t) { t.c_iflag |= IGNCR; },
     "a\rb\x16\r"
     "c\n\x04",
     "ab\rc\n", true, "abc\n", "abc"},
    {"NlIsCrUnderInlcr", [](termios& t) { t.c_iflag |= INLCR; },
     "one\ntwo\x16\n"
     "three\r\x04",
     "one\rtwo\nthree\n", false, "one\ntwo\nthree\n"},
    {"CrLfIsTwoLineEnds", no_change, "one\r\ntwo\r\n\x04", "one\n\ntwo\n\n", true},
    {"EolAndEol2EndLinesAndAreKept",
     [](termios& t) {
       t.c_cc[VEOL] = ',';
       t.c_cc[VEOL2] = 0x1d;
     },
     "a,\x7f\x7f"
     "b\x1d\x7f"
     "c\n\x04",
     "a,b\x1d"
     "c\n"},
    {"LiteralNext", no_change,
     "a\x16\x7f\x16\x15"
     "b\x16\x17"
     "c\x16\r"
     "d\x16\n"
     "e\x16\x04\x16\x16\x16\x12"
     "\n\x04",
     "a\x7f\x15"
     "b\x17"
     "c\rd\ne\x04\x16\x12"
     "\n",
     false, "c\nd\ne\x12\n"},
    {"WithoutIextenWordEraseLiteralNextReprintAndEol2AreData",
     [](termios& t) {
       t.c_lflag &= ~static_cast<tcflag_t>(IEXTEN);
       t.c_cc[VEOL2] = 0x1d;
     },
     "one two\x17"
     "x\x16"
     "y\x12"
     "z\x1d\x7f"
     "\n\x04",
     "one two\x17"
     "x\x16"
     "y\x12"
     "z\n"},
    {"EndOfInputInMidLineHandsTheLineOver", no_change,
     "abc\x04\x7f\x7f"
     "d\x04\x15"
     "e\n"
     "f\x04\x04",
     "abcde\nf"},
    {"RemappedEndOfInput", [](termios& t) { t.c_cc[VEOF] = 0x01; },
     "a\x04"
     "b\x01\x7f"
     "c\n\x01",
     "a\x04"
     "bc\n"},
    {"EditingKeysDoNothingOnAnEmptyLine", no_change,
     "\x7f\x15\x17"
     "wrong\x15"
     "one\n\x7f\x15\x17"
     "two\n\x04",
     "one\ntwo\n", true},
};

// A fresh pseudo-terminal in the row's modes. The slave stays open while the
// object lives, so the modes hold for whoever opens it after.
class Terminal {
 public:
  explicit Terminal(Modes change) {
    if (pty_.master() < 0) return;
    slave_ = ::open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0 || ::tcgetattr(slave_, &set_) != 0) return;
    change(set_);
    ok_ = ::tcsetattr(slave_, TCSANOW, &set_) == 0 && ::tcgetattr(slave_, &set_) == 0;
  }
  ~Terminal() {
    if (slave_ >= 0) ::close(slave_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool ok() const { return ok_; }
  int slave() const { return slave_; }
  const std::string& slave_path() const { return pty_.slave_path(); }
  int take_master() { return pty_.release_master(); }
  // True when the terminal is in the modes it was set to.
  bool modes_as_set() const {
    termios now{};
    return ::tcgetattr(slave_, &now) == 0 && test::same_modes(now, set_);
  }

 private:
  test::PseudoTerminal pty_;
  int slave_ = -1;
  termios set_{};
  bool ok_ = false;
};

// The person at the terminal: types `keys` on the master, at once or once
// the reader has turned canonical mode off, and reads whatever the terminal
// shows as it comes, so that echo never fills up and blocks. A reader still not
// done at the deadline gets the terminal hung up (the master closed), so that
// one waiting for keys that never come returns instead of hanging the test.
class Keyboard {
 public:
  enum class When { Now, OnceCanonicalModeIsOff };

  Keyboard(int master, std::string keys, When when)
      : master_(master), thread_([this, keys = std::move(keys), when] { run(keys, when); }) {}
  ~Keyboard() {
    done();
    if (master_ >= 0) ::close(master_);
  }
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  // The reader is done: no more keys, and the terminal stays up.
  void done() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool hung_up() const { return hung_up_; }
  // What the terminal showed; complete once done() has returned.
  const std::string& screen() const { return screen_; }

 private:
  void run(const std::string& keys, When when) {
    const auto deadline = Clock::now() + kGiveUp;
    termios t{};
    while (when == When::OnceCanonicalModeIsOff && !done_ && Clock::now() < deadline &&
           ::tcgetattr(master_, &t) == 0 && (t.c_lflag & ICANON) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    std::size_t typed = 0;
    while (!done_) {
      if (Clock::now() >= deadline) {
        ::close(std::exchange(master_, -1));
        hung_up_ = true;
        return;
      }
      const short want = typed < keys.size() ? POLLIN | POLLOUT : POLLIN;
      pollfd p{master_, want, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      if ((p.revents & POLLOUT) != 0) {
        const ssize_t n = ::write(master_, keys.data() + typed, keys.size() - typed);
        if (n > 0) typed += static_cast<std::size_t>(n);
      }
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !read_screen()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    // What the terminal showed before the reader returned is there by now.
    while (read_screen()) {
    }
  }

  bool read_screen() {
    char shown[4096];
    const ssize_t n = ::read(master_, shown, sizeof shown);
    if (n <= 0) return false;
    screen_.append(shown, static_cast<std::size_t>(n));
    return true;
  }

  int master_;
  std::atomic<bool> done_{false};
  std::atomic<bool> hung_up_{false};
  std::string screen_;
  std::thread thread_;  // last: it starts once the rest is set
};

struct CatRun {
  ::testing::AssertionResult read_the_row = ::testing::AssertionSuccess();
  std::string screen;  // the terminal's own echo of the keys
};

// Runs cat on a fresh terminal in the row's modes with the row's keys typed:
// its output must be the row's literal, else the row (or this harness)
// misstates what the terminal does, and the reader's tests say nothing.
CatRun run_cat(const Row& row) {
  CatRun run;
  Terminal terminal(row.modes);
  if (!terminal.ok()) {
    run.read_the_row = ::testing::AssertionFailure() << "no pseudo-terminal in the row's modes";
    return run;
  }
  Keyboard keyboard(terminal.take_master(), row.keys, Keyboard::When::Now);
  test::RunOptions cat;
  cat.program = "/bin/cat";
  cat.stdin_file = terminal.slave_path();
  cat.timeout = kGiveUp;
  const test::RunResult result = test::run_process(cat);
  keyboard.done();
  run.screen = keyboard.screen();
  if (!result.exited_with(0)) {
    run.read_the_row = ::testing::AssertionFailure() << "cat did not end well (exit " << result.exit_code
                                                     << ", signal " << result.term_signal << "): " << result.err;
  } else if (result.out != row.cat) {
    run.read_the_row = ::testing::AssertionFailure() << "cat read " << ::testing::PrintToString(result.out)
                                                     << ", the row says " << ::testing::PrintToString(row.cat);
  }
  return run;
}

::testing::AssertionResult cat_reads_the_row(const Row& row) { return run_cat(row).read_the_row; }

// Waits until the terminal has taken every key typed on the master. In
// canonical mode it edits keys as they arrive, so then it holds the bytes
// cat would read (`size`: its ends of input are not counted). The poll
// pushes what the master wrote through to the line discipline; the count is
// taken under the terminal's lock, so none of the keys is half taken.
bool terminal_holds(int slave, std::size_t size) {
  pollfd p{slave, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(kGiveUp.count())) <= 0) return false;
  for (const auto end = Clock::now() + kGiveUp; Clock::now() < end;) {
    int held = -1;
    if (::ioctl(slave, FIONREAD, &held) != 0) return false;
    if (held >= 0 && static_cast<std::size_t>(held) == size) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

enum class Typed { WhileReading, BeforeReading };

using Read = std::function<std::optional<std::expected<SecureString, CliError>>(int slave)>;

struct ReaderRun {
  std::string outcome;  // the bytes read, or what went wrong
  std::string screen;  // what the terminal showed meanwhile
  bool hung_up = false;
  bool modes_given_back = false;
};

// Reads the row's keys with `read` on a fresh terminal in the row's modes,
// typed at `typed`.
ReaderRun run_reader(const Row& row, Typed typed, const Read& read) {
  ReaderRun run;
  Terminal terminal(row.modes);
  if (!terminal.ok()) {
    run.outcome = "(no pseudo-terminal in the row's modes)";
    return run;
  }
  Keyboard keyboard(terminal.take_master(), row.keys,
                    typed == Typed::BeforeReading ? Keyboard::When::Now : Keyboard::When::OnceCanonicalModeIsOff);
  if (typed == Typed::BeforeReading && !terminal_holds(terminal.slave(), row.cat.size())) {
    run.outcome = "(the terminal did not take the keys before the read)";
    return run;
  }
  const auto result = read(terminal.slave());
  keyboard.done();
  run.screen = keyboard.screen();
  run.hung_up = keyboard.hung_up();
  if (!result) {
    run.outcome = "(the terminal was not taken)";
  } else if (!result->has_value()) {
    run.outcome = "(refused: " + format_cli_error(result->error()) + ")";
  } else {
    run.outcome = std::string((*result)->view());
  }
  run.modes_given_back = !run.hung_up && terminal.modes_as_set();
  return run;
}

std::optional<std::expected<SecureString, CliError>> read_text(int slave) {
  return read_terminal_text(slave, TerminalInputMode::Hidden, "stdin");
}

std::optional<std::expected<SecureString, CliError>> read_shown_text(int slave) {
  return read_terminal_text(slave, TerminalInputMode::Shown, "stdin");
}

std::optional<std::expected<SecureString, CliError>> read_line(int slave) {
  return TerminalSession(slave).read_line("", "enrollment blob", TerminalInputMode::Shown);
}

void expect_read_as_cat(const ReaderRun& run, const std::string& cat) {
  // A reader that was still waiting at the end of input saw no end there:
  // what it says after the hang-up is beside the point.
  if (run.hung_up) {
    ADD_FAILURE() << "still reading " << kGiveUp.count() << " ms after the keys were typed, so the terminal "
                  << "was hung up; cat read " << ::testing::PrintToString(cat);
    return;
  }
  EXPECT_EQ(run.outcome, cat);
  EXPECT_TRUE(run.modes_given_back) << "the terminal's modes were not given back as they were";
}

class TerminalKeys : public ::testing::TestWithParam<Row> {};

TEST_P(TerminalKeys, CatReadsWhatTheRowSays) { EXPECT_TRUE(cat_reads_the_row(GetParam())); }

TEST_P(TerminalKeys, TextTypedWhileReadingIsReadAsCatReadsIt) {
  ASSERT_TRUE(cat_reads_the_row(GetParam()));
  expect_read_as_cat(run_reader(GetParam(), Typed::WhileReading, read_text), GetParam().cat);
}

TEST_P(TerminalKeys, TextTypedBeforeReadingIsReadAsCatReadsIt) {
  ASSERT_TRUE(cat_reads_the_row(GetParam()));
  expect_read_as_cat(run_reader(GetParam(), Typed::BeforeReading, read_text), GetParam().ahead.value_or(GetParam().cat));
}

// A shown read echoes the keys itself, and must show what the terminal's own
// echo shows for them: characters, ^X forms, erasures, reprints.
TEST_P(TerminalKeys, ShownTextTypedWhileReadingIsEchoedAsTheTerminalEchoesIt) {
  const CatRun cat = run_cat(GetParam());
  ASSERT_TRUE(cat.read_the_row);
  const ReaderRun run = run_reader(GetParam(), Typed::WhileReading, read_shown_text);
  expect_read_as_cat(run, GetParam().cat);
  EXPECT_EQ(run.screen, cat.screen);
}

std::string row_name(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Rows, TerminalKeys, ::testing::ValuesIn(kRows), row_name);

// The line read: cat's first line, without its line end.
class TerminalLineKeys : public TerminalKeys {};

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST_P(TerminalLineKeys, LineTypedWhileReadingIsCatsFirstLine) {
  ASSERT_TRUE(cat_reads_the_row(GetParam()));
  expect_read_as_cat(run_reader(GetParam(), Typed::WhileReading, read_line), first_line(GetParam().cat));
}

TEST_P(TerminalLineKeys, LineTypedBeforeReadingIsCatsFirstLine) {
  ASSERT_TRUE(cat_reads_the_row(GetParam()));
  expect_read_as_cat(run_reader(GetParam(), Typed::BeforeReading, read_line),
                     GetParam().ahead_line.value_or(first_line(GetParam().cat)));
}

std::vector<Row> line_rows() {
  std::vector<Row> rows;
  for (const Row& row : kRows) {
    if (row.line) rows.push_back(row);
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, TerminalLineKeys, ::testing::ValuesIn(line_rows()), row_name);

}  // namespace
}  // namespace pellucor
