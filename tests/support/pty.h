// Pseudo-terminals for tests of the program at a terminal: opening a pair,
// reading what the program shows, and looking at the terminal's modes.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace pellucor::test {

// A pseudo-terminal master (close-on-exec, not made the controlling terminal
// of the test) and the path of its slave; master is -1 when none could be
// opened. The master is closed with the object.
class PseudoTerminal {
 public:
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  int master() const { return master_; }
  // release_master hands the master over; this object no longer closes it.
  int release_master() { return std::exchange(master_, -1); }
  const std::string& slave_path() const { return slave_path_; }

 private:
  int master_ = -1;
  std::string slave_path_;
};

// StdinTerminal puts the slave of a fresh pseudo-terminal on standard input
// while it lives, and the old standard input back after. The terminal is
// not made the test's controlling terminal, so no job control comes into
// play; ok() is false when none could be opened.
class StdinTerminal {
 public:
  StdinTerminal();
  ~StdinTerminal();
  StdinTerminal(const StdinTerminal&) = delete;
  StdinTerminal& operator=(const StdinTerminal&) = delete;

  bool ok() const { return slave_ >= 0; }
  PseudoTerminal& tty() { return tty_; }
  int master() const { return tty_.master(); }
  int slave() const { return slave_; }
  // The terminal's modes now (all zero when they cannot be read).
  termios modes() const;
  bool set_modes(const termios& modes) const;

 private:
  PseudoTerminal tty_;
  int slave_ = -1;
  int saved_stdin_ = -1;
};

// HungUpTerminal is a terminal whose other side is gone, as a harness that
// gives up leaves it: the slave of a fresh pseudo-terminal, opened by the
// test (not as its controlling terminal), after which the master writes
// `typed` and is closed at once. The slave's node is gone with the master;
// the descriptor stays, and is what a program started with it as stdin
// gets. fd() is -1 when none could be made.
class HungUpTerminal {
 public:
  explicit HungUpTerminal(std::string_view typed);
  ~HungUpTerminal();
  HungUpTerminal(const HungUpTerminal&) = delete;
  HungUpTerminal& operator=(const HungUpTerminal&) = delete;

  int fd() const { return slave_; }

 private:
  int slave_ = -1;
};

// same_modes tells whether two sets of terminal modes are the same (flags
// and control characters; speeds are not compared).
bool same_modes(const termios& a, const termios& b);

// await_reading waits until task `id` (a process, or a thread of this one)
// waits for input (in read(2) or a poll), or is gone, or the terminal
// `master` is back in canonical mode (the reader is done), or `within` has
// passed; true in the first case. A reader that has taken the terminal
// counts what it held before it first waits for input: keys written only
// then are keys typed after the prompt, never counted among those the
// terminal held.
bool await_reading(pid_t id, int master, std::chrono::milliseconds within);

// type_once_taken writes `keys` to the terminal `master` from a thread, once
// a reader (the calling thread) has taken the terminal out of canonical
// mode and waits in its read, as keys typed or pasted after the prompt come. When `pause_at` is within the keys it stops
// for `pause` there, as a paste over a slow link may. It gives up once
// nobody has read for a while, so that a reader that stopped early fails its
// test instead of hanging it.
std::thread type_once_taken(int master, std::string keys, std::size_t pause_at = std::string::npos,
                            std::chrono::milliseconds pause = {});

// await_keys_taken tells, within `within`, when the terminal of `master`
// has acted on every key written to it so far: it writes the terminal's
// stop and start characters after them and waits in packet mode for the
// start to reach the master. The terminal takes keys in order, so by then
// it has taken all before, unless a whole line fills it: keys past that
// line wait until it is read, and only what the terminal's lookahead does
// with the two characters then reaches the master (call it only where no
// line will fill the terminal; the characters are left waiting too).
// With flow control on (IXON) the terminal keeps neither character as
// input. What it shows meanwhile is added to `screen`. False when it did
// not come, or the terminal's flow control is off.
bool await_keys_taken(int master, std::string& screen, std::chrono::milliseconds within);

// echo_is_on tells whether the terminal of `fd` (either side) echoes input.
bool echo_is_on(int fd);

// read_some reads what arrives on `fd` during `wait`, and always takes the
// whole `wait`: a pseudo-terminal master reports a hang-up (and reads fail)
// while no slave is open, before the child opens it and after the child
// closes it, so a failed read must not end the window early or callers'
// loops would spin through their time budget in microseconds.
std::string read_some(int fd, std::chrono::milliseconds wait);

// read_until reads from `fd` into `screen` until `screen` holds `text` at or
// after `from`, or `within` has passed; true when it came. It returns as soon
// as the text is there, for tests that act right after something appears.
bool read_until(int fd, std::string& screen, std::string_view text, std::size_t from,
                std::chrono::milliseconds within);

}  // namespace pellucor::test
