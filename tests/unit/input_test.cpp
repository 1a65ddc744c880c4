/*
 * Tests for the program's input readers: bounded reads of files and standard input, single-line
 * reads from standard input, UTF-8 fault messages, option and key parsing, and reads at a terminal
 * with echo and line editing done by the reader itself. InputTest gives each test a scratch
 * directory and puts standard input back afterwards, so tests can replace fd 0 with files through
 * set_stdin. HiddenInputTest puts a pseudo-terminal's slave on fd 0. paste_when_whole_line runs a
 * thread that writes to the master once the reader has turned canonical mode off, so the reader
 * sees the bytes the way a paste after the prompt arrives.
 */
#include "cli/input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>

#include "tests/support/pty.h"

namespace pellucor {
namespace {

namespace fs = std::filesystem;

// Every test gets its own temporary directory, and the real fd 0 is put back in TearDown even when
// a test replaced it.
class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so after it succeeds tmpl holds the path of the
    // directory it made.
    char tmpl[] = "/tmp/pellucor-input-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A duplicate of the original standard input, kept so TearDown can dup2 it back over whatever
    // set_stdin or HiddenInputTest::SetUp put on fd 0.
    saved_stdin_ = ::dup(STDIN_FILENO);
  }
  void TearDown() override {
    ::dup2(saved_stdin_, STDIN_FILENO);
    ::close(saved_stdin_);
    // Deletes every file write_file made, including the ones that stood in for standard input.
    fs::remove_all(dir_);
  }

  // Binary mode writes CR and bytes such as 0xff unchanged, which the UTF-8 and line-end tests
  // depend on.
  std::string write_file(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // A failed open is recorded as a non-fatal expectation and -1 is returned, so the reader under
  // test is the one that meets the bad descriptor.
  int open_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    return fd;
  }
  // Puts `content` on standard input (through a file, so size is no concern).
  void set_stdin(const std::string& content) {
    // The counter gives every call its own file, so an earlier call's content is never
    // overwritten. After dup2, fd 0 refers to the file and the extra descriptor can be closed.
    const int fd = open_file(write_file("stdin-" + std::to_string(++stdin_count_), content));
    ::dup2(fd, STDIN_FILENO);
    ::close(fd);
  }

  fs::path dir_;
  int saved_stdin_ = -1;
  int stdin_count_ = 0;
};

// Checks compare the exact rendered line, including its PL- code.
std::string error_line(const CliError& e) { return format_cli_error(e); }

TEST(Utf8ErrorText, ReportsTheFirstFaultLikeTheStandardLibrary) {
  struct Case {
    std::string bytes;
    std::string expected;  // empty: valid
  };
  // An empty expected string means the bytes are valid. Otherwise the count is the length of the
  // longest prefix that could still begin a valid sequence. For example, "\xe2\x82x" reports 2
  // bytes from index 0, because x breaks a three-byte sequence after two bytes. Overlong forms,
  // surrogates and values above U+10FFFF fail on their first byte. A sequence that is cut off by
  // the end of the data is reported as incomplete rather than invalid.
  const Case cases[] = {
      {"plain ascii", ""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", ""},
      {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"ab\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"ab\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"x\xf0\x9f\x98z", "invalid utf-8 sequence of 3 bytes from index 1"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xf0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    // The fault finder takes unsigned bytes, so the string's chars are viewed as uint8_t without
    // copying.
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    const auto got = utf8_error_text({p, c.bytes.size()});
    if (c.expected.empty()) {
      // Google Test evaluates the streamed message only when the check fails, so *got is
      // dereferenced only when a value is present.
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value()) << c.expected;
      EXPECT_EQ(*got, c.expected);
    }
  }
}

// The cap is inclusive: exactly MAX_INPUT_BYTES comes back whole, and one byte more is refused
// with PL-2110 naming the path that was passed in.
TEST_F(InputTest, FileAtTheCapIsReadWholeAndOneByteMoreIsRefused) {
  const std::string at_cap = write_file("at-cap", std::string(MAX_INPUT_BYTES, 'a'));
  auto ok = read_file_bounded(open_file(at_cap), at_cap);
  ASSERT_TRUE(ok.has_value()) << error_line(ok.error());
  EXPECT_EQ(ok->size(), MAX_INPUT_BYTES);

  const std::string over = write_file("over", std::string(MAX_INPUT_BYTES + 1, 'a'));
  auto refused = read_file_bounded(open_file(over), over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_line(refused.error()),
            "PL-2110: " + over + " exceeds 262144 bytes (refuse to buffer unbounded input)");
}

// The name in the error is the label the caller passed, not the real path. fcntl(F_GETFD)
// returning -1 shows that the reader closed the descriptor on both of these failures.
TEST_F(InputTest, FileReaderNamesTheFileAndAlwaysClosesIt) {
  const std::string bad = write_file("bad", "abc\xff");
  const int fd = open_file(bad);
  auto r = read_file_bounded(fd, "template.txt");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error_line(r.error()),
            "PL-2000: template.txt: not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3");
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);

  // A directory opens read-only without error, so the failure only appears at read time, as EISDIR
  // (os error 21), and is reported as PL-2111.
  const int dir_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  auto d = read_file_bounded(dir_fd, "folder");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(error_line(d.error()), "PL-2111: reading folder: Is a directory (os error 21)");
  EXPECT_EQ(::fcntl(dir_fd, F_GETFD), -1);
}

