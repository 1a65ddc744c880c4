#include "cli/bounded_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cli/terminal_mode.h"
#include "crypto/encoding.h"
#include "tests/support/pty.h"

namespace pellucor {
namespace {

namespace fs = std::filesystem;

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pellucor-input-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_stdin_ = ::dup(STDIN_FILENO);
  }
  void TearDown() override {
    ::dup2(saved_stdin_, STDIN_FILENO);
    ::close(saved_stdin_);
    fs::remove_all(dir_);
  }

  std::string write_file(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  int open_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    return fd;
  }
  // Puts `content` on standard input (through a file, so size is no concern).
  void set_stdin(const std::string& content) {
    const int fd = open_file(write_file("stdin-" + std::to_string(++stdin_count_), content));
    ::dup2(fd, STDIN_FILENO);
    ::close(fd);
  }

  fs::path dir_;
  int saved_stdin_ = -1;
  int stdin_count_ = 0;
};

std::string error_line(const CliError& e) { return format_cli_error(e); }

TEST(Utf8ErrorText, ReportsTheFirstFaultLikeTheStandardLibrary) {
  struct Case {
    std::string bytes;
    std::string expected;  // empty: valid
  };
  const Case cases[] = {
      {"plain ascii", ""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", ""},
      {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"ab\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"ab\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"x\xf0\x9f\x98z", "invalid utf-8 sequence of 3 bytes from index 1"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xf0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    const auto got = utf8_error_text({p, c.bytes.size()});
    if (c.expected.empty()) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value()) << c.expected;
      EXPECT_EQ(*got, c.expected);
    }
  }
}

TEST_F(InputTest, FileAtTheCapIsReadWholeAndOneByteMoreIsRefused) {
  const std::string at_cap = write_file("at-cap", std::string(MAX_INPUT_BYTES, 'a'));
  auto ok = read_file_bounded(open_file(at_cap), at_cap);
  ASSERT_TRUE(ok.has_value()) << error_line(ok.error());
  EXPECT_EQ(ok->size(), MAX_INPUT_BYTES);

  const std::string over = write_file("over", std::string(MAX_INPUT_BYTES + 1, 'a'));
  auto refused = read_file_bounded(open_file(over), over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_line(refused.error()),
            "PL-2110: " + over + " exceeds 262144 bytes (refuse to buffer unbounded input)");
}

TEST_F(InputTest, FileReaderNamesTheFileAndAlwaysClosesIt) {
  const std::string bad = write_file("bad", "abc\xff");
  const int fd = open_file(bad);
  auto r = read_file_bounded(fd, "template.txt");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error_line(r.error()),
            "PL-2000: template.txt: not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3");
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);

  const int dir_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  auto d = read_file_bounded(dir_fd, "folder");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(error_line(d.error()), "PL-2111: reading folder: Is a directory (os error 21)");
  EXPECT_EQ(::fcntl(dir_fd, F_GETFD), -1);
}

// An option's value read from a file or from "-": a one-line text loses the
// line ends that close it (`echo pw > f` stores "pw"), a text of several
// lines keeps one, as written, so that a key file comes back byte for byte.
TEST_F(InputTest, TextSourceKeepsOneClosingLineEndOfATextOfSeveralLines) {
  const std::string key =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    std::string content;
    std::string value;
  } cases[] = {
      {"one line, LF", "pw\n", "pw"},
      {"one line, every kind of closing line end", "s3cr3t\r\n\n\r", "s3cr3t"},
      {"one line without a line end", "pw", "pw"},
      {"only line ends", "\n\r\n", ""},
      {"empty", "", ""},
      {"a private key", key, key},
      {"CR LF lines", "one\r\ntwo\r\n", "one\r\ntwo\r\n"},
      {"three blank lines after the text", "one\ntwo\n\n\n\n", "one\ntwo\n"},
      {"blank CR LF lines after the text", "one\r\ntwo\r\n\r\n\r\n", "one\r\ntwo\r\n"},
      {"several lines without a closing line end", "one\ntwo", "one\ntwo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto from_file = read_text_source(write_file("value", c.content));
    ASSERT_TRUE(from_file.has_value()) << error_line(from_file.error());
    EXPECT_EQ(from_file->view(), c.value);
    set_stdin(c.content);
    auto from_stdin = read_text_source("-");
    ASSERT_TRUE(from_stdin.has_value()) << error_line(from_stdin.error());
    EXPECT_EQ(from_stdin->view(), c.value);
  }
  // The whole-stdin reader itself hands back the input untouched.
  set_stdin("s3cr3t\r\n\n");
  auto raw = read_stdin_bounded();
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->view(), "s3cr3t\r\n\n");
}

