// note and memory end to end: the real binary, an enrolled agent and the
// local test gate. What the vault receives is checked as well as what the
// user sees: summary and content must arrive encrypted under the agent's key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/errors.h"
#include "crypto/field_keys.h"
#include "tests/support/enrolled_cli.h"
#include "tests/support/similar_search.h"

namespace pellucor {
namespace {

using nlohmann::json;
using testing::SeedEntry;
using testing::SeedField;
using testing::VaultReply;
using testing::embedding_text;

class TextEntries : public testing::EnrolledCli {
 protected:
  // Fixture for note and memory commands. The helpers below read back what the vault recorded and
  // open tier-2 fields with the enrolled agent's key, so each test can check the stored ciphertext
  // as well as the CLI's stdout and stderr.
  L2Key l2() const {
    // Rebuilds the agent's L2 key from the hex string in agent_.l2; a failed 16-byte decode is
    // recorded as a test failure.
    auto bytes = decode_hex_16_bytes(agent_.l2);
    EXPECT_TRUE(bytes.has_value());
    return L2Key(bytes->span());
  }

  std::string decrypt(const json& field) const {
    // The field's label is handed to decrypt_field together with its value, so the check opens
    // each value under the label it was stored with.
    auto plaintext = decrypt_field(l2(), field.at("label").get<std::string>(), field.at("value").get<std::string>());
    EXPECT_TRUE(plaintext.has_value()) << field.dump();
    // On a failed decrypt the failure is recorded and an empty string is returned, so the caller's
    // EXPECT_EQ also fails with a readable diff.
    return plaintext ? std::string(plaintext->view()) : std::string();
  }

  // The argument of the last "entry.upsert" the vault received.
  json last_upsert() const {
    // Walks the recorded calls from newest to oldest, so after several runs in one test only the
    // latest upsert is returned.
    const auto calls = vault_->calls();
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->action == "entry.upsert") return it->content;
    }
    // With no upsert recorded, a null json is returned so the test goes on and reports its other
    // checks.
    ADD_FAILURE() << "no entry.upsert";
    return json();
  }

  // A text entry as create stores it.
  std::string seed_text_entry(const std::string& kind, const std::string& summary, const std::string& content,
                              std::vector<SeedField> extra = {}) {
    SeedEntry e(summary, kind);
    // Same layout and order as create writes: summary and content as tier-2 text, then status.
    // Status gives only label and value, leaving kind and tier to SeedField's defaults.
    e.fields = {{"summary", summary, "text", 2}, {"content", content, "text", 2}, {"status", "draft"}};
    // Extra fields go after status, at indexes 3 and up, where create puts embeddings and
    // embedding_model.
    for (SeedField& f : extra) e.fields.push_back(std::move(f));
    return vault_->add_entry(e);
  }

  void expect_refused(const test::RunResult& r, const std::string& err) {
    // A refusal is exit status 1, exactly err on stderr, and nothing at all on stdout.
    EXPECT_TRUE(r.exited_with(1)) << r.err;
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
  }
};