// The file path and "-" for standard input give the same result: every trailing CR and LF is
// removed, here "\r\n\n".
TEST_F(InputTest, TextSourceCutsTrailingLineEndsFromFilesAndStdinAlike) {
  const std::string path = write_file("secret", "s3cr3t\r\n\n");
  auto from_file = read_text_source(path);
  ASSERT_TRUE(from_file.has_value());
  EXPECT_EQ(from_file->view(), "s3cr3t");

  set_stdin("s3cr3t\r\n\n");
  auto from_stdin = read_text_source("-");
  ASSERT_TRUE(from_stdin.has_value());
  EXPECT_EQ(from_stdin->view(), "s3cr3t");

  // The whole-stdin reader itself hands back the input untouched.
  set_stdin("s3cr3t\r\n\n");
  auto raw = read_stdin_bounded();
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->view(), "s3cr3t\r\n\n");
}

// A missing path fails while opening, so the message says "opening" and carries errno 2.
TEST_F(InputTest, TextSourceReportsAFileThatCannotBeOpened) {
  const std::string missing = (dir_ / "missing").string();
  auto r = read_text_source(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error_line(r.error()),
            "PL-2111: opening " + missing + ": No such file or directory (os error 2)");
}

// The whole-stdin reader is refused under the name "stdin". An empty standard input is not an
// error and gives an empty value.
TEST_F(InputTest, StdinOverTheCapIsRefusedAsStdin) {
  set_stdin(std::string(MAX_INPUT_BYTES + 1, 'x'));
  auto r = read_stdin_bounded();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error_line(r.error()),
            "PL-2110: stdin exceeds 262144 bytes (refuse to buffer unbounded input)");

  set_stdin("");
  auto empty = read_stdin_bounded();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// Each line read consumes only up to its LF, so the bytes after the second line are still there
// for read_stdin_bounded. Only the LF is removed, which is why "BLOB\r" keeps its CR. At end of
// input the line reader returns an empty value rather than an error.
TEST_F(InputTest, LinesAreReadOneAtATimeLeavingTheRestUnread) {
  set_stdin("BLOB\r\nKEY\nrest of input\n");
  auto blob = read_stdin_line("enrollment blob");
  auto key = read_stdin_line("enrollment key");
  ASSERT_TRUE(blob.has_value());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(blob->view(), "BLOB\r");
  EXPECT_EQ(key->view(), "KEY");
  auto rest = read_stdin_bounded();
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->view(), "rest of input\n");

  auto at_end = read_stdin_line("enrollment key");
  ASSERT_TRUE(at_end.has_value());
  EXPECT_TRUE(at_end->empty());
}

// MAX_LINE_BYTES (65536) counts only the bytes before the LF. 65536 bytes are accepted with or
// without a following LF, and 65537 are refused. A line that ends inside a UTF-8 sequence
// ("k\xc3") is refused, with index 1 as the fault.
TEST_F(InputTest, LineLengthCapCountsBytesBeforeTheLineFeed) {
  set_stdin(std::string(MAX_LINE_BYTES, 'b') + "\n");
  auto with_newline = read_stdin_line("enrollment blob");
  ASSERT_TRUE(with_newline.has_value());
  EXPECT_EQ(with_newline->size(), MAX_LINE_BYTES);

  set_stdin(std::string(MAX_LINE_BYTES, 'b'));
  auto at_eof = read_stdin_line("enrollment blob");
  ASSERT_TRUE(at_eof.has_value());
  EXPECT_EQ(at_eof->size(), MAX_LINE_BYTES);

  set_stdin(std::string(MAX_LINE_BYTES + 1, 'b') + "\n");
  auto over = read_stdin_line("enrollment blob");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(error_line(over.error()), "PL-2006: enrollment blob exceeds 65536 bytes");

  set_stdin("k\xc3\n");
  auto bad = read_stdin_line("enrollment key");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(error_line(bad.error()),
            "PL-2006: enrollment key: not valid UTF-8: incomplete utf-8 byte sequence from index 1");
}

