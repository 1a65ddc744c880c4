#include "cli/input.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "cli/fault.h"
#include "cli/terminal.h"
#include "cli/utf8.h"
#include "crypto/channel_key.h"
#include "crypto/encoding.h"
#include "gate/os_error.h"
#include "gate/vault_text.h"
#include "gate/write_fully.h"

namespace pellucor {
namespace {

constexpr std::size_t kFirstReadBytes = 8192;

}  // namespace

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
      return std::unexpected(e);
    }
    buf.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
    if (static_cast<std::size_t>(n) == want) chunk *= 2;
  }
  return buf;
}

CliError input_too_large_error(std::string_view name) {
  return make_error(err::PL_2110, std::string(name) + " exceeds " + std::to_string(MAX_INPUT_BYTES) +
                                      " bytes (refuse to buffer unbounded input)");
}

namespace {

// A whole input is text: PL-2000 "{name}: not valid UTF-8: {utf-8 error}".
std::expected<SecureString, CliError> text_checked(SecureString text, std::string_view name) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  if (auto bad = utf8_error_text({data, text.size()})) {
    return std::unexpected(make_error(err::PL_2000, std::string(name) + ": not valid UTF-8: " + *bad));
  }
  return text;
}

std::expected<SecureString, CliError> bounded_text(int fd, std::string_view name) {
  auto bytes = read_fd_capped(fd);
  if (!bytes) {
    return std::unexpected(make_error(
        err::PL_2111, "reading " + std::string(name) + ": " + os_error_text(bytes.error())));
  }
  if (bytes->size() > MAX_INPUT_BYTES) return std::unexpected(input_too_large_error(name));
  return text_checked(SecureString(reinterpret_cast<const char*>(bytes->data()), bytes->size()), name);
}

void trim_trailing_newlines(SecureString& text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
  // Overwrite the cut bytes before shrinking, so no copy of them lingers.
  for (std::size_t i = end; i < text.size(); ++i) text[i] = '\0';
  text.resize(end);
}

// The prompt's state, shared with its signal handlers. One prompt at a time;
// everything the handlers touch is set before they are installed, and the
// two copies of the terminal's modes are only written and read with the
// prompt signals blocked.
termios g_terminal_before{};   // the terminal as the user had it
termios g_terminal_changed{};  // the same as the prompt wants it
volatile sig_atomic_t g_terminal_fd = -1;      // the terminal being read
volatile sig_atomic_t g_prompt_waiting = 0;    // a prompt wants input
volatile sig_atomic_t g_input_changed = 0;     // the terminal is changed by our doing
volatile sig_atomic_t g_prompt_restarts = 0;   // times the prompt was written again
const char* g_prompt_text = nullptr;           // written again after a stop
std::size_t g_prompt_size = 0;

// The user's editing characters and the modes that govern them, as read
// with the terminal's modes: the reader looks them up for every byte, since
// the user may have changed them while the job was stopped.
struct EditingKeys {
  volatile sig_atomic_t erase = _POSIX_VDISABLE;
  volatile sig_atomic_t kill = _POSIX_VDISABLE;
  volatile sig_atomic_t word_erase = _POSIX_VDISABLE;
  volatile sig_atomic_t literal_next = _POSIX_VDISABLE;
  volatile sig_atomic_t end_of_input = _POSIX_VDISABLE;
  volatile sig_atomic_t extended = 0;  // IEXTEN: word erase and literal next
  volatile sig_atomic_t utf8 = 0;      // IUTF8: an erase takes a whole character
  volatile sig_atomic_t echo = 0;      // ECHO: the user sees what is typed
  volatile sig_atomic_t no_flush = 0;  // NOFLSH: a stop keeps the line typed
};
EditingKeys g_keys;

// A carriage return ended the last line read at a terminal: a line feed
// right after it completes the same line end (a pasted CR LF), also when it
// is the first byte of the next read.
bool g_line_ended_at_cr = false;

// The exit of a fault calls this with the terminal maybe changed.
void restore_terminal_for_exit() noexcept;

// Ending the prompt, changing the terminal again after a stop, and stopping
// the job.
constexpr std::array<int, 4> kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::array<int, 3> kStoppingSignals = {SIGTSTP, SIGTTIN, SIGTTOU};
constexpr std::array<int, 8> kPromptSignals = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,
                                               SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT};

sigset_t prompt_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kPromptSignals) sigaddset(&set, sig);
  return set;
}

