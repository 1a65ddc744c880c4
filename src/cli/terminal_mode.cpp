#include "cli/terminal_mode.h"

#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <span>

#include "cli/fault.h"
#include "gate/write_fully.h"

namespace pellucor {
namespace {

// The guard's state, shared with its signal handlers. One guard at a time;
// everything the handlers touch is set before they are installed, and the
// two copies of the terminal's modes are only written and read with the
// prompt signals blocked.
termios g_terminal_before{};   // the terminal as the user had it
termios g_terminal_changed{};  // the same as the reader wants it
volatile sig_atomic_t g_terminal_fd = -1;      // the terminal being read
volatile sig_atomic_t g_prompt_waiting = 0;    // a reader wants input
volatile sig_atomic_t g_input_changed = 0;     // the terminal is changed by our doing
volatile sig_atomic_t g_prompt_restarts = 0;   // times the prompt was written again
volatile sig_atomic_t g_modes_taken = 0;       // times the user's modes were read
const char* volatile g_prompt_text = nullptr;  // written again after a stop
volatile std::size_t g_prompt_size = 0;
// The actions the guard took over, put back when it goes; a fault handler
// also hands its signal on to the one it took over.
struct sigaction g_previous[NSIG]{};

// Every signal whose default action ends the process and that can be
// caught, besides the real-time ones (SIGRTMIN to SIGRTMAX, numbered at run
// time): each still ends it, by that signal, once the terminal is back.
// SIGKILL cannot be caught: nothing gives the terminal back after it.
constexpr int kEndingSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2,
    SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,  SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};
// Those whose default action also writes a core, which could hold a key.
constexpr int kCoreSignals[] = {SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                                SIGFPE,  SIGSEGV, SIGXCPU, SIGXFSZ, SIGSYS};
// The faults of the program's own code: a handler that was there before
// the guard (a sanitizer's, which reports where the fault was) gets them.
constexpr int kFaultSignals[] = {SIGILL, SIGBUS, SIGFPE, SIGSEGV};
// Stopping the job; SIGCONT changes the terminal again after a stop.
constexpr int kStoppingSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

bool among(std::span<const int> signals, int sig) {
  return std::find(signals.begin(), signals.end(), sig) != signals.end();
}

// Calls `f` with every signal the guard handles.
template <class F>
void for_each_prompt_signal(F f) {
  for (int sig : kEndingSignals) f(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) f(sig);
  for (int sig : kStoppingSignals) f(sig);
  f(SIGCONT);
}

// The signals the guard handles, all blocked while its state changes and
// while any of its handlers runs, so that no handler finds the state half
// made. Made on the first call, in the guard's constructor, before any
// handler can run.
const sigset_t& prompt_signal_set() {
  static const sigset_t set = [] {
    sigset_t all;
    sigemptyset(&all);
    for_each_prompt_signal([&](int sig) { sigaddset(&all, sig); });
    return all;
  }();
  return set;
}

// Runs its scope with the prompt signals blocked.
class PromptSignalsBlocked {
 public:
  PromptSignalsBlocked() { ::sigprocmask(SIG_BLOCK, &prompt_signal_set(), &before_); }
  ~PromptSignalsBlocked() { ::sigprocmask(SIG_SETMASK, &before_, nullptr); }
  PromptSignalsBlocked(const PromptSignalsBlocked&) = delete;
  PromptSignalsBlocked& operator=(const PromptSignalsBlocked&) = delete;