TEST(OptionValueString, TakesUtf8ValuesAndNamesTheOptionOtherwise) {
  // next_arg must be called first to move the parser onto the option; the value is then taken
  // either from the following argument or, as in the next case, from after '='.
  ArgParser ok({"--field", "caf\xc3\xa9"});
  ASSERT_TRUE(ok.next_arg().has_value());
  auto value = option_value_string(ok, "--field");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, "caf\xc3\xa9");

  ArgParser bad({"--field=ab\xff"});
  ASSERT_TRUE(bad.next_arg().has_value());
  auto refused = option_value_string(bad, "--field");
  ASSERT_FALSE(refused.has_value());
  // For option values the UTF-8 refusal names only the option and gives no byte position.
  EXPECT_EQ(error_line(refused.error()), "PL-2000: --field: not valid UTF-8");

  ArgParser missing({"--field"});
  ASSERT_TRUE(missing.next_arg().has_value());
  // The missing-value case goes through option_value_string_twin and names the option in the usual
  // form for a missing argument.
  auto none = option_value_string_twin(missing, "--field");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(error_line(none.error()), "PL-2000: missing argument for option '--field'");
}

TEST(NodeKeyOption, ReturnsTheTrimmedKeyOrNamesTheOption) {
  // Builds "04" followed by 1248 "ab" pairs, 2498 lowercase hex characters in all. The surrounding
  // spaces and LF are trimmed before the key is checked.
  std::string key = "04";
  while (key.size() < 2498) key += "ab";
  auto ok = parse_node_key_option("--pop-pub", "  " + key + "\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, key);

  // 64 hex characters are recognised as the retired key form and get their own message instead of
  // the general one.
  auto retired = parse_node_key_option("--pop-pub", std::string(64, 'a'));
  ASSERT_FALSE(retired.has_value());
  EXPECT_EQ(error_line(retired.error()),
            "PL-2000: --pop-pub: a retired X25519 key (64 hex); this build needs a P-256 + ML-KEM key");
  // The right length in uppercase hex is refused, because only lowercase hex is accepted.
  auto upper = parse_node_key_option("--replica-pub", "04" + std::string(2496, 'A'));
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(error_line(upper.error()),
            "PL-2000: --replica-pub: not a Pellucor channel key (lowercase hex of the right length)");
}

// A pseudo-terminal as standard input. It is not the test's controlling
// terminal, so no job control comes into play.
class HiddenInputTest : public InputTest {
 protected:
  // The base SetUp runs first so that TearDown restores fd 0 even when the test is skipped.
  // O_NOCTTY keeps the slave from becoming the controlling terminal. slave_ stays open as a second
  // handle to the same terminal for tcgetattr and FIONREAD.
  void SetUp() override {
    InputTest::SetUp();
    if (tty_.master() < 0) GTEST_SKIP() << "no pseudo-terminal";
    slave_ = ::open(tty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave_, 0);
    ::dup2(slave_, STDIN_FILENO);
  }
  // The slave is closed before the base class puts the saved standard input back on fd 0.
  void TearDown() override {
    if (slave_ >= 0) ::close(slave_);
    InputTest::TearDown();
  }

  // slave_ and fd 0 refer to the same terminal, so these are the modes the reader changes and
  // restores.
  termios modes() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave_, &t), 0);
    return t;
  }

  test::PseudoTerminal tty_;
  int slave_ = -1;
};

