// Standard input a terminal driven by an agent's harness rather than by a
// person: a terminal whose other side goes away in the middle of a paste,
// and one whose screen is read only once everything has been sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/enrolled_cli.h"
#include "tests/support/job_shell.h"
#include "tests/support/pty.h"

namespace pellucor {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Whole lines of plain text, as many as `size` bytes hold.
std::string plain_lines(std::size_t size) {
  std::string text;
  for (int n = 0;; ++n) {
    const std::string line = "pasted line " + std::to_string(n) + " " + std::string(50, 'p') + "\n";
    if (text.size() + line.size() > size) return text;
    text += line;
  }
}

class HarnessTerminal : public testing::EnrolledCli {
 protected:
  // Runs pellucor-cli with `args` and its stdin a terminal that is not its
  // controlling terminal, as a harness opens one, stdout and stderr pipes.
  // Once the program has taken the terminal (echo off), the side of the
  // terminal writes `paste` (reading what the terminal shows, as an emulator
  // does) and dies once it has written `cut_at` bytes of it: the test closes
  // the terminal's master. `written` is how far it got.
  test::RunResult run_with_hang_up(std::vector<std::string> args, const std::string& paste, std::size_t cut_at,
                                   std::size_t& written) {
    test::PseudoTerminal tty;
    test::RunOptions o = options(std::move(args));
    o.stdin_file = tty.slave_path();
    const int master = tty.release_master();
    EXPECT_GE(master, 0);
    if (master < 0) return {};
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    written = 0;
    std::thread side([&] {
      for (const auto end = Clock::now() + 20s; test::echo_is_on(master) && Clock::now() < end;) {
        std::this_thread::sleep_for(5ms);
      }
      // Bounded: a program that stops reading leaves the paste unfinished.
      for (auto give_up = Clock::now() + 30s; written < cut_at && Clock::now() < give_up;) {
        pollfd p{master, POLLIN | POLLOUT, 0};
        ::poll(&p, 1, 10);
        char shown[4096];
        while (::read(master, shown, sizeof shown) > 0) {
        }
        const ssize_t n = ::write(master, paste.data() + written, cut_at - written);
        if (n > 0) {
          written += static_cast<std::size_t>(n);
          give_up = Clock::now() + 30s;
        } else {
          std::this_thread::sleep_for(1ms);  // the terminal is full
        }
      }
      ::close(master);
    });
    test::RunResult r = test::run_process(o);
    side.join();
    return r;
  }
};

// A terminal that goes away ends the input with an error, not as if it had
// been given whole: the part read is neither stored nor rendered.
TEST_F(HarnessTerminal, TerminalGoneMidPasteIsAReadError) {
  const std::string paste = plain_lines(240 * 1024);
  // Half of it: past what the terminal holds for a program that reads
  // nothing, so the program has been reading when the other side dies.
  const std::size_t cut_at = paste.size() / 2;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"put", "credential", "T", "--password-file", "-"}, "PL-2111: reading stdin: Input/output error (os error 5)\n"},
      // The template's own record for a template that could not be read.
      {{"render", "-"}, "PL-2060: reading stdin: Input/output error (os error 5)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const std::size_t calls_before = actions().size();
    std::size_t written = 0;
    const test::RunResult r = run_with_hang_up(c.args, paste, cut_at, written);
    ASSERT_EQ(written, cut_at) << "the program stopped reading before the terminal went away: " << r.err;
    EXPECT_TRUE(r.exited_with(1)) << "exit " << r.exit_code << ", signal " << r.term_signal << ": " << r.out;
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.out.size(), 0u) << "written on stdout: " << r.out.substr(0, 200);
    EXPECT_EQ(actions().size(), calls_before) << "sent to the vault";
  }
}

