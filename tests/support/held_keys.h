// Keys a terminal already holds when a program starts, put there on
// purpose rather than left to timing: what a shell's line editor left
// unread (handed over unedited once the shell turns canonical mode back
// on), keys typed while the program starts (edited by the terminal), and
// keys typed once the program has taken the terminal. Each state is built
// step by step, and each step waits until the terminal has taken its keys.
#pragma once

#include <termios.h>

#include <optional>
#include <string>

#include "tests/support/process.h"
#include "tests/support/real_shell.h"

namespace pellucor::test {

// The most a terminal holds for a program that has not read yet: in
// canonical mode, what it keeps of a line (the rest of it is dropped);
// out of it, what it takes in before the rest waits.
inline constexpr int kTerminalHolds = 4095;

// The one error line of a line the terminal cut, typed ahead of the prompt
// of a whole read (put's "-") and of init's blob.
inline constexpr char kStdinCut[] =
    "PL-2110: stdin: the terminal cut a line typed before the prompt to 4095 bytes \u2014 paste it once the "
    "prompt shows";
inline constexpr char kBlobCut[] =
    "PL-2006: enrollment blob: the terminal cut a line typed before the prompt to 4095 bytes \u2014 paste it "
    "once the prompt shows";

// marked_text is `size` bytes of printable text in which a cut shows where
// it fell: every ten bytes are their own offset ("000000000.000000010.").
std::string marked_text(std::size_t size);

// The keys given around the start of a program at a shell, in the order
// they reach the terminal, as typed (Enter "\r", Ctrl-D "\x04").
struct HeldKeys {
  // Sent with the command line while the shell's line editor held the
  // terminal (canonical mode and echo off): the shell reads only its
  // command line, and the terminal hands the rest over unedited, as one
  // line, when the shell turns canonical mode back on.
  std::string unedited;
  // Typed once the shell has turned canonical mode back on, before the
  // program runs: the terminal edits them into lines.
  std::string typed_ahead;
  // Typed once the program has taken the terminal out of canonical mode.
  std::string once_taken;

  std::string all() const { return unedited + typed_ahead + once_taken; }
};

// How the terminal is set up around the program.
struct HeldTerminal {
  // Whose line editor held the terminal: bash's turns CR-to-NL off, zsh's
  // leaves it on.
  ShellKind shell = ShellKind::bash;
  // Input modes the user has besides the terminal's defaults (IUTF8).
  tcflag_t user_input_modes = 0;
  // A folder of the test's, for the cue that holds the program back.
  std::string folder;
};

struct HeldRun {
  // Empty when the state was built as asked; else what went wrong (the
  // program was not run then).
  std::string trouble;
  // What a read of the terminal would get just before the program started
  // (FIONREAD in canonical mode: the bytes of its whole lines).
  int unread = -1;
  // The program's wait status; nullopt when it did not end within a
  // generous deadline (it waited for keys given already) and was killed.
  std::optional<int> status;
  std::string screen;  // what the terminal showed (stderr is the terminal)
  std::string out;     // stdout
};

// run_with_held_keys runs `run` (program, args, env, cwd) as the foreground
// job of a shell on a fresh terminal, which is its controlling terminal,
// as it runs at a user's shell. Before the program starts, the shell holds
// the terminal as its line editor does and `keys.unedited` reach it; once
// the terminal holds them (or as much of them as it takes before anybody
// reads), the shell turns the user's modes back on and `keys.typed_ahead`
// are typed. Once the terminal has taken those too, it must hold `unread`
// bytes of whole lines (a state other than the one asked for is trouble).
// Where a line fills the terminal (`unread` of kTerminalHolds or more),
// keys typed after it wait until it is read, and only `unread` tells that
// the terminal is there. Then the program starts; `keys.once_taken` are
// typed once it has taken the terminal out of canonical mode (or ended).
HeldRun run_with_held_keys(const RunOptions& run, const HeldTerminal& terminal, const HeldKeys& keys, int unread);

// run_with_keys_after_the_prompt runs `run` the same way, with `keys`
// typed once the program has taken the terminal: what the same keys give
// when they come after the prompt.
HeldRun run_with_keys_after_the_prompt(const RunOptions& run, const HeldTerminal& terminal, const std::string& keys);

// described shows `keys` with their control characters escaped and runs of
// one character longer than 16 shortened ("x{5000}"), for failure messages.
std::string described(const std::string& keys);

}  // namespace pellucor::test
