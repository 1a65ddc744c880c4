#include "cli/terminal_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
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

// How far a read went: the editor's last step (More while the read goes
// on), the errno of a read of the terminal that failed (EIO for one that
// hung up), or a line the terminal cut before the program could read it.
struct TerminalSession::Outcome {
  EditStep step = EditStep::More;
  int error = 0;
  bool cut = false;

  bool ends_read() const { return error != 0 || cut || step != EditStep::More; }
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

// The bytes the terminal `fd` holds for reading; in canonical mode, only
// those of whole lines.
std::size_t bytes_held(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

// A line the terminal edited that is as long as it keeps one: what was
// typed past that is gone.
bool cut_by_terminal(std::string_view line, const LineRules& rules) {
  if (!line.empty() && rules.ends_line(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  return line.size() >= kTerminalLineBytes;
}

// A text the session holds for a while (a line being handed over, keys
// not used yet) stays on the heap: a string's own small buffer would keep
// the first bytes of a secret once the text outgrew it.
constexpr std::size_t kHeldTextBytes = 128;

// Moves the text out of `from`, which stays empty and on the heap.
SecureString take_text(SecureString& from) {
  SecureString text = std::move(from);
  from = SecureString();
  from.reserve(kHeldTextBytes);
  return text;
}

}  // namespace

TerminalSession::TerminalSession(int fd) : fd_(fd) {
  pending_.reserve(kHeldTextBytes);
  line_.reserve(kHeldTextBytes);
}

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
  SecureString text;
  LineEditor editor(text, request.end, request.cap, request.mode == TerminalInputMode::Shown);
  const bool had_pending = !pending_.empty();
  Outcome outcome = take_pending(editor);
  bool lines_kept = false;
  if (!outcome.ends_read() && !taken_) {
    auto started = start(editor, request.prompt, lines_kept);
    if (!started && !had_pending) return std::nullopt;
    outcome = started.value_or(Outcome{EditStep::More, EIO});
  } else if (taken_) {
    take_terminal(request.prompt);
  }
  write_stderr(request.prompt);
  show(editor);
  if (!outcome.ends_read()) {
    bool read_any = false;
    outcome = lines_kept ? read_lines(editor, read_any, true) : read_as_typed(editor);
  }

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
    pending_.cut_to(0);
    held_ = 0;
    discard_pending_input();
  }
  return checked;
}

// What the terminal holds before the session takes it, then the terminal
// taken. nullopt when `fd` is not a terminal, or when it could not be taken
// and held nothing; `lines_kept` when it could not be taken but held lines.
//
// What a terminal in canonical mode holds comes in three kinds: keys that
// reached it while a shell's line editor held it with lines off (a command
// line sent with its input in one write), which it hands over unedited as
// one line, first, once the shell turns lines back on; lines typed ahead,
// edited by it and ended by a line end or by an end of input; and a half
// line. Only canonical reads tell where its lines end and where an end of
// input was typed: it marks one with a NUL, which is data once lines are
// off. But while it keeps lines, keys still waiting to come in (those past
// what it holds) are taken in as a line of it, and it cuts a line past
// 4095 bytes once no whole line is left unread. So the whole lines are read
// in canonical mode up to their last byte, which keeps that from happening,
// and that byte once the terminal is taken.
std::optional<TerminalSession::Outcome> TerminalSession::start(LineEditor& editor, std::string_view prompt,
                                                               bool& lines_kept) {
  termios modes{};
  if (::tcgetattr(fd_, &modes) != 0) return std::nullopt;
  rules_ = LineRules::from_modes(modes);
  no_flush_ = (modes.c_lflag & NOFLSH) != 0;
  // A job behind the shell leaves what is typed to the shell.
  const bool typed_ahead = (modes.c_lflag & ICANON) != 0 && job_is_in_front(fd_);
  bool read_any = false;
  if (typed_ahead) {
    in_lines_ = bytes_held(fd_);
    // Whole lines fill one byte more than the terminal's own limit only
    // once it has begun to drop what is typed past it: a line it cut.
    if (in_lines_ > kTerminalLineBytes) return Outcome{EditStep::More, 0, true};
    const Outcome held = read_lines(editor, read_any, false);
    if (held.ends_read()) return held;
  }
  if (!take_terminal(prompt)) {
    if (!read_any) return std::nullopt;
    lines_kept = true;  // the line read so far goes on with its next read
    return Outcome{};
  }
  if (!typed_ahead) return Outcome{};
  held_ = bytes_held(fd_);
  return read_rest_of_lines(editor);
}

// Lines as the terminal gives them in its canonical mode, each read at
// once, short of the last byte of the whole lines it held (see start).
// Without `wait`, only those it holds already; with it, every line to the
// end of input, for a terminal that could not be taken.
TerminalSession::Outcome TerminalSession::read_lines(LineEditor& editor, bool& read_any, bool wait) {
  SecureBytes chunk(kCanonicalReadBytes);
  for (;;) {
    const std::size_t want = wait ? chunk.size() : std::min(chunk.size(), in_lines_ > 0 ? in_lines_ - 1 : 0);
    if (want == 0) return {};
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
    const ssize_t n = ::read(fd_, chunk.data(), want);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return {EditStep::More, errno};
    }
    // An empty read is the end of input, unless the terminal hung up.
    if (n == 0 && (p.revents & (POLLHUP | POLLERR)) != 0) return {EditStep::More, EIO};
    read_any = true;
    const auto got = static_cast<std::size_t>(n);
    if (!wait) in_lines_ -= std::min(in_lines_, got);
    line_.append(reinterpret_cast<const char*>(chunk.data()), got);
    wipe_bytes(chunk.data(), got);
    // A read that got all it asked for may have stopped in mid-line, even
    // after a line feed: a shell's keys hold line feeds that end no line.
    if (got == want) continue;
    const bool line_end = got > 0 && rules_.ends_line(static_cast<unsigned char>(line_.back()));
    const Outcome outcome =
        take_line_so_far(editor, got == 0 ? LineClose::EndOfInput : line_end ? LineClose::LineEnd : LineClose::Unmarked);
    if (outcome.ends_read()) return outcome;
  }
}

