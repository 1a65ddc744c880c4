// The terminal taken out of its own line editing while the program reads it,
// and given back exactly as the user had it on every way out; and what a
// descriptor the program reads is: a terminal, one that hung up, or neither.
#pragma once

#include <signal.h>
#include <termios.h>

#include <string_view>

namespace pellucor {

// What an input descriptor is to its reader. A terminal whose other side
// has gone (a pseudo-terminal whose master was closed, a line that hung up)
// refuses every request with EIO, where anything else refuses a terminal's
// request with ENOTTY, and its reads give nothing as if the input had
// ended: it is read as a terminal that hangs up in the middle of a read,
// a failed read, never as an empty input.
enum class TerminalState { NotATerminal, Terminal, HungUp };

// terminal_state tells what `fd` is. Async-signal-safe.
TerminalState terminal_state(int fd);

// job_is_in_front tells whether this process may act on the terminal `fd`
// now: its job is in front, or the terminal is not a controlling terminal
// and has no foreground job to disturb. Async-signal-safe.
bool job_is_in_front(int fd);

// TerminalInput takes the terminal `fd` out of its own line editing while it
// lives: canonical mode, echo and the translation of CR and NL off, so that
// bytes come as they are typed and the reader edits, translates and echoes
// them itself (the terminal keeps at most about 4 KiB of one line and drops
// the rest without a word). On every way out (a return, an exception, the
// exit of a fault or of a failed write) it puts the terminal back exactly
// as the user had it. Meanwhile:
// - every signal whose default action ends the process (SIGINT, SIGTERM,
//   SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, the real-time signals and the rest)
//   puts the terminal back, then ends the process by that signal, without
//   a core for those whose default writes one (it could hold a key); a
//   fault of the program's own (SIGSEGV, SIGBUS, SIGFPE, SIGILL) goes, once
//   the terminal is back, to the handler that had it before (a sanitizer
//   that reports it), when there was one. The faults are handled on an
//   alternate signal stack, so that a stack that overflowed gives the
//   terminal back too: the thread's own, or, when it has none, one the
//   guard sets up while it lives;
// - SIGTSTP, SIGTTIN and SIGTTOU put it back before the job stops, and once
//   the job is continued in the foreground (SIGCONT) the terminal is changed
//   again and the prompt is written again to standard error, as far as it
//   goes without waiting: a handler never waits on a full stderr;
// - a job in the background leaves the terminal alone until it is in front.
// The terminal's modes are read each time they are changed, with the job in
// front: what is put back is what the user had then, never a copy taken
// while a shell in front of the job held the terminal in modes of its own.
// Signals the process ignores stay ignored (nohup); the earlier handlers
// come back when it goes. The terminal is changed in-process (tcsetattr),
// so no window is left in which the process ends while a child still
// changes it.
// One at a time; the prompt must outlive it.
class TerminalInput {
 public:
  TerminalInput(int fd, std::string_view prompt);
  ~TerminalInput();
  TerminalInput(const TerminalInput&) = delete;
  TerminalInput& operator=(const TerminalInput&) = delete;

  // False when the terminal could not be changed (`fd` is not a terminal,
  // or the terminal refused): nothing was changed.
  explicit operator bool() const { return changed_; }

  // set_prompt names the prompt written again after a stop from now on.
  void set_prompt(std::string_view prompt);

  // prompt_restarts counts the times the prompt was written again: what was
  // typed of the line before is gone from the screen.
  int prompt_restarts() const;

  // user_modes_since gives the user's modes when they were taken again
  // since the count `seen` (which it brings up to date): the user may have
  // changed them while the job was stopped. False when they were not.
  bool user_modes_since(unsigned& seen, termios& modes) const;

 private:
  void put_back();

  bool installed_ = false;
  bool changed_ = false;
  bool own_signal_stack_ = false;  // the guard set the thread's alternate signal stack
};

}  // namespace pellucor