// Everything below down to the handlers is async-signal-safe: tcgetattr,
// tcgetpgrp, getpgrp, tcsetattr, write, sigaction, sigprocmask, raise and
// the plain system calls setrlimit and prctl.

bool set_terminal(const termios& state) {
  while (::tcsetattr(g_terminal_fd, TCSANOW, &state) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Only the foreground job may change the terminal: a job in the background
// that did would take echo away from the shell in front of it. A terminal
// that is not our controlling one (no process group) has no such owner.
bool terminal_is_ours() {
  const pid_t foreground = ::tcgetpgrp(g_terminal_fd);
  return foreground < 0 || foreground == ::getpgrp();
}

void take_editing_keys(const termios& user) {
  g_keys.erase = user.c_cc[VERASE];
  g_keys.kill = user.c_cc[VKILL];
  g_keys.word_erase = user.c_cc[VWERASE];
  g_keys.literal_next = user.c_cc[VLNEXT];
  g_keys.end_of_input = user.c_cc[VEOF];
  g_keys.extended = (user.c_lflag & IEXTEN) != 0 ? 1 : 0;
#ifdef IUTF8
  g_keys.utf8 = (user.c_iflag & IUTF8) != 0 ? 1 : 0;
#endif
  g_keys.echo = (user.c_lflag & ECHO) != 0 ? 1 : 0;
  g_keys.no_flush = (user.c_lflag & NOFLSH) != 0 ? 1 : 0;
}

// Called with the prompt signals blocked. False when the terminal refused;
// `made` tells whether the terminal was set just now.
bool change_terminal(bool& made) {
  made = false;
  if (!terminal_is_ours()) return true;  // changed once the job is in front
  termios now{};
  if (::tcgetattr(g_terminal_fd, &now) != 0) return false;
  // Still as we left it: nothing to do. Otherwise someone set the terminal
  // since (a shell, while the job was stopped by SIGSTOP), and what it holds
  // now is what the user has.
  if (g_input_changed != 0 && (now.c_lflag & ICANON) == 0) return true;
  // Read now, with the job in front, never earlier: a shell that held the
  // terminal in its own line-editing modes until it gave the terminal to
  // this job has put the user's modes back by now.
  g_terminal_before = now;
  g_terminal_changed = now;
  take_editing_keys(now);
  // Bytes come as they are typed, and only the reader echoes them: the
  // terminal would echo an erase as "^?" instead of erasing. CR comes as
  // CR, so that a pasted CR LF can be told from two line ends.
  g_terminal_changed.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  g_terminal_changed.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
  g_terminal_changed.c_cc[VMIN] = 1;
  g_terminal_changed.c_cc[VTIME] = 0;
  // Marked first: a handler that runs right after the change must know it.
  g_input_changed = 1;
  made = set_terminal(g_terminal_changed);
  if (!made) g_input_changed = 0;
  return made;
}

// Called with the prompt signals blocked. A terminal some other job owns by
// now (the process was stopped by SIGSTOP and sent behind) is left to it.
void restore_terminal() {
  if (g_input_changed == 0) return;
  if (terminal_is_ours()) set_terminal(g_terminal_before);
  g_input_changed = 0;
}

// Once the job runs again in the foreground, the terminal is changed again.
// If it had to be, the prompt is written again too: the reader drops
// whatever half of a line had been typed. A handler must not wait, so a
// stderr that takes nothing now (a full pipe in non-blocking mode) gets
// what it takes.
void change_terminal_again() {
  if (g_prompt_waiting == 0 || !terminal_is_ours()) return;
  bool made = false;
  if (!change_terminal(made) || !made) return;
  g_prompt_restarts = g_prompt_restarts + 1;
  (void)write_without_waiting(STDERR_FILENO, g_prompt_text, g_prompt_size);
}

// Raises `sig` under its default action and lets it through. The handler's
// mask blocks it while the handler runs, so the action happens here.
void take_default_action(int sig) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(sig, &default_action, nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, sig);
  ::raise(sig);
  ::sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
}

void restore_terminal_and_end(int sig) {
  restore_terminal();
  if (sig == SIGQUIT) {
    // Its default action writes a core, and the core would hold the key
    // typed so far. The process still ends by the signal, without one.
    const struct rlimit no_core = {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
#ifdef __linux__
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
  }
  take_default_action(sig);
}

struct sigaction handler_action(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  action.sa_mask = prompt_signal_set();
  return action;
}

void restore_terminal_and_stop(int sig) {
  const int saved_errno = errno;
  restore_terminal();
  take_default_action(sig);  // stopped here until continued
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, sig);
  ::sigprocmask(SIG_BLOCK, &just_this, nullptr);
  const struct sigaction again = handler_action(restore_terminal_and_stop);
  ::sigaction(sig, &again, nullptr);
  // Also when the stop was dropped (a job nobody controls cannot stop).
  change_terminal_again();
  errno = saved_errno;
}

void change_terminal_on_continue(int) {
  const int saved_errno = errno;
  change_terminal_again();
  errno = saved_errno;
}

// The process ends at once (a fault, a failed write, memory run out): the
// terminal is given back first. The signals stay blocked, so no handler
// changes it again on the way out.
void restore_terminal_for_exit() noexcept {
  const sigset_t blocked = prompt_signal_set();
  ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
  restore_terminal();
}

}  // namespace

