// A real interactive shell (bash or zsh) on a fresh pseudo-terminal, for
// tests of what reaches a program by the keys a person or an agent gives
// the shell: the keys meet the shell's own line editor, its job control and
// the modes it leaves on the terminal, as they do at a real terminal.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/pty.h"

namespace pellucor::test {

enum class ShellKind { bash, zsh };

// The shell's name as a test shows it ("bash", "zsh").
const char* shell_name(ShellKind kind);
inline void PrintTo(ShellKind kind, std::ostream* os) { *os << shell_name(kind); }

// RealShell starts `bash --norc --noprofile -i` or `zsh -f -i` leading a
// session of its own, with the terminal as its controlling terminal (job
// control on), a 300-column screen, the prompt kPrompt, no history file
// and TERM=xterm. Everything the terminal shows is collected into `screen`
// while the test waits. Every wait has a generous deadline; the shell and
// the job in front of it are killed with the object.
class RealShell {
 public:
  static constexpr std::string_view kPrompt = "keys-table$ ";

  // The shell's environment is PATH, the locale and the sanitizers' options
  // of the test's own, then the changes of `run.env`; the shell starts in
  // `run.cwd` when set. The rest of `run` is not used.
  RealShell(ShellKind kind, const RunOptions& run);
  ~RealShell();
  RealShell(const RealShell&) = delete;
  RealShell& operator=(const RealShell&) = delete;

  // False when the shell could not be started (not installed, say).
  bool started() const { return shell_ > 0; }
  int master() const { return tty_.master(); }

  std::string screen;

  // command_line is `words` quoted for the shell, followed by a command
  // that shows its exit status for await_status; no line end.
  static std::string command_line(const std::vector<std::string>& words);

  // Writes `bytes` to the terminal in one write(), as a terminal emulator
  // passes on keys sent at once; false when the terminal took less.
  bool write_once(std::string_view bytes);

  // Reads the terminal into `screen` until `ready` holds, at most `within`;
  // whether it came to hold.
  bool await(const std::function<bool()>& ready, std::chrono::milliseconds within = kDeadline);
  // The shell's prompt shows and its line editor reads the terminal: the
  // shell is in front, the terminal out of canonical mode.
  bool await_prompt();
  // A job, not the shell, is in front, with the terminal in canonical mode
  // (`canonical`) or taken out of it.
  bool await_job(bool canonical);
  // The job in front has taken the terminal out of canonical mode and
  // waits for input: keys written now come after its prompt.
  bool await_job_reading();

  // The exit status the command line showed. When it shows none within a
  // generous deadline (the command waits for keys given already), the job
  // in front is killed and nullopt returned.
  std::optional<int> await_status();

  // Whether the shell, once the command line has shown its status, reads
  // no keys the program left: it runs the next command line given at once,
  // with no prompt between for a line it read first. False too when the
  // shell never runs it (a Ctrl-D left ended the shell, a half line left
  // spoiled the command).
  bool no_keys_left_for_the_shell();

  // The terminal's modes now, and whether a job other than the shell is in
  // front.
  termios modes() const;
  bool job_in_front() const;
  // What a read of the terminal would get now (in canonical mode: its
  // complete lines).
  int unread_input() const;

  static constexpr std::chrono::milliseconds kDeadline{20000};

 private:
  void read_screen(std::chrono::milliseconds wait);

  PseudoTerminal tty_;
  pid_t shell_ = -1;
};

// screen_tail shows the last `count` bytes of `screen` with its control
// characters escaped (line feeds kept), for failure messages.
std::string screen_tail(std::string_view screen, std::size_t count = 1500);

}  // namespace pellucor::test
