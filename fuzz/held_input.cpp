// HeldInput against the keys the user gave. The input is the user's modes
// and three runs of keys: those a shell's line editor left unread (sent
// with the command line while the shell held the terminal with lines off),
// those typed ahead in canonical mode before the program took the
// terminal, and those typed after. A model of the terminal's canonical mode
// (its line buffer of 4,096 bytes, the line editing done by LineEditor, the
// end-of-input mark, the keys it makes wait and those it drops) gives what
// the terminal holds when the program takes it. Read through HeldInput and
// the editor, that must come out as the same keys typed at the prompt, or
// be refused exactly when the terminal dropped keys of a line.
//
// Left out, as the terminal's own editing cannot be told from keys there:
// NUL keys, literal-next typed ahead, INLCR, an erase typed ahead into the
// line of keys the shell left (the terminal drops it; the prompt would
// not), a literal-next CR among the shell's keys where its modes translate
// or drop the CR as it comes.
#include <termios.h>

#include <array>
#include <string>

#include "cli/held_input.h"
#include "fuzz_common.h"

using namespace pellucor;

namespace {

constexpr std::size_t kHeader = 10;
constexpr std::size_t kBuffer = 4096;  // the terminal's line buffer
constexpr std::size_t kCap = 1 << 20;

struct Keys {
  std::string left;   // left unread by the shell
  std::string ahead;  // typed ahead in canonical mode
  std::string after;  // typed once the program has the terminal
};

// Pairs of (segment and count, key): the key repeated, so that lines past
// the terminal's buffer come from short inputs.
Keys keys_from(const std::uint8_t* data, std::size_t size) {
  Keys keys;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const unsigned code = data[i] & 0x3F;
    const std::size_t count = code < 48 ? code + 1 : (code - 47) * 300;
    std::string& to = (data[i] >> 6) == 0 ? keys.left : (data[i] >> 6) == 1 ? keys.ahead : keys.after;
    to.append(count, static_cast<char>(data[i + 1]));
  }
  return keys;
}

struct Modes {
  termios user{};
  bool shell_keeps_cr = false;  // zsh's line editor keeps ICRNL; bash's does not
};

Modes modes_from(const std::uint8_t* h) {
  Modes m;
  m.user.c_lflag = ICANON;
  if (h[0] & 1) m.user.c_lflag |= IEXTEN;
  if (h[0] & 2) m.user.c_lflag |= ECHO;
  m.shell_keeps_cr = (h[0] & 4) != 0;
  if (h[1] & 1) m.user.c_iflag |= IUTF8;
  if (h[1] & 2) m.user.c_iflag |= ICRNL;
  if (h[1] & 4) m.user.c_iflag |= IGNCR;
  constexpr std::array<int, 8> keys = {VERASE, VKILL, VWERASE, VLNEXT, VREPRINT, VEOF, VEOL, VEOL2};
  for (std::size_t i = 0; i < keys.size(); ++i) m.user.c_cc[keys[i]] = h[2 + i];
  return m;
}

bool is_erasing(unsigned char c, const LineRules& r) {
  return c == r.erase || c == r.kill || (r.extended && c == r.word_erase);
}

// The line-ending keys, after the CR translation: these the terminal takes
// even when its buffer is full of one line.
bool is_line_ending(unsigned char c, const LineRules& r) { return r.ends_line(c) || c == r.end_of_input; }

// Keys the editor stores as data, which a full buffer drops.
bool is_data(unsigned char c, const LineRules& r) {
  if (c == '\r' && r.ignore_cr) return false;
  if (is_erasing(c, r) || is_line_ending(c, r)) return false;
  if (r.extended && r.echo && c == r.reprint) return false;
  return true;
}

unsigned char translated(unsigned char c, const LineRules& r) { return c == '\r' && r.cr_to_nl ? '\n' : c; }

// What the terminal holds when the program takes it, and what reaches the
// program after it.
struct Terminal {
  std::string held;
  std::size_t in_lines = 0;
  std::string after;
  bool reached_full = false;  // a line filled the buffer with nothing whole before it
  bool dropped = false;       // a key of such a line was dropped
  bool erased_after_drop = false;
};

