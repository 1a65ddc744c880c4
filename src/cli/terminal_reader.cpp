#include "cli/terminal_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>

#include "cli/terminal.h"
#include "crypto/encoding.h"  // trim_white_space
#include "gate/write_fully.h"

namespace pellucor {

struct TerminalSession::Request {
  std::string_view prompt;
  std::string_view name;
  TerminalInputMode mode;
  TextEnd end;
  InputKind kind;
  std::size_t cap;
};

// How far a read went: the editor's last step, or the errno of a read of
// the terminal that failed (EIO for one that hung up).
struct TerminalSession::Outcome {
  EditStep step = EditStep::More;
  int error = 0;
};

namespace {

// The most one read of the terminal in its canonical mode returns: one
// line, which the terminal keeps under 4 KiB.
constexpr std::size_t kCanonicalReadBytes = 8192;

// Whether a read is over after `step`. A blank line is no answer to a
// prompt: it is dropped and the prompt keeps waiting.
bool finished(EditStep step, LineEditor& editor) {
  if (step == EditStep::More) return false;
  if (step == EditStep::LineEnded && trim_white_space(editor.text()).empty()) {
    editor.clear();
    return false;
  }
  return true;
}

}  // namespace

TerminalSession::TerminalSession(int fd) : fd_(fd) {}

TerminalSession::~TerminalSession() {
  if (echo_fd_owned_) ::close(echo_fd_);
}

std::optional<std::expected<SecureString, CliError>> TerminalSession::read_line(std::string_view prompt,
                                                                                std::string_view label,
                                                                                TerminalInputMode mode) {
  return read({prompt, label, mode, TextEnd::Line, InputKind::Line, MAX_LINE_BYTES});
}

std::optional<std::expected<SecureString, CliError>> TerminalSession::read_text(std::string_view name,
                                                                                TerminalInputMode mode) {
  return read({"", name, mode, TextEnd::Input, InputKind::Whole, MAX_INPUT_BYTES});
}

std::optional<std::expected<SecureString, CliError>> TerminalSession::read(const Request& request) {
  bool canonical = false;
  if (!taken_) {
    termios modes{};
    if (::tcgetattr(fd_, &modes) != 0) return std::nullopt;
    rules_ = LineRules::from_modes(modes);
    no_flush_ = (modes.c_lflag & NOFLSH) != 0;
    canonical = (modes.c_lflag & ICANON) != 0;
  }
  SecureString text;
  LineEditor editor(text, request.end, request.cap, request.mode == TerminalInputMode::Shown);
  Outcome outcome;
  bool read_any = false;
  // A job behind the shell leaves what is typed to the shell.
  if (canonical && job_is_in_front(fd_)) outcome = read_typed_ahead(editor, read_any, false);
  if (outcome.error == 0 && outcome.step == EditStep::More) {
    // What the terminal still holds of a line once it is taken comes as keys:
    // edited already, or typed just now; editing it again leaves it as it is.
    const bool taken = take_terminal(request.prompt);
    write_stderr(request.prompt);
    if (taken) {
      outcome = read_as_typed(editor);
    } else {
      if (!read_any) return std::nullopt;
      // The terminal keeps its own editing: whole lines, as it gives them.
      outcome = read_typed_ahead(editor, read_any, true);
    }
  } else {
    write_stderr(request.prompt);
  }

  if (outcome.error != 0) return std::unexpected(input_read_error(request.kind, request.name, outcome.error));
  if (outcome.step == EditStep::Full) {
    discard_pending_input();
    return std::unexpected(input_too_long_error(request.kind, request.name));
  }
  auto checked = checked_text(std::move(text), request.kind, request.name);
  if (!checked) discard_pending_input();
  return checked;
}

// Lines the terminal holds in its canonical mode, each read as the
// terminal gives it (one line per read: what the user typed, edited and
// shown by the terminal, with the end of input where the user gave it).
// Without `wait`, only those already there.
TerminalSession::Outcome TerminalSession::read_typed_ahead(LineEditor& editor, bool& read_any, bool wait) {
  SecureBytes line(kCanonicalReadBytes);
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait ? -1 : 0);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {EditStep::More, errno};
    }
    if (ready == 0 || (p.revents & POLLIN) == 0) {
      if (!wait) return {};
      return {EditStep::More, EIO};  // nothing will come any more
    }
    const ssize_t n = ::read(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return {EditStep::More, errno};
    }
    // An empty read is the end of input, unless the terminal hung up.
    if (n == 0 && (p.revents & (POLLHUP | POLLERR)) != 0) return {EditStep::More, EIO};
    read_any = true;
    const EditStep step = editor.take_line_as_edited(
        {reinterpret_cast<const char*>(line.data()), static_cast<std::size_t>(n)}, rules_);
    wipe_bytes(line.data(), static_cast<std::size_t>(n));
    if (finished(step, editor)) return {step, 0};
  }
}

