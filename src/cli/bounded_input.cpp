#include "cli/bounded_input.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "cli/terminal_mode.h"
#include "cli/terminal_reader.h"
#include "crypto/encoding.h"  // utf8_error_text
#include "gate/descriptor_wait.h"
#include "gate/os_error.h"
#include "gate/vault_text.h"

namespace pellucor {
namespace {

constexpr std::size_t kFirstReadBytes = 8192;

const PellucorError& failure_record(InputKind kind, const PellucorError& whole) {
  return kind == InputKind::Line ? err::PL_2006 : whole;
}

std::expected<SecureString, CliError> bounded_text(int fd, std::string_view name) {
  auto bytes = read_fd_capped(fd);
  if (!bytes) return std::unexpected(input_read_error(InputKind::Whole, name, bytes.error()));
  if (bytes->size() > MAX_INPUT_BYTES) return std::unexpected(input_too_large_error(name));
  return checked_text(SecureString(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                      InputKind::Whole, name);
}

// A whole read of `fd`: through the terminal reader when it is a terminal
// (shown or not as `mode` says), else as a file, as is a terminal that hung
// up: its reads fail.
std::expected<SecureString, CliError> read_whole(int fd, TerminalInputMode mode, std::string_view name) {
  if (terminal_state(fd) == TerminalState::Terminal) {
    if (auto text = read_terminal_text(fd, mode, name)) return std::move(*text);
  }
  return bounded_text(fd, name);
}

// A text source, "-" or a path, read whole with `mode` should it be a terminal.
std::expected<SecureString, CliError> read_source(std::string_view path, TerminalInputMode mode) {
  if (path == "-") return read_whole(STDIN_FILENO, mode, "stdin");
  const std::string p(path);
  // Never made the controlling terminal: a path may name a terminal.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return std::unexpected(
        make_error(err::PL_2111, "opening " + single_line_text(p) + ": " + os_error_text(errno)));
  }
  // The name is a path the user gave: it must not break the error line.
  auto text = read_whole(fd, mode, single_line_text(path));
  ::close(fd);
  return text;
}

// The line ends that close an option's value: all of them go from a text
// of one line, the first of them stays on a text of several lines.
void cut_closing_line_ends(SecureString& text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
  std::size_t keep = end;
  const bool several_lines = std::string_view(text.data(), end).find_first_of("\r\n") != std::string_view::npos;
  if (several_lines && end < text.size()) {
    const bool crlf = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
    keep = end + (crlf ? 2 : 1);
  }
  text.cut_to(keep);
}

std::expected<SecureString, CliError> read_value_source(std::string_view path, TerminalInputMode mode) {
  auto text = read_source(path, mode);
  if (text) cut_closing_line_ends(*text);
  return text;
}

}  // namespace

CliError input_read_error(InputKind kind, std::string_view name, int error) {
  return make_error(failure_record(kind, err::PL_2111),
                    "reading " + std::string(name) + ": " + os_error_text(error));
}

CliError input_too_long_error(InputKind kind, std::string_view name) {
  if (kind == InputKind::Line) {
    return make_error(err::PL_2006, std::string(name) + " exceeds " + std::to_string(MAX_LINE_BYTES) + " bytes");
  }
  return make_error(err::PL_2110, std::string(name) + " exceeds " + std::to_string(MAX_INPUT_BYTES) +
                                      " bytes (refuse to buffer unbounded input)");
}

CliError input_cut_by_terminal_error(InputKind kind, std::string_view name, std::size_t kept) {
  return make_error(kind == InputKind::Line ? err::PL_2006 : err::PL_2110,
                    std::string(name) + ": the terminal cut a line typed before the prompt to " +
                        std::to_string(kept) + " bytes \u2014 paste it once the prompt shows");
}

std::expected<SecureString, CliError> checked_text(SecureString text, InputKind kind, std::string_view name) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  if (auto bad = utf8_error_text({data, text.size()})) {
    return std::unexpected(
        make_error(failure_record(kind, err::PL_2000), std::string(name) + ": not valid UTF-8: " + *bad));
  }
  return text;
}

int read_byte(int fd, unsigned char& c, int& error) {
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 0 && terminal_state(fd) == TerminalState::HungUp) {
      error = EIO;  // not the end of the input: the terminal went away
      return -1;
    }
    if (n >= 0) return static_cast<int>(n);
    error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      (void)wait_until_ready(fd, POLLIN);
      continue;
    }
    return -1;
  }
}

std::expected<SecureBytes, int> read_fd_capped(int fd) {
  constexpr std::size_t limit = MAX_INPUT_BYTES + 1;
  SecureBytes buf;
  std::size_t chunk = kFirstReadBytes;
  while (buf.size() < limit) {
    const std::size_t want = std::min(chunk, limit - buf.size());
    const std::size_t old = buf.size();
    buf.reserve(old + want);
    buf.resize(old + want);
    const ssize_t n = ::read(fd, buf.data() + old, want);
    if (n < 0) {
      const int e = errno;
      buf.resize(old);
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        // Inherited in non-blocking mode, which is not ours to change.
        (void)wait_until_ready(fd, POLLIN);
        continue;
      }
      return std::unexpected(e);
    }
    buf.resize(old + static_cast<std::size_t>(n));
    if (n == 0 && terminal_state(fd) == TerminalState::HungUp) return std::unexpected(EIO);
    if (n == 0) break;
    if (static_cast<std::size_t>(n) == want) chunk *= 2;
  }
  return buf;
}

std::expected<SecureString, CliError> read_file_bounded(int fd, std::string_view name) {
  // The name is a path the user gave: it must not break the error line.
  auto text = read_whole(fd, TerminalInputMode::Shown, single_line_text(name));
  ::close(fd);
  return text;
}

std::expected<SecureString, CliError> read_stdin_bounded() {
  return read_whole(STDIN_FILENO, TerminalInputMode::Shown, "stdin");
}

std::expected<SecureString, CliError> read_secret_stdin() {
  // No prompt of its own: the caller's usage says what is read.
  return read_whole(STDIN_FILENO, TerminalInputMode::Hidden, "stdin");
}

std::expected<SecureString, CliError> read_whole_source(std::string_view path) {
  return read_source(path, TerminalInputMode::Shown);
}

std::expected<SecureString, CliError> read_text_source(std::string_view path) {
  return read_value_source(path, TerminalInputMode::Shown);
}

std::expected<SecureString, CliError> read_secret_source(std::string_view path) {
  return read_value_source(path, TerminalInputMode::Hidden);
}

std::expected<SecureString, CliError> read_stdin_line(std::string_view label) {
  SecureString line;
  // Start on the heap, so no prefix of the line is left behind in the
  // string's inline buffer when it grows.
  line.reserve(128);
  for (;;) {
    unsigned char c = 0;
    int error = 0;
    const int got = read_byte(STDIN_FILENO, c, error);
    if (got < 0) return std::unexpected(input_read_error(InputKind::Line, label, error));
    if (got == 0 || c == '\n') break;
    if (line.size() >= MAX_LINE_BYTES) {
      wipe_bytes(&c, 1);
      return std::unexpected(input_too_long_error(InputKind::Line, label));
    }
    line.push_back(static_cast<char>(c));
    wipe_bytes(&c, 1);
  }
  return checked_text(std::move(line), InputKind::Line, label);
}

}  // namespace pellucor