TEST_F(TextEntries, CreateGetUpdateDeleteForBothKinds) {
  // One pass per kind through create, get, update, get --full and delete. Each pass ends by
  // deleting its own entry, so the next kind starts with an empty vault.
  for (const std::string kind : {"note", "memory"}) {
    SCOPED_TRACE(kind);
    const std::string summary = "Deploy steps for " + kind;
    // The summary file ends in a line feed, but output and stored summary both lack it: the
    // trailing line end is cut from the summary. The content file keeps both of its line feeds.
    const std::string s = file("summary", summary + "\n");
    const std::string c = file("content", "line one\nline two\n");
    auto created = run({kind, "create", "--summary-file", s, "--content-file", c, "--status", "active"});
    ASSERT_TRUE(created.exited_with(0)) << created.err;
    EXPECT_EQ(created.out, "OK: Created: " + summary + "\n");

    // The body: title = summary, the kind as type, three fields, no urls, no id.
    const json body = last_upsert();
    EXPECT_EQ(body.size(), 3u) << body.dump();
    EXPECT_EQ(body["title"], summary);
    EXPECT_EQ(body["type"], kind);
    const json& data = body["data"];
    // data["fields"] is copied into the expected object, so this pins only data's keys and its
    // title and type values; the fields are checked one by one below.
    EXPECT_EQ(data, (json{{"title", summary}, {"type", kind}, {"fields", data["fields"]}}));
    const json& fields = data["fields"];
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0]["label"], "summary");
    EXPECT_EQ(fields[0]["tier"], 2);
    EXPECT_EQ(fields[0]["kind"], "text");
    // The stored value is not the plaintext; the decrypt on the next line shows it still opens to
    // the summary.
    EXPECT_NE(fields[0]["value"], summary);
    EXPECT_EQ(decrypt(fields[0]), summary);
    EXPECT_EQ(fields[1]["label"], "content");
    EXPECT_EQ(fields[1]["tier"], 2);
    EXPECT_EQ(decrypt(fields[1]), "line one\nline two\n");
    // Status is stored in the clear at tier 1, so the whole field can be compared as one object.
    EXPECT_EQ(fields[2], (json{{"label", "status"}, {"value", "active"}, {"kind", "text"}, {"tier", 1}}));

    // get makes one more vault call after the title search, which is why the search is checked as
    // the second-to-last call.
    auto shown = run({kind, "get", summary});
    ASSERT_TRUE(shown.exited_with(0)) << shown.err;
    // Without --full, get prints only the summary and status lines.
    EXPECT_EQ(shown.out, "Summary: " + summary + "\nStatus: active\n");
    // The title search names the kind.
    EXPECT_EQ(vault_->calls().at(vault_->calls().size() - 2).content,
              (json{{"q", summary}, {"exact", true}, {"type", kind}}));

    const std::string c2 = file("content2", "rewritten");
    // An update naming only content keeps the other fields as stored.
    auto updated = run({kind, "update", summary, "--content-file", c2});
    ASSERT_TRUE(updated.exited_with(0)) << updated.err;
    EXPECT_EQ(updated.out, "OK: Updated: " + summary + "\n");
    const json rewrite = last_upsert();
    // An id in the body makes this upsert rewrite the existing entry instead of adding one.
    EXPECT_TRUE(rewrite.contains("id"));
    EXPECT_EQ(decrypt(rewrite["data"]["fields"][1]), "rewritten");
    // The status set at create comes back from the stored entry, not from any option.
    EXPECT_EQ(rewrite["data"]["fields"][2]["value"], "active");

    auto full = run({kind, "get", summary, "--full"});
    ASSERT_TRUE(full.exited_with(0)) << full.err;
    // --full adds a blank line and then the content. "rewritten" has no line end of its own, so
    // one is added after it.
    EXPECT_EQ(full.out, "Summary: " + summary + "\nStatus: active\n\nrewritten\n");

    auto deleted = run({kind, "delete", summary});
    ASSERT_TRUE(deleted.exited_with(0)) << deleted.err;
    EXPECT_EQ(deleted.out, "OK: Deleted.\n");
    // The vault holds no entries after delete, and get then refuses with PL-2046 naming the query.
    EXPECT_EQ(vault_->entries().size(), 0u);
    auto gone = run({kind, "get", summary});
    expect_refused(gone, "PL-2046: no entry matched '" + summary + "'\n");
  }
}

