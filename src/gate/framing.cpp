/*
 * Builds the framed request the gate receives and reads the framed reply it sends back.
 * encode_gate_request checks the argument, the action name against gate_actions and the
 * credential's "plt_" prefix, then writes marker, action, cred and content into one buffer, sized
 * up front, and enforces the request size cap. read_gate_reply zeros its input on every return and
 * checks emptiness, size and marker before decoding the Reply record. It then sorts the reply into
 * an ok result, a vault error with its raw code, or a malformed reply. decode_gate_reply is the
 * same read with the vault's code dropped.
 */
#include "gate/framing.h"

#include <algorithm>
#include <string>

#include "gate/json_reader.h"
#include "gate/vault_text.h"

namespace pellucor {

// Looked up only by the linear scan in is_gate_action, so the order here affects nothing but the
// table order the header describes.
const std::array<std::string_view, 103> gate_actions = {
    "system.ping", "system.glass", "entry.list", "entry.get", "entry.revisions", "entry.create",
    "entry.update", "entry.upsert", "entry.delete", "scope.list", "scope.resolve", "scope.set",
    "search.query", "search.similar", "search.related", "search.clusters", "ext.totp", "ext.match",
    "ext.alternates", "ext.worked", "audit.list", "audit.verify", "audit.anchor_status", "agent.create",
    "agent.list", "agent.update", "agent.delete", "agent.unlock", "backup.list", "backup.create",
    "backup.restore", "task.list", "task.report", "control.meta_apply", "control.task_apply", "repl.push",
    "telemetry.push", "alert.raise", "event.report", "audit.anchor", "recovery.store_key",
    "recovery.store_verification", "recovery.release_key", "mail.probe", "mail.test", "mail.drill",
    "content.push", "failover.promote", "corporate.push", "system.health", "failover.maintenance",
    "failover.alert", "failover.failback", "fleet.reachable", "entry.set_scopes", "entry.batch_create",
    "wl3.fetch", "wl3.lookup", "wl3.put", "auth.login_begin", "auth.login_complete", "auth.discover_begin",
    "auth.discover_complete", "auth.register_begin", "auth.register_complete", "vault.assign",
    "webauthn.credentials", "webauthn.revoke_credential", "ops.maintenance.register", "ops.incident.open",
    "ops.incident.close", "central.whois", "central.push", "telemetry.forward", "auth.tap_begin",
    "auth.tap_complete", "entry.list_deleted", "session.event", "entry.get_batch", "entry.revisions_batch",
    "vault.export", "enroll.pin", "enroll.verify", "agent.bootstrap", "vault.list", "id.mint", "vault.where",
    "vault.place", "central.log", "wl3.revoke", "world.sweep", "party.birth", "dns.shop.set",
    "dns.shop.remove", "shop.keys", "shop.allow", "shop.disallow", "table.query", "table.tx",
    "audit.log_event", "scim.classify", "vault.retire", "wl3.audit",
};

// Byte-for-byte comparison: "System.ping" or "system.ping " is not an action.
bool is_gate_action(std::string_view action) {
  return std::find(gate_actions.begin(), gate_actions.end(), action) != gate_actions.end();
}

namespace {

// The "error" object of a reply; both members are read as strings.
struct ReplyError {
  std::string code;
  std::string message;
};

// The decoded reply; result and error stay empty when their members are missing.
struct Reply {
  bool ok = false;
  std::optional<json::Value> result;
  std::optional<ReplyError> error;
};

}  // namespace
}  // namespace pellucor

namespace pellucor::json {
template <>
struct Record<ReplyError> {
  static constexpr MemberSpec members[] = {
      member<&ReplyError::code>("code"),
      member<&ReplyError::message>("message"),
  };
  static constexpr RecordSpec spec{"struct ReplyError", members, false, true};
};
template <>
struct Record<Reply> {
  // "ok" must be present; "result" and "error" are Presence::Default, so a reply may leave either
  // out.
  static constexpr MemberSpec members[] = {
      member<&Reply::ok>("ok"),
      member<&Reply::result>("result", Presence::Default),
      member<&Reply::error>("error", Presence::Default),
  };
  static constexpr RecordSpec spec{"struct Reply", members, false, true};
};
}  // namespace pellucor::json

