/*
 * Enrolls this client from a sealed blob and a 32-byte key. The blob, given as an argument or read
 * as a line, and the key are read; the blob is decrypted, its JSON checked member by member and
 * turned into a Config, and the config is written to a new file. config_from_enrolment runs every
 * check before run_init_command draws a random device id and touches the file system. The config
 * path is checked, refused if anything already sits there, its folder created, and the file
 * written with the same refusal repeated under the write lock.
 */
#include "cli/commands/init.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "cli/bounded_input.h"
#include "cli/terminal.h"
#include "cli/terminal_mode.h"
#include "cli/terminal_reader.h"
#include "cli/utf8.h"
#include "crypto/encoding.h"
#include "crypto/field_keys.h"
#include "crypto/hex16.h"
#include "crypto/primitives.h"
#include "gate/context.h"
#include "gate/json_reader.h"
#include "gate/transport.h"
#include "gate/vault_text.h"

// JSON layout of the decrypted blob: five required members, with replica_host and replica_pub
// marked Presence::Default.
template <>
struct pellucor::json::Record<pellucor::BlobJson> {
  using B = pellucor::BlobJson;
  static constexpr MemberSpec members[] = {
      member<&B::agent_id>("agent_id"),
      member<&B::l2>("l2"),
      member<&B::vault_id>("vault_id"),
      member<&B::pop>("pop"),
      member<&B::pop_pub>("pop_pub"),
      member<&B::replica_host>("replica_host", Presence::Default),
      member<&B::replica_pub>("replica_pub", Presence::Default),
  };
  static constexpr RecordSpec spec{"struct BlobJson", members, /*positional=*/true,
                                   /*deny_unknown=*/false};
};