TerminalInput::TerminalInput(int fd, std::string_view prompt) {
  // Only a look at whether there is a terminal: its modes are read once the
  // signals are blocked, and again whenever they are changed.
  termios probe{};
  if (::tcgetattr(fd, &probe) != 0) return;
  g_prompt_text = prompt.data();
  g_prompt_size = prompt.size();

  // No prompt signal is handled until the state is complete, and none
  // finds the terminal changed without knowing it.
  const sigset_t blocked = prompt_signal_set();
  sigset_t before;
  ::sigprocmask(SIG_BLOCK, &blocked, &before);
  g_terminal_fd = fd;
  for (std::size_t i = 0; i < kPromptSignals.size(); ++i) {
    const int sig = kPromptSignals[i];
    // A signal the process was told to ignore (nohup) stays ignored.
    if (::sigaction(sig, nullptr, &previous_[i]) != 0 || previous_[i].sa_handler == SIG_IGN) continue;
    const bool ending = std::find(kEndingSignals.begin(), kEndingSignals.end(), sig) != kEndingSignals.end();
    const bool stopping =
        std::find(kStoppingSignals.begin(), kStoppingSignals.end(), sig) != kStoppingSignals.end();
    const struct sigaction action = handler_action(
        ending ? restore_terminal_and_end : stopping ? restore_terminal_and_stop : change_terminal_on_continue);
    ::sigaction(sig, &action, nullptr);
  }
  g_prompt_waiting = 1;
  set_exit_cleanup(restore_terminal_for_exit);
  bool made = false;
  changed_ = change_terminal(made);
  installed_ = true;
  if (!changed_) put_back();
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

TerminalInput::~TerminalInput() {
  if (!installed_) return;
  const sigset_t blocked = prompt_signal_set();
  sigset_t before;
  ::sigprocmask(SIG_BLOCK, &blocked, &before);
  put_back();
  // A signal that came meanwhile now meets the earlier handler.
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

// Called with the prompt signals blocked.
void TerminalInput::put_back() {
  g_prompt_waiting = 0;
  restore_terminal();
  set_exit_cleanup(nullptr);
  for (std::size_t i = 0; i < kPromptSignals.size(); ++i) {
    if (previous_[i].sa_handler != SIG_IGN) ::sigaction(kPromptSignals[i], &previous_[i], nullptr);
  }
  installed_ = false;
}

namespace {

// ---- The editing reader ----

// How far one read at a terminal goes.
enum class TextEnd {
  Line,   // the first line end
  Input,  // the end of input
};

enum class EditedOutcome { Read, TooLong, Failed };

struct EditedRead {
  EditedOutcome outcome = EditedOutcome::Read;
  int error = 0;  // the errno of a failed read
};

bool is_key(unsigned char c, sig_atomic_t key) {
  return key != _POSIX_VDISABLE && c == static_cast<unsigned char>(key);
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Columns the echo of one byte takes: a control shows as "^X", a byte that
// continues a UTF-8 character adds nothing to its first byte's column.
std::size_t echo_columns(unsigned char c) {
  if (is_control(c)) return 2;
  return is_continuation(c) ? 0 : 1;
}

// Shows what is typed on the terminal, as the terminal's own echo would, for
// a read in the Shown mode while the user has echo on (looked up for every
// byte: the job may have been stopped and the modes changed meanwhile). It
// writes to the terminal itself (opened again for writing when it was
// opened for reading only); a terminal that takes no echo just shows none.
class Echo {
 public:
  Echo(int fd, bool shown) {
    if (!shown) return;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
      fd_ = fd;
      return;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    fd_ = ::open(self.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    owned_ = fd_ >= 0;
  }
  ~Echo() {
    if (owned_) ::close(fd_);
  }
  Echo(const Echo&) = delete;
  Echo& operator=(const Echo&) = delete;

  void byte(unsigned char c) {
    if (fd_ < 0) return;
    if (is_control(c)) {
      const char shown[2] = {'^', static_cast<char>(c == 0x7f ? '?' : c + '@')};
      write(shown, 2);
    } else {
      write(reinterpret_cast<const char*>(&c), 1);
    }
  }
  void line_end() { write("\n", 1); }
  void erase(std::size_t columns) {
    for (std::size_t i = 0; i < columns; ++i) write("\b \b", 3);
  }

 private:
  void write(const char* bytes, std::size_t size) {
    if (fd_ >= 0 && g_keys.echo != 0) (void)write_fully(fd_, bytes, size);
  }

  int fd_ = -1;
  bool owned_ = false;
};

// The text being read and its editing: what a terminal in canonical mode
// does for a reader, done here so that no line is cut at the terminal's
// line buffer. Only the line being typed can be edited; lines ended before
// it are kept.
class EditedText {
 public:
  EditedText(SecureString& text, Echo& echo) : text_(text), echo_(echo) {
    // On the heap from the start, so no prefix of the text is left behind
    // in the string's inline buffer when it grows.
    text_.reserve(128);
  }

  std::size_t size() const { return text_.size(); }
  bool line_is_empty() const { return text_.size() == line_start_; }

  void append(unsigned char c) {
    text_.push_back(static_cast<char>(c));
    echo_.byte(c);
  }
  // A line end kept in the text (a read to end of input).
  void end_line() {
    text_.push_back('\n');
    echo_.line_end();
    line_start_ = text_.size();
  }
  // The end-of-input character in mid-line hands the line over as it is.
  void push_line() { line_start_ = text_.size(); }

  // Erases the last character of the line: one byte, or with UTF-8 every
  // byte of the last character.
  void erase_character(bool utf8) {
    std::size_t columns = 0;
    while (!line_is_empty()) {
      const auto c = static_cast<unsigned char>(text_.back());
      columns += echo_columns(c);
      drop_last();
      if (!utf8 || !is_continuation(c)) break;
    }
    echo_.erase(columns);
  }

  // Erases back over blanks, then over the word before them.
  void erase_word(bool utf8) {
    while (!line_is_empty() && is_blank(text_.back())) erase_character(utf8);
    while (!line_is_empty() && !is_blank(text_.back())) erase_character(utf8);
  }

  void erase_line(bool utf8) {
    while (!line_is_empty()) erase_character(utf8);
  }

  // What was typed of the line is dropped, not shown as erased: the prompt
  // was written again below it.
  void drop_line() {
    while (!line_is_empty()) drop_last();
  }

 private:
  static bool is_blank(char c) { return c == ' ' || c == '\t'; }

  void drop_last() {
    text_.back() = '\0';
    text_.pop_back();
  }

  SecureString& text_;
  Echo& echo_;
  std::size_t line_start_ = 0;
};

// Waits until `fd`, a terminal in non-blocking mode, has a byte to read.
void wait_until_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// read_edited reads the terminal `fd`, changed by a live TerminalInput, one
// byte at a time (bytes after the end stay for the next reader) into `text`
// until `end`, editing as the terminal's own line discipline would. `cap`
// is the most bytes the text may hold: the byte after it is refused.
EditedRead read_edited(int fd, TextEnd end, std::size_t cap, SecureString& text, bool shown) {
  Echo echo(fd, shown);
  EditedText edited(text, echo);
  bool literal_next = false;
  sig_atomic_t restarts = g_prompt_restarts;
  for (;;) {
    unsigned char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        wait_until_readable(fd);
        continue;
      }
      return {EditedOutcome::Failed, error};
    }
    if (n == 0) break;  // the terminal hung up
    // The prompt was written again after a stop: the line starts afresh,
    // as the terminal flushes its input on a stop, unless it is set not to.
    if (restarts != g_prompt_restarts) {
      restarts = g_prompt_restarts;
      if (g_keys.no_flush == 0) {
        edited.drop_line();
        literal_next = false;
        g_line_ended_at_cr = false;
      }
    }
    const bool after_cr = std::exchange(g_line_ended_at_cr, false);
    if (literal_next) {
      literal_next = false;
    } else if (c == '\n' && after_cr) {
      continue;  // the second half of a CR LF
    } else if (c == '\r' || c == '\n') {
      g_line_ended_at_cr = c == '\r';
      if (end == TextEnd::Line) {
        echo.line_end();
        break;
      }
      if (edited.size() >= cap) return {EditedOutcome::TooLong, 0};
      edited.end_line();
      continue;
    } else if (is_key(c, g_keys.end_of_input)) {
      // At the start of a line it ends the input; in mid-line it hands the
      // line over, as the terminal's own reader gets it.
      if (end == TextEnd::Line || edited.line_is_empty()) break;
      edited.push_line();
      continue;
    } else if (is_key(c, g_keys.erase)) {
      edited.erase_character(g_keys.utf8 != 0);
      continue;
    } else if (is_key(c, g_keys.kill)) {
      edited.erase_line(g_keys.utf8 != 0);
      continue;
    } else if (g_keys.extended != 0 && is_key(c, g_keys.word_erase)) {
      edited.erase_word(g_keys.utf8 != 0);
      continue;
    } else if (g_keys.extended != 0 && is_key(c, g_keys.literal_next)) {
      literal_next = true;
      continue;
    }
    if (edited.size() >= cap) {
      wipe_bytes(&c, 1);
      return {EditedOutcome::TooLong, 0};
    }
    edited.append(c);
    wipe_bytes(&c, 1);
  }
  return {};
}

// After a refusal, what is still coming from the terminal (the rest of a
// paste the emulator is still writing) is read and thrown away until the
// terminal has been quiet for a second, then whatever is left is flushed:
// otherwise the shell would read it next, show it, keep it in its history
// and run its lines. A paste over a slow link or from an emulator that
// writes it in chunks pauses now and then, so the quiet must be long enough
// to tell its end from such a pause. Bounded in time, so that an endless
// input cannot hold the process.
void discard_pending_input(int fd) {
  using Clock = std::chrono::steady_clock;
  constexpr int kQuietMs = 1000;
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  std::array<unsigned char, 4096> sink{};
  while (Clock::now() < give_up) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kQuietMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & POLLIN) == 0) break;
    const ssize_t n = ::read(fd, sink.data(), sink.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
  }
  wipe_bytes(sink.data(), sink.size());
  if (terminal_is_ours()) ::tcflush(fd, TCIFLUSH);
}

// Reads at the terminal `fd` under a TerminalInput: nullopt when the
// terminal could not be changed. The outcome is left for the caller to
// name; a refusal has discarded the rest of the input.
std::optional<EditedRead> read_at_terminal(int fd, TerminalInputMode mode, std::string_view prompt,
                                           TextEnd end, std::size_t cap, SecureString& text) {
  // The prompt comes once the terminal is changed: a paste that came before
  // would still be cut by the terminal's line buffer.
  const TerminalInput changed(fd, prompt);
  if (!prompt.empty()) write_stderr(prompt);
  if (!changed) return std::nullopt;
  const EditedRead read = read_edited(fd, end, cap, text, mode == TerminalInputMode::Shown);
  if (read.outcome == EditedOutcome::TooLong) discard_pending_input(fd);
  return read;
}

CliError line_too_long_error(std::string_view label) {
  return make_error(err::PL_2006, std::string(label) + " exceeds " + std::to_string(MAX_LINE_BYTES) + " bytes");
}

std::expected<SecureString, CliError> checked_line(SecureString line, std::string_view label) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(line.data());
  if (auto bad = utf8_error_text({data, line.size()})) {
    return std::unexpected(
        make_error(err::PL_2006, std::string(label) + ": not valid UTF-8: " + *bad));
  }
  return line;
}