TEST_F(TextEntries, CreateTakesContentFromStdinOrJson) {
  // This summary file has no line end and is reused by every create in this test.
  const std::string s = file("summary", "Piped");
  // Piped content is kept exactly; "--content-file -" cuts trailing CR and LF.
  auto piped = run({"note", "create", "--summary-file", s}, "body\n");
  // With no --content-file, the content is read from stdin.
  ASSERT_TRUE(piped.exited_with(0)) << piped.err;
  EXPECT_EQ(decrypt(last_upsert()["data"]["fields"][1]), "body\n");
  auto dash = run({"note", "create", "--summary-file", s, "--content-file", "-"}, "body\r\n");
  ASSERT_TRUE(dash.exited_with(0)) << dash.err;
  EXPECT_EQ(decrypt(last_upsert()["data"]["fields"][1]), "body");

  // --json: every value from stdin; options are still read but not used; a
  // status that is not a text falls back to draft.
  auto json_in = run({"memory", "create", "--json", "--status", "archived"},
                     R"({"summary": "From JSON", "content": "c\n", "status": 7,
                         "embeddings": "AAAAAA==", "embedding_model": "mini-v1"})");
  ASSERT_TRUE(json_in.exited_with(0)) << json_in.err;
  EXPECT_EQ(json_in.out, "OK: Created: From JSON\n");
  const json fields = last_upsert()["data"]["fields"];
  // Five fields: the three of a text entry, then embeddings as binary kind and embedding_model as
  // text, both tier 1 and stored in the clear as given. --status archived was ignored and the
  // numeric status became draft.
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(decrypt(fields[0]), "From JSON");
  EXPECT_EQ(decrypt(fields[1]), "c\n");
  EXPECT_EQ(fields[2]["value"], "draft");
  EXPECT_EQ(fields[3], (json{{"label", "embeddings"}, {"value", "AAAAAA=="}, {"kind", "binary"}, {"tier", 1}}));
  EXPECT_EQ(fields[4], (json{{"label", "embedding_model"}, {"value", "mini-v1"}, {"kind", "text"}, {"tier", 1}}));

  // A model alone is kept; the vault's "created": false is reported as such.
  vault_->on("entry.upsert", [](const json&) { return VaultReply::success(json{{"created", false}}); });
  // Content "x" comes from stdin. The vault's reply, not the command, makes the output say
  // Updated.
  auto model_only = run({"note", "create", "--summary-file", s, "--embedding-model", "m"}, "x");
  ASSERT_TRUE(model_only.exited_with(0)) << model_only.err;
  EXPECT_EQ(model_only.out, "OK: Updated: Piped\n");
  // Four fields: embedding_model is added without an embeddings field.
  EXPECT_EQ(last_upsert()["data"]["fields"].size(), 4u);
}

TEST_F(TextEntries, UpdateOfStatusAloneReencryptsAndKeepsEmbeddings) {
  const std::string id = seed_text_entry("memory", "Build cache", "use ccache",
                                         {{"embeddings", "AAAAAA==", "binary"}, {"embedding_model", "mini-v1"}});
  // A snapshot of the stored fields, used to show that the ciphertexts change while the plaintexts
  // do not.
  const json before = vault_->entry(id)->at("data").at("fields");

  auto r = run({"memory", "update", "Build cache", "--status", "archived"});
  ASSERT_TRUE(r.exited_with(0)) << r.err;
  EXPECT_EQ(r.out, "OK: Updated: Build cache\n");
  // An update is exactly three vault calls: a title search, a fetch of the hit, then the write.
  EXPECT_EQ(actions(), (std::vector<std::string>{"search.query", "entry.get", "entry.upsert"}));

  const json body = last_upsert();
  // The upsert keeps the existing id and title, so it rewrites this entry in place.
  EXPECT_EQ(body["id"], id);
  EXPECT_EQ(body["title"], "Build cache");
  const json& fields = body["data"]["fields"];
  ASSERT_EQ(fields.size(), 5u);
  // Same plaintexts under fresh nonces.
  EXPECT_NE(fields[0]["value"], before[0]["value"]);
  EXPECT_NE(fields[1]["value"], before[1]["value"]);
  EXPECT_EQ(decrypt(fields[0]), "Build cache");
  EXPECT_EQ(decrypt(fields[1]), "use ccache");
  EXPECT_EQ(fields[2]["value"], "archived");
  // Embeddings and model pass through untouched although only the status was asked to change.
  EXPECT_EQ(fields[3]["value"], "AAAAAA==");
  EXPECT_EQ(fields[4]["value"], "mini-v1");

  // A new summary renames the entry; an odd stored status is kept as it is.
  SeedEntry odd("Odd", "note");
  // "pinned" is not one of the statuses the CLI accepts as input, yet it survives an update that
  // does not set a status.
  odd.fields = {{"summary", "Odd", "text", 2}, {"content", "x", "text", 2}, {"status", "pinned"}};
  vault_->add_entry(odd);
  // A new summary also becomes the entry's title, so the output names the new one.
  auto renamed = run({"note", "update", "Odd", "--summary-file", file("s", "Even")});
  ASSERT_TRUE(renamed.exited_with(0)) << renamed.err;
  EXPECT_EQ(renamed.out, "OK: Updated: Even\n");
  EXPECT_EQ(last_upsert()["title"], "Even");
  EXPECT_EQ(last_upsert()["data"]["fields"][2]["value"], "pinned");
}

