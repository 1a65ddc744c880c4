/*
 * Turns option values into checked text: option_value_string takes the current option's value from
 * the parser and refuses bytes that are not UTF-8, the twin only forwards to it, and
 * parse_node_key_option checks trimmed text as a channel key.
 */
#include "cli/option_values.h"

#include "cli/utf8.h"
#include "crypto/channel_key.h"
#include "crypto/encoding.h"

namespace pellucor {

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
  // The parsed key itself is discarded: only whether parsing succeeded matters, and the caller
  // gets back the trimmed text, not the original with its surrounding white space.
  if (auto key = parse_channel_key(trimmed); !key) {
    return std::unexpected(new_argument_error(std::string(label) + ": " +
                                              std::string(format_channel_key_error(key.error()))));
  }
  return std::string(trimmed);
}

}  // namespace pellucor
