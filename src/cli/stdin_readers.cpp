#include "cli/stdin_readers.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "cli/terminal_mode.h"
#include "gate/vault_text.h"

namespace pellucor {

namespace {

// The device /dev/tty is (major 5, minor 0): whatever opens it gets the
// controlling terminal.
constexpr unsigned kControllingTerminalMajor = 5;
constexpr unsigned kControllingTerminalMinor = 0;

// opens_standard_input tells whether opening `path` would read what
// descriptor 0 reads, so that one would take what the other waits for. It
// only looks (stat, never open: opening a FIFO waits for a writer), and
// follows links, as /dev/stdin -> /proc/self/fd/0 -> the pipe. Only what
// a read uses up counts: a pipe, a socket, a terminal. A regular file opened
// by its path is read from its start, apart from descriptor 0's offset, and
// a device such as /dev/null gives every reader the same, so they never
// count; a path that cannot be looked at does not either (opening it
// reports why).
bool opens_standard_input(const std::string& path) {
  struct stat in {};
  if (::fstat(STDIN_FILENO, &in) != 0) return false;
  const bool used_up = S_ISFIFO(in.st_mode) || S_ISSOCK(in.st_mode) ||
                       terminal_state(STDIN_FILENO) != TerminalState::NotATerminal;
  if (!used_up) return false;
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) return false;
  if (named.st_dev == in.st_dev && named.st_ino == in.st_ino) return true;
  // A terminal has other names than its own node: another node of the same
  // device, and /dev/tty when it is this process's controlling terminal.
  if (!S_ISCHR(named.st_mode) || !S_ISCHR(in.st_mode)) return false;
  if (named.st_rdev == in.st_rdev) return true;
  return major(named.st_rdev) == kControllingTerminalMajor && minor(named.st_rdev) == kControllingTerminalMinor &&
         ::tcgetsid(STDIN_FILENO) == ::getsid(0);
}

}  // namespace

std::expected<void, CliError> StandardInputReaders::claim(std::string_view what) {
  if (first_.empty()) {
    first_ = what;
    return {};
  }
  return std::unexpected(new_argument_error("standard input can be read only once: " + first_ + " and " +
                                            std::string(what) + " both read it"));
}

std::expected<void, CliError> StandardInputReaders::claim_file(std::string_view option, std::string_view path) {
  if (path == "-") return claim(std::string(option) + " -");
  const std::string p(path);
  if (!opens_standard_input(p)) return {};
  return claim(std::string(option) + " " + single_line_text(p));
}

}  // namespace pellucor