TEST_F(TextEntries, LocalRefusalsReachNoVault) {
  const std::string sum = file("sum", "S");
  const std::string content = file("content", "C");
  const std::string empty = file("empty", "");
  // big is one byte over the 262144-byte limit named in the errors below; max is exactly at it.
  const std::string big = file("big", std::string(262145, 'a'));
  const std::string max = file("max", std::string(262144, 'a'));
  const std::string emb = file("emb", "AAAAAA==");
  const std::string vec = file("vec", "AAAAAA==");
  // Shared middle of every secret-on-argv refusal. create also offers --json as an alternative,
  // update does not, and search points to stdin through --vector-file -.
  const std::string secret = " is a secret field and must not appear on the command line; use ";
  // One refused invocation: its argv, the stdin it gets, and the exact stderr expected.
  struct Case {
    std::vector<std::string> args;
    std::string stdin_data;
    std::string err;
  } cases[] = {
      {{"note", "create", "--summary", "x"}, "", "PL-2000: --summary" + secret + "--summary-file PATH or --json\n"},
      {{"memory", "create", "--content=x"}, "", "PL-2000: --content" + secret + "--content-file PATH or --json\n"},
      {{"note", "create", "--embeddings", "x"}, "",
       "PL-2000: --embeddings" + secret + "--embeddings-file PATH or --json\n"},
      {{"note", "update", "T", "--summary", "x"}, "", "PL-2000: --summary" + secret + "--summary-file PATH\n"},
      {{"memory", "update", "T", "--embeddings"}, "", "PL-2000: --embeddings" + secret + "--embeddings-file PATH\n"},
      {{"memory", "search", "--vector", "x"}, "",
       "PL-2000: --vector" + secret + "--vector-file PATH or stdin via --vector-file -\n"},
      {{"note", "create", "--content-file", content}, "",
       "PL-2000: --summary-file is required (L2 secret \u2014 not on argv; or use --json)\n"},
      {{"note", "create", "--summary-file", sum, "--content-file", empty}, "", "PL-2000: content must not be empty\n"},
      {{"note", "create", "--summary-file", sum}, "", "PL-2000: content must not be empty\n"},
      {{"note", "create", "--summary-file", sum, "--content-file", big}, "",
       "PL-2110: " + big + " exceeds 262144 bytes (refuse to buffer unbounded input)\n"},
      {{"note", "create", "--summary-file", sum}, std::string(262145, 'a'),
       "PL-2110: stdin exceeds 262144 bytes (refuse to buffer unbounded input)\n"},
      // 262144 bytes pass the size check: the status is what fails.
      {{"note", "create", "--summary-file", sum, "--content-file", max, "--status", "Active"}, "",
       "PL-2000: invalid status 'Active' (use: draft, active, archived)\n"},
      {{"note", "create", "--summary-file", sum, "--content-file", content, "--embeddings-file", emb}, "",
       "PL-2000: --embedding-model is required when --embeddings is set\n"},
      {{"note", "update", "T", "--status", "done"}, "", "PL-2000: invalid status 'done' (use: draft, active, archived)\n"},
      {{"note", "update"}, "", "PL-2000: missing <query>\n"},
      {{"note", "update", "T", "U"}, "", "PL-2000: unexpected: Value(\"U\")\n"},
      {{"note", "create", "--json"}, R"({"content": "b", "summary": "a", "x": 1, "zz": 2})",
       "PL-2000: unknown key 'x' \u2014 a typo would silently lose the value (allowed: summary, content, status, "
       "embeddings, embedding_model)\n"},
      {{"note", "create", "--json"}, "[1]", "PL-2000: JSON missing \"summary\" field\n"},
      {{"note", "create", "--json"}, R"({"summary": "a", "content": 5})", "PL-2000: JSON missing \"content\" field\n"},
      {{"note", "create", "--json"}, R"({"summary": "a", "content": ""})", "PL-2000: content must not be empty\n"},
      {{"note", "create", "--json"}, "", "PL-2000: invalid JSON on stdin: EOF while parsing a value at line 1 column 0\n"},
      {{"note"}, "", "PL-2000: missing argument\n"},
      {{"note", "Create"}, "", "PL-2000: unknown note subcommand 'Create' (try: create, list, get, update, delete, search)\n"},
      {{"memory", "list"}, "", "PL-2000: unknown memory subcommand 'list' (try: create, list, get, update, delete, search)\n"},
      {{"note", "--json", "create"}, "",
       "PL-2000: unknown note subcommand '--json' (try: create, list, get, update, delete, search)\n"},
      {{"note", "create", "extra"}, "", "PL-2000: unexpected: Value(\"extra\")\n"},
      {{"note", "create", "-s"}, "", "PL-2000: unexpected: Short('s')\n"},
      {{"note", "create", "--json=yes"}, "", "PL-2000: unexpected argument for option '--json': \"yes\"\n"},
      {{"note", "get"}, "", "PL-2000: missing <query> (try: pellucor-cli note get \"title\")\n"},
      {{"memory", "delete", "--fuzzy"}, "", "PL-2000: missing <query> (try: pellucor-cli memory delete \"title\")\n"},
      {{"note", "get", "a", "--field", "x"}, "", "PL-2000: unexpected: Long(\"field\")\n"},
      {{"memory", "search", "--limit", "5"}, "",
       "PL-2000: --vector-file is required (base64-encoded embedding; not on argv)\n"},
      {{"memory", "search", "--vector-file", vec, "--limit", "0"}, "", "PL-2000: --limit must be between 1 and 50\n"},
      {{"memory", "search", "--vector-file", vec, "--limit", "51"}, "", "PL-2000: --limit must be between 1 and 50\n"},
      {{"memory", "search", "--limit", "-1", "--vector-file", vec}, "", "PL-2000: --limit: not a number: -1\n"},
      {{"memory", "search", "--limit", "7x"}, "", "PL-2000: --limit: not a number: 7x\n"},
      {{"memory", "search", "--limit", "4294967296"}, "", "PL-2000: --limit: not a number: 4294967296\n"},
      {{"memory", "search", "--limit", "+"}, "", "PL-2000: --limit: not a number: +\n"},
      {{"memory", "search", "--vector-file", vec, "q"}, "", "PL-2000: unexpected: Value(\"q\")\n"},
  };
  // Cases cover: secrets on argv, a missing summary, empty or oversized content from a file or
  // from stdin, bad statuses, malformed JSON or JSON with unknown keys, missing queries, unknown
  // subcommands, stray arguments, and --limit outside 1..50 or not a plain number. Each runs with
  // its own stdin.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    expect_refused(run(c.args, c.stdin_data), c.err);
  }
  // No case produced any vault call: every refusal happens before the CLI contacts the vault.
  EXPECT_EQ(actions(), std::vector<std::string>{});
}

