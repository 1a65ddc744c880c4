/*
 * Tests the line editor on its own, with no terminal behind it. sane() turns termios modes, as
 * `stty sane` sets them, into LineRules, and a case may then change single rules. edit() feeds the
 * keys one byte at a time to a LineEditor writing into a SecureString, collects the echo after
 * every key, and stops at the first step other than More. The tables check the text kept and the
 * echo shown against terminal behaviour, that a hidden read keeps the same text with no echo,
 * where line reads stop, and that the cap holds.
 */
#include "cli/line_editor.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <functional>
#include <string>

namespace pellucor {
namespace {

// A terminal as `stty sane` leaves it.
LineRules sane() {
  // Value-initialised, so every flag and control character not set below starts at zero.
  termios t{};
  t.c_iflag = ICRNL | IUTF8;
  t.c_lflag = ISIG | ICANON | IEXTEN | ECHO | ECHOE | ECHOK | ECHOKE | ECHOCTL;
  t.c_cc[VERASE] = 0x7f;
  t.c_cc[VKILL] = 0x15;
  t.c_cc[VWERASE] = 0x17;
  t.c_cc[VLNEXT] = 0x16;
  t.c_cc[VREPRINT] = 0x12;
  t.c_cc[VEOF] = 0x04;
  return LineRules::from_modes(t);
}

struct Edited {
  std::string text;
  std::string echo;
  EditStep step = EditStep::More;
};

// With the defaults the read runs to end of input, is shown, and has a cap of 1000 bytes, which
// only the cap checks come near.
Edited edit(std::string_view keys, const LineRules& rules, TextEnd end = TextEnd::Input, bool shown = true,
            std::size_t cap = 1000) {
  SecureString text;
  LineEditor editor(text, end, cap, shown);
  Edited out;
  for (const char c : keys) {
    // The cast makes bytes at 0x80 and above, such as UTF-8 lead bytes, reach take_key as 128 to
    // 255 rather than as negative chars.
    out.step = editor.take_key(static_cast<unsigned char>(c), rules);
    // Echo is drained after every key, so out.echo is what each key showed, in order.
    out.echo += editor.take_echo().view();
    // Keys after the step that ends the read are never fed; for example, "ab\ncd" under a line
    // read leaves "ab".
    if (out.step != EditStep::More) break;
  }
  out.text = std::string(text.view());
  return out;
}

// What a terminal shows of the keys typed, as its own echo would, under the
// echo modes that shape it.
TEST(LineEditor, ShowsWhatIsTypedAsTheTerminalWould) {
  struct Case {
    const char* name;
    std::string keys;
    std::string text;
    std::string echo;
    // By default a case leaves the sane rules unchanged.
    std::function<void(LineRules&)> set = [](LineRules&) {};
  } cases[] = {
      {"a tab as a tab", "a\tb", "a\tb", "a\tb"},
      {"a control character as ^X", "a\x01", "a\x01", "a^A"},
      {"a control character as it is without ECHOCTL", "a\x01", "a\x01", "a\x01",
       [](LineRules& r) { r.echo_control = false; }},
      {"a line end", "a\n", "a\n", "a\n"},
      {"erase", "ab\x7f", "a", "ab\b \b"},
      {"erase of a control character shown as ^X", "\x01\x7f", "", "^A\b \b\b \b"},
      {"erase of a control character shown as it is", "\x01\x7f", "", "\x01",
       [](LineRules& r) { r.echo_control = false; }},
      {"erase of a UTF-8 character", "\xc3\xa9\x7f", "", "\xc3\xa9\b \b"},
      {"erase without ECHOE shows the key", "ab\x7f", "a", "ab^?", [](LineRules& r) { r.echo_erase = false; }},
      {"erase of a tab goes back to where it started", "ab\t\x7f", "ab", "ab\t\b\b\b\b\b\b"},
      {"erase of a tab after a tab", "\t\t\x7f", "\t", "\t\t\b\b\b\b\b\b\b\b"},
      {"kill takes the line off the screen", "abc\x15", "", "abc\b \b\b \b\b \b"},
      {"kill never splits a character", "\xaa" "ab\x15", "\xaa", "\xaa" "ab\b \b\b \b"},
      {"kill without ECHOKE shows the key and a new line", "abc\x15", "", "abc^U\n",
       [](LineRules& r) { r.echo_kill_erase = false; }},
      {"erasures printed between \\ and /", "abc\x7f\x7f" "d", "ad", "abc\\cb/d",
       [](LineRules& r) { r.echo_print = true; }},
      {"word erase", "ab cd\x17", "ab ", "ab cd\b \b\b \b"},
      {"reprint", "ab\x12" "c", "abc", "ab^R\nabc"},
      {"literal next", "\x16\x7f", "\x7f", "^\b^?"},
      {"end of line", "ab#", "ab#", "ab#", [](LineRules& r) { r.end_of_line2 = '#'; }},
      {"nothing shown without ECHO, reprint is data", "ab\x7f\x12\n", "a\x12\n", "",
       [](LineRules& r) { r.echo = false; }},
      {"only the line end with ECHONL", "ab\n", "ab\n", "\n",
       [](LineRules& r) {
         r.echo = false;
         r.echo_nl = true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineRules rules = sane();
    c.set(rules);
    const Edited e = edit(c.keys, rules);
    EXPECT_EQ(e.text, c.text);
    EXPECT_EQ(e.echo, c.echo);
    // The same keys again with nothing shown, to check that echo settings never change the text
    // kept.
    const Edited hidden = edit(c.keys, rules, TextEnd::Input, /*shown=*/false);
    EXPECT_EQ(hidden.text, c.text) << "what is shown changes what is read";
    EXPECT_EQ(hidden.echo, "") << "a hidden read shows nothing";
  }
}

// Word erase stops where the kernel's does: after the blanks and
// punctuation before the cursor, at the end of one run of letters, digits
// and underscores (a UTF-8 character counting by its lead byte).
TEST(LineEditor, WordEraseTakesOneRunOfWordCharacters) {
  struct Case {
    std::string keys;
    std::string text;
  } cases[] = {
      {"correct-horse-battery\x17staple", "correct-horse-staple"},
      {"user@example.com\x17org", "user@example.org"},
      {"one two  \x17three", "one three"},
      {"snake_case_99\x17x", "x"},
      {"caf\xc3\xa9-au\x17lait", "caf\xc3\xa9-lait"},
      {"na\xc3\xafve\x17", ""},
      {"--\x17x", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    EXPECT_EQ(edit(c.keys, sane()).text, c.text);
  }
}

// Where a line read stops, and the cap on what a read may hold.
TEST(LineEditor, LineReadsEndAtLineEndsAndTheCapIsKept) {
  LineRules rules = sane();
  // ';' becomes an end-of-line character, so it ends a line read just as a line feed does, and
  // neither is kept in the text.
  rules.end_of_line = ';';
  const Edited at_nl = edit("ab\ncd", rules, TextEnd::Line);
  EXPECT_EQ(at_nl.step, EditStep::LineEnded);
  EXPECT_EQ(at_nl.text, "ab");
  EXPECT_EQ(edit("ab;cd", rules, TextEnd::Line).text, "ab");
  // End of input after some text hands the line over, while on an empty line it ends the input.
  EXPECT_EQ(edit("ab\x04", rules, TextEnd::Line).step, EditStep::LineEnded);
  EXPECT_EQ(edit("\x04", rules, TextEnd::Line).step, EditStep::InputEnded);
  // Under the sane ICRNL a carriage return becomes a line feed, so it ends the line.
  EXPECT_EQ(edit("\r", rules, TextEnd::Line).step, EditStep::LineEnded);

  // Without CR-to-NL a carriage return is plain data; with ignore_cr also set it is dropped.
  rules.cr_to_nl = false;
  EXPECT_EQ(edit("a\rb\n", rules, TextEnd::Line).text, "a\rb");
  rules.ignore_cr = true;
  EXPECT_EQ(edit("a\rb\n", rules, TextEnd::Line).text, "ab");

  // A cap of 3 stores "abc", and the read stops as Full.
  const Edited full = edit("abcd", sane(), TextEnd::Input, true, 3);
  EXPECT_EQ(full.step, EditStep::Full);
  EXPECT_EQ(full.text, "abc");
  // A whole read keeps its line feed, which would be a fourth byte past the cap.
  EXPECT_EQ(edit("abc\n", sane(), TextEnd::Input, true, 3).step, EditStep::Full);
  // A line read does not keep its line end, so "abc" fits a cap of 3 and the line ends normally.
  EXPECT_EQ(edit("abc\n", sane(), TextEnd::Line, true, 3).step, EditStep::LineEnded);
}

}  // namespace
}  // namespace pellucor
