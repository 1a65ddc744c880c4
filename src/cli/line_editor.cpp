#include "cli/line_editor.h"

#include <utility>

namespace pellucor {
namespace {

// The kernel's own character classes (its Latin-1 ctype table), not the C
// library's: they decide where a word erase stops and how a character is
// shown, and the result must be what the kernel would have made of the keys.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool is_word_character(unsigned char c) {
  if (c == '_') return true;
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  // Latin-1 letters; a UTF-8 character counts by its lead byte.
  return c >= 0xC0 && c != 0xD7 && c != 0xF7;
}

bool is_continuation(unsigned char c, const LineRules& rules) { return rules.utf8 && (c & 0xC0) == 0x80; }

bool is_key(unsigned char c, cc_t key) { return key != 0 && c == key; }

}  // namespace

LineRules LineRules::from_modes(const termios& modes) {
  LineRules r;
  r.erase = modes.c_cc[VERASE];
  r.kill = modes.c_cc[VKILL];
  r.word_erase = modes.c_cc[VWERASE];
  r.literal_next = modes.c_cc[VLNEXT];
  r.reprint = modes.c_cc[VREPRINT];
  r.end_of_input = modes.c_cc[VEOF];
  r.end_of_line = modes.c_cc[VEOL];
  r.end_of_line2 = modes.c_cc[VEOL2];
  const auto local = [&](tcflag_t flag) { return (modes.c_lflag & flag) != 0; };
  const auto input = [&](tcflag_t flag) { return (modes.c_iflag & flag) != 0; };
  r.extended = local(IEXTEN);
#ifdef IUTF8
  r.utf8 = input(IUTF8);
#endif
  r.cr_to_nl = input(ICRNL);
  r.nl_to_cr = input(INLCR);
  r.ignore_cr = input(IGNCR);
  r.echo = local(ECHO);
  r.echo_nl = local(ECHONL);
  r.echo_erase = local(ECHOE);
  r.echo_kill = local(ECHOK);
  r.echo_kill_erase = local(ECHOKE);
  r.echo_control = local(ECHOCTL);
  r.echo_print = local(ECHOPRT);
  return r;
}

bool LineRules::ends_line(unsigned char c) const {
  return c == '\n' || is_key(c, end_of_line) || (extended && is_key(c, end_of_line2));
}

LineEditor::LineEditor(SecureString& text, TextEnd end, std::size_t cap, bool shown)
    : text_(text), end_(end), cap_(cap), shown_(shown) {
  // On the heap from the start, so no prefix of the text is left behind in
  // the string's inline buffer when it grows.
  text_.reserve(128);
}

EditStep LineEditor::take_key(unsigned char c, const LineRules& rules) {
  if (std::exchange(literal_next_, false)) return take_ordinary(c, rules);
  if (c == '\r') {
    if (rules.ignore_cr) return EditStep::More;
    if (rules.cr_to_nl) c = '\n';
  } else if (c == '\n' && rules.nl_to_cr) {
    c = '\r';
  }
  if (c == 0) return take_ordinary(c, rules);  // a disabled key matches nothing
  if (c == rules.erase || c == rules.kill || (rules.extended && c == rules.word_erase)) {
    erase(c == rules.erase ? Erase::Character : c == rules.word_erase ? Erase::Word : Erase::Line, rules);
    return EditStep::More;
  }
  if (rules.extended && c == rules.literal_next) {
    literal_next_ = true;
    if (shown_ && rules.echo) {
      finish_erasing();
      if (rules.echo_control) {
        // A caret the next character overwrites.
        show_raw('^', rules);
        show_raw('\b', rules);
      }
    }
    return EditStep::More;
  }
  if (rules.extended && rules.echo && c == rules.reprint) {
    reprint(c, rules);
    return EditStep::More;
  }
  if (c == '\n') {
    if (!line_end_fits()) return EditStep::Full;
    if (shown_ && (rules.echo || rules.echo_nl)) show_raw('\n', rules);
    return end_line(c);
  }
  if (c == rules.end_of_input) return end_of_input_key();
  if (c == rules.end_of_line || (rules.extended && c == rules.end_of_line2)) {
    if (!line_end_fits()) return EditStep::Full;
    if (shown_ && rules.echo) {
      if (line_is_empty()) line_column_ = column_;
      show(c, rules);
    }
    return end_line(c);
  }
  return take_ordinary(c, rules);
}

EditStep LineEditor::take_ordinary(unsigned char c, const LineRules& rules) {
  if (text_.size() >= cap_) return EditStep::Full;
  if (shown_ && rules.echo) {
    // As data (after literal-next) even a line feed shows as ^J.
    finish_erasing();
    if (line_is_empty()) line_column_ = column_;
    show(c, rules);
  }
  text_.push_back(static_cast<char>(c));
  return EditStep::More;
}

// A line end: a line read is complete; a whole read keeps the line end as
// it was typed and goes on with a new line.
EditStep LineEditor::end_line(unsigned char c) {
  if (end_ == TextEnd::Line) return EditStep::LineEnded;
  if (!line_end_fits()) return EditStep::Full;
  text_.push_back(static_cast<char>(c));
  line_start_ = text_.size();
  return EditStep::More;
}

EditStep LineEditor::take_end_of_input() {
  literal_next_ = false;
  return end_of_input_key();
}