namespace pellucor {

// Printed on --help, which returns before anything is read.
const std::string_view kInitUsage =
    "Usage: pellucor-cli init [blob]\n"
    "\n"
    "Enroll from a sealed enrollment blob (from the vault UI).\n"
    "If [blob] is omitted, it is read from stdin.\n"
    "The enrollment key is prompted for interactively (never on\n"
    "the command line); when piped, pass it as the line after the\n"
    "blob:  printf '%s\\n%s\\n' BLOB KEY | pellucor-cli init\n";

// Wipes the whole buffer, spare capacity included, of the two key-bearing strings when the record
// goes away.
BlobJson::~BlobJson() {
  wipe_bytes(l2.data(), l2.capacity());
  wipe_bytes(agent_id.data(), agent_id.capacity());
}

namespace {

// Each of these messages becomes a PL_2001 error through invalid_token.
constexpr std::string_view kNotBase64url = "enrollment blob or key is not base64url";
constexpr std::string_view kKeyLength = "enrollment key must be 32 bytes (base64url of a 256-bit key)";
constexpr std::string_view kOldVaultId = "enrollment blob carries an old-form vault id \xe2\x80\x94 mint a new blob";
constexpr std::string_view kRetiredPopKey =
    "this enrollment blob carries no POP key or a retired X25519 one \xe2\x80\x94 make a new client "
    "blob in the vault and connect again";
constexpr std::string_view kNotAuthentic =
    "enrollment blob did not authenticate \xe2\x80\x94 wrong key or corrupt blob";
constexpr std::string_view kEmptyPop = "enrollment blob carried an empty pop/host";

CliError invalid_token(std::string_view message) {
  return make_error(err::PL_2001, std::string(message));
}

// Removes any number of trailing slashes, e.g. host// becomes host; a string of only slashes
// becomes empty.
std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Input that is not a terminal is read as a plain line. At a terminal the key is read hidden; if
// that fails, a warning is printed and the key is read as a plain, visible line.
std::expected<SecureString, CliError> read_enrolment_key(TerminalSession& terminal) {
  if (terminal_state(STDIN_FILENO) != TerminalState::Terminal) return read_stdin_line("enrollment key");
  if (auto key = terminal.read_line("Enrollment key: ", "enrollment key", TerminalInputMode::Hidden)) {
    // Ends the prompt line on stderr after the hidden read.
    write_stderr("\n");
    return std::move(*key);
  }
  write_stderr("(warning: could not disable terminal echo \xe2\x80\x94 your key will be visible)\n");
  return read_stdin_line("enrollment key");
}

// At a terminal the blob is read with the terminal's line editing off: its
// line buffer keeps about 4 KiB of one line, less than a blob with a replica.
std::expected<SecureString, CliError> read_enrolment_blob_line(TerminalSession& terminal) {
  // Not a terminal: the blob is the next input line. At a terminal the Shown mode is tried, with a
  // plain line read if it fails.
  if (terminal_state(STDIN_FILENO) != TerminalState::Terminal) return read_stdin_line("enrollment blob");
  constexpr std::string_view prompt = "Paste enrollment blob, then press Enter:\n";
  if (auto line = terminal.read_line(prompt, "enrollment blob", TerminalInputMode::Shown)) return std::move(*line);
  return read_stdin_line("enrollment blob");
}

struct EnrolmentInput {
  SecureString blob;
  SecureString key;
};

// The blob (unless it was given as an argument), then the key. At a
// terminal both are read in one session, so that what the user types
// between the two prompts (the key pasted right after the blob) stays as
// it was typed; the terminal is given back before anything else is done.
std::expected<EnrolmentInput, CliError> read_enrolment_input(const std::optional<std::string>& blob_arg) {
  // One session on stdin serves both reads and lasts until this function returns.
  TerminalSession terminal(STDIN_FILENO);
  EnrolmentInput input;
  if (blob_arg) {
    // A blob given as an argument is taken as given, not trimmed.
    input.blob.assign(*blob_arg);
  } else {
    auto line = read_enrolment_blob_line(terminal);
    if (!line) return std::unexpected(std::move(line.error()));
    // Surrounding white space is trimmed, so a line of only spaces counts as no blob.
    input.blob.assign(trim_white_space(line->view()));
    if (input.blob.empty()) {
      return std::unexpected(
          make_error(err::PL_2006, "no blob on stdin (use: pellucor-cli init <blob>)"));
    }
  }
  auto key_line = read_enrolment_key(terminal);
  if (!key_line) return std::unexpected(std::move(key_line.error()));
  // Trimmed the same way; an empty key is refused.
  input.key.assign(trim_white_space(key_line->view()));
  if (input.key.empty()) {
    return std::unexpected(make_error(err::PL_2006,
                                      "no enrollment key provided (paste it when prompted, or "
                                      "pipe it as the line after the blob)"));
  }
  return input;
}

}  // namespace

// Returns success when lstat fails, taken as nothing being there. Any existing non-link, file or
// folder, is refused, and a link gets its own message.
std::expected<void, CliError> refuse_existing_config(const std::string& path) {
  // One lstat answers both questions: only the last component can differ
  // from what stat would see, and a link there, dangling or not, is refused
  // as a link.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISLNK(st.st_mode)) {
    return std::unexpected(make_error(
        err::PL_2002, "config already exists at " + single_line_text(path) +
                          " \xe2\x80\x94 refuse to overwrite (delete it explicitly to re-enroll)"));
  }
  return std::unexpected(make_error(
      err::PL_2002, "config path " + single_line_text(path) + " is a symlink \xe2\x80\x94 refuse to write through it"));
}

std::string abbreviate_agent_id(std::string_view id) {
  // Keeps the first 8 characters, an ellipsis, then characters 25 on; e.g. a 32-character hex id
  // shows its first 8, the ellipsis and its last 8.
  if (id.empty()) return "(empty)";
  // Character boundaries, so a cut never splits a character.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < id.size();) {
    starts.push_back(i);
    char32_t cp = 0;
    const std::size_t n = decode_utf8(id, i, cp);
    // A byte that does not decode counts as one character, so the loop always moves forward.
    i += n == 0 ? 1 : n;
  }
  const std::size_t chars = starts.size();
  // Up to 8 characters are shown whole.
  if (chars < 9) return std::string(id);
  std::string out(id.substr(0, starts[8]));
  out += "\xe2\x80\xa6";
  // From the 25th character on; an id of exactly 24 has none.
  if (chars > 24) out += id.substr(starts[24]);
  return out;
}

