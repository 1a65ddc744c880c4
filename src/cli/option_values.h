// Option values as text, and the node-key options of repin.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "cli/arg_parser.h"
#include "crypto/errors.h"

namespace pellucor {

// option_value_string takes the value of the option just returned by `args`
// as text. Tokeniser failures become PL-2000 (error_from_arg_error); a value
// that is not UTF-8 is PL-2000 "{label}: not valid UTF-8".
std::expected<std::string, CliError> option_value_string(ArgParser& args, std::string_view label);

// option_value_string_twin is option_value_string for the repin command.
std::expected<std::string, CliError> option_value_string_twin(ArgParser& args,
                                                              std::string_view label);

// parse_node_key_option checks that `text`, trimmed of white space, is a node
// channel key and returns the trimmed text. PL-2000 "{label}: {channel-key
// error}" otherwise.
std::expected<std::string, CliError> parse_node_key_option(std::string_view label,
                                                           std::string_view text);

}  // namespace pellucor
