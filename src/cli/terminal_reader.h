// Reading what the user types at a terminal: lines of any length, edited as
// the terminal would edit them, shown or hidden, and never a byte more than
// the user gave.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "cli/bounded_input.h"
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
//   keys, one key at a time, so that what follows the end of a read stays
//   for the next reader.
// - What the terminal already holds when the session takes it is read
//   first, and means what the user's keys meant, however they came: lines
//   typed ahead in its canonical mode, an end of input among them, are
//   taken as the terminal edited them; keys a shell's line editor left
//   unread (a command line sent with its input in one write), which the
//   terminal hands over unedited as one line, are edited as typed; a half
//   line comes as keys too (editing it again leaves it as it is; a shown
//   read shows it again). A line the terminal cut to the most it keeps is
//   refused: the rest of it is gone.
// - Each read writes its prompt to standard error, once the terminal is
//   taken; what was typed of the line before a stop is dropped once the
//   prompt is written again, as the terminal flushes it, unless the
//   terminal is set to keep it (NOFLSH).
// - Its echo (a shown read) is written only as far as the terminal takes it
//   at once: the program never stops reading for echo nobody reads.
// - A read ends only at the user's line end or end of input. A terminal
//   that goes away first (a read of 0 bytes or EIO: the other side hung up)
//   fails the read with EIO's text.
// - After a refusal (over the cap, or not UTF-8) the rest of the input (a
//   paste still arriving included) is read and thrown away while the
//   terminal is still taken, so that the next reader of the terminal, the
//   shell, gets none of it and nothing typed meanwhile is shown.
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
  // What closed a line the terminal handed over in canonical mode.
  enum class LineClose {
    LineEnd,     // a line end
    EndOfInput,  // an end of input the user typed
    Unmarked,    // neither (see take_line_so_far)
  };
  std::optional<std::expected<SecureString, CliError>> read(const Request& request);
  std::optional<Outcome> start(LineEditor& editor, std::string_view prompt, bool& lines_kept);
  Outcome read_lines(LineEditor& editor, bool& read_any, bool wait);
  Outcome read_rest_of_lines(LineEditor& editor);
  Outcome take_line_so_far(LineEditor& editor, LineClose close);
  Outcome take_keys(LineEditor& editor, std::string_view keys);
  Outcome take_pending(LineEditor& editor);
  Outcome read_as_typed(LineEditor& editor);
  bool take_terminal(std::string_view prompt);
  void refresh_rules();
  void show(LineEditor& editor);
  void discard_pending_input();

  int fd_;
  int echo_fd_ = -1;  // the terminal again, for echo that never waits
  bool echo_fd_owned_ = false;
  std::optional<TerminalInput> taken_;
  SecureString pending_;  // keys handed over with a line, not used yet
  SecureString line_;     // a line the terminal is handing over
  std::size_t in_lines_ = 0;  // bytes of whole lines it held, not read yet
  std::size_t held_ = 0;      // bytes it held when taken, not read yet
  bool first_line_ = true;    // no line was handed over yet
  LineRules rules_;
  unsigned modes_seen_ = 0;
  bool no_flush_ = false;
};

// read_terminal_text reads the terminal `fd` to the end of input in a
// session of its own.
std::optional<std::expected<SecureString, CliError>> read_terminal_text(int fd, TerminalInputMode mode,
                                                                        std::string_view name);

}  // namespace pellucor