std::optional<std::expected<SecureString, CliError>> read_line_at_terminal(TerminalInputMode mode,
                                                                           std::string_view prompt,
                                                                           std::string_view label) {
  SecureString line;
  const auto read = read_at_terminal(STDIN_FILENO, mode, prompt, TextEnd::Line, MAX_LINE_BYTES, line);
  if (!read) return std::nullopt;
  switch (read->outcome) {
    case EditedOutcome::Failed:
      return std::unexpected(make_error(
          err::PL_2006, "reading " + std::string(label) + ": " + os_error_text(read->error)));
    case EditedOutcome::TooLong:
      return std::unexpected(line_too_long_error(label));
    case EditedOutcome::Read:
      break;
  }
  auto checked = checked_line(std::move(line), label);
  if (!checked) discard_pending_input(STDIN_FILENO);
  return checked;
}

// A whole read of `fd`: through the editing reader when it is a terminal
// (shown or not as `mode` says), else as a file.
std::expected<SecureString, CliError> read_whole(int fd, TerminalInputMode mode, std::string_view name) {
  if (::isatty(fd) == 1) {
    if (auto text = read_terminal_text(fd, mode, name)) return std::move(*text);
  }
  return bounded_text(fd, name);
}

// A text source, "-" or a path, read with `mode` should it be a terminal.
std::expected<SecureString, CliError> read_source(std::string_view path, TerminalInputMode mode) {
  // A trailing line ending is cut from standard input as from a file: a
  // secret piped in with echo must not gain a newline on the way.
  std::expected<SecureString, CliError> text;
  if (path == "-") {
    text = read_whole(STDIN_FILENO, mode, "stdin");
  } else {
    const std::string p(path);
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      return std::unexpected(
          make_error(err::PL_2111, "opening " + single_line_text(p) + ": " + os_error_text(errno)));
    }
    text = read_whole(fd, mode, single_line_text(path));
    ::close(fd);
  }
  if (text) trim_trailing_newlines(*text);
  return text;
}

}  // namespace

