// What the terminal already held when the program took it over from its
// canonical mode, and what each of those bytes means.
//
// A terminal in canonical mode may hold, by the time the program starts:
// - lines typed ahead, which it edited as they came; an end of input typed
//   among them it marks with a NUL;
// - keys a shell's line editor left unread (a command line sent with its
//   input in one write), which it held with lines off and holds now as one
//   line, unedited, when the shell turned lines back on;
// - the half line being typed, edited as it came.
// Once canonical mode is off, all of it reads as plain bytes in that order,
// and every one of them can go through the program's one line editor as a
// key: text the terminal edited already comes out the same when edited
// again, an unedited chunk gets its editing now, a NUL is the end of input
// it stands for, and a line feed ends a line (a line end it stored, or the
// line feed key). So no guess is made about where a byte came from. Some
// keys typed ahead do not come out as they were: a control character typed
// after literal-next is edited again as a key, a NUL typed as such reads as
// an end of input, and under INLCR a line feed the terminal turned into a
// CR is a CR key again.
//
// The one thing lost for good is a line the terminal cut: it keeps 4,095
// bytes of a line that has no whole line before it, and drops what is typed
// past them. Such a line is refused, never taken cut. A terminal that holds
// whole lines, or an unedited chunk, makes what comes after them wait
// instead of dropping it, so only these two states can have lost keys:
// - a line of 4,095 bytes or more before its line end or its end of input
//   (the terminal holds the same bytes for 4,095 typed and for more);
// - a half line of 4,095 bytes or more with no whole line held (the same).
#pragma once

#include <cstddef>
#include <optional>

#include "cli/line_editor.h"

namespace pellucor {

// What a byte read from the terminal means.
enum class HeldByte {
  Key,         // a key, to be edited as typed
  LineEnd,     // a line feed held: it ends a line, whatever INLCR says
  EndOfInput,  // the terminal's mark of an end of input typed ahead
  Cut,         // a line the terminal cut: the read is refused
};

// HeldInput judges the bytes read from the terminal one at a time, in the
// order they come: the first `held` of them are what it held when it was
// taken (of which `in_lines` bytes were in whole lines, end-of-input marks
// not counted, as the terminal counted them in canonical mode); every byte
// after those is a key typed since. No system call: the reader gives it
// the counts and the bytes.
class HeldInput {
 public:
  // Nothing held: every byte is a key.
  HeldInput() = default;
  HeldInput(std::size_t in_lines, std::size_t held) : in_lines_(in_lines), left_(held) {}

  // take says what the next byte read means under the user's `rules`.
  HeldByte take(unsigned char c, const LineRules& rules);

  // edit gives `editor` the next byte read as take judges it, under the
  // user's `rules`: the editor's step, or nullopt for a line the terminal
  // cut (the read is refused).
  std::optional<EditStep> edit(unsigned char c, LineEditor& editor, const LineRules& rules);

  // forget makes every byte from now on a key: the terminal went back to
  // the shell (a stop), and what it holds when it comes back was typed since.
  void forget() { left_ = 0; }

 private:
  std::size_t in_lines_ = 0;
  std::size_t left_ = 0;  // bytes held when taken, not read yet
  std::size_t line_ = 0;  // bytes of the held line being read
};

}  // namespace pellucor