// The last byte of the whole lines the terminal held, and the ends of input
// after them, read once the terminal is taken (see start): there a NUL is
// an end of input the terminal marked, unless it is that last byte itself
// and more follows. The first byte that is not is kept as a key.
TerminalSession::Outcome TerminalSession::read_rest_of_lines(LineEditor& editor) {
  while (held_ > 0) {
    unsigned char c = 0;
    int error = 0;
    const int got = read_byte(fd_, c, error);
    if (got < 0) return {EditStep::More, error};
    if (got == 0) return {EditStep::More, EIO};
    --held_;
    const bool nul_mark = c == 0 && rules_.end_of_input != 0;
    if (in_lines_ > 0 && !(nul_mark && held_ == 0)) {
      --in_lines_;
      line_.push_back(static_cast<char>(c));
      wipe_bytes(&c, 1);
      if (in_lines_ == 0 && rules_.ends_line(static_cast<unsigned char>(line_.back()))) {
        const Outcome outcome = take_line_so_far(editor, LineClose::LineEnd);
        if (outcome.ends_read()) return outcome;
      }
      continue;
    }
    in_lines_ = 0;
    if (nul_mark) {
      const Outcome outcome = take_line_so_far(editor, LineClose::EndOfInput);
      if (outcome.ends_read()) return outcome;
      continue;
    }
    // The whole lines are over: a line nothing ended was keys a shell left,
    // and what follows is the half line, which a terminal that kept as much
    // of it as it keeps of one has cut.
    if (line_.empty() && held_ + 1 >= kTerminalLineBytes) return {EditStep::More, 0, true};
    line_.push_back(static_cast<char>(c));
    wipe_bytes(&c, 1);
    first_line_ = false;
    return take_keys(editor, take_text(line_));
  }
  first_line_ = false;
  if (!line_.empty()) return take_keys(editor, take_text(line_));
  return {};
}

// The line gathered so far, handed over by the terminal and closed as
// `close` says. Closed by a line end or an end of input, it is what the
// user typed as the terminal edited it: a line at each line end in it (the
// terminal ends lines there, but after literal-next; so do a shell's keys
// when its line editor leaves CR translation on), refused when it is as
// long as the terminal keeps one. A canonical read that stopped where the
// user typed neither stopped at an end of input it took, or at the end of
// keys a shell left unread, which the terminal hands over first: the first
// line of a session is such keys, and the others ended by an end of input.
TerminalSession::Outcome TerminalSession::take_line_so_far(LineEditor& editor, LineClose close) {
  const SecureString line = take_text(line_);
  std::string_view rest = line;
  const auto ends = [&](char c) { return rules_.ends_line(static_cast<unsigned char>(c)); };
  if (std::exchange(first_line_, false) && close == LineClose::Unmarked) return take_keys(editor, rest);
  while (!rest.empty()) {
    const auto end = std::find_if(rest.begin(), rest.end(), ends);
    const std::size_t length = end == rest.end() ? rest.size() : static_cast<std::size_t>(end - rest.begin()) + 1;
    const std::string_view piece = rest.substr(0, length);
    rest.remove_prefix(length);
    if (cut_by_terminal(piece, rules_)) return {EditStep::More, 0, true};
    const EditStep step = editor.take_line_as_edited(piece, rules_);
    if (finished(step, editor)) {
      // The rest is for the next read, the end of input too.
      pending_.append(rest);
      if (close == LineClose::EndOfInput && (!rest.empty() || ends(piece.back()))) {
        pending_.push_back(static_cast<char>(rules_.end_of_input));
      }
      return {step};
    }
  }
  // An end of input after whole lines is one at the start of a line.
  if (close == LineClose::EndOfInput && (line.empty() || ends(line.back()))) {
    const EditStep step = editor.take_end_of_input();
    return {finished(step, editor) ? step : EditStep::More};
  }
  return {};
}

// Keys as typed, handed over at once; those after the end of the read are
// kept for the next read of the session.
TerminalSession::Outcome TerminalSession::take_keys(LineEditor& editor, std::string_view keys) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const EditStep step = editor.take_key(static_cast<unsigned char>(keys[i]), rules_);
    if (finished(step, editor)) {
      pending_.assign(keys.substr(i + 1));
      return {step};
    }
  }
  return {};
}

TerminalSession::Outcome TerminalSession::take_pending(LineEditor& editor) {
  if (pending_.empty()) return {};
  const SecureString keys = take_text(pending_);
  return take_keys(editor, keys);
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
    // What the terminal held was the shell's to read meanwhile.
    if (const int now = taken_->prompt_restarts(); now != restarts) {
      restarts = now;
      held_ = 0;
      if (!no_flush_) editor.drop_line();
    }
    // What the terminal held past its whole lines was typed in canonical
    // mode too: a NUL there is an end of input it marked.
    const bool end_mark = held_ > 0 && c == 0 && rules_.end_of_input != 0;
    if (held_ > 0) --held_;
    const EditStep step = end_mark ? editor.take_end_of_input() : editor.take_key(c, rules_);
    wipe_bytes(&c, 1);
    show(editor);
    if (finished(step, editor)) return {step};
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