// At the start of a line the end-of-input key ends the input; in mid-line
// it hands the line over as it is, with no line end.
EditStep LineEditor::end_of_input_key() {
  if (line_is_empty()) return EditStep::InputEnded;
  if (end_ == TextEnd::Line) return EditStep::LineEnded;
  line_start_ = text_.size();
  return EditStep::More;
}

void LineEditor::erase(Erase kind, const LineRules& rules) {
  if (line_is_empty()) return;
  // The user's echo modes decide how a kill works, shown or not: with echo
  // the line is taken character by character, which never splits one.
  const bool visible = shown_ && rules.echo;
  if (kind == Erase::Line) {
    if (!rules.echo) {
      text_.cut_to(line_start_);
      return;
    }
    if (!rules.echo_kill || !rules.echo_kill_erase || !rules.echo_erase) {
      // The kill key is shown, and the line goes on below it.
      text_.cut_to(line_start_);
      if (visible) {
        finish_erasing();
        show(rules.kill, rules);
        if (rules.echo_kill) show_raw('\n', rules);
      }
      return;
    }
  }
  std::size_t word_characters = 0;
  while (!line_is_empty()) {
    // One character: with UTF-8, its lead byte and what continues it.
    std::size_t head = text_.size();
    unsigned char c = 0;
    do {
      c = static_cast<unsigned char>(text_[--head]);
    } while (is_continuation(c, rules) && head != line_start_);
    if (is_continuation(c, rules)) break;  // never half a character
    if (kind == Erase::Word) {
      // Blanks and punctuation before the cursor, then one run of letters,
      // digits and underscores.
      if (is_word_character(c)) {
        ++word_characters;
      } else if (word_characters > 0) {
        break;
      }
    }
    if (visible && rules.echo_print) {
      if (!erasing_) {
        show_raw('\\', rules);
        erasing_ = true;
      }
      show(c, rules);
      for (std::size_t i = head + 1; i < text_.size(); ++i) {
        show_raw(static_cast<unsigned char>(text_[i]), rules);
      }
    }
    text_.cut_to(head);
    if (visible && !rules.echo_print) {
      if (kind == Erase::Character && !rules.echo_erase) {
        show(rules.erase, rules);
      } else if (c == '\t') {
        erase_tab(rules);
      } else {
        // A control character shown as ^X takes two columns.
        const std::size_t columns = !is_control(c) ? 1 : rules.echo_control ? 2 : 0;
        for (std::size_t i = 0; i < columns; ++i) {
          show_raw('\b', rules);
          show_raw(' ', rules);
          show_raw('\b', rules);
        }
      }
    }
    if (kind == Erase::Character) break;
  }
  if (line_is_empty() && visible) finish_erasing();
}

// Back to where the tab started: the columns after the tab before it (or
// after the start of the line) decide how wide the tab was.
void LineEditor::erase_tab(const LineRules& rules) {
  std::size_t columns = 0;
  bool after_tab = false;
  for (std::size_t i = text_.size(); i > line_start_;) {
    const auto c = static_cast<unsigned char>(text_[--i]);
    if (c == '\t') {
      after_tab = true;
      break;
    }
    if (is_control(c)) {
      if (rules.echo_control) columns += 2;
    } else if (!is_continuation(c, rules)) {
      ++columns;
    }
  }
  if (!after_tab) columns += line_column_;
  for (std::size_t back = 8 - (columns & 7); back > 0; --back) show_raw('\b', rules);
}

// The key shown, then the line typed so far again on a line of its own.
void LineEditor::reprint(unsigned char c, const LineRules& rules) {
  if (!shown_) return;
  finish_erasing();
  show(c, rules);
  show_raw('\n', rules);
  for (std::size_t i = line_start_; i < text_.size(); ++i) show(static_cast<unsigned char>(text_[i]), rules);
}

void LineEditor::show(unsigned char c, const LineRules& rules) {
  if (rules.echo_control && is_control(c) && c != '\t') {
    show_raw('^', rules);
    show_raw(c ^ 0x40, rules);  // DEL shows as ^?
    return;
  }
  show_raw(c, rules);
}

// One byte of echo, and where it leaves the cursor (a line feed goes to the
// start of the next line, as the terminal's output is normally set).
void LineEditor::show_raw(unsigned char c, const LineRules& rules) {
  echo_.push_back(static_cast<char>(c));
  switch (c) {
    case '\n':
    case '\r':
      column_ = 0;
      break;
    case '\t':
      column_ = (column_ | 7) + 1;
      break;
    case '\b':
      if (column_ > 0) --column_;
      break;
    default:
      if (!is_control(c) && !is_continuation(c, rules)) ++column_;
  }
}

void LineEditor::finish_erasing() {
  if (!std::exchange(erasing_, false)) return;
  echo_.push_back('/');
  ++column_;
}

void LineEditor::drop_line() {
  text_.cut_to(line_start_);
  literal_next_ = false;
  erasing_ = false;
  column_ = 0;
}

void LineEditor::clear() {
  text_.cut_to(0);
  line_start_ = 0;
  literal_next_ = false;
}

void LineEditor::close_echo() {
  if (!shown_) return;
  finish_erasing();
  if (column_ != 0) show_raw('\n', LineRules{});
}

SecureString LineEditor::take_echo() { return std::exchange(echo_, SecureString()); }

}  // namespace pellucor