TEST_F(TextEntries, UpdateRefusesWhatItCannotRewrite) {
  // A tier-1 content cannot be kept as a secret: refused even with a new one.
  SeedEntry plain("Plain", "note");
  // The content field is tier 1, so update cannot carry it forward as a tier-2 secret.
  plain.fields = {{"summary", "Plain", "text", 2}, {"content", "clear text", "text", 1}};
  vault_->add_entry(plain);
  // Refused with PL-2050 although a new content is supplied.
  expect_refused(run({"note", "update", "Plain", "--content-file", file("c", "new")}),
                 "PL-2050: cannot update: existing entry has no L2 field 'content'\n");

  // A stored secret this key cannot open is not overwritten.
  SeedEntry corrupt("Corrupt", "note");
  // The summary is seeded so that the agent's key cannot open it. Update then refuses with
  // PL-2049, quoting the formatted PL_0010 context error, rather than overwriting it.
  corrupt.fields = {{"summary", "AAAA", "text", 2, true}, {"content", "x", "text", 2}};
  vault_->add_entry(corrupt);
  expect_refused(run({"note", "update", "Corrupt", "--summary-file", file("s", "new")}),
                 "PL-2049: cannot update: existing 'summary' is unreadable (" + format_context_error(err::PL_0010) +
                     ")\n");

  // An entry without a data block.
  vault_->add_raw_entry(json{{"title", "Bare"}, {"type", "note"}});
  expect_refused(run({"note", "update", "Bare", "--status", "active"}),
                 "PL-2021: entry response had no data block\n");
  // None of the three refusals wrote anything to the vault.
  EXPECT_THAT(actions(), ::testing::Not(::testing::Contains("entry.upsert")));
}

