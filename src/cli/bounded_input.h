// Bounded readers of files, standard input and text sources.
//
// Every input the program buffers whole goes through these readers: they cap
// the size and refuse anything larger instead of truncating it, and they
// accept only valid UTF-8. The results are wiping strings, because the same
// readers carry secret field files and the enrolment key. A source that is a
// terminal, whatever its name, is read by the terminal reader.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "crypto/errors.h"
#include "crypto/secure_buffer.h"

namespace pellucor {

// The most bytes accepted from one file, or from standard input read whole.
inline constexpr std::size_t MAX_INPUT_BYTES = 262144;
// The most bytes accepted in one line of standard input, line feed not counted.
inline constexpr std::size_t MAX_LINE_BYTES = 65536;

// How a reader names its failures: a whole input ("reading {name}: …"
// PL-2111, "{name} exceeds 262144 bytes (refuse to buffer unbounded input)"
// PL-2110, "{name}: not valid UTF-8: …" PL-2000) or a line read of the
// enrolment ("reading {label}: …", "{label} exceeds 65536 bytes", "{label}:
// not valid UTF-8: …", all PL-2006).
enum class InputKind { Whole, Line };

CliError input_read_error(InputKind kind, std::string_view name, int error);
CliError input_too_long_error(InputKind kind, std::string_view name);
// input_cut_by_terminal_error refuses a line the terminal cut to `kept`
// bytes in its canonical mode before the program could read it: "{name}:
// the terminal cut a line typed before the prompt to {kept} bytes — paste
// it once the prompt shows" (PL-2110 for a whole input, PL-2006 for a line).
CliError input_cut_by_terminal_error(InputKind kind, std::string_view name, std::size_t kept);
// checked_text passes `text` on when it is valid UTF-8.
std::expected<SecureString, CliError> checked_text(SecureString text, InputKind kind, std::string_view name);

// input_too_large_error is the PL-2110 refusal of a whole input.
inline CliError input_too_large_error(std::string_view name) {
  return input_too_long_error(InputKind::Whole, name);
}

// read_byte reads one byte of `fd` into `c`, going on after EINTR and
// waiting for a descriptor in non-blocking mode. Returns 1 for a byte, 0 at
// the end of input, or -1 with the failed read's errno in `error` (EIO for
// a terminal that hung up: what it reads is no end of input).
int read_byte(int fd, unsigned char& c, int& error);

// read_fd_capped reads `fd` (left open) until end of input or until one byte
// more than MAX_INPUT_BYTES, growing its buffer as data arrives, so an endless
// input costs no more than that. A result longer than MAX_INPUT_BYTES means
// the input was too large. Fails with the errno of a failed read (EIO for a
// terminal that hung up, before or while it was read).
std::expected<SecureBytes, int> read_fd_capped(int fd);

// read_file_bounded reads the whole of `fd` (which it always closes) named
// `name` in messages; failures those of a whole input.
std::expected<SecureString, CliError> read_file_bounded(int fd, std::string_view name);

// read_stdin_bounded reads the whole of standard input, exactly as given,
// under the name "stdin". A terminal is read with what is typed shown as the
// user has echo set.
std::expected<SecureString, CliError> read_stdin_bounded();

// read_secret_stdin is read_stdin_bounded for a secret: a terminal is read
// with nothing shown. Pipes and files are read as they are.
std::expected<SecureString, CliError> read_secret_stdin();

// read_whole_source reads `path` ("-" is standard input) whole and exactly
// as given; a terminal is read shown, as read_stdin_bounded reads one.
// Fails with PL-2111 "opening {path}: {os error}" or as a whole input.
std::expected<SecureString, CliError> read_whole_source(std::string_view path);

// read_text_source reads `path` ("-" is standard input) as the value of an
// option: a text of one line loses every trailing carriage return and line
// feed (`echo pw > f` gives "pw"); a text of several lines keeps one line
// end of those that close it, as it was written (LF, CR LF or CR), so that
// a key file or a note comes back byte for byte. Failures as
// read_whole_source.
std::expected<SecureString, CliError> read_text_source(std::string_view path);

// read_secret_source is read_text_source for a secret: a path that opens a
// terminal ("-" at a terminal, /dev/tty, /dev/stdin) is read with nothing shown.
std::expected<SecureString, CliError> read_secret_source(std::string_view path);

// read_stdin_line reads one line of standard input one byte at a time, so
// that the rest stays unread for the next reader, and returns it without its
// line feed (a carriage return before it is kept). End of input ends the
// line; nothing read gives an empty text. Failures those of a line read
// under `label`.
std::expected<SecureString, CliError> read_stdin_line(std::string_view label);

}  // namespace pellucor