 private:
  sigset_t before_;
};

// Everything below down to the handlers is async-signal-safe: tcgetattr,
// tcgetpgrp, getpgrp, tcsetattr, write, poll, sigaction, sigprocmask, raise
// and the plain system calls setrlimit and prctl.

bool set_terminal(const termios& state) {
  while (::tcsetattr(g_terminal_fd, TCSANOW, &state) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Only the foreground job may change the terminal: a job in the background
// that did would take echo away from the shell in front of it. A terminal
// that is not our controlling one (no process group) has no such owner.
bool terminal_is_ours() { return job_is_in_front(g_terminal_fd); }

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
  g_modes_taken = g_modes_taken + 1;
  // Bytes come as they are typed, and only the reader echoes them: the
  // terminal would echo an erase as "^?" instead of erasing. CR and NL come
  // as typed, so that a character after literal-next stays what it was; the
  // reader translates the others as the user's modes say.
  g_terminal_changed.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  g_terminal_changed.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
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
  if (among(kCoreSignals, sig)) {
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

// A fault goes where it would have gone without the guard, once the
// terminal is back: to the handler that was there before (a sanitizer's
// report of where the program was), or else it ends the process as the
// other ending signals do. A fault of the code itself comes again once
// this handler returns, with its own address for that handler; one sent by
// a process (kill) is sent again.
void restore_terminal_and_fault(int sig, siginfo_t* info, void*) {
  const struct sigaction& before = g_previous[sig];
  if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_DFL) restore_terminal_and_end(sig);
  const int saved_errno = errno;
  restore_terminal();
  ::sigaction(sig, &before, nullptr);
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
  errno = saved_errno;
}

void restore_terminal_and_stop(int sig);
void change_terminal_on_continue(int sig);

// What the guard does with `sig`.
struct sigaction guard_action(int sig) {
  struct sigaction action {};
  action.sa_flags = SA_RESTART;
  action.sa_mask = prompt_signal_set();
  if (among(kFaultSignals, sig)) {
    action.sa_sigaction = restore_terminal_and_fault;
    // On the alternate stack (the thread's own, or the guard's while it
    // lives): a stack that overflowed has no room for a handler.
    action.sa_flags |= SA_SIGINFO | SA_ONSTACK;
  } else if (among(kStoppingSignals, sig)) {
    action.sa_handler = restore_terminal_and_stop;
  } else if (sig == SIGCONT) {
    action.sa_handler = change_terminal_on_continue;
  } else {
    action.sa_handler = restore_terminal_and_end;
  }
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
  const struct sigaction again = guard_action(sig);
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
  ::sigprocmask(SIG_BLOCK, &prompt_signal_set(), nullptr);
  restore_terminal();
}

// The guard's own alternate signal stack: made on first need, kept for the
// life of the process, and in use only while a guard lives on a thread that
// has none of its own. Its size is the C library's at least, which newer
// ones tell only at run time. ss_sp is null when it could not be made.
const stack_t& guard_signal_stack() {
  static const stack_t stack = [] {
    constexpr std::size_t kAtLeast = 64 * 1024;
    const long library = static_cast<long>(SIGSTKSZ);
    stack_t s{};
    s.ss_size = std::max(kAtLeast, library > 0 ? static_cast<std::size_t>(library) : std::size_t{0});
    s.ss_sp = std::malloc(s.ss_size);
    return s;
  }();
  return stack;
}

// Gives this thread the guard's alternate stack when it has none enabled;
// one that is there (a sanitizer's) is left as it is. True when the guard's
// was set.
bool set_guard_signal_stack() {
  stack_t now{};
  if (::sigaltstack(nullptr, &now) != 0 || (now.ss_flags & SS_DISABLE) == 0) return false;
  const stack_t& own = guard_signal_stack();
  return own.ss_sp != nullptr && ::sigaltstack(&own, nullptr) == 0;
}

void remove_guard_signal_stack() {
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
}

}  // namespace

TerminalState terminal_state(int fd) {
  termios modes{};
  if (::tcgetattr(fd, &modes) == 0) return TerminalState::Terminal;
  // Only a device: a file whose file system fails every request is no
  // terminal.
  struct stat st {};
  if (errno == EIO && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) return TerminalState::HungUp;
  return TerminalState::NotATerminal;
}

bool job_is_in_front(int fd) {
  const pid_t foreground = ::tcgetpgrp(fd);
  return foreground < 0 || foreground == ::getpgrp();
}

TerminalInput::TerminalInput(int fd, std::string_view prompt) {
  // Only a look at whether there is a terminal: its modes are read once the
  // signals are blocked, and again whenever they are changed.
  termios probe{};
  if (::tcgetattr(fd, &probe) != 0) return;

  // No prompt signal is handled until the state is complete, and none
  // finds the terminal changed without knowing it.
  const PromptSignalsBlocked blocked;
  g_prompt_text = prompt.data();
  g_prompt_size = prompt.size();
  g_terminal_fd = fd;
  own_signal_stack_ = set_guard_signal_stack();
  for_each_prompt_signal([](int sig) {
    struct sigaction& previous = g_previous[sig];
    // A signal the process was told to ignore (nohup) stays ignored.
    if (::sigaction(sig, nullptr, &previous) != 0) previous.sa_handler = SIG_IGN;
    if (previous.sa_handler == SIG_IGN) return;
    const struct sigaction action = guard_action(sig);
    ::sigaction(sig, &action, nullptr);
  });
  g_prompt_waiting = 1;
  set_exit_cleanup(restore_terminal_for_exit);
  bool made = false;
  changed_ = change_terminal(made);
  installed_ = true;
  if (!changed_) put_back();
}

TerminalInput::~TerminalInput() {
  if (!installed_) return;
  // A signal that came meanwhile meets the earlier handler once unblocked.
  const PromptSignalsBlocked blocked;
  put_back();
}

void TerminalInput::set_prompt(std::string_view prompt) {
  const PromptSignalsBlocked blocked;
  g_prompt_text = prompt.data();
  g_prompt_size = prompt.size();
}

int TerminalInput::prompt_restarts() const { return g_prompt_restarts; }

bool TerminalInput::user_modes_since(unsigned& seen, termios& modes) const {
  // Asked for every key typed: the common answer costs no system call.
  if (static_cast<unsigned>(g_modes_taken) == seen) return false;
  const PromptSignalsBlocked blocked;
  const auto taken = static_cast<unsigned>(g_modes_taken);
  seen = taken;
  modes = g_terminal_before;
  return true;
}

// Called with the prompt signals blocked.
void TerminalInput::put_back() {
  g_prompt_waiting = 0;
  restore_terminal();
  set_exit_cleanup(nullptr);
  for_each_prompt_signal([](int sig) {
    if (g_previous[sig].sa_handler != SIG_IGN) ::sigaction(sig, &g_previous[sig], nullptr);
  });
  // Only once no handler of the guard is left to run on it.
  if (own_signal_stack_) remove_guard_signal_stack();
  own_signal_stack_ = false;
  installed_ = false;
}

}  // namespace pellucor
