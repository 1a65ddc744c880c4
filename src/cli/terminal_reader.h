// Reading what the user types at a terminal: lines of any length, edited as
// the terminal would edit them, shown or hidden, and never a byte more than
// the user gave.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "cli/bounded_input.h"
#include "cli/held_input.h"
#include "cli/line_editor.h"
#include "cli/terminal_mode.h"
#include "crypto/errors.h"
#include "crypto/secure_buffer.h"

namespace pellucor {

// How a read at a terminal shows what is typed.
enum class TerminalInputMode {
  // Nothing typed is shown.
  Hidden,
  // What is typed is shown as the terminal would show it, when the user has
  // echo on: the reader echoes it itself.
  Shown,
};

// TerminalSession is the user at the terminal `fd` for one read or a few in
// a row (the enrolment blob, then its key). The terminal is read as
// follows:
// - The terminal is taken out of its line editing (a TerminalInput, kept
//   until the session ends, so that what is typed between two reads stays
//   as typed) and what is typed is edited by a LineEditor with the user's
//   keys, one key at a time, read one byte at a time, so that what follows
//   the end of a read stays for the next reader (the shell included).
// - What the terminal already holds when the session takes it (lines typed
//   ahead, keys a shell left unread, a half line) is read the same way,
//   first: HeldInput says what each of its bytes means, and refuses a line
//   the terminal cut. The terminal is taken right after it has counted the
//   bytes of its whole lines, before anything is read, so that nothing
//   still arriving is taken in by its canonical mode.
// - Each read writes its prompt to standard error, once the terminal is
//   taken; what was typed of the line before a stop is dropped once the
//   prompt is written again, as the terminal flushes it, unless the
//   terminal is set to keep it (NOFLSH).
// - Its echo (a shown read) is written only as far as the terminal takes it
//   at once: the program never stops reading for echo nobody reads.
// - A read ends only at the user's line end or end of input. A terminal
//   that goes away first (a read of 0 bytes or EIO: the other side hung up)
//   fails the read with EIO's text.
// - After a refusal (over the cap, not UTF-8, a line the terminal cut) the
//   rest of the input (a paste still arriving included) is read and thrown
//   away while the terminal is still taken, so that the next reader of the
//   terminal, the shell, gets none of it and nothing typed meanwhile is
//   shown.
class TerminalSession {
 public:
  explicit TerminalSession(int fd);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // read_line reads one line, without its line end, after writing
  // `prompt`. Blank lines are skipped: the prompt keeps waiting. The end of
  // input at the start of a line gives an empty line. Failures those of a
  // line read under `label`. nullopt, having read nothing, when `fd` is not
  // a terminal or the terminal could not be changed.
  std::optional<std::expected<SecureString, CliError>> read_line(std::string_view prompt, std::string_view label,
                                                                 TerminalInputMode mode);

  // read_text reads to the end of input; line ends are kept as typed.
  // Failures those of a whole input under `name`; nullopt as for read_line.
  std::optional<std::expected<SecureString, CliError>> read_text(std::string_view name, TerminalInputMode mode);

 private:
  struct Request;
  struct Outcome;
  std::optional<std::expected<SecureString, CliError>> read(const Request& request);
  bool take_terminal(std::string_view prompt);
  Outcome read_keys(LineEditor& editor);
  void refresh_rules();
  void show(LineEditor& editor);
  void discard_pending_input();

  int fd_;
  int echo_fd_ = -1;  // the terminal again, for echo that never waits
  bool echo_fd_owned_ = false;
  std::optional<TerminalInput> taken_;
  HeldInput held_;
  LineRules rules_;
  unsigned modes_seen_ = 0;
  bool no_flush_ = false;
};

// read_terminal_text reads the terminal `fd` to the end of input in a
// session of its own.
std::optional<std::expected<SecureString, CliError>> read_terminal_text(int fd, TerminalInputMode mode,
                                                                        std::string_view name);

}  // namespace pellucor