TEST_F(InputTest, TextSourceReportsAFileThatCannotBeOpened) {
  const std::string missing = (dir_ / "missing").string();
  auto r = read_text_source(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error_line(r.error()),
            "PL-2111: opening " + missing + ": No such file or directory (os error 2)");
}

TEST_F(InputTest, StdinOverTheCapIsRefusedAsStdin) {
  set_stdin(std::string(MAX_INPUT_BYTES + 1, 'x'));
  auto r = read_stdin_bounded();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error_line(r.error()),
            "PL-2110: stdin exceeds 262144 bytes (refuse to buffer unbounded input)");

  set_stdin("");
  auto empty = read_stdin_bounded();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(InputTest, LinesAreReadOneAtATimeLeavingTheRestUnread) {
  set_stdin("BLOB\r\nKEY\nrest of input\n");
  auto blob = read_stdin_line("enrollment blob");
  auto key = read_stdin_line("enrollment key");
  ASSERT_TRUE(blob.has_value());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(blob->view(), "BLOB\r");
  EXPECT_EQ(key->view(), "KEY");
  auto rest = read_stdin_bounded();
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->view(), "rest of input\n");

  auto at_end = read_stdin_line("enrollment key");
  ASSERT_TRUE(at_end.has_value());
  EXPECT_TRUE(at_end->empty());
}

// A terminal whose other side went away before it was read gives empty
// reads, which are no end of the input: every reader fails as when the
// terminal hangs up in the middle of a read.
TEST_F(InputTest, TerminalThatHungUpIsAReadErrorForEveryReader) {
  using Read = std::expected<SecureString, CliError> (*)();
  struct Case {
    const char* name;
    Read read;
    std::string error;
  } cases[] = {
      {"whole", [] { return read_stdin_bounded(); }, "PL-2111: reading stdin: Input/output error (os error 5)"},
      {"secret", [] { return read_secret_stdin(); }, "PL-2111: reading stdin: Input/output error (os error 5)"},
      {"text source", [] { return read_text_source("-"); },
       "PL-2111: reading stdin: Input/output error (os error 5)"},
      {"file", [] { return read_file_bounded(::dup(STDIN_FILENO), "the-file"); },
       "PL-2111: reading the-file: Input/output error (os error 5)"},
      {"line", [] { return read_stdin_line("enrollment key"); },
       "PL-2006: reading enrollment key: Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::HungUpTerminal tty("my-secret\n");
    ASSERT_GE(tty.fd(), 0);
    ASSERT_EQ(terminal_state(tty.fd()), TerminalState::HungUp);
    ::dup2(tty.fd(), STDIN_FILENO);
    const auto r = c.read();
    ASSERT_FALSE(r.has_value()) << "read as " << r->size() << " bytes";
    EXPECT_EQ(error_line(r.error()), c.error);
  }
}

TEST_F(InputTest, LineLengthCapCountsBytesBeforeTheLineFeed) {
  set_stdin(std::string(MAX_LINE_BYTES, 'b') + "\n");
  auto with_newline = read_stdin_line("enrollment blob");
  ASSERT_TRUE(with_newline.has_value());
  EXPECT_EQ(with_newline->size(), MAX_LINE_BYTES);

  set_stdin(std::string(MAX_LINE_BYTES, 'b'));
  auto at_eof = read_stdin_line("enrollment blob");
  ASSERT_TRUE(at_eof.has_value());
  EXPECT_EQ(at_eof->size(), MAX_LINE_BYTES);

  set_stdin(std::string(MAX_LINE_BYTES + 1, 'b') + "\n");
  auto over = read_stdin_line("enrollment blob");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(error_line(over.error()), "PL-2006: enrollment blob exceeds 65536 bytes");

  set_stdin("k\xc3\n");
  auto bad = read_stdin_line("enrollment key");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(error_line(bad.error()),
            "PL-2006: enrollment key: not valid UTF-8: incomplete utf-8 byte sequence from index 1");
}

}  // namespace
}  // namespace pellucor
