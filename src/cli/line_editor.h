// The terminal's line editing, done by the program.
//
// A terminal in canonical mode keeps at most 4095 bytes of one line and
// drops the rest without a word, so a pasted key, blob or template would be
// cut. The program therefore reads the terminal with canonical mode off and
// edits what is typed itself, and it must edit exactly as the kernel's line
// discipline would: `cat` reading the same keys at the same terminal
// settings gets the same text. This file holds those rules and nothing else
// (no descriptor, no signal): it is fed one key at a time and says what the
// key did to the text and what the terminal would show.
#pragma once

#include <termios.h>

#include <cstddef>
#include <string_view>

#include "crypto/secure_buffer.h"

namespace pellucor {

// The user's editing keys and the modes that govern them, as the terminal
// holds them. A key set to 0 is disabled.
struct LineRules {
  cc_t erase = 0;         // VERASE
  cc_t kill = 0;          // VKILL
  cc_t word_erase = 0;    // VWERASE, under IEXTEN
  cc_t literal_next = 0;  // VLNEXT, under IEXTEN
  cc_t reprint = 0;       // VREPRINT, under IEXTEN and ECHO
  cc_t end_of_input = 0;  // VEOF
  cc_t end_of_line = 0;   // VEOL
  cc_t end_of_line2 = 0;  // VEOL2, under IEXTEN
  bool extended = false;         // IEXTEN
  bool utf8 = false;             // IUTF8: an erase takes a whole character
  bool cr_to_nl = false;         // ICRNL
  bool nl_to_cr = false;         // INLCR
  bool ignore_cr = false;        // IGNCR
  bool echo = false;             // ECHO
  bool echo_nl = false;          // ECHONL: a line feed is shown even without ECHO
  bool echo_erase = false;       // ECHOE: an erase takes the character off the screen
  bool echo_kill = false;        // ECHOK
  bool echo_kill_erase = false;  // ECHOKE: a kill takes the line off the screen
  bool echo_control = false;     // ECHOCTL: a control character shows as ^X
  bool echo_print = false;       // ECHOPRT: erased characters are printed between \ and /

  static LineRules from_modes(const termios& modes);

  // ends_line tells whether `c` ends a line as the terminal stores it in
  // canonical mode (after its translation of CR and NL).
  bool ends_line(unsigned char c) const;
};

// The most bytes of one line the terminal keeps in canonical mode: what is
// typed past them is dropped without a word.
inline constexpr std::size_t kTerminalLineBytes = 4095;

// What a read is after: one line, or the whole input.
enum class TextEnd {
  Line,   // up to the first line end, which is not kept
  Input,  // up to the end of input; line ends are kept as typed
};

// What a key did.
enum class EditStep {
  More,        // go on reading
  LineEnded,   // a line read is complete
  InputEnded,  // the end-of-input key at the start of a line
  Full,        // the text would grow past its cap; nothing was added
};

// LineEditor applies keys to `text` as the terminal's line discipline in
// canonical mode would. Only the line being typed can be edited: lines
// ended before it are kept. When `shown`, what the terminal would echo is
// appended to the echo buffer (take it with take_echo); a hidden read shows
// nothing at all. `cap` is the most bytes the text may hold.
class LineEditor {
 public:
  LineEditor(SecureString& text, TextEnd end, std::size_t cap, bool shown);

  // take_key edits with one key as typed.
  EditStep take_key(unsigned char key, const LineRules& rules);

  // take_end_of_input takes the end-of-input key where the terminal marked
  // it in what it held in canonical mode: it is never data, not even after
  // a literal-next key held unedited before it, which the terminal never
  // applied to it.
  EditStep take_end_of_input();

  // drop_line forgets what was typed of the line, without showing it
  // erased: a stop flushed it, and the prompt was written again below it.
  void drop_line();

  // Starts a new line read in the same text (after a blank line was skipped).
  void clear();

  // close_echo ends the line the echo has left the cursor on, if any: a
  // read refused in mid-line is followed by an error line of its own.
  void close_echo();

  bool line_is_empty() const { return text_.size() == line_start_; }
  std::string_view text() const { return text_.view(); }

  // What the terminal would show since the last call; the buffer is emptied.
  SecureString take_echo();

 private:
  enum class Erase { Character, Word, Line };

  EditStep take_ordinary(unsigned char c, const LineRules& rules);
  EditStep end_line(unsigned char c);
  // A whole read keeps its line ends, which count toward the cap.
  bool line_end_fits() const { return end_ == TextEnd::Line || text_.size() < cap_; }
  EditStep end_of_input_key();
  void erase(Erase kind, const LineRules& rules);
  void erase_tab(const LineRules& rules);
  void reprint(unsigned char c, const LineRules& rules);
  void show(unsigned char c, const LineRules& rules);
  void show_raw(unsigned char c, const LineRules& rules);
  void finish_erasing();

  SecureString& text_;
  SecureString echo_;
  TextEnd end_;
  std::size_t cap_;
  bool shown_;
  std::size_t line_start_ = 0;
  bool literal_next_ = false;
  bool erasing_ = false;       // between the \ and / of printed erasures
  std::size_t column_ = 0;     // where the echo has left the cursor
  std::size_t line_column_ = 0;  // the column the line being typed starts at
};

}  // namespace pellucor
