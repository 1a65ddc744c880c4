#include "cli/held_input.h"

namespace pellucor {

HeldByte HeldInput::take(unsigned char c, const LineRules& rules) {
  if (left_ == 0) return HeldByte::Key;
  --left_;
  // A terminal with no end-of-input key marks none: a NUL is then a key.
  const bool end_mark = c == 0 && rules.end_of_input != 0;
  if (end_mark || rules.ends_line(c)) {
    const bool cut = line_ >= kTerminalLineBytes;
    line_ = 0;
    if (cut) return HeldByte::Cut;
    if (end_mark) return HeldByte::EndOfInput;
    return c == '\n' ? HeldByte::LineEnd : HeldByte::Key;
  }
  // The first byte of a line that runs to the end of what was held, with no
  // whole line before it (only end-of-input marks, which count for none):
  // a half line, which the terminal keeps to 4,095 bytes.
  if (line_ == 0 && in_lines_ == 0 && left_ + 1 >= kTerminalLineBytes) return HeldByte::Cut;
  ++line_;
  return HeldByte::Key;
}

std::optional<EditStep> HeldInput::edit(unsigned char c, LineEditor& editor, const LineRules& rules) {
  switch (take(c, rules)) {
    case HeldByte::Cut:
      return std::nullopt;
    case HeldByte::EndOfInput:
      return editor.take_end_of_input();
    case HeldByte::LineEnd: {
      LineRules stored = rules;
      stored.nl_to_cr = false;
      return editor.take_key(c, stored);
    }
    case HeldByte::Key:
      break;
  }
  return editor.take_key(c, rules);
}

}  // namespace pellucor