std::optional<std::expected<SecureString, CliError>> read_terminal_text(int fd, TerminalInputMode mode,
                                                                        std::string_view name) {
  SecureString text;
  const auto read = read_at_terminal(fd, mode, "", TextEnd::Input, MAX_INPUT_BYTES, text);
  if (!read) return std::nullopt;
  switch (read->outcome) {
    case EditedOutcome::Failed:
      return std::unexpected(
          make_error(err::PL_2111, "reading " + std::string(name) + ": " + os_error_text(read->error)));
    case EditedOutcome::TooLong:
      return std::unexpected(input_too_large_error(name));
    case EditedOutcome::Read:
      break;
  }
  return text_checked(std::move(text), name);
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

std::expected<SecureString, CliError> read_text_source(std::string_view path) {
  return read_source(path, TerminalInputMode::Shown);
}

std::expected<SecureString, CliError> read_stdin_line(std::string_view label) {
  SecureString line;
  // Start on the heap, so no prefix of the line is left behind in the
  // string's inline buffer when it grows.
  line.reserve(128);
  for (;;) {
    unsigned char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(make_error(
          err::PL_2006, "reading " + std::string(label) + ": " + os_error_text(errno)));
    }
    if (n == 0 || c == '\n') break;
    if (line.size() >= MAX_LINE_BYTES) {
      wipe_bytes(&c, 1);
      return std::unexpected(line_too_long_error(label));
    }
    line.push_back(static_cast<char>(c));
    wipe_bytes(&c, 1);
  }
  return checked_line(std::move(line), label);
}

