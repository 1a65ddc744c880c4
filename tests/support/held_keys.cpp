#include "tests/support/held_keys.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "tests/support/job_shell.h"
#include "tests/support/pty.h"

namespace pellucor::test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous: under the sanitizers on a loaded machine a step can take
// seconds; a passing run leaves each wait early.
constexpr auto kDeadline = 20s;

// Whether process `pid` has ended (a zombie its shell has not reaped yet,
// or gone).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text{std::istreambuf_iterator<char>(stat), {}};
  const std::size_t name_end = text.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= text.size() || text[name_end + 2] == 'Z' ||
         text[name_end + 2] == 'X';
}

// Types `keys` at the terminal `master` (which does not block) from a
// thread, once the job `pid` has taken it out of canonical mode and waits
// for input, or has ended, as keys typed after the prompt come. It gives up once the
// terminal takes nothing for a long while.
std::thread type_once_the_job_takes_it(int master, pid_t pid, std::string keys) {
  return std::thread([master, pid, keys = std::move(keys)] {
    if (keys.empty()) return;
    for (const auto end = Clock::now() + kDeadline; Clock::now() < end && !ended(pid);) {
      termios t{};
      if (::tcgetattr(master, &t) == 0 && (t.c_lflag & ICANON) == 0) break;
      std::this_thread::sleep_for(1ms);
    }
    (void)await_reading(pid, master, kDeadline);
    auto give_up = Clock::now() + kDeadline;
    for (std::size_t done = 0; done < keys.size() && Clock::now() < give_up;) {
      const ssize_t n = ::write(master, keys.data() + done, keys.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        give_up = Clock::now() + kDeadline;
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return;
      } else {
        pollfd room{master, POLLOUT, 0};
        ::poll(&room, 1, 5);
      }
    }
  });
}

// Waits until `job`'s terminal holds `bytes` for a read; false when it did
// not come to within the deadline.
bool await_unread(ShellJob& job, int bytes) {
  for (const auto end = Clock::now() + kDeadline; Clock::now() < end;) {
    if (job.unread_input() == bytes) return true;
    job.screen += read_some(job.master(), 1ms);
  }
  return job.unread_input() == bytes;
}

// The job's end; the program is killed with the job when it did not end.
void finish(ShellJob& job, std::thread& typist, HeldRun& result) {
  const int status = job.await_change();
  typist.join();
  if (job.ended()) {
    result.status = status;
    result.out = job.stdout_text();
  } else if (status != 0 && WIFSTOPPED(status)) {
    ADD_FAILURE() << "the program was stopped by signal " << WSTOPSIG(status);
  } else {
    ADD_FAILURE() << "the program neither ended nor stopped within the deadline: it waited for keys given "
                     "already, and is killed";
  }
  result.screen = job.screen;
}

JobOptions job_options(const RunOptions& run, const HeldTerminal& terminal) {
  JobOptions o;
  o.run = run;
  o.user_input_modes = terminal.user_input_modes;
  o.line_editor_keeps_icrnl = terminal.shell == ShellKind::zsh;
  return o;
}

}  // namespace

HeldRun run_with_held_keys(const RunOptions& run, const HeldTerminal& terminal, const HeldKeys& keys, int unread) {
  HeldRun result;
  StartCue cue(terminal.folder);
  if (!cue.ready()) {
    result.trouble = "no start cue in " + terminal.folder;
    return result;
  }
  JobOptions o = job_options(cue.held(run), terminal);
  o.shell_line_editing = true;
  ShellJob job(o);
  if (!job.started()) {
    result.trouble = "the job did not start";
    return result;
  }
  // The terminal takes in keys out of canonical mode until it holds its
  // most; the rest waits, and comes in once the program reads.
  if (!keys.unedited.empty()) {
    job.send(keys.unedited);
    const int held = std::min<int>(static_cast<int>(keys.unedited.size()), kTerminalHolds);
    if (!await_unread(job, held)) {
      result.trouble = "the terminal, out of canonical mode, holds " + std::to_string(job.unread_input()) +
                       " bytes, not " + std::to_string(held);
      return result;
    }
  }
  if (job.tell(ShellJob::UserModes) != 0) {
    result.trouble = "the shell did not turn the user's modes back on";
    return result;
  }
  if (!keys.typed_ahead.empty()) job.send(keys.typed_ahead);
  if (unread >= kTerminalHolds) {
    if (!await_unread(job, unread)) {
      result.trouble = "the terminal holds " + std::to_string(job.unread_input()) + " bytes of whole lines, not " +
                       std::to_string(unread);
      return result;
    }
  } else if (!await_keys_taken(job.master(), job.screen, kDeadline)) {
    result.trouble = "the terminal did not take the keys typed ahead in";
    return result;
  }
  result.unread = job.unread_input();
  if (result.unread != unread) {
    result.trouble = "the terminal holds " + std::to_string(result.unread) + " bytes of whole lines, not " +
                     std::to_string(unread);
    return result;
  }
  if (!cue.give()) {
    result.trouble = "the cue could not be given";
    return result;
  }
  std::thread typist = type_once_the_job_takes_it(job.master(), job.pid(), keys.once_taken);
  finish(job, typist, result);
  return result;
}

HeldRun run_with_keys_after_the_prompt(const RunOptions& run, const HeldTerminal& terminal,
                                       const std::string& keys) {
  HeldRun result;
  ShellJob job(job_options(run, terminal));
  if (!job.started()) {
    result.trouble = "the job did not start";
    return result;
  }
  std::thread typist = type_once_the_job_takes_it(job.master(), job.pid(), keys);
  finish(job, typist, result);
  return result;
}

std::string marked_text(std::size_t size) {
  std::string text;
  for (int at = 0; text.size() < size; at += 10) {
    char block[16];
    std::snprintf(block, sizeof block, "%09d.", at);
    text += block;
  }
  return text.substr(0, size);
}

std::string described(const std::string& keys) {
  std::string out;
  for (std::size_t at = 0; at < keys.size();) {
    const char c = keys[at];
    std::size_t run = 1;
    while (at + run < keys.size() && keys[at + run] == c) ++run;
    const auto byte = static_cast<unsigned char>(c);
    std::string shown(1, c);
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown = escaped;
    }
    if (run > 16) {
      out += shown + "{" + std::to_string(run) + "}";
      at += run;
    } else {
      out += shown;
      ++at;
    }
  }
  return out;
}

}  // namespace pellucor::test