// A terminal whose other side went away before the program read it (a
// harness that wrote its input and closed its side at once) gives the
// program nothing but empty reads: that is no empty input but a failed
// read, as when it goes away in the middle of a paste. Nothing is stored,
// rendered or sent.
TEST_F(HarnessTerminal, TerminalGoneBeforeTheReadIsAReadError) {
  const std::string summary = file("summary", "A summary");
  const std::string read_error = "PL-2111: reading stdin: Input/output error (os error 5)\n";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"put", "credential", "T", "--password-file", "-"}, read_error},
      {{"put", "--json"}, read_error},
      {{"memory", "create", "--summary-file", summary, "--content-file", "-"}, read_error},
      {{"render", "-"}, "PL-2060: reading stdin: Input/output error (os error 5)\n"},
      // Without --content-file the content comes from standard input, unless
      // a person is at it; a terminal that hung up is read, and fails.
      {{"note", "create", "--summary-file", summary}, read_error},
      {{"memory", "create", "--summary-file", summary}, read_error},
      // So it is read as a pipe is, once: a second reader is refused first.
      {{"note", "create", "--summary-file", "-"},
       "PL-2000: standard input can be read only once: --summary-file - and the piped content (no --content-file) "
       "both read it\n"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const test::HungUpTerminal tty("my-secret\n");
    ASSERT_GE(tty.fd(), 0);
    test::RunOptions o = options(c.args);
    o.stdin_fd = tty.fd();
    const std::size_t calls_before = actions().size();
    const test::RunResult r = test::run_process(o);
    EXPECT_TRUE(r.exited_with(1)) << "exit " << r.exit_code << ", signal " << r.term_signal << ": " << r.err;
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(actions().size(), calls_before) << "sent to the vault";
  }
}

// A terminal someone is at is no piped content: without --content-file a
// create says so at once and reads nothing.
TEST_F(HarnessTerminal, ALiveTerminalIsNoPipedContent) {
  const std::string summary = file("summary", "A summary");
  for (const char* kind : {"note", "memory"}) {
    SCOPED_TRACE(kind);
    test::PseudoTerminal tty;
    ASSERT_GE(tty.master(), 0);
    test::RunOptions o = options({kind, "create", "--summary-file", summary});
    o.stdin_file = tty.slave_path();
    const std::size_t calls_before = actions().size();
    const test::RunResult r = test::run_process(o);
    EXPECT_TRUE(r.exited_with(1)) << "exit " << r.exit_code << ", signal " << r.term_signal << ": " << r.err;
    EXPECT_EQ(r.err, "PL-2000: no content provided (use --content-file PATH, or pipe to stdin)\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(actions().size(), calls_before) << "sent to the vault";
  }
}

// The program echoes what is typed at a shown read itself. A harness that
// sends a whole template before it reads the screen must not find the
// program stuck on an echo that nobody reads yet while the harness waits
// for it to read on: the template is read whole and rendered.
TEST_F(HarnessTerminal, EchoNobodyReadsYetDoesNotHoldUpReading) {
  testing::SeedEntry db("db", "credential");
  db.fields = {{"password", "s3cret-value", "password", 2}};
  vault_->add_entry(db);
  const std::string head = plain_lines(50 * 1024);
  const std::string tail = plain_lines(50 * 1024);
  const std::string tmpl = head + "password = pellucor://db/password\n" + tail;
  const std::string rendered_path = (home_ / "rendered").string();
  const int out = ::open(rendered_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  test::JobOptions o;
  o.run = options({"render", "-"});
  o.stdout_fd = out;  // more than a pipe holds
  test::ShellJob job(o);
  ::close(out);
  ASSERT_TRUE(job.started());
  ASSERT_TRUE(job.await_echo(false)) << "the program did not take the terminal: " << job.screen;
  ASSERT_NO_FATAL_FAILURE(job.send(tmpl + "\x04")) << "the program stopped reading";
  const int status = job.await_change();  // reads the screen at last
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  std::ifstream file(rendered_path, std::ios::binary);
  const std::string rendered{std::istreambuf_iterator<char>(file), {}};
  const std::string expected = head + "password = s3cret-value\n" + tail;
  EXPECT_TRUE(rendered == expected) << "rendered " << rendered.size() << " bytes, " << expected.size()
                                    << " expected; first difference at byte "
                                    << (std::mismatch(rendered.begin(), rendered.end(), expected.begin(),
                                                      expected.end())
                                            .first -
                                        rendered.begin());
}

}  // namespace
}  // namespace pellucor