// Keys as they are typed, one byte at a time: what follows the end of the
// read stays for the next reader.
TerminalSession::Outcome TerminalSession::read_as_typed(LineEditor& editor) {
  int restarts = taken_->prompt_restarts();
  for (;;) {
    unsigned char c = 0;
    int error = 0;
    const int got = read_byte(fd_, c, error);
    if (got < 0) return {EditStep::More, error};
    // Only the user's end-of-input key ends the input: a terminal that
    // gives nothing more has hung up.
    if (got == 0) return {EditStep::More, EIO};
    refresh_rules();
    // The prompt was written again after a stop: the line starts afresh,
    // as the terminal flushes its input on a stop, unless it is set not to.
    if (const int now = taken_->prompt_restarts(); now != restarts) {
      restarts = now;
      if (!no_flush_) editor.drop_line();
    }
    const EditStep step = editor.take_key(c, rules_);
    wipe_bytes(&c, 1);
    show(editor);
    if (finished(step, editor)) return {step, 0};
  }
}

// Takes the terminal out of its line editing, for the rest of the session.
bool TerminalSession::take_terminal(std::string_view prompt) {
  if (taken_) {
    taken_->set_prompt(prompt);
    return true;
  }
  taken_.emplace(fd_, prompt);
  if (!*taken_) {
    taken_.reset();
    return false;
  }
  refresh_rules();
  return true;
}

// The user's keys and modes as the terminal holds them, taken again when
// the job was stopped and continued (the user may have changed them).
void TerminalSession::refresh_rules() {
  termios modes{};
  if (!taken_ || !taken_->user_modes_since(modes_seen_, modes)) return;
  rules_ = LineRules::from_modes(modes);
  no_flush_ = (modes.c_lflag & NOFLSH) != 0;
}

// Writes the editor's echo to the terminal as far as it takes it now, as
// the terminal's own echo does: a terminal whose output is stopped (Ctrl-S)
// or whose other side reads nothing must never stop the reading. The echo
// goes through a description of its own in non-blocking mode, which leaves
// the one shared with the shell as it is.
void TerminalSession::show(LineEditor& editor) {
  const SecureString echo = editor.take_echo();
  if (echo.empty()) return;
  if (echo_fd_ == -1) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    echo_fd_ = ::open(self.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    echo_fd_owned_ = echo_fd_ >= 0;
    if (!echo_fd_owned_) {
      const int flags = ::fcntl(fd_, F_GETFL);
      echo_fd_ = flags >= 0 && (flags & O_ACCMODE) != O_RDONLY ? fd_ : -2;
    }
  }
  if (echo_fd_ >= 0) (void)write_without_waiting(echo_fd_, echo.data(), echo.size());
}

// After a refusal, what is still coming from the terminal (the rest of a
// paste the emulator is still writing) is read and thrown away until the
// terminal has been quiet for a second, then whatever is left is flushed:
// otherwise the shell would read it next, show it, keep it in its history
// and run its lines. A paste over a slow link or from an emulator that
// writes it in chunks pauses now and then, so the quiet must be long enough
// to tell its end from such a pause. Bounded in time, so that an endless
// input cannot hold the process. The terminal stays taken meanwhile: what
// the user types now (the key after a refused blob) is not shown.
void TerminalSession::discard_pending_input() {
  if (!taken_) take_terminal("");
  using Clock = std::chrono::steady_clock;
  constexpr int kQuietMs = 1000;
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  std::array<unsigned char, 4096> sink{};
  while (Clock::now() < give_up) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, kQuietMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & POLLIN) == 0) break;
    const ssize_t n = ::read(fd_, sink.data(), sink.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
  }
  wipe_bytes(sink.data(), sink.size());
  if (job_is_in_front(fd_)) ::tcflush(fd_, TCIFLUSH);
}

std::optional<std::expected<SecureString, CliError>> read_terminal_text(int fd, TerminalInputMode mode,
                                                                        std::string_view name) {
  TerminalSession session(fd);
  return session.read_text(name, mode);
}

}  // namespace pellucor
