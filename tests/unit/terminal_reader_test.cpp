#include "cli/terminal_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/pty.h"

namespace pellucor {
namespace {

using namespace std::chrono_literals;

std::string error_line(const CliError& e) { return format_cli_error(e); }

// The slave of a fresh pseudo-terminal as standard input, set up with the
// user's usual editing keys.
class TerminalReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!terminal_.ok()) GTEST_SKIP() << "no pseudo-terminal";
    termios user = terminal_.modes();
    user.c_lflag |= IEXTEN;
    user.c_iflag |= ICRNL | IUTF8;
    user.c_cc[VERASE] = 0x7f;
    user.c_cc[VKILL] = 0x15;
    user.c_cc[VWERASE] = 0x17;
    user.c_cc[VLNEXT] = 0x16;
    user.c_cc[VEOF] = 0x04;
    ASSERT_TRUE(terminal_.set_modes(user));
  }

  // Sets echo as a test wants it; without echo there is nothing to drain
  // from the master.
  termios with_echo(bool on) {
    termios user = terminal_.modes();
    if (on) {
      user.c_lflag |= ECHO;
    } else {
      user.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    }
    EXPECT_TRUE(terminal_.set_modes(user));
    return user;
  }

  // Types `keys` into the terminal's canonical mode now, before any reader
  // takes it, and waits until the terminal holds them.
  void type_ahead(const std::string& keys) {
    ASSERT_EQ(::write(terminal_.master(), keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    ::tcdrain(terminal_.master());
    std::this_thread::sleep_for(20ms);
  }

  // Sends `keys` as they arrive with a command line sent in one write: the
  // shell's line editor holds the terminal with lines, echo and (bash) CR
  // translation off, reads its command line (the first `command` bytes) and
  // leaves the rest; then it turns the user's modes back on before it runs
  // the command. What the terminal could not hold yet waits to come.
  void send_while_a_shell_edits(const std::string& keys, bool keeps_icrnl, std::size_t command = 0) {
    const termios user = terminal_.modes();
    termios editing = user;
    editing.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    if (!keeps_icrnl) editing.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
    editing.c_cc[VMIN] = 1;
    editing.c_cc[VTIME] = 0;
    ASSERT_TRUE(terminal_.set_modes(editing));
    // Written as an emulator writes, as the terminal takes it: what it
    // cannot take yet comes later, whenever it can.
    sender_ = std::thread([master = terminal_.master(), keys] {
      for (std::size_t done = 0; done < keys.size();) {
        const ssize_t n = ::write(master, keys.data() + done, keys.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
      }
    });
    // All of it, or as much as the terminal holds.
    const int expected = static_cast<int>(std::min<std::size_t>(keys.size(), 4095));
    for (int i = 0; i < 5000 && left_unread() < expected; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(left_unread(), expected);
    std::string line(command, '\0');
    if (command > 0) {
      ASSERT_EQ(::read(terminal_.slave(), line.data(), command), static_cast<ssize_t>(command));
    }
    ASSERT_TRUE(terminal_.set_modes(user));
  }

  // Types `keys` (x's and line ends) ahead as type_ahead does, and waits
  // until the terminal, which echoes, has shown every x and holds the lines
  // they end: it takes keys in some time after they are written.
  void type_ahead_fully(const std::string& keys) {
    ASSERT_EQ(::write(terminal_.master(), keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    const auto xs = static_cast<std::size_t>(std::count(keys.begin(), keys.end(), 'x'));
    std::string screen;
    for (int i = 0; i < 500 && static_cast<std::size_t>(std::count(screen.begin(), screen.end(), 'x')) < xs; ++i) {
      screen += test::read_some(terminal_.master(), 10ms);
    }
    const bool ends_lines = keys.find_first_of("\n\x04") != std::string::npos;
    for (int i = 0; i < 5000 && ends_lines && left_unread() == 0; ++i) std::this_thread::sleep_for(1ms);
  }

  void TearDown() override {
    if (sender_.joinable()) sender_.join();
  }

  int left_unread() const {
    int left = -1;
    EXPECT_EQ(::ioctl(terminal_.slave(), FIONREAD, &left), 0);
    return left;
  }

  test::StdinTerminal terminal_;
  std::thread sender_;  // what send_while_a_shell_edits still writes
};

// A line read at the terminal: as long as it comes, ended where the
// terminal ends lines, and edited with the terminal's own characters; the
// next read of the same session goes on after it.
TEST_F(TerminalReaderTest, LineReadAtTheTerminalEndsAndEditsAsTheTerminalDoes) {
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
      {"CR LF is a line end and a blank line", "blob\r\nnext\r\n", "blob", "next"},
      {"end-of-input character", "blob\x04next\n", "blob", "next"},
      {"erase", "blobX\x7f\r", "blob", ""},
      {"the terminal's own erase", "blobX\x08\x7f\r", "blob\x7f", "", 0x08},
      {"erase takes a whole UTF-8 character", "bl\xc3\xa4\x7fob\r", "blob", ""},
      {"erase takes one byte without UTF-8", "b\xc3\xa4\x7f\x7f\r", "b", "", 0x7f, false},
      {"erase at the start of the line", "\x7f\x7f" "blob\r", "blob", ""},
      {"kill", "wrong\x15" "blob\r", "blob", ""},
      {"word erase", "one two  \x17three\r", "one three", ""},
      {"word erase after punctuation", "correct-horse-battery\x17staple\r", "correct-horse-staple", ""},
      {"literal next", "a\x16\x7f\x16\x15\x16\r\r", "a\x7f\x15\r", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    termios user = with_echo(false);
    user.c_cc[VERASE] = c.erase;
    if (c.utf8) {
      user.c_iflag |= IUTF8;
    } else {
      user.c_iflag &= ~static_cast<tcflag_t>(IUTF8);
    }
    ASSERT_TRUE(terminal_.set_modes(user));
    std::thread paste = test::type_once_taken(terminal_.master(), c.pasted);
    TerminalSession session(STDIN_FILENO);
    auto line = session.read_line("", "enrollment blob", TerminalInputMode::Shown);
    ASSERT_TRUE(line.has_value());
    ASSERT_TRUE(line->has_value()) << error_line(line->error());
    EXPECT_EQ(std::string_view(**line), c.line);
    if (!c.rest.empty()) {
      auto rest = session.read_line("", "enrollment key", TerminalInputMode::Hidden);
      ASSERT_TRUE(rest.has_value());
      ASSERT_TRUE(rest->has_value());
      EXPECT_EQ(std::string_view(**rest), c.rest);
    }
    paste.join();
  }
  EXPECT_TRUE(test::same_modes(terminal_.modes(), with_echo(false)));
}

// With echo on, the reader shows what is typed and takes an erased
// character off the screen, where the terminal would have shown "^?".
TEST_F(TerminalReaderTest, ShownLineIsEchoedWithItsCorrections) {
  with_echo(true);
  std::thread paste = test::type_once_taken(terminal_.master(), "abX\x7f" "c\r");
  auto line = TerminalSession(STDIN_FILENO).read_line("", "enrollment blob", TerminalInputMode::Shown);
  paste.join();
  ASSERT_TRUE(line.has_value() && line->has_value());
  EXPECT_EQ(std::string_view(**line), "abc");
  const std::string screen = test::read_some(terminal_.master(), 200ms);
  EXPECT_EQ(screen, "abX\b \bc\r\n");
}

// A whole text typed at the terminal: every line however long, the editing
// of the line being typed (lines already ended are kept), and the end of
// input where the terminal puts it. Nothing of a hidden read is shown.
TEST_F(TerminalReaderTest, TextReadAtTheTerminalIsWholeAndEdited) {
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
      {"CR is a line end of its own", "one\r\ntwo\r\n\x04", "one\n\ntwo\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const termios user = with_echo(true);
    std::thread paste = test::type_once_taken(terminal_.master(), c.typed);
    auto text = read_terminal_text(terminal_.slave(), TerminalInputMode::Hidden, "stdin");
    paste.join();
    ASSERT_TRUE(text.has_value());
    ASSERT_TRUE(text->has_value()) << error_line(text->error());
    EXPECT_EQ(std::string_view(**text), c.text);
    EXPECT_TRUE(test::same_modes(terminal_.modes(), user));
    EXPECT_EQ(test::read_some(terminal_.master(), 50ms), "") << "shown";
  }
}

// What the terminal holds when the reader takes it over was typed under
// the terminal's own editing: its lines, and an end of input among them,
// mean what the terminal made of them. No NUL the user did not type is
// read, and no read waits for what was already given.
TEST_F(TerminalReaderTest, WhatWasTypedAheadIsReadAsTyped) {
  struct Case {
    const char* name;
    std::string ahead;  // typed before the read
    std::string after;  // typed once the terminal is taken
    std::string text;
  } cases[] = {
      {"a secret and the end of input", "agent-secret\n\x04", "", "agent-secret\n"},
      {"lines edited by the terminal", "wrongX\x7f\x15right\nsecond\n\x04", "", "right\nsecond\n"},
      {"a partial line finished after", "agent-", "secret\n\x04", "agent-secret\n"},
      {"a partial line corrected after", "agent-x", "\x7fsecret\n\x04", "agent-secret\n"},
      {"the end of input after a partial line", "abc\x04", "def\n\x04", "abcdef\n"},
      {"the end of input alone", "\x04", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const termios user = with_echo(false);
    type_ahead(c.ahead);
    std::thread later = test::type_once_taken(terminal_.master(), c.after);
    auto text = read_terminal_text(terminal_.slave(), TerminalInputMode::Hidden, "stdin");
    later.join();
    ASSERT_TRUE(text.has_value());
    ASSERT_TRUE(text->has_value()) << error_line(text->error());
    EXPECT_EQ(std::string_view(**text), c.text);
    EXPECT_TRUE(test::same_modes(terminal_.modes(), user));
    EXPECT_EQ(left_unread(), 0);
  }
}

// Two prompts in a row (the blob, then the key) typed ahead, and blank
// lines that are no answer to a prompt.
TEST_F(TerminalReaderTest, LinesTypedAheadAnswerThePromptsInTurnAndBlankLinesAreSkipped) {
  struct Case {
    const char* name;
    std::string ahead;
    std::string after;
    std::string first;
    std::string second;
  } cases[] = {
      {"both typed ahead", "BLOB\nKEY\n", "", "BLOB", "KEY"},
      {"blank lines typed ahead", "\n  \nBLOB\n\n\nKEY\n", "", "BLOB", "KEY"},
      {"the blob, Enter, then the key", "", "BLOB\n\nKEY\n", "BLOB", "KEY"},
      {"the end of input gives an empty line", "BLOB\n", "\x04", "BLOB", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    with_echo(false);
    type_ahead(c.ahead);
    std::thread later = test::type_once_taken(terminal_.master(), c.after);
    TerminalSession session(STDIN_FILENO);
    auto first = session.read_line("", "enrollment blob", TerminalInputMode::Shown);
    auto second = session.read_line("", "enrollment key", TerminalInputMode::Hidden);
    later.join();
    ASSERT_TRUE(first.has_value() && first->has_value());
    ASSERT_TRUE(second.has_value() && second->has_value());
    EXPECT_EQ(std::string_view(**first), c.first);
    EXPECT_EQ(std::string_view(**second), c.second);
  }
}

// Keys sent in one write with the command line (an agent's `tmux
// send-keys` or a harness's send) reach the terminal while the shell's line
// editor holds it with lines off; when the shell turns lines back on, the
// terminal hands them over unedited as one line. They mean what they mean
// when typed after the prompt: the same keys, the same text, and no read
// waits for keys already given.
TEST_F(TerminalReaderTest, KeysAShellLeftUnreadAreReadAsTyped) {
  std::string long_line;
  while (long_line.size() < 10000) long_line += "0123456789abcdefghijklmnopqrstuvwxyz";
  long_line.resize(10000);
  struct Case {
    const char* name;
    std::string sent;      // with the command, while the shell edits its line
    std::string after;     // typed once the reader has the terminal
    std::string text;
    bool shell_keeps_icrnl = false;  // zsh's line editor; bash's turns it off
    std::string command = {};  // the command line the shell reads first
    int left = 0;              // bytes left for the shell to read
  } cases[] = {
      {"a secret, Enter and the end of input", "agent-secret\r\x04", "", "agent-secret\n"},
      {"the same from a shell that keeps CR translation", "agent-secret\n\x04", "", "agent-secret\n", true},
      {"Enter alone", "\r\x04", "", "\n"},
      {"erase and word erase", "agent-secrex\x7ft junk\x17\x7f\r\x04", "", "agent-secret\n"},
      {"a line longer than the terminal keeps", long_line + "\r\x04", "", long_line + "\n"},
      {"a line finished after", "agent-", "secret\n\x04", "agent-secret\n"},
      {"keys after the end of input stay for the shell", "one\r\x04two\r", "", "one\n", false, {}, 4},
      {"a line longer than the terminal keeps after the command", long_line + "\r\x04", "", long_line + "\n", false,
       std::string(100, 'c') + "\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const termios user = with_echo(false);
    send_while_a_shell_edits(c.command + c.sent, c.shell_keeps_icrnl, c.command.size());
    std::thread later = test::type_once_taken(terminal_.master(), c.after);
    auto text = read_terminal_text(terminal_.slave(), TerminalInputMode::Hidden, "stdin");
    later.join();
    sender_.join();
    ASSERT_TRUE(text.has_value());
    ASSERT_TRUE(text->has_value()) << error_line(text->error());
    EXPECT_EQ(std::string_view(**text), c.text);
    EXPECT_TRUE(test::same_modes(terminal_.modes(), user));
    EXPECT_EQ(left_unread(), c.left);
    ::tcflush(terminal_.slave(), TCIFLUSH);
  }
}

// Keys a shell left unread, then more typed once the shell has turned lines
// back on and before the program starts (the Ctrl-D of a second `tmux
// send-keys`): the terminal holds the first unedited and marks the Ctrl-D
// with a NUL. Nothing of it was cut, and no read waits for keys given.
TEST_F(TerminalReaderTest, KeysAShellLeftThenKeysTypedBeforeTheProgramStarts) {
  const std::string x4094(4094, 'x');
  const std::string x2000(2000, 'x');
  const std::string y2093(2093, 'y');
  struct Case {
    const char* name;
    std::string sent;   // while the shell edits its line
    std::string typed;  // once it has turned lines back on
    std::string text;
    bool shell_keeps_icrnl = false;
  } cases[] = {
      {"a secret and Enter, then Ctrl-D", "agent-secret\r", "\x04", "agent-secret\n"},
      {"the same from a shell that keeps CR translation", "agent-secret\n", "\x04", "agent-secret\n", true},
      {"two lines, then Ctrl-D", "line1\rline2\r", "\x04", "line1\nline2\n"},
      {"4,094 bytes and Enter, then Ctrl-D", x4094 + "\r", "\x04", x4094 + "\n"},
      {"two lines filling the terminal, then Ctrl-D", x2000 + "\r" + y2093 + "\r", "\x04",
       x2000 + "\n" + y2093 + "\n"},
      {"a half line, then the rest typed", "abc", "de\x7f\r\x04", "abcd\n"},
      {"Ctrl-D in mid-line, then Enter and Ctrl-D", "agent-\x04", "secret\r\x04", "agent-secret\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const termios user = with_echo(false);
    send_while_a_shell_edits(c.sent, c.shell_keeps_icrnl);
    sender_.join();
    type_ahead(c.typed);
    // A read that waits for keys given already fails when the terminal
    // hangs up, rather than holding the test.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(10ms);
      if (!done) ::close(terminal_.tty().release_master());
    });
    auto text = read_terminal_text(terminal_.slave(), TerminalInputMode::Hidden, "stdin");
    done = true;
    watchdog.join();
    ASSERT_TRUE(text.has_value());
    ASSERT_TRUE(text->has_value()) << error_line(text->error());
    EXPECT_EQ(std::string_view(**text), c.text);
    EXPECT_TRUE(test::same_modes(terminal_.modes(), user));
    EXPECT_EQ(left_unread(), 0);
  }
}

// The enrolment's blob, Enter and key sent with the command answer both
// prompts at once, also when the terminal took in only the first part of
// them before the shell turned its lines back on, and the rest as lines.
TEST_F(TerminalReaderTest, BlobAndKeySentWithTheCommandAnswerBothPrompts) {
  struct Case {
    const char* name;
    std::string sent;        // while the shell edits its line
    std::string then_lines;  // taken in once the shell has turned lines on
    bool keeps_icrnl = false;
  } cases[] = {
      {"CR as typed", "BLOB\rKEY\r", ""},
      {"CR translated", "BLOB\nKEY\n", "", true},
      {"split in the blob", "BL", "OB\rKEY\r"},
      {"split after the blob", "BLOB\r", "KEY\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    with_echo(false);
    send_while_a_shell_edits(c.sent, c.keeps_icrnl);
    sender_.join();
    type_ahead(c.then_lines);
    TerminalSession session(STDIN_FILENO);
    auto blob = session.read_line("", "enrollment blob", TerminalInputMode::Shown);
    auto key = session.read_line("", "enrollment key", TerminalInputMode::Hidden);
    ASSERT_TRUE(blob.has_value() && blob->has_value());
    ASSERT_TRUE(key.has_value() && key->has_value());
    EXPECT_EQ(std::string_view(**blob), "BLOB");
    EXPECT_EQ(std::string_view(**key), "KEY");
  }
}

// A line of 4,095 bytes or more typed ahead in the terminal's canonical
// mode was cut by it before the program could read a byte (it leaves the
// same bytes for 4,095 as for more): refused, never taken cut, whether the
// line was ended before the program started or was still being typed. A
// line the terminal kept whole passes.
TEST_F(TerminalReaderTest, LineTheTerminalCutIsRefused) {
  const std::string cut_text =
      "PL-2110: stdin: the terminal cut a line typed before the prompt to 4095 bytes \u2014 paste it once the "
      "prompt shows";
  struct Case {
    const char* name;
    std::string ahead;
    std::string after;
    bool line_read;
    std::string result;  // the text read, or the error line
  } cases[] = {
      {"an ended line", std::string(5000, 'x') + "\n", "\x04", false, cut_text},
      {"a line ended by the end of input", std::string(5000, 'x') + "\x04", "\x04", false, cut_text},
      {"a line still being typed", std::string(5000, 'x'), "\n\x04", false, cut_text},
      {"a line read at a prompt", std::string(5000, 'x') + "\n", "", true,
       "PL-2006: enrollment blob: the terminal cut a line typed before the prompt to 4095 bytes \u2014 paste it "
       "once the prompt shows"},
      {"a line of 4,095 bytes", std::string(4095, 'x') + "\n", "\x04", false, cut_text},
      {"a half line of 4,095 bytes", std::string(4095, 'x'), "\n\x04", false, cut_text},
      {"the longest line the terminal keeps whole", std::string(4094, 'x') + "\n", "\x04", false,
       std::string(4094, 'x') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With echo, so that the terminal shows when it has taken every key in.
    const termios user = with_echo(true);
    type_ahead_fully(c.ahead);
    std::thread later = test::type_once_taken(terminal_.master(), c.after);
    auto read = c.line_read ? TerminalSession(STDIN_FILENO).read_line("", "enrollment blob", TerminalInputMode::Shown)
                            : read_terminal_text(terminal_.slave(), TerminalInputMode::Hidden, "stdin");
    later.join();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->has_value() ? std::string(**read) : error_line(read->error()), c.result);
    EXPECT_TRUE(test::same_modes(terminal_.modes(), user));
    EXPECT_EQ(left_unread(), 0) << "left for the shell";
    (void)test::read_some(terminal_.master(), 10ms);
  }
}

// The other side of the terminal goes away before the user's end of
// input: the read fails, whatever came before it.
TEST_F(TerminalReaderTest, TerminalThatHangsUpFailsTheRead) {
  with_echo(false);
  const int master = terminal_.tty().release_master();
  std::thread writer([master] {
    for (int i = 0; i < 5000; ++i) {
      termios t{};
      if (::tcgetattr(master, &t) == 0 && (t.c_lflag & ICANON) == 0) break;
      std::this_thread::sleep_for(1ms);
    }
    const std::string part(3000, 's');
    (void)::write(master, part.data(), part.size());
    std::this_thread::sleep_for(50ms);
    ::close(master);
  });
  auto text = read_terminal_text(terminal_.slave(), TerminalInputMode::Hidden, "stdin");
  writer.join();
  ASSERT_TRUE(text.has_value());
  ASSERT_FALSE(text->has_value());
  EXPECT_EQ(error_line(text->error()), "PL-2111: reading stdin: Input/output error (os error 5)");
}

// A shown read whose echo nobody reads (a harness that sends first and
// reads the screen after, or output stopped with Ctrl-S) still reads all:
// echo the terminal cannot take at once is dropped, as its own is.
TEST_F(TerminalReaderTest, EchoNobodyReadsNeverHoldsUpReading) {
  with_echo(true);
  std::string typed;
  while (typed.size() < 100000) typed += std::string(79, 't') + "\n";
  std::thread paste = test::type_once_taken(terminal_.master(), typed + "\x04");
  auto text = read_terminal_text(terminal_.slave(), TerminalInputMode::Shown, "stdin");
  paste.join();
  ASSERT_TRUE(text.has_value());
  ASSERT_TRUE(text->has_value()) << error_line(text->error());
  EXPECT_EQ(std::string_view(**text), typed);
}

// A paste that is refused (over the cap, or not UTF-8) and the rest of it,
// still arriving while the refusal is made (after a pause, too, as over a
// slow link), is thrown away before the terminal is given back: the next
// reader of the terminal (the shell) must get none of it.
TEST_F(TerminalReaderTest, RefusedPasteLeavesNothingForTheNextReader) {
  struct Case {
    const char* name;
    bool whole_text;
    std::string paste;
    std::string error;
    std::size_t pause_at = std::string::npos;
  };
  std::string text_over_cap;
  while (text_over_cap.size() < 330000) text_over_cap += std::string(70, 'x') + "\n";
  const Case cases[] = {
      {"text", true, text_over_cap,
       "PL-2110: stdin exceeds 262144 bytes (refuse to buffer unbounded input)"},
      {"line", false, std::string(100000, 'x'), "PL-2006: enrollment blob exceeds 65536 bytes"},
      {"text with a pause after the cap", true, text_over_cap,
       "PL-2110: stdin exceeds 262144 bytes (refuse to buffer unbounded input)", 280000},
      {"line that is not UTF-8", false, "bl\xff" "b\n",
       "PL-2006: enrollment blob: not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const termios user = with_echo(false);
    std::thread paste = test::type_once_taken(terminal_.master(), c.paste + "\necho LEAKED\n", c.pause_at, 400ms);
    auto read = c.whole_text
                    ? read_terminal_text(terminal_.slave(), TerminalInputMode::Hidden, "stdin")
                    : TerminalSession(STDIN_FILENO).read_line("", "enrollment blob", TerminalInputMode::Shown);
    paste.join();
    ASSERT_TRUE(read.has_value());
    ASSERT_FALSE(read->has_value());
    EXPECT_EQ(error_line(read->error()), c.error);
    EXPECT_TRUE(test::same_modes(terminal_.modes(), user));
    EXPECT_EQ(left_unread(), 0) << "left for the shell";
  }
}

// Off a terminal nothing can be hidden: nothing is read, so the caller can
// warn and read the line itself.
TEST(TerminalReaderOffATerminal, LeavesTheLineUnread) {
  char dir[] = "/tmp/pellucor-reader-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/stdin";
  std::ofstream(path) << "the key\n";
  const int saved = ::dup(STDIN_FILENO);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ::dup2(fd, STDIN_FILENO);
  ::close(fd);
  EXPECT_FALSE(TerminalSession(STDIN_FILENO).read_line("", "enrollment key", TerminalInputMode::Hidden));
  auto line = read_stdin_line("enrollment key");
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(std::string_view(*line), "the key");
}

}  // namespace
}  // namespace pellucor