// Compares the four flag words and every control character, but not the line speeds.
bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// ECHOCTL off and VERASE 0x08 are the user's own settings, which the reader must keep while its
// mode is on and restore afterwards. The cases cover leaving by return, leaving by exception, and
// starting with echo already off.
TEST_F(HiddenInputTest, TerminalIsGivenBackExactlyAsItWasOnEveryWayOut) {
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
    termios before = modes();
    // Modes of the user's own besides echo, which must survive as well.
    before.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL);
    before.c_cc[VERASE] = 0x08;
    if (c.echo_before) {
      before.c_lflag |= ECHO;
    } else {
      before.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    }
    ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &before), 0);
    try {
      const TerminalInput changed(STDIN_FILENO, "");
      EXPECT_TRUE(changed);
      // The terminal's own line editing, echo and CR-to-NL off; everything
      // else as the user had it.
      const termios now = modes();
      const auto taken_local = static_cast<tcflag_t>(ICANON | ECHO);
      EXPECT_EQ(now.c_lflag & taken_local, 0u);
      // OR-ing in the taken bits on both sides makes the check pass only if ICANON and ECHO are
      // the sole local bits that differ. For example, ECHOCTL off before must still be off now.
      EXPECT_EQ(now.c_lflag | taken_local, before.c_lflag | taken_local);
      EXPECT_EQ(now.c_iflag | ICRNL, before.c_iflag | ICRNL);
      EXPECT_EQ(now.c_iflag & ICRNL, 0u);
      EXPECT_EQ(now.c_cc[VMIN], 1);
      EXPECT_EQ(now.c_cc[VERASE], 0x08);
      // Throwing inside the scope checks that the restore happens in the destructor during stack
      // unwinding, as well as on a normal return.
      if (c.throws) throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
    }
    EXPECT_TRUE(same_modes(modes(), before)) << "lflag " << std::hex << modes().c_lflag << " not "
                                             << before.c_lflag;
  }
}

// Seven signals get a shared earlier handler, and SIGHUP is ignored. While TerminalInput is
// active, SIGHUP must stay ignored. Once it is gone, each earlier handler must be back in place.
// The test finally resets everything to SIG_DFL so that later tests do not inherit these handlers.
TEST_F(HiddenInputTest, EarlierHandlersComeBackAndIgnoredSignalsStayIgnored) {
  // A single static function pointer, so every handler read back can be compared against the same
  // address.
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

// Writes `text` to the terminal once canonical mode is off, as a paste that
// follows the prompt does; when `pause_at` is within the text, it stops for
// `pause` there, as a paste over a slow link may.
std::thread paste_when_whole_line(int master, std::string text, std::size_t pause_at = std::string::npos,
                                  std::chrono::milliseconds pause = {}) {
  return std::thread([master, text = std::move(text), pause_at, pause]() mutable {
    // Waits up to about five seconds, in 1 ms steps, for ICANON to be cleared as seen through the
    // master, then writes anyway.
    for (int i = 0; i < 5000; ++i) {
      termios t{};
      if (::tcgetattr(master, &t) == 0 && (t.c_lflag & ICANON) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Given up on once nobody has read for a while, so that a reader that
    // stopped early fails its test instead of hanging it.
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    for (std::size_t done = 0; done < text.size();) {
      // The pause is taken once: clearing pause_at makes the following writes run to the end of
      // the text.
      if (done == pause_at && pause.count() > 0) {
        std::this_thread::sleep_for(pause);
        pause_at = std::string::npos;
      }
      // Before the pause point a write stops at pause_at. After it, each write runs to the end of
      // the text.
      const std::size_t end = done < pause_at ? std::min(pause_at, text.size()) : text.size();
      pollfd p{master, POLLOUT, 0};
      // If the master stays unwritable for five seconds, the thread stops writing instead of
      // blocking forever.
      if (::poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = ::write(master, text.data() + done, end - done);
      // With the master non-blocking, a full queue returns EAGAIN, which just means poll again.
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) & ~O_NONBLOCK);
  });
}

// A line read at the terminal: as long as it comes, ended where the
// terminal ends lines, and edited with the terminal's own characters.
TEST_F(HiddenInputTest, LineReadAtTheTerminalEndsAndEditsAsTheTerminalDoes) {
  // 20000 bytes is longer than a line the terminal would hold in canonical mode, so only the
  // reader's own editing can return it whole.
  const std::string long_line(20000, 'b');
  struct Case {
    const char* name;
    std::string pasted;
    std::string line;  // what is read; the rest stays for the next read
    std::string rest;
    cc_t erase = 0x7f;
    bool utf8 = true;
  } cases[] = {
      {"longer than the terminal's line", long_line + "\n", long_line, ""},
      {"carriage return", "blob\rnext\n", "blob", "next"},
      {"CR LF is one line end", "blob\r\nnext\r\n", "blob", "next"},
      {"end-of-input character", "blob\x04next\n", "blob", "next"},
      {"erase", "blobX\x7f\r", "blob", ""},
      {"the terminal's own erase", "blobX\x08\x7f\r", "blob\x7f", "", 0x08},
      {"erase takes a whole UTF-8 character", "bl\xc3\xa4\x7fob\r", "blob", ""},
      {"erase takes one byte without UTF-8", "b\xc3\xa4\x7f\x7f\r", "b", "", 0x7f, false},
      {"erase at the start of the line", "\x7f\x7f" "blob\r", "blob", ""},
      {"kill", "wrong\x15" "blob\r", "blob", ""},
      {"word erase", "one two  \x17three\r", "one three", ""},
      {"literal next", "a\x16\x7f\x16\x15\r", "a\x7f\x15", ""},
  };
  // In the "own erase" case, 0x08 removes X and 0x7f becomes an ordinary byte, giving "blob\x7f".
  // In "word erase", ^W removes the spaces and then "two", leaving "one " before "three".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    termios user = modes();
    user.c_lflag &= ~static_cast<tcflag_t>(ECHO);  // nothing to drain on the master
    user.c_lflag |= IEXTEN;
    user.c_cc[VERASE] = c.erase;
    user.c_cc[VKILL] = 0x15;
    user.c_cc[VWERASE] = 0x17;
    user.c_cc[VLNEXT] = 0x16;
    user.c_cc[VEOF] = 0x04;
    if (c.utf8) {
      user.c_iflag |= IUTF8;
    } else {
      user.c_iflag &= ~static_cast<tcflag_t>(IUTF8);
    }
    ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &user), 0);
    // The thread is started before the read, and it waits for canonical mode to go off, so the
    // bytes arrive after the reader has taken the terminal.
    std::thread paste = paste_when_whole_line(tty_.master(), c.pasted);
    auto line = read_terminal_line("", "enrollment blob");
    paste.join();
    ASSERT_TRUE(line.has_value());
    ASSERT_TRUE(line->has_value()) << format_cli_error(line->error());
    EXPECT_EQ(std::string_view(**line), c.line);
    EXPECT_TRUE(same_modes(modes(), user));
    // Reading the rest with a second reader shows that the first one consumed only up to its line
    // end and left the following bytes on the terminal.
    if (!c.rest.empty()) {
      auto rest = read_stdin_line_without_echo("", "enrollment key");
      ASSERT_TRUE(rest.has_value());
      ASSERT_TRUE(rest->has_value());
      EXPECT_EQ(std::string_view(**rest), c.rest);
    }
  }
}