Terminal terminal_model(const Keys& keys, const Modes& m, const LineRules& rules) {
  Terminal t;
  // The shell's keys came with lines off: translated as the shell's modes
  // say, then held as they are, as much as the buffer takes (one byte short
  // of it); the rest waits, and everything typed after it.
  std::size_t taken = 0;
  for (; taken < keys.left.size() && t.held.size() < kBuffer - 1; ++taken) {
    unsigned char c = static_cast<unsigned char>(keys.left[taken]);
    if (c == '\r' && rules.ignore_cr) continue;
    if (c == '\r' && m.shell_keeps_cr && rules.cr_to_nl) c = '\n';
    t.held.push_back(static_cast<char>(c));
  }
  t.in_lines = t.held.size();
  if (taken < keys.left.size()) {
    t.after = keys.left.substr(taken) + keys.ahead + keys.after;
    return t;
  }
  // Typed ahead in canonical mode: edited a line at a time; a whole line
  // (or the shell's keys) in the buffer makes keys wait once it is full,
  // a line with nothing before it loses its data keys past the buffer.
  SecureString line;
  LineEditor editor(line, TextEnd::Line, kCap, false);
  std::size_t i = 0;
  for (; i < keys.ahead.size(); ++i) {
    const auto c = static_cast<unsigned char>(keys.ahead[i]);
    const bool whole = !t.held.empty();
    if (t.held.size() + line.size() >= kBuffer - 1) {
      if (whole) break;
      t.reached_full = true;
      if (is_data(c, rules)) {
        t.dropped = true;
        continue;
      }
      if (is_erasing(c, rules) && t.dropped) t.erased_after_drop = true;
    }
    const EditStep step = editor.take_key(c, rules);
    if (step == EditStep::More) continue;
    const unsigned char end = translated(c, rules);
    const bool mark = end != '\n' && end == rules.end_of_input;
    t.held += line.view();
    t.held.push_back(mark ? '\0' : static_cast<char>(end));
    t.in_lines += line.size() + (mark ? 0 : 1);
    editor.clear();
  }
  if (t.held.empty() && line.size() >= kBuffer - 1) t.reached_full = true;
  t.held += line.view();
  t.after = keys.ahead.substr(i) + keys.after;
  return t;
}

struct Read {
  std::string text;
  EditStep step = EditStep::More;
  bool cut = false;
};

Read read_at_prompt(const std::string& keys, const LineRules& rules) {
  Read r;
  SecureString text;
  LineEditor editor(text, TextEnd::Input, kCap, false);
  for (const char c : keys) {
    r.step = editor.take_key(static_cast<unsigned char>(c), rules);
    if (r.step != EditStep::More) break;
  }
  r.text = text.view();
  return r;
}

Read read_held(const Terminal& t, const LineRules& rules) {
  Read r;
  SecureString text;
  LineEditor editor(text, TextEnd::Input, kCap, false);
  HeldInput held(t.in_lines, t.held.size());
  for (const char c : t.held + t.after) {
    const auto step = held.edit(static_cast<unsigned char>(c), editor, rules);
    if (!step) {
      r.cut = true;
      break;
    }
    r.step = *step;
    if (r.step != EditStep::More) break;
  }
  r.text = text.view();
  return r;
}

// Whether the keys are among those the model leaves out.
bool left_out(const Keys& keys, const Modes& m, const LineRules& rules) {
  const std::string all = keys.left + keys.ahead + keys.after;
  if (all.find('\0') != std::string::npos) return true;
  const bool lnext = rules.extended && rules.literal_next != 0;
  for (const char ch : keys.ahead) {
    const auto c = static_cast<unsigned char>(ch);
    if (lnext && !(c == '\r' && rules.ignore_cr) && translated(c, rules) == rules.literal_next) return true;
  }
  // The shell's modes change or drop a CR as it comes, before a literal-next
  // before it can keep it as it was.
  const bool shell_changes_cr = rules.ignore_cr || (m.shell_keeps_cr && rules.cr_to_nl);
  if (lnext && shell_changes_cr &&
      keys.left.find(std::string{static_cast<char>(rules.literal_next), '\r'}) != std::string::npos)
    return true;
  if (keys.left.empty()) return false;
  // A literal-next left pending by the shell's keys would take the first
  // key typed ahead, which the terminal edits on its own.
  std::size_t trailing = 0;
  for (auto it = keys.left.rbegin(); it != keys.left.rend() && lnext; ++it, ++trailing) {
    if (static_cast<unsigned char>(*it) != rules.literal_next) break;
  }
  if (trailing % 2 == 1) return true;
  // An erase typed ahead before the first line end may reach into the
  // shell's keys at the prompt, never in the terminal.
  SecureString line;
  LineEditor editor(line, TextEnd::Line, kCap, false);
  for (const char ch : keys.ahead) {
    const auto c = static_cast<unsigned char>(ch);
    if (!(c == '\r' && rules.ignore_cr) && is_erasing(translated(c, rules), rules)) return true;
    if (editor.take_key(c, rules) != EditStep::More) break;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeader) return 0;
  const Modes modes = modes_from(data);
  const LineRules rules = LineRules::from_modes(modes.user);
  const Keys keys = keys_from(data + kHeader, size - kHeader);
  // Two buffers' worth and more is all a state needs; more only costs time.
  if (keys.left.size() + keys.ahead.size() + keys.after.size() > 4 * kBuffer) return 0;
  if (left_out(keys, modes, rules)) return 0;

  const Terminal terminal = terminal_model(keys, modes, rules);
  const Read held = read_held(terminal, rules);
  // Refused only where a line filled the buffer; always where keys of it
  // were dropped, unless an erase after them hid the loss.
  if (held.cut) FUZZ_CHECK(terminal.reached_full);
  if (terminal.dropped && !terminal.erased_after_drop) FUZZ_CHECK(held.cut);
  if (held.cut || terminal.dropped) return 0;

  const Read typed = read_at_prompt(keys.left + keys.ahead + keys.after, rules);
  FUZZ_CHECK(held.step == typed.step);
  FUZZ_CHECK(held.text == typed.text);
  return 0;
}
