/*
 * Carries out entry operations through the gate. Each one builds its JSON arguments, sends them
 * under a fixed action name through the transport's failover calls, and decodes the result; a
 * decoder failure becomes a PL-2021 shape error naming the action. Search results feed
 * select_single_entry, which resolves a query to one entry id. Delete and upsert pass a
 * repeatability to attempt_with_failover, and a failure whose effect is unknown comes back with
 * advice. Field decryption is a walk that stops at the first field that fails.
 */
#include "gate/entry_ops.h"

#include <utility>

#include "gate/context.h"
#include "gate/transport.h"
#include "gate/vault_text.h"

namespace pellucor {

namespace {

constexpr std::string_view kSearchAction = "search.query";
constexpr std::string_view kGetAction = "entry.get";
constexpr std::string_view kDeleteAction = "entry.delete";
constexpr std::string_view kUpsertAction = "entry.upsert";

std::expected<json::Value, CliError> call(const GateContext& ctx, std::string_view action, const json::Value& args) {
  return gate_call_with_failover(ctx, action, args);
}

// `error` with `advice` after its message (after the record's user_msg when
// the message is empty), on its one line.
CliError with_advice(CliError error, std::string_view advice) {
  if (error.message.empty()) error.message = error.error.user_msg;
  error.message += advice;
  return error;
}

}  // namespace

json::Value search_argument(std::string_view query, bool exact, std::optional<std::string_view> type) {
  json::Value args = json::Value::object();
  args["q"] = std::string(query);
  args["exact"] = exact;
  if (type) args["type"] = std::string(*type);
  return args;
}

json::Value entry_id_argument(std::string_view entry_id) {
  json::Value args = json::Value::object();
  args["id"] = std::string(entry_id);
  return args;
}

CliError response_shape_error(std::string_view action, std::string_view decoder_text) {
  return make_error(err::PL_2021, std::string(action) + " response shape: " + std::string(decoder_text));
}

std::expected<SearchResponse, CliError> search_query(const GateContext& ctx, const json::Value& args) {
  auto result = call(ctx, kSearchAction, args);
  if (!result) return std::unexpected(std::move(result.error()));
  auto decoded = decode_search_response(*result);
  if (!decoded) return std::unexpected(response_shape_error(kSearchAction, decoded.error()));
  return std::move(*decoded);
}

std::expected<SearchResponse, CliError> search_entries_fuzzy(const GateContext& ctx, std::string_view query,
                                                             std::optional<std::string_view> type) {
  return search_query(ctx, search_argument(query, false, type));
}

std::expected<SearchResponse, CliError> search_entries(const GateContext& ctx, std::string_view query, bool exact,
                                                       std::optional<std::string_view> type) {
  // A non-exact search goes through search_entries_fuzzy, which sends the same arguments with
  // exact set to false.
  if (!exact) return search_entries_fuzzy(ctx, query, type);
  return search_query(ctx, search_argument(query, true, type));
}

std::expected<std::string, CliError> select_single_entry(std::string_view query, SearchResponse&& response) {
  // The quota line is formatted before the response is moved into summarize_matches, and it is
  // appended to both the no-match and the ambiguous-match error.
  const std::optional<std::string> quota_line = format_read_quota_opt(search_response_quota(response));
  MatchSet matches = summarize_matches(std::move(response));
  switch (matches.kind) {
    case MatchSet::Kind::One:
      return std::move(matches.entry_id);
    case MatchSet::Kind::None:
      return std::unexpected(append_error_line(
          make_error(err::PL_2046, "no entry matched '" + single_line_text(query) + "'"), quota_line));
    case MatchSet::Kind::Many:
      break;
  }
  return std::unexpected(
      append_error_line(ambiguous_match_error(query, matches.count, matches.texts), quota_line));
}

std::expected<std::string, CliError> find_single_entry(const GateContext& ctx, std::string_view query, bool exact,
                                                       std::optional<std::string_view> type) {
  auto response = search_entries(ctx, query, exact, type);
  if (!response) return std::unexpected(std::move(response.error()));
  return select_single_entry(query, std::move(*response));
}

std::expected<json::Value, CliError> get_entry_json(const GateContext& ctx, std::string_view entry_id) {
  return call(ctx, kGetAction, entry_id_argument(entry_id));
}

std::expected<Entry, CliError> get_entry(const GateContext& ctx, std::string_view entry_id) {
  auto result = get_entry_json(ctx, entry_id);
  if (!result) return std::unexpected(std::move(result.error()));
  auto entry = decode_entry(*result);
  if (!entry) return std::unexpected(response_shape_error(kGetAction, entry.error()));
  return std::move(*entry);
}

// Only an explicit boolean false counts as a refusal; a missing field, a non-boolean value or a
// non-object result is taken as deleted.
bool delete_refused(const json::Value& result) {
  if (!result.is_object()) return false;
  auto it = result.find("deleted");
  return it != result.end() && it->is_boolean() && !it->get<bool>();
}

CliError delete_failure(FailedAttempt&& failed) {
  // Whatever the replica then answered, or failed to: the entry may be gone.
  if (failed.primary_reach == AttemptReach::unknown) return with_advice(std::move(failed.error), kMayHaveBeenDeleted);
  return std::move(failed.error);
}

std::expected<void, CliError> delete_entry(const GateContext& ctx, std::string_view entry_id,
                                           std::string_view title) {
  auto result = attempt_with_failover(ctx, kDeleteAction, entry_id_argument(entry_id), Repeatability::repeatable);
  if (!result) return std::unexpected(delete_failure(std::move(result.error())));
  // A vault that says it kept the entry must not be reported as "Deleted".
  if (delete_refused(*result))
    return std::unexpected(make_error(err::PL_2047, "the vault did not delete '" + single_line_text(title) + "'"));
  return {};
}

// Title and type are sent both at the top level and inside data; urls and id are included only
// when set, and a body without an id is a create.
json::Value upsert_argument(const EntryUpsertBody& body) {
  json::Value fields = json::Value::array();
  for (const UpsertField& f : body.fields) {
    json::Value field = json::Value::object();
    field["label"] = f.label;
    field["value"] = f.value;
    field["kind"] = f.kind;
    field["tier"] = f.tier;
    fields.push_back(std::move(field));
  }
  json::Value data = json::Value::object();
  data["title"] = body.title;
  data["type"] = body.type;
  data["fields"] = std::move(fields);
  if (body.urls) data["urls"] = *body.urls;

  json::Value args = json::Value::object();
  args["title"] = body.title;
  args["type"] = body.type;
  args["data"] = std::move(data);
  if (body.id) args["id"] = *body.id;
  return args;
}

bool upsert_created(const json::Value& result) {
  // The reverse of delete_refused: anything but an explicit boolean false reads as created, so
  // {"created":"no"} or a non-object result gives true.
  if (!result.is_object()) return true;
  auto it = result.find("created");
  return it == result.end() || !it->is_boolean() || it->get<bool>();
}

CliError may_have_been_created(CliError error) { return with_advice(std::move(error), kMayHaveBeenCreated); }

std::expected<bool, CliError> upsert_entry(const GateContext& ctx, const EntryUpsertBody& body) {
  // Rewriting an entry by its id twice leaves it as once; a create without an
  // id stores a new entry each time it is carried out.
  const Repeatability repeat = body.id ? Repeatability::repeatable : Repeatability::once_only;
  auto result = attempt_with_failover(ctx, kUpsertAction, upsert_argument(body), repeat);
  if (!result) {
    FailedAttempt& failed = result.error();
    // Only a create without an id whose reach is unknown gets the may-have-been-created advice; a
    // rewrite by id returns the error unchanged.
    if (repeat == Repeatability::once_only && failed.reach == AttemptReach::unknown)
      return std::unexpected(may_have_been_created(std::move(failed.error)));
    return std::unexpected(std::move(failed.error));
  }
  // True when the vault reports a new entry and false when it rewrote one, as read by
  // upsert_created.
  return upsert_created(*result);
}

std::optional<DecryptedField> next_decrypted_field(FieldDecryptWalk& walk) {
  // Once a failure has set the error, remaining is empty too, so every later call returns nullopt.
  if (walk.error || walk.remaining.empty()) return std::nullopt;
  const Field& field = walk.remaining.front();
  walk.remaining = walk.remaining.subspan(1);
  // A field that is not tier 2, or has no value, gives an empty DecryptedField, so the results
  // stay in order, one per input field.
  if (field.tier != 2 || field.value.empty()) return DecryptedField{};
  auto plaintext = decrypt_field(*walk.l2, field.label, field.value);
  if (!plaintext) {
    walk.error = make_error(err::PL_2049, "decrypt field '" + single_line_text(field.label) +
                                              "' failed: " + format_context_error(plaintext.error()));
    // Clearing remaining ends the walk; the caller tells a failure from the normal end by checking
    // walk.error.
    walk.remaining = {};
    return std::nullopt;
  }
  return DecryptedField{std::move(*plaintext)};
}

std::expected<std::vector<DecryptedField>, CliError> decrypt_fields(std::span<const Field> fields,
                                                                    const L2Key& l2) {
  FieldDecryptWalk walk(fields, l2);
  std::vector<DecryptedField> items;
  items.reserve(fields.size());
  while (auto item = next_decrypted_field(walk)) items.push_back(std::move(*item));
  if (walk.error) return std::unexpected(std::move(*walk.error));
  return items;
}

}  // namespace pellucor
