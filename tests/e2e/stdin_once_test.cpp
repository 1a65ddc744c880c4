// Standard input is read once. A command line that names it twice (two "-"
// file options, a path that opens standard input such as /dev/stdin, or
// either beside an input that is standard input itself) is refused with one
// error line before any input is read or anything is sent; the second reader
// would otherwise store an empty value.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/enrolled_cli.h"

namespace pellucor {
namespace {

class StdinOnce : public testing::EnrolledCli {};

TEST_F(StdinOnce, StandardInputNamedTwiceIsRefusedBeforeAnythingIsRead) {
  const std::string content = file("content", "C");
  // Named before the two dashes: were files read as their options are met,
  // this one would fail first.
  const std::string missing = (home_ / "missing").string();
  const std::string once = "PL-2000: standard input can be read only once: ";
  // Other names of the pipe on standard input; one has a line break in it,
  // which the error line shows as a blank.
  const std::string link = (home_ / "input").string();
  const std::string odd_link = (home_ / "in\nput").string();
  std::filesystem::create_symlink("/dev/stdin", link);
  std::filesystem::create_symlink("/dev/stdin", odd_link);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"put", "credential", "T", "--password-file", "-", "--username-file", "-"},
       once + "--password-file - and --username-file - both read it\n"},
      {{"put", "credential", "T", "--notes-file", missing, "--password-file=-", "--password-file", "-"},
       once + "--password-file - and --password-file - both read it\n"},
      {{"note", "create", "--summary-file", "-", "--content-file", "-"},
       once + "--summary-file - and --content-file - both read it\n"},
      {{"memory", "create", "--embeddings-file", missing, "--embedding-model", "m", "--summary-file", "-",
        "--embeddings-file", "-", "--content-file", content},
       once + "--summary-file - and --embeddings-file - both read it\n"},
      // Without --content-file the content is what is piped in.
      {{"note", "create", "--summary-file", "-"},
       once + "--summary-file - and the piped content (no --content-file) both read it\n"},
      // With --json every value is standard input.
      {{"note", "create", "--json", "--summary-file", "-"}, once + "--json and --summary-file - both read it\n"},
      {{"memory", "create", "--embeddings-file", "-", "--json"}, once + "--embeddings-file - and --json both read it\n"},
      {{"note", "update", "T", "--content-file", "-", "--summary-file", "-"},
       once + "--content-file - and --summary-file - both read it\n"},
      {{"memory", "search", "--vector-file", "-", "--vector-file", "-"},
       once + "--vector-file - and --vector-file - both read it\n"},
      // A path that opens standard input reads it as "-" does.
      {{"put", "credential", "T", "--password-file", "-", "--notes-file", "/dev/stdin"},
       once + "--password-file - and --notes-file /dev/stdin both read it\n"},
      {{"put", "credential", "T", "--notes-file", "/dev/fd/0", "--password-file", "-"},
       once + "--notes-file /dev/fd/0 and --password-file - both read it\n"},
      {{"put", "credential", "T", "--password-file", "/proc/self/fd/0", "--notes-file", link},
       once + "--password-file /proc/self/fd/0 and --notes-file " + link + " both read it\n"},
      {{"put", "credential", "T", "--password-file", "-", "--notes-file", odd_link},
       once + "--password-file - and --notes-file " + home_.string() + "/in put both read it\n"},
      {{"note", "create", "--summary-file", "-", "--content-file", "/dev/stdin"},
       once + "--summary-file - and --content-file /dev/stdin both read it\n"},
      {{"note", "create", "--summary-file", "/dev/stdin"},
       once + "--summary-file /dev/stdin and the piped content (no --content-file) both read it\n"},
      {{"note", "create", "--json", "--content-file", "/dev/fd/0"},
       once + "--json and --content-file /dev/fd/0 both read it\n"},
      {{"note", "update", "T", "--content-file", "/dev/stdin", "--summary-file", "-"},
       once + "--content-file /dev/stdin and --summary-file - both read it\n"},
      {{"memory", "search", "--vector-file", "/dev/stdin", "--vector-file", "-"},
       once + "--vector-file /dev/stdin and --vector-file - both read it\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run(c.args, "pw\n");
    EXPECT_TRUE(r.exited_with(1)) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(actions(), std::vector<std::string>{});
}

// One reader of standard input beside files is what it always was.
TEST_F(StdinOnce, OneDashBesideFilesStillReadsStandardInput) {
  const std::string user = file("user", "octocat\n");
  auto put = run({"put", "credential", "T", "--password-file", "-", "--username-file", user}, "pw\n");
  ASSERT_TRUE(put.exited_with(0)) << put.err;
  EXPECT_EQ(put.out, "OK: Created: T\n");
  auto got = run({"get", "T", "--field", "password"});
  ASSERT_TRUE(got.exited_with(0)) << got.err;
  EXPECT_EQ(got.out, "pw");
  auto name = run({"get", "T", "--field", "username"});
  EXPECT_EQ(name.out, "octocat");

  const std::string sum = file("sum", "Summary");
  auto note = run({"note", "create", "--summary-file", sum}, "piped content\n");
  ASSERT_TRUE(note.exited_with(0)) << note.err;
  EXPECT_EQ(note.out, "OK: Created: Summary\n");
  auto shown = run({"note", "get", "Summary", "--full"});
  EXPECT_THAT(shown.out, ::testing::EndsWith("Status: draft\n\npiped content\n"));
}

// One path that opens standard input is its one reader, as "-" is.
TEST_F(StdinOnce, OneStandardInputPathStillReadsIt) {
  auto put = run({"put", "credential", "T", "--password-file", "/dev/stdin"}, "pw\n");
  ASSERT_TRUE(put.exited_with(0)) << put.err;
  EXPECT_EQ(put.out, "OK: Created: T\n");
  EXPECT_EQ(run({"get", "T", "--field", "password"}).out, "pw");

  const std::string sum = file("sum", "Summary");
  auto note = run({"note", "create", "--summary-file", sum, "--content-file", "/dev/fd/0"}, "piped content\n");
  ASSERT_TRUE(note.exited_with(0)) << note.err;
  // Read as a file, the content loses its trailing line break.
  EXPECT_THAT(run({"note", "get", "Summary", "--full"}).out, ::testing::EndsWith("\n\npiped content\n"));
}

// A regular file on standard input is read afresh from its start when opened
// by its path: naming it beside "-" reads it twice, whole, and is no fault.
TEST_F(StdinOnce, RegularFileOnStandardInputMayAlsoBeNamed) {
  const std::string pw = file("pw", "pw\n");
  test::RunOptions o = options({"put", "credential", "T", "--password-file", "-", "--notes-file", pw});
  o.stdin_file = pw;
  auto put = test::run_process(o);
  ASSERT_TRUE(put.exited_with(0)) << put.err;
  EXPECT_EQ(put.out, "OK: Created: T\n");
  EXPECT_EQ(run({"get", "T", "--field", "password"}).out, "pw");
  EXPECT_EQ(run({"get", "T", "--field", "notes"}).out, "pw");
}

}  // namespace
}  // namespace pellucor