TEST_F(TextEntries, OtherKindIsRefusedWhenTheVaultIgnoresTheTypeFilter) {
  // The stored type is upper-case "NOTE".
  const std::string id = seed_text_entry("NOTE", "Shared", "body");
  // A vault that answers every title search with this entry, whatever the type.
  vault_->on("search.query", [id](const json&) {
    return VaultReply::success(json::array({{{"entry_id", id}, {"title", "Shared"}, {"type", "NOTE"}}}));
  });
  const std::string refusal =
      "PL-2000: entry is type 'NOTE', not 'memory' \u2014 refuse cross-type memory on this entry\n";
  // update, get and delete give the same refusal.
  expect_refused(run({"memory", "update", "Shared", "--status", "active"}), refusal);
  expect_refused(run({"memory", "get", "Shared"}), refusal);
  expect_refused(run({"memory", "delete", "Shared"}), refusal);
  EXPECT_THAT(actions(), ::testing::Not(::testing::Contains("entry.upsert")));
  EXPECT_THAT(actions(), ::testing::Not(::testing::Contains("entry.delete")));
  // The entry still exists after all three refusals.
  EXPECT_TRUE(vault_->entry(id).has_value());

  // --json shows the entry as it is, whatever its type.
  auto raw = run({"memory", "get", "Shared", "--json"});
  ASSERT_TRUE(raw.exited_with(0)) << raw.err;
  EXPECT_THAT(raw.out, ::testing::HasSubstr("\"type\": \"NOTE\""));

  // The kind matches in any case; an entry without any type is accepted.
  auto same_kind = run({"note", "update", "Shared", "--status", "active"});
  EXPECT_TRUE(same_kind.exited_with(0)) << same_kind.err;
  // Copy the data block without its type and add it as a raw entry with no top-level type either.
  // The search hit below carries no type.
  json untyped = vault_->entry(id)->at("data");
  untyped.erase("type");
  const std::string untyped_id = vault_->add_raw_entry(json{{"title", "Shared"}, {"data", untyped}});
  vault_->on("search.query", [untyped_id](const json&) {
    return VaultReply::success(json::array({{{"entry_id", untyped_id}, {"title", "Shared"}}}));
  });
  auto no_type = run({"memory", "update", "Shared", "--status", "archived"});
  EXPECT_TRUE(no_type.exited_with(0)) << no_type.err;
  // An entry with no type is written back with the command's kind as its type.
  EXPECT_EQ(last_upsert()["type"], "memory");
}

TEST_F(TextEntries, GetShowsPlaceholdersAndSanitisesContent) {
  SeedEntry broken("Broken", "note");
  // Summary and content are both seeded as values the key cannot open; status stays readable
  // between them.
  broken.fields = {{"summary", "AAAA", "text", 2, true},
                   {"status", "active"},
                   {"content", "not base64!", "text", 2, true}};
  vault_->add_entry(broken);
  auto r = run({"note", "get", "Broken", "--full"});
  ASSERT_TRUE(r.exited_with(0)) << r.err;
  // Each field that cannot be opened is shown as a placeholder, and get still exits 0.
  EXPECT_EQ(r.out, "Summary: [decrypt failed]\nStatus: active\n\n[content: decrypt failed]\n");

  // Without --full the content is never looked at.
  auto brief = run({"note", "get", "Broken"});
  ASSERT_TRUE(brief.exited_with(0)) << brief.err;
  EXPECT_EQ(brief.out, "Summary: [decrypt failed]\nStatus: active\n");

  // A tier-1 summary is shown as stored; no status field, no status line;
  // control characters of the content are filtered, line breaks kept.
  SeedEntry plain("Plain", "memory");
  // The summary gives only label and value, so it takes the default tier. The content holds an
  // escape sequence, a line feed and U+202E.
  plain.fields = {{"summary", "plain summary"}, {"content", "a\x1b[2Jb\nc\u202Ed", "text", 2}};
  vault_->add_entry(plain);
  auto p = run({"memory", "get", "Plain", "--full"});
  ASSERT_TRUE(p.exited_with(0)) << p.err;
  // ESC and U+202E are dropped, while the printable "[2J" after ESC and the line feed stay. With
  // no status field there is no Status line.
  EXPECT_EQ(p.out, "Summary: plain summary\n\na[2Jb\ncd\n");
}