// With echo on, the reader shows what is typed and takes an erased
// character off the screen, where the terminal would have shown "^?".
TEST_F(HiddenInputTest, ShownLineIsEchoedWithItsCorrections) {
  // With ECHO on, the reader does its own echo: the erased X is shown as backspace, space,
  // backspace, and the CR is shown as CR LF.
  termios user = modes();
  user.c_lflag |= ECHO;
  user.c_cc[VERASE] = 0x7f;
  ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &user), 0);
  std::thread paste = paste_when_whole_line(tty_.master(), "abX\x7f" "c\r");
  auto line = read_terminal_line("", "enrollment blob");
  paste.join();
  ASSERT_TRUE(line.has_value() && line->has_value());
  EXPECT_EQ(std::string_view(**line), "abc");
  // Collects what was written to the master over 200 ms, which is everything shown on the screen.
  const std::string screen = test::read_some(tty_.master(), std::chrono::milliseconds(200));
  EXPECT_EQ(screen, "abX\b \bc\r\n");
}

// A whole text typed at the terminal: every line however long, the editing
// of the line being typed (lines already ended are kept), and the end of
// input where the terminal puts it.
TEST_F(HiddenInputTest, TextReadAtTheTerminalIsWholeAndEdited) {
  // In "end of input in mid-line", ^D hands over "abc", so the two DELs after it have nothing to
  // erase and "d\n" follows, giving "abcd\n". In "lines ended before stay", ^U on the empty third
  // line leaves "one\ntwo\n" as it was.
  const std::string long_line(8000, 'p');
  struct Case {
    const char* name;
    std::string typed;
    std::string text;
  } cases[] = {
      {"a line past the terminal's line buffer", long_line + "\n\x04", long_line + "\n"},
      {"erase and kill", "wrongX\x7f\x15rightY\x7f\n\x04", "right\n"},
      {"lines ended before stay", "one\ntwX\x7fo\n\x15\x04", "one\ntwo\n"},
      {"end of input in mid-line hands the line over", "abc\x04\x7f\x7f" "d\n\x04", "abcd\n"},
      {"CR LF", "one\r\ntwo\r\n\x04", "one\ntwo\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    termios user = modes();
    user.c_lflag |= ECHO | IEXTEN;
    user.c_iflag |= ICRNL | IUTF8;
    user.c_cc[VERASE] = 0x7f;
    user.c_cc[VKILL] = 0x15;
    user.c_cc[VEOF] = 0x04;
    ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &user), 0);
    std::thread paste = paste_when_whole_line(tty_.master(), c.typed);
    // In Hidden mode nothing is echoed even though the user's modes have ECHO on; the check at the
    // end of the loop finds nothing written to the master.
    auto text = read_terminal_text(slave_, TerminalInputMode::Hidden, "stdin");
    paste.join();
    ASSERT_TRUE(text.has_value());
    ASSERT_TRUE(text->has_value()) << format_cli_error(text->error());
    EXPECT_EQ(std::string_view(**text), c.text);
    EXPECT_TRUE(same_modes(modes(), user));
    EXPECT_EQ(test::read_some(tty_.master(), std::chrono::milliseconds(50)), "") << "shown";
  }
}