std::optional<std::expected<SecureString, CliError>> read_stdin_line_without_echo(
    std::string_view prompt, std::string_view label) {
  return read_line_at_terminal(TerminalInputMode::Hidden, prompt, label);
}

std::optional<std::expected<SecureString, CliError>> read_terminal_line(std::string_view prompt,
                                                                        std::string_view label) {
  return read_line_at_terminal(TerminalInputMode::Shown, prompt, label);
}

std::expected<SecureString, CliError> read_secret_stdin() {
  // No prompt of its own: the caller's usage says what is read.
  return read_whole(STDIN_FILENO, TerminalInputMode::Hidden, "stdin");
}

std::expected<SecureString, CliError> read_secret_source(std::string_view path) {
  return read_source(path, TerminalInputMode::Hidden);
}

std::expected<std::string, CliError> option_value_string(ArgParser& args, std::string_view label) {
  auto value = args.option_value();
  if (!value) return std::unexpected(error_from_arg_error(value.error()));
  if (!is_valid_utf8(std::string_view(*value))) {
    return std::unexpected(new_argument_error(std::string(label) + ": not valid UTF-8"));
  }
  return std::move(*value);
}

std::expected<std::string, CliError> option_value_string_twin(ArgParser& args,
                                                              std::string_view label) {
  return option_value_string(args, label);
}

std::expected<std::string, CliError> parse_node_key_option(std::string_view label,
                                                           std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (auto key = parse_channel_key(trimmed); !key) {
    return std::unexpected(new_argument_error(std::string(label) + ": " +
                                              std::string(format_channel_key_error(key.error()))));
  }
  return std::string(trimmed);
}

}  // namespace pellucor
