#include "cli/terminal_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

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

// How far a read went: the editor's last step (More while the read goes
// on), the errno of a read of the terminal that failed (EIO for one that
// hung up), or a line the terminal cut before the program could read it.
struct TerminalSession::Outcome {
  EditStep step = EditStep::More;
  int error = 0;
  bool cut = false;
};

namespace {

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

// The bytes the terminal `fd` holds for reading; in canonical mode, only
// those of whole lines.
std::size_t bytes_held(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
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
  if (!take_terminal(request.prompt)) return std::nullopt;
  write_stderr(request.prompt);
  SecureString text;
  LineEditor editor(text, request.end, request.cap, request.mode == TerminalInputMode::Shown);
  const Outcome outcome = read_keys(editor);

  if (outcome.error != 0) return std::unexpected(input_read_error(request.kind, request.name, outcome.error));
  std::optional<CliError> refused;
  if (outcome.cut) {
    refused = input_cut_by_terminal_error(request.kind, request.name, kTerminalLineBytes);
  } else if (outcome.step == EditStep::Full) {
    refused = input_too_long_error(request.kind, request.name);
  }
  auto checked = refused ? std::unexpected(std::move(*refused))
                         : checked_text(std::move(text), request.kind, request.name);
  if (!checked) {
    editor.close_echo();
    show(editor);
    discard_pending_input();
  }
  return checked;
}

// Takes the terminal out of its line editing, for the rest of the session;
// false when `fd` is not a terminal or it could not be changed. The first
// time, what the terminal holds is counted twice around the change: in its
// canonical mode the bytes of its whole lines, once changed every byte it
// holds. Nothing is read in canonical mode: keys still arriving (the rest
// of those a shell left unread, past what the terminal could hold) would be
// taken in as a line of it, edited or cut.
bool TerminalSession::take_terminal(std::string_view prompt) {
  if (taken_) {
    taken_->set_prompt(prompt);
    return true;
  }
  termios modes{};
  if (::tcgetattr(fd_, &modes) != 0) return false;
  // A job behind the shell leaves what the terminal holds to the shell.
  const bool typed_ahead = (modes.c_lflag & ICANON) != 0 && job_is_in_front(fd_);
  const std::size_t in_lines = typed_ahead ? bytes_held(fd_) : 0;
  taken_.emplace(fd_, prompt);
  if (!*taken_) {
    taken_.reset();
    return false;
  }
  // Counted at once: a key that comes after the change counts as held too
  // (a paste that starts before the prompt is written).
  const std::size_t held = typed_ahead ? bytes_held(fd_) : 0;
  // The user's keys from the modes read here, then from the guard's reading
  // of them when it changed the terminal (a job behind the shell has none
  // until it is brought in front).
  rules_ = LineRules::from_modes(modes);
  no_flush_ = (modes.c_lflag & NOFLSH) != 0;
  refresh_rules();
  held_ = HeldInput(in_lines, held);
  return true;
}

// Keys, one byte a read: what follows the end of the read stays for the
// next reader.
TerminalSession::Outcome TerminalSession::read_keys(LineEditor& editor) {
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
    // What the terminal held was the shell's to read meanwhile.
    if (const int now = taken_->prompt_restarts(); now != restarts) {
      restarts = now;
      held_.forget();
      if (!no_flush_) editor.drop_line();
    }
    const std::optional<EditStep> step = held_.edit(c, editor, rules_);
    wipe_bytes(&c, 1);
    if (!step) return {EditStep::More, 0, true};
    show(editor);
    if (finished(*step, editor)) return {*step};
  }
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