std::expected<Config, CliError> config_from_enrolment(std::string_view blob_text,
                                                      std::string_view key_text,
                                                      std::string_view device_id) {
  // The key is checked first, so a wrong key length shows even for a bad blob.
  auto key = decode_base64url_text(key_text);
  if (!key) return std::unexpected(invalid_token(kNotBase64url));
  // Only after decoding is the length known; anything other than 32 bytes is refused.
  if (key->size() != 32) return std::unexpected(invalid_token(kKeyLength));
  auto blob = decode_base64url_text(blob_text);
  if (!blob) return std::unexpected(invalid_token(kNotBase64url));
  // A wrong key or altered blob fails here; this, and a plaintext that does not parse as BlobJson,
  // both report kNotAuthentic.
  auto plaintext = decrypt_nonce_prefixed(*key, *blob);
  if (!plaintext) return std::unexpected(invalid_token(kNotAuthentic));
  auto parsed = json::decode_text<BlobJson>(std::span<const std::uint8_t>(*plaintext));
  if (!parsed) return std::unexpected(invalid_token(kNotAuthentic));
  const BlobJson& b = *parsed;

  const std::string_view pop_pub = b.pop_pub ? trim_white_space(*b.pop_pub) : std::string_view{};
  // A missing or blank pop_pub, or one 64 bytes long, gets the retired-key message; any other text
  // must pass is_channel_key_text.
  if (pop_pub.empty() || pop_pub.size() == 64) return std::unexpected(invalid_token(kRetiredPopKey));
  if (!is_channel_key_text(pop_pub)) return std::unexpected(invalid_token(kNotAuthentic));
  // An empty replica_pub is allowed here; a non-empty one must be a channel key.
  const std::string_view replica_pub = trim_white_space(b.replica_pub);
  if (!replica_pub.empty() && !is_channel_key_text(replica_pub)) {
    return std::unexpected(invalid_token(kNotAuthentic));
  }
  auto agent_id = decode_hex_16_bytes(b.agent_id);
  if (!agent_id) return std::unexpected(invalid_token(kNotAuthentic));
  auto l2 = decode_hex_16_bytes(b.l2);
  if (!l2) return std::unexpected(invalid_token(kNotAuthentic));
  // A vault_id that parse_hex16_id rejects gets the old-form message.
  auto vault_id = parse_hex16_id(b.vault_id);
  if (!vault_id) return std::unexpected(invalid_token(kOldVaultId));
  const std::string_view pop = trim_white_space(b.pop);
  // pop must be non-empty after trimming and hold no newline.
  if (pop.empty() || pop.find('\n') != std::string_view::npos) {
    return std::unexpected(invalid_token(kEmptyPop));
  }

  Config c;
  c.vault_url = vault_url_from_host(pop);
  c.vault_gate_pub = std::string(pop_pub);
  // The gate key is stored lowercase; tolower takes unsigned char, so bytes above 127 are not
  // passed as negative values.
  std::transform(c.vault_gate_pub.begin(), c.vault_gate_pub.end(), c.vault_gate_pub.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  // A replica is kept only when replica_host is non-empty after trimming and dropping trailing
  // slashes, e.g. "/" means no replica; replica_pub is then stored as trimmed.
  if (!strip_trailing_slashes(trim_white_space(b.replica_host)).empty()) {
    c.replica_url = vault_url_from_host(b.replica_host);
    c.replica_gate_pub = std::string(replica_pub);
  }
  // A vault URL that every later command would refuse is refused now, by
  // that same check, before anything is written.
  for (const std::string* url : {&c.vault_url, &c.replica_url}) {
    // The replica URL is empty when no replica was set and is skipped.
    if (url->empty()) continue;
    if (auto gate = gate_url_from_vault_url(*url); !gate) {
      return std::unexpected(invalid_token(gate.error().message));
    }
  }
  // The ids are re-encoded from their decoded bytes, agent_id and l2 as hex in SecureString.
  c.vault_id = format_hex16_id(*vault_id);
  c.agent_id = hex_encode<SecureString>(agent_id->span());
  c.l2 = hex_encode<SecureString>(l2->span());
  // The device id is stored as given; run_init_command passes an empty one and sets the real id
  // afterwards.
  c.device_id.assign(device_id);
  return c;
}

// Runs arguments, input, validation, device id, path checks, folder, locked write, then the
// summary, so nothing is written to disk before the blob and key pass every check.
std::expected<void, CliError> run_init_command(ArgParser& args) {
  std::optional<std::string> blob_arg;
  for (;;) {
    auto next = args.next_arg();
    if (!next) return std::unexpected(error_from_arg_error(next.error()));
    if (!next->has_value()) break;
    const ArgToken& token = **next;
    if (token.is_long("help")) {
      write_stdout(kInitUsage);
      return {};
    }
    // Only the first positional is the blob; a second one is an error, as is any flag but --help.
    if (token.is_value() && !blob_arg) {
      if (!is_valid_utf8(std::string_view(token.text))) {
        return std::unexpected(new_argument_error("blob: not valid UTF-8"));
      }
      blob_arg = token.text;
      continue;
    }
    return std::unexpected(new_argument_error("unexpected: " + arg_token_debug(token)));
  }

  auto input = read_enrolment_input(blob_arg);
  if (!input) return std::unexpected(std::move(input.error()));

  // The device id is drawn only once the blob has passed every check.
  std::array<std::uint8_t, 16> device{};
  auto config = config_from_enrolment(input->blob.view(), input->key.view(), "");
  if (!config) return std::unexpected(std::move(config.error()));
  // random_bytes fills the 16-byte buffer; a failure is reported with its debug text.
  if (auto drawn = random_bytes(device); !drawn) {
    return std::unexpected(
        make_error(err::PL_2001, "RNG failure: " + format_pellucor_error_debug(drawn.error())));
  }
  // The 16 bytes are hex-encoded into the config, then the buffer is wiped.
  config->device_id = hex_encode<SecureString>(device);
  wipe_bytes(device.data(), device.size());

  auto path = config_file_path();
  if (!path) return std::unexpected(std::move(path.error()));
  // The path's length and each of its components are checked before anything is created.
  if (auto ok = check_config_path_length(*path); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_path_components(*path); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = refuse_existing_config(*path); !ok) return std::unexpected(std::move(ok.error()));
  // A folder is created only when the path has a non-empty parent, and its components are checked
  // again once it exists.
  if (const auto parent = config_parent_folder(*path); parent && !parent->empty()) {
    if (auto made = create_config_folder(*parent); !made) return std::unexpected(std::move(made.error()));
    if (auto ok = check_path_components(*parent); !ok) return std::unexpected(std::move(ok.error()));
  }
  // Asked again with the write lock held: of two enrolments at once, the
  // second finds the first one's file and refuses like any later one.
  ConfigWriteOptions exclusive;
  exclusive.under_lock = [&] { return refuse_existing_config(*path); };
  if (auto written = write_config(*path, *config, exclusive); !written) {
    return std::unexpected(std::move(written.error()));
  }

  // The path is looked up again for display; on failure the one written to is shown.
  const auto shown = config_file_path();
  print_ok("Enrolled.");
  print_arrow_field("Vault", config->vault_url);
  if (!config->replica_url.empty()) print_arrow_field("Replica", config->replica_url);
  print_arrow_field("Vault ID", config->vault_id);
  // The agent id is shown shortened by abbreviate_agent_id.
  print_arrow_field("Agent", abbreviate_agent_id(config->agent_id));
  print_arrow_field("Config", shown ? *shown : *path);
  write_stdout("\n");
  print_dim("Try: pellucor-cli get \"entry name\"");
  print_dim("     pellucor-cli skill install");
  return {};
}

}  // namespace pellucor