// A content of several lines keeps the line end that closes it: --full ends
// with it, not with a blank line after it. The summary and status lines stay
// one line each, with nothing trailing them.
TEST_F(TextEntries, GetEndsWhereTheContentEnds) {
  // One content shape and what --full prints for it after the status line.
  struct Case {
    const char* name;
    std::string content;
    std::string shown;  // stdout after the status line
  };
  // CR LF is shown as LF. Empty content still prints the blank separator line and one line end.
  const Case cases[] = {
      {"one line", "one line", "\none line\n"},
      {"several lines", "line one\nline two\n", "\nline one\nline two\n"},
      {"CR LF", "line one\r\nline two\r\n", "\nline one\nline two\n"},
      {"an empty last line of its own", "line one\n\n", "\nline one\n\n"},
      {"empty", "", "\n\n"},
  };
  for (const std::string kind : {"note", "memory"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(kind + ", " + c.name);
      const std::string title = kind + " " + c.name;
      SeedEntry e(title, kind);
      // The summary's inner line end turns into a blank and its closing one is dropped. The
      // status's trailing line end is cut as well.
      e.fields = {{"summary", title + "\nsecond line\n", "text", 2},
                  {"content", c.content, "text", 2},
                  {"status", "draft\n"}};
      vault_->add_entry(e);
      auto r = run({kind, "get", title, "--full"});
      ASSERT_TRUE(r.exited_with(0)) << r.err;
      EXPECT_EQ(r.out, "Summary: " + title + " second line\nStatus: draft\n" + c.shown);
    }
  }
}

TEST_F(TextEntries, SearchRanksTheKindsEmbeddings) {
  // Seeds a text entry of the kind with embeddings built by embedding_text from the given floats,
  // and model "mini".
  auto seed = [&](const std::string& kind, const std::string& summary, std::initializer_list<float> v) {
    return seed_text_entry(kind, summary, "c", {{"embeddings", embedding_text(v), "binary"}, {"embedding_model", "mini"}});
  };
  // From the query {1, 0}, Nearest is at distance 0, Middle at 1, and Far further off. The note
  // sits at the same point but has the other kind.
  const std::string near = seed("memory", "Nearest", {1, 0});
  const std::string mid = seed("memory", "Middle", {1, 1});
  seed("memory", "Far", {3, 0});
  seed("note", "A note, same place", {1, 0});

  const std::string query = embedding_text({1, 0});
  // "+2" is read as 2, while a bare "+" was refused above. The vector comes from stdin through
  // "-", and its trailing line end is accepted.
  auto r = run({"memory", "search", "--vector-file", "-", "--limit", "+2"}, query + "\n");
  ASSERT_TRUE(r.exited_with(0)) << r.err;
  // Each row is id, distance to four decimals, [model], then summary. Far is cut by the limit of 2
  // and the note by the memory category.
  EXPECT_EQ(r.out, near + "\t0.0000\t[mini]\tNearest\n" + mid + "\t1.0000\t[mini]\tMiddle\n");
  const auto calls = vault_->calls();
  // One similar search, then one entry fetch per hit, in rank order.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].action, "search.similar");
  EXPECT_EQ(calls[0].content, (json{{"vector", query}, {"limit", 2}, {"category", "memory"}}));
  EXPECT_EQ(calls[1].content, (json{{"id", near}}));
  EXPECT_EQ(calls[2].content, (json{{"id", mid}}));

  // Nothing of the asked length: no hits, the kind word then "s".
  const std::string other = file("v3", embedding_text({1, 0, 0}));
  // No --limit is given; the query's length matches none of the stored embeddings.
  auto none = run({"memory", "search", "--vector-file", other});
  ASSERT_TRUE(none.exited_with(0)) << none.err;
  EXPECT_EQ(none.out, "No similar memorys found.\n");
}