namespace pellucor {
namespace {

// Wraps an encoder-side PellucorError in PL-2047 with its debug form, e.g. "encode request: "
// followed by the PL-0004 text.
CliError request_error(const PellucorError& inner) {
  return make_error(err::PL_2047, "encode request: " + format_pellucor_error_debug(inner));
}

// What every error reply of the vault reads as, before its code and message.
constexpr std::string_view kGateErrorPrefix = "gate error ";

// The decoding counterpart of request_error, used for every malformed reply.
CliError reply_error(const PellucorError& inner) {
  return make_error(err::PL_2047, "decode reply: " + format_pellucor_error_debug(inner));
}

}  // namespace

std::expected<SecureBytes, CliError> encode_gate_request(std::string_view action,
                                                         std::optional<std::string_view> cred,
                                                         const json::Value& args) {
  // The argument goes out as it reads back from its own compact text, so the
  // gate sees exactly what a strict reader makes of it.
  std::optional<json::Value> content;
  // Feeds the reservation below; stays 0 when there is no content.
  std::size_t content_size = 0;
  // A null argument means the frame gets no "content" member at all.
  if (!args.is_null()) {
    if (!json::is_writable(args)) {
      return std::unexpected(make_error(err::PL_2047, "encode args: value holds binary data, which JSON cannot express"));
    }
    SecureBytes text;
    json::append_compact(args, text);
    auto parsed = json::parse(std::span<const std::uint8_t>(text.data(), text.size()));
    // Text that the writer produced but the strict reader rejects fails as a request error instead
    // of being sent.
    if (!parsed) return std::unexpected(request_error(err::PL_0004));
    content = std::move(*parsed);
    content_size = text.size();
  }
  // Checked after the argument, so a bad argument reports "encode args" even when the action is
  // also unknown.
  if (!is_gate_action(action)) return std::unexpected(request_error(err::PL_0004));
  // An absent credential skips this check; a present one must carry the prefix.
  if (cred && !cred->starts_with("plt_")) return std::unexpected(request_error(err::PL_0004));

  // Room for the whole request at once, so the credential is never left
  // behind in a grown-out-of buffer (those are wiped too, but not copied).
  SecureBytes out;
  // E.g. action "entry.get" (9 bytes), a 40-byte credential and 200 content bytes reserve
  // 64+9+40+200 = 313; a tiny request still reserves 128.
  out.reserve(std::max<std::size_t>(128, 64 + action.size() + (cred ? cred->size() : 0) + content_size));
  out.push_back(GATE_FRAME_MARKER);
  constexpr std::string_view kAction = "{\"action\":";
  out.insert(out.end(), kAction.begin(), kAction.end());
  json::append_string(action, out);
  if (cred) {
    constexpr std::string_view kCred = ",\"cred\":";
    out.insert(out.end(), kCred.begin(), kCred.end());
    json::append_string(*cred, out);
  }
  if (content) {
    constexpr std::string_view kContent = ",\"content\":";
    out.insert(out.end(), kContent.begin(), kContent.end());
    json::append_compact(*content, out);
  }
  out.push_back('}');

  // The cap covers the whole frame, marker and envelope included, not just the content.
  if (out.size() > MAX_GATE_REQUEST_BYTES) {
    return std::unexpected(make_error(err::PL_2110, "request is " + std::to_string(out.size()) +
                                                        " bytes, the gate takes at most " +
                                                        std::to_string(MAX_GATE_REQUEST_BYTES)));
  }
  return out;
}

// Keeps only the CliError; the vault's raw code is discarded.
std::expected<json::Value, CliError> decode_gate_reply(SecureBytes&& plaintext) {
  auto result = read_gate_reply(std::move(plaintext));
  if (!result) return std::unexpected(std::move(result.error().error));
  return std::move(*result);
}

std::expected<json::Value, GateReplyFailure> read_gate_reply(SecureBytes&& plaintext) {
  // The destructor runs on every return path, so the plaintext is zeroed even after its result has
  // been moved out.
  struct Wipe {
    SecureBytes& bytes;
    ~Wipe() { wipe_bytes(bytes.data(), bytes.size()); }
  } wipe{plaintext};

  const auto malformed = [](const PellucorError& inner) {
    return std::unexpected(GateReplyFailure{reply_error(inner), std::nullopt});
  };
  // An empty plaintext is PL-0010; an oversized one or a wrong first byte is PL-0004.
  if (plaintext.empty()) return malformed(err::PL_0010);
  if (plaintext.size() > MAX_GATE_REPLY_PLAINTEXT_BYTES) return malformed(err::PL_0004);
  if (plaintext[0] != GATE_FRAME_MARKER) return malformed(err::PL_0004);

  // Decodes from the byte after the marker.
  auto reply = json::decode_text<Reply>(std::span<const std::uint8_t>(plaintext.data() + 1, plaintext.size() - 1));
  if (!reply) return malformed(err::PL_0004);

  // When "ok" is true any "error" member is ignored, and a missing result becomes JSON null.
  if (reply->ok) return reply->result ? std::move(*reply->result) : json::Value(nullptr);
  // Code and message are flattened by single_line_text for display; the raw code travels
  // separately for telling errors apart.
  if (reply->error) {
    // The vault's own words, kept to the one error line.
    CliError error = make_error(err::PL_2047, std::string(kGateErrorPrefix) + single_line_text(reply->error->code) +
                                                  ": " + single_line_text(reply->error->message));
    return std::unexpected(GateReplyFailure{std::move(error), std::move(reply->error->code)});
  }
  // "ok" false with no error object still counts as the vault's answer: its code is an empty
  // string, not nothing, so gate_call_attempt treats it as refused.
  return std::unexpected(
      GateReplyFailure{make_error(err::PL_2047, std::string(kGateErrorPrefix) + "UNKNOWN: no detail"), std::string()});
}

}  // namespace pellucor
