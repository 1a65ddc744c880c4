// What the terminal held when the reader took it, as measured on a
// pseudo-terminal: the bytes a read gets once canonical mode is off, the
// count of whole-line bytes the terminal gave in canonical mode, and the
// keys that reach the reader after them. Each state must read as the keys
// the user gave read at the prompt, or be refused when the terminal cut a
// line.
#include "cli/held_input.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <ostream>
#include <string>

namespace pellucor {
namespace {

using namespace std::string_literals;

LineRules user_rules(bool end_of_input = true) {
  termios t{};
  t.c_lflag = ICANON | ECHO | IEXTEN;
  t.c_iflag = ICRNL | IUTF8;
  t.c_cc[VERASE] = 0x7f;
  t.c_cc[VKILL] = 0x15;
  t.c_cc[VWERASE] = 0x17;
  t.c_cc[VLNEXT] = 0x16;
  t.c_cc[VEOF] = end_of_input ? 0x04 : 0;
  return LineRules::from_modes(t);
}

struct State {
  const char* name;
  std::string held;     // what a read gets once canonical mode is off
  std::size_t in_lines;  // FIONREAD in canonical mode
  std::string after;    // keys that come after those
  std::string result;   // the text read to the end of input, or "(cut)"
  bool end_of_input = true;
};

void PrintTo(const State& s, std::ostream* os) { *os << s.name; }

// The reader's loop without the terminal: every byte through HeldInput into
// the editor, to the end of input.
std::string read_held(const State& s) {
  const LineRules rules = user_rules(s.end_of_input);
  HeldInput held(s.in_lines, s.held.size());
  SecureString text;
  LineEditor editor(text, TextEnd::Input, 1 << 20, false);
  for (const char c : s.held + s.after) {
    const auto step = held.edit(static_cast<unsigned char>(c), editor, rules);
    if (!step) return "(cut)";
    if (*step != EditStep::More) return std::string(text.view());
  }
  return "(still reading: " + std::string(text.view()) + ")";
}

const std::string x4094(4094, 'x');
const std::string x4095(4095, 'x');
const std::string x5000(5000, 'x');

const State kStates[] = {
    // Typed ahead, edited by the terminal: a DEL b CR c ^D ^D.
    {"TypedAheadWithEndsOfInput", "b\nc\0\0"s, 3, "", "b\nc"},
    // Keys a shell left unread (bash: CR as typed), then Ctrl-D typed in
    // canonical mode: the terminal marks it with a NUL.
    {"HandedOverThenCtrlD", "agent-secret\r\0"s, 13, "", "agent-secret\n"},
    {"HandedOverWithCtrlD", "agent-secret\r\x04", 14, "", "agent-secret\n"},
    {"HandedOverTwoLinesThenCtrlD", "line1\rline2\r\0"s, 12, "", "line1\nline2\n"},
    {"HandedOverWithLineFeeds", "agent-secret\n\x04", 14, "", "agent-secret\n"},
    {"HandedOverWithEditing", "agent-secrex\x7ft junk\x17\x7f\r\0"s, 24, "", "agent-secret\n"},
    // A half line typed ahead: abc DEL d, then finished at the prompt.
    {"HalfLineTypedAhead", "abd", 0, "\n\x04", "abd\n"},
    // The terminal cut a line typed ahead to 4,095 bytes.
    {"TypedAheadLineCut", x4095 + "\n", 4096, "\x04", "(cut)"},
    {"TypedAheadLineCutEndedByCtrlD", x4095 + "\0"s, 4096, "\x04", "(cut)"},
    {"TypedAheadHalfLineCut", x4095, 0, "\n\x04", "(cut)"},
    {"TypedAheadLongestWholeLine", x4094 + "\n", 4095, "\x04", x4094 + "\n"},
    // The kernel leaves the same bytes for a line of 4,095 and a longer one.
    {"TypedAheadLineOf4095", x4095 + "\n", 4096, "\x04", "(cut)"},
    // Handed over past what the terminal holds: the rest comes once read.
    {"HandedOverLongerThanTheTerminalHolds", x4095, 4095, std::string(905, 'x') + "\r\x04", x5000 + "\n"},
    {"HandedOver4094AndCr", x4094 + "\r", 4095, "\x04", x4094 + "\n"},
    {"HandedOverTwoLongLines", std::string(2000, 'x') + "\r" + std::string(2093, 'y') + "\r", 4095, "\x04",
     std::string(2000, 'x') + "\n" + std::string(2093, 'y') + "\n"},
    // Handed over abc, then typed de DEL CR.
    {"HandedOverThenTypedLine", "abcd\n", 5, "\x04", "abcd\n"},
    // Handed over, then a half line typed until the terminal was full.
    {"HandedOverThenHalfLine", std::string(4000, 'x') + std::string(95, 'y'), 4000, std::string(105, 'y') + "\r\x04",
     std::string(4000, 'x') + std::string(200, 'y') + "\n"},
    // Ctrl-D typed ahead, then a half line the terminal did not cut (it
    // waits behind the end of input): the input is over at once.
    {"EndOfInputBeforeAHalfLine", "\0"s + x4094, 0, "xxxxxx\r", ""},
    // Without an end-of-input key the terminal marks nothing: a NUL is a key.
    {"NulIsAKeyWithoutEndOfInput", "a\0b\n"s, 4, "", "(still reading: a\0b\n)"s, false},
};

class HeldStates : public ::testing::TestWithParam<State> {};

TEST_P(HeldStates, ReadAsTheKeysTheUserGave) { EXPECT_EQ(read_held(GetParam()), GetParam().result); }

INSTANTIATE_TEST_SUITE_P(States, HeldStates, ::testing::ValuesIn(kStates),
                         [](const ::testing::TestParamInfo<State>& info) { return info.param.name; });

// Once what the terminal held is read, a NUL is a key typed since, and so
// is every byte after a stop gave the terminal back to the shell.
TEST(HeldInput, OnlyWhatWasHeldIsJudged) {
  const LineRules rules = user_rules();
  HeldInput held(0, 2);
  EXPECT_EQ(held.take('a', rules), HeldByte::Key);
  EXPECT_EQ(held.take('\0', rules), HeldByte::EndOfInput);
  EXPECT_EQ(held.take('\0', rules), HeldByte::Key);

  HeldInput stopped(0, 5000);
  stopped.forget();
  EXPECT_EQ(stopped.take('x', rules), HeldByte::Key);
  EXPECT_EQ(stopped.take('\0', rules), HeldByte::Key);

  EXPECT_EQ(HeldInput().take('\0', rules), HeldByte::Key);
}

}  // namespace
}  // namespace pellucor
