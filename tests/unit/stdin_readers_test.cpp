// Which paths read standard input: those that name what descriptor 0 is (the
// pipe, the FIFO, the terminal), whatever the name, and never a regular file.
// Each test puts its own file on descriptor 0 and gives the test's back.
#include "cli/stdin_readers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/pty.h"

namespace pellucor {
namespace {

namespace fs = std::filesystem;

struct PathCase {
  std::string path;
  bool reads_stdin;
};

class StdinReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_stdin_ = ::dup(STDIN_FILENO);
    ASSERT_GE(saved_stdin_, 0);
    char tmpl[] = "/tmp/pellucor-stdin-readers-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    ::dup2(saved_stdin_, STDIN_FILENO);
    ::close(saved_stdin_);
    for (int fd : open_) ::close(fd);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Puts `fd` on descriptor 0; `fd` stays open (under its own number too)
  // until the test ends.
  void on_stdin(int fd) {
    ASSERT_GE(fd, 0);
    open_.push_back(fd);
    ASSERT_EQ(::dup2(fd, STDIN_FILENO), STDIN_FILENO);
  }
  void keep_open(int fd) { open_.push_back(fd); }

  std::string fifo(const std::string& name) const {
    const std::string path = (dir_ / name).string();
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  }

  std::string regular_file(const std::string& name) const {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << "text\n";
    return path;
  }

  // Claims "-", then `path`; checks that the second claim is refused exactly
  // when `path` reads standard input, with the refusal naming it.
  static void expect_claims(const std::vector<PathCase>& cases) {
    for (const PathCase& c : cases) {
      SCOPED_TRACE(c.path);
      StandardInputReaders readers;
      ASSERT_TRUE(readers.claim_file("--first", "-").has_value());
      auto second = readers.claim_file("--second", c.path);
      if (!c.reads_stdin) {
        EXPECT_TRUE(second.has_value()) << second.error().message;
        continue;
      }
      ASSERT_FALSE(second.has_value());
      EXPECT_EQ(second.error().message,
                "standard input can be read only once: --first - and --second " + c.path + " both read it");
    }
  }

  fs::path dir_;

 private:
  int saved_stdin_ = -1;
  std::vector<int> open_;
};

TEST_F(StdinReaders, EveryNameOfThePipeOnStandardInputReadsIt) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  on_stdin(ends[0]);
  keep_open(ends[1]);
  const std::string link = (dir_ / "link").string();
  fs::create_symlink("/dev/stdin", link);
  expect_claims({
      {"/dev/stdin", true},
      {"/dev/fd/0", true},
      {"/proc/self/fd/0", true},
      {"/proc/self/fd/" + std::to_string(ends[0]), true},
      {link, true},
      // Opened, this would wait for a writer: it must only be looked at.
      {fifo("other-fifo"), false},
      {regular_file("file"), false},
      {(dir_ / "missing").string(), false},
      {"/dev/null", false},
  });
}

TEST_F(StdinReaders, FifoOnStandardInputIsReadByItsPath) {
  const std::string path = fifo("fifo");
  on_stdin(::open(path.c_str(), O_RDONLY | O_NONBLOCK));
  expect_claims({{path, true}, {"/dev/stdin", true}, {fifo("other-fifo"), false}});
}

// Opened by its path, a regular file is read from its start, whatever
// descriptor 0 has taken of it; a device like /dev/null gives every reader
// the same.
TEST_F(StdinReaders, FileOrDeviceThatReadsDoNotUseUpIsNotReadByItsPath) {
  const std::string path = regular_file("file");
  on_stdin(::open(path.c_str(), O_RDONLY));
  expect_claims({{path, false}, {"/dev/stdin", false}});
  on_stdin(::open("/dev/null", O_RDONLY));
  expect_claims({{"/dev/null", false}, {"/dev/stdin", false}});
}

TEST_F(StdinReaders, TerminalOnStandardInputIsReadByItsNames) {
  test::PseudoTerminal tty;
  if (tty.master() < 0) GTEST_SKIP() << "no pseudo-terminal";
  on_stdin(::open(tty.slave_path().c_str(), O_RDWR | O_NOCTTY));
  std::vector<PathCase> cases = {
      {tty.slave_path(), true},
      {"/dev/stdin", true},
      // Not this process's controlling terminal: /dev/tty opens another.
      {"/dev/tty", false},
  };
  // Another node of the same device, where this user may make one.
  struct stat st {};
  ASSERT_EQ(::stat(tty.slave_path().c_str(), &st), 0);
  const std::string node = (dir_ / "node").string();
  if (::mknod(node.c_str(), S_IFCHR | 0600, st.st_rdev) == 0) cases.push_back({node, true});
  expect_claims(cases);
}

// /dev/tty opens the controlling terminal: when that is what descriptor 0
// is, it reads standard input. A terminal becomes the controlling one of a
// new session only, hence the child.
TEST_F(StdinReaders, ControllingTerminalOnStandardInputIsReadAsDevTty) {
  test::PseudoTerminal tty;
  if (tty.master() < 0) GTEST_SKIP() << "no pseudo-terminal";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setsid() < 0) ::_exit(2);
    const int fd = ::open(tty.slave_path().c_str(), O_RDWR);
    if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0 || ::dup2(fd, STDIN_FILENO) != STDIN_FILENO) ::_exit(2);
    StandardInputReaders readers;
    if (!readers.claim_file("--first", "-")) ::_exit(2);
    ::_exit(readers.claim_file("--second", "/dev/tty") ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_NE(WEXITSTATUS(status), 2) << "the child could not make the terminal its own";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "/dev/tty was not taken for standard input";
}

}  // namespace
}  // namespace pellucor