// A paste over the cap is refused, and the rest of it, still arriving while
// the refusal is made (after a pause, too, as over a slow link), is thrown
// away: the next reader of the terminal (the shell) must get none of it.
TEST_F(HiddenInputTest, RefusedPasteLeavesNothingForTheNextReader) {
  // Each paste goes past its cap (262144 for a text, 65536 for a line) and ends with a shell
  // command. That command must not remain for the shell to run. The third case pauses at 280000,
  // after the cap has been crossed, so some bytes arrive only after the refusal.
  struct Case {
    const char* name;
    bool whole_text;
    std::size_t size;
    std::string error;
    std::size_t pause_at = std::string::npos;
  } cases[] = {
      {"text", true, 330000, "PL-2110: stdin exceeds 262144 bytes (refuse to buffer unbounded input)"},
      {"line", false, 100000, "PL-2006: enrollment blob exceeds 65536 bytes"},
      {"text with a pause after the cap", true, 330000,
       "PL-2110: stdin exceeds 262144 bytes (refuse to buffer unbounded input)", 280000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    termios user = modes();
    user.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &user), 0);
    // Lines of a text; one line for a line read.
    std::string paste_text;
    while (paste_text.size() < c.size) paste_text += c.whole_text ? std::string(70, 'x') + "\n" : "x";
    paste_text += "\necho LEAKED\n";
    std::thread paste = paste_when_whole_line(tty_.master(), paste_text, c.pause_at, std::chrono::milliseconds(400));
    auto read = c.whole_text ? read_terminal_text(slave_, TerminalInputMode::Hidden, "stdin")
                             : read_terminal_line("", "enrollment blob");
    paste.join();
    ASSERT_TRUE(read.has_value());
    ASSERT_FALSE(read->has_value());
    EXPECT_EQ(error_line(read->error()), c.error);
    EXPECT_TRUE(same_modes(modes(), user));
    int left = -1;
    // FIONREAD on the slave counts the bytes still queued for the next reader; zero means the rest
    // of the paste, including the command, was discarded.
    ASSERT_EQ(::ioctl(slave_, FIONREAD, &left), 0);
    EXPECT_EQ(left, 0) << "left for the shell";
  }
}

// Off a terminal nothing can be hidden: nothing is read, so the caller can
// warn and read the line itself.
TEST_F(InputTest, HiddenReadOffATerminalLeavesTheLineUnread) {
  // With a file on fd 0, both terminal readers return no value and read nothing, so the plain line
  // reader still gets the whole line.
  set_stdin("the key\n");
  EXPECT_FALSE(read_stdin_line_without_echo("", "enrollment key").has_value());
  EXPECT_FALSE(read_terminal_line("", "enrollment key").has_value());
  auto line = read_stdin_line("enrollment key");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(std::string_view(*line), "the key");
}

}  // namespace
}  // namespace pellucor
