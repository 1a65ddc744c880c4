// Standard input can be read only once. A second reader on the same command
// line would get nothing from a pipe (the first took it all) and wait on a
// terminal for a second end of input, so "-" given twice, or "-" beside
// /dev/stdin, would silently store an empty value. Commands note every input
// that reads standard input while they check their arguments, before they
// read anything, and refuse the second.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "crypto/errors.h"

namespace pellucor {

class StandardInputReaders {
 public:
  // claim notes that `what` (as the user wrote it: "--password-file -",
  // "--json") reads standard input. When another input already does, fails
  // with PL-2000 "standard input can be read only once: {first} and {what}
  // both read it".
  std::expected<void, CliError> claim(std::string_view what);

  // claim_file claims "{option} -" when `path` is "-", and "{option} {path}"
  // when `path` names what descriptor 0 reads (/dev/stdin, /dev/fd/0, a link
  // to either, the FIFO or the terminal itself, /dev/tty at the controlling
  // terminal). A regular file, even the one on standard input, is read
  // afresh by its path and claims nothing; so does a path that cannot be
  // looked at.
  std::expected<void, CliError> claim_file(std::string_view option, std::string_view path);

 private:
  std::string first_;  // empty while nothing reads standard input
};

}  // namespace pellucor
