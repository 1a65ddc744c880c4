/*
 * Checks how option values are taken from the arguments and turned into one-line PL-2000 errors
 * that name the option. Covers UTF-8 string values, a missing value, and node keys that are
 * trimmed, retired, or in the wrong hex form.
 */
#include "cli/option_values.h"

#include <gtest/gtest.h>

#include <string>

namespace pellucor {
namespace {

// Compares errors by the line format_cli_error renders.
std::string error_line(const CliError& e) { return format_cli_error(e); }

TEST(OptionValueString, TakesUtf8ValuesAndNamesTheOptionOtherwise) {
  ArgParser ok({"--field", "caf\xc3\xa9"});
  // next_arg takes the option name first, so the value asked for is the one that belongs to it.
  ASSERT_TRUE(ok.next_arg().has_value());
  auto value = option_value_string(ok, "--field");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, "caf\xc3\xa9");

  ArgParser bad({"--field=ab\xff"});
  ASSERT_TRUE(bad.next_arg().has_value());
  auto refused = option_value_string(bad, "--field");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_line(refused.error()), "PL-2000: --field: not valid UTF-8");

  ArgParser missing({"--field"});
  ASSERT_TRUE(missing.next_arg().has_value());
  // With nothing after --field, option_value_string_twin refuses with the missing-argument
  // message.
  auto none = option_value_string_twin(missing, "--field");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(error_line(none.error()), "PL-2000: missing argument for option '--field'");
}

TEST(NodeKeyOption, ReturnsTheTrimmedKeyOrNamesTheOption) {
  std::string key = "04";
  while (key.size() < 2498) key += "ab";
  // Leading blanks and a trailing newline are trimmed, and the bare key is returned.
  auto ok = parse_node_key_option("--pop-pub", "  " + key + "\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, key);

  // A 64-character hex key is named as a retired X25519 key.
  auto retired = parse_node_key_option("--pop-pub", std::string(64, 'a'));
  ASSERT_FALSE(retired.has_value());
  EXPECT_EQ(error_line(retired.error()),
            "PL-2000: --pop-pub: a retired X25519 key (64 hex); this build needs a P-256 + ML-KEM key");
  // A key of the right length in uppercase is refused: only lowercase hex passes.
  auto upper = parse_node_key_option("--replica-pub", "04" + std::string(2496, 'A'));
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(error_line(upper.error()),
            "PL-2000: --replica-pub: not a Pellucor channel key (lowercase hex of the right length)");
}

}  // namespace
}  // namespace pellucor