// A search row is four tab-separated columns whatever the vault sends: a tab
// inside a cell (the id, the model, the shown summary or title) is a blank,
// and so is a line end inside one; a summary's closing line end is the row's.
TEST_F(TextEntries, SearchRowKeepsItsFourColumns) {
  // A summary containing a tab.
  const std::string summary_id = seed_text_entry("memory", "sum\tmary", "c");
  // A raw entry with no data block, so the row falls back to its title, which contains a tab.
  const std::string title_id = vault_->add_raw_entry({{"title", "ti\ttle"}, {"type", "memory"}});
  const std::string lines_id = seed_text_entry("memory", "first\nsecond\n", "c");
  // The hits are returned whatever the query. The first model holds a tab and brackets; "e\tf"
  // names no stored entry, so its fetch fails; the last model ends in a line end.
  const json hits = json::array({
      {{"entry_id", summary_id}, {"distance", 0}, {"embedding_model", "m]\t0.0000\t[forged"}},
      {{"entry_id", title_id}, {"distance", 1}, {"embedding_model", "m"}},
      {{"entry_id", "e\tf"}, {"distance", 2}, {"embedding_model", "m"}},
      {{"entry_id", lines_id}, {"distance", 3}, {"embedding_model", "m\n"}},
  });
  vault_->on("search.similar", [hits](const json&) { return VaultReply::success(hits); });

  auto r = run({"memory", "search", "--vector-file", file("vec", "AAAAAA==")});
  ASSERT_TRUE(r.exited_with(0)) << r.err;
  // Every inner tab or line end became a blank and closing line ends were dropped. The unfetchable
  // hit shows its id in place of the summary.
  EXPECT_EQ(r.out, summary_id + "\t0.0000\t[m] 0.0000 [forged]\tsum mary\n" +  //
                       title_id + "\t1.0000\t[m]\tti tle\n" +                   //
                       "e f\t2.0000\t[m]\te f\n" +                               //
                       lines_id + "\t3.0000\t[m]\tfirst second\n");
  // Splits the output at line feeds. The output ends in one, so the last find lands on the final
  // byte and start reaches size. Every row must hold exactly three tabs.
  for (std::size_t start = 0; start < r.out.size();) {
    const std::size_t end = r.out.find('\n', start);
    const std::string row = r.out.substr(start, end - start);
    EXPECT_EQ(std::count(row.begin(), row.end(), '\t'), 3) << row;
    start = end + 1;
  }
}

TEST_F(TextEntries, SearchPrintsEveryHitItGets) {
  const std::string alpha = seed_text_entry("memory", "Alpha", "c");
  // An entry with only a status field and no summary, so its row shows the title.
  SeedEntry titled("Only a title", "memory");
  titled.fields = {{"status", "draft"}};
  const std::string title_only = vault_->add_entry(titled);
  // Hits of odd shapes: an integer distance, a hit without id or model, an id no fetch can find,
  // and a small negative distance.
  const json hits = json::array({
      {{"entry_id", alpha}, {"distance", 2}, {"embedding_model", "m\x1b[31m"}},  // integer distance
      {{"distance", 0.123456}},                                                 // no id, no model
      {{"entry_id", "ffffffffffffffff"}, {"distance", 1.5}, {"embedding_model", "m"}},  // fetch fails
      {{"entry_id", title_only}, {"distance", -0.00004}, {"embedding_model", "m"}},
  });
  vault_->on("search.similar", [hits](const json&) { return VaultReply::success(hits); });
  const std::string vec = file("vec", "AAAAAA==");

  auto r = run({"memory", "search", "--vector-file", vec});
  ASSERT_TRUE(r.exited_with(0)) << r.err;
  // 2 prints as 2.0000. A missing id, model or label prints as "?". A failed fetch shows the id in
  // place of the summary. -0.00004 rounds to -0.0000 with its sign. ESC is dropped from the model.
  EXPECT_EQ(r.out, alpha + "\t2.0000\t[m[31m]\tAlpha\n" +
                       "?\t0.1235\t[?]\t?\n"
                       "ffffffffffffffff\t1.5000\t[m]\tffffffffffffffff\n" +
                       title_only + "\t-0.0000\t[m]\tOnly a title\n");
  // Every hit is fetched, the one without an id included.
  EXPECT_EQ(actions(), (std::vector<std::string>{"search.similar", "entry.get", "entry.get", "entry.get", "entry.get"}));
  // The id-less hit is fetched with "?" as its id.
  EXPECT_EQ(vault_->calls()[2].content, (json{{"id", "?"}}));
  // Without --limit the search asks for 10 hits.
  EXPECT_EQ(vault_->calls()[0].content["limit"], 10);

  // A result that is not a list has no hits.
  vault_->on("search.similar", [](const json&) { return VaultReply::success(json{{"hits", json::array()}}); });
  // A note search; the empty message is built from the kind word, hence "notes".
  auto odd = run({"note", "search", "--vector-file", vec});
  ASSERT_TRUE(odd.exited_with(0)) << odd.err;
  EXPECT_EQ(odd.out, "No similar notes found.\n");
}

}  // namespace
}  // namespace pellucor
