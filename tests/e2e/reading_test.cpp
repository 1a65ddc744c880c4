// Reading the vault end to end: get, find, delete and totp through the real
// binary against the local test gate, for an agent enrolled with init in a
// temporary HOME.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/enrolled_cli.h"

namespace pellucor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ReplyShape;
using testing::SeedEntry;
using testing::SeedField;
using testing::TestGate;
using testing::TestVault;
using testing::VaultReply;
using testing::kQuotaLine;
using testing::quota_json;

// The reading tests' fixture: the enrolled agent, with a seeded GitHub entry
// at hand.
class Reading : public testing::EnrolledCli {
 protected:
  // A credential with a username, a tier-2 password, notes and two urls.
  std::string seed_github() {
    SeedEntry e;
    e.title = "GitHub";
    // The password field names a kind and level 2 after its label and value, while username gives
    // only label and value.
    e.fields = {{"username", "octocat"}, {"password", "hunter2", "password", 2}};
    e.urls = {"https://github.com", "https://gist.github.com"};
    e.notes = "recovery codes in the safe";
    // Passes on whatever add_entry returns; the tests that seed GitHub ignore it.
    return vault_->add_entry(e);
  }
};

// The listing prints the real fields in vault order, then notes and the urls as pseudo-fields,
// with both urls joined by ", " on one line. The lower-case query still reaches the title
// "GitHub".
TEST_F(Reading, GetListsFieldsAndPseudoFields) {
  seed_github();
  auto r = run({"get", "github"});
  ASSERT_TRUE(r.exited_with(0)) << r.err;
  EXPECT_EQ(r.out,
            "username: octocat\n"
            "password: hunter2\n"
            "notes: recovery codes in the safe\n"
            "url: https://github.com, https://gist.github.com\n");
  EXPECT_EQ(r.err, "");
  // A plain get costs exactly two vault calls: the search that resolves the query, then the fetch
  // of the one match.
  EXPECT_EQ(actions(), (std::vector<std::string>{"search.query", "entry.get"}));
  // The exact search the vault was asked for.
  EXPECT_EQ(vault_->calls()[0].content, (nlohmann::json{{"q", "github"}, {"exact", true}}));
}

// --field prints the bare value with no trailing newline, so the output can be piped as is. Labels
// match without regard to case, and the notes and url pseudo-fields can be asked for like real
// ones.
TEST_F(Reading, GetFieldPrintsTheRawValueWithoutNewline) {
  seed_github();
  struct Case {
    const char* label;
    const char* out;
  } cases[] = {
      {"PASSWORD", "hunter2"},
      {"password", "hunter2"},
      {"Username", "octocat"},
      {"notes", "recovery codes in the safe"},
      {"url", "https://github.com, https://gist.github.com"},
  };
  // Each case is a separate process run against the same seeded entry, so one failing label does
  // not hide the others.
  for (const Case& c : cases) {
    auto r = run({"get", "GitHub", "--field", c.label});
    EXPECT_TRUE(r.exited_with(0)) << c.label << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.label;
  }
  // An unknown label exits 1, prints one error line and leaves stdout empty.
  auto missing = run({"get", "GitHub", "--field", "pin"});
  EXPECT_TRUE(missing.exited_with(1));
  EXPECT_EQ(missing.err, "PL-2050: entry has no field named 'pin'\n");
  EXPECT_EQ(missing.out, "");
}

// The value carries an ESC sequence, a tab and U+202E. The raw field keeps every byte, while the
// listing drops the ESC byte and U+202E but keeps the tab and the printable "[2J".
TEST_F(Reading, GetFieldIsNotSanitisedButTheListingIs) {
  SeedEntry e;
  e.title = "Escapes";
  e.fields = {{"token", "a\x1b[2Jb\tc\u202Ed", "password", 2}};
  vault_->add_entry(e);
  auto raw = run({"get", "Escapes", "--field", "token"});
  ASSERT_TRUE(raw.exited_with(0)) << raw.err;
  EXPECT_EQ(raw.out, "a\x1b[2Jb\tc\u202Ed");
  auto listed = run({"get", "Escapes"});
  ASSERT_TRUE(listed.exited_with(0)) << listed.err;
  EXPECT_EQ(listed.out, "token: a[2Jb\tcd\n");
}

// A value of several lines keeps the line end that closes it (a key file
// comes back byte for byte): the listing ends its line with it, with no blank
// line before the next field, while the raw value keeps every byte.
TEST_F(Reading, AValueOfSeveralLinesIsListedWithoutABlankLineAfterIt) {
  // "Notes" here is a real field with a trailing "\n", and "key" ends in "\r\n". The listing turns
  // the CRLFs into LFs and does not add a second line end after a value that already ends in one.
  SeedEntry e;
  e.title = "Deploy";
  e.fields = {{"Notes", "line one\nline two\n"},
              {"key", "-----BEGIN-----\r\nAAAA\r\n-----END-----\r\n", "password", 2},
              {"user", "deploy"}};
  e.urls = {"https://deploy.example"};
  vault_->add_entry(e);
  auto r = run({"get", "Deploy"});
  ASSERT_TRUE(r.exited_with(0)) << r.err;
  EXPECT_EQ(r.out,
            "Notes: line one\nline two\n"
            "key: -----BEGIN-----\nAAAA\n-----END-----\n"
            "user: deploy\n"
            "url: https://deploy.example\n");

  // --field with "notes" in lower case returns the real "Notes" field, CRLFs and final line end
  // included.
  for (const auto& [label, raw] : {std::pair<std::string, std::string>{"notes", "line one\nline two\n"},
                                   {"key", "-----BEGIN-----\r\nAAAA\r\n-----END-----\r\n"}}) {
    auto field = run({"get", "Deploy", "--field", label});
    ASSERT_TRUE(field.exited_with(0)) << field.err;
    EXPECT_EQ(field.out, raw) << label;
  }

  // The notes pseudo-field ends the same way.
  SeedEntry noted("Noted", "credential");
  // The notes pseudo-field is checked on its own entry, since a real "Notes" field would hide it.
  noted.fields = {{"user", "me"}};
  noted.notes = "first\nsecond\n";
  vault_->add_entry(noted);
  auto pseudo = run({"get", "Noted"});
  ASSERT_TRUE(pseudo.exited_with(0)) << pseudo.err;
  EXPECT_EQ(pseudo.out, "user: me\nnotes: first\nsecond\n");
}

// Real fields named URL and Notes hide the urls and notes pseudo-fields completely, even though
// the entry has both. The two fields that differ only in case are both listed.
TEST_F(Reading, RealFieldsWinOverPseudoFields) {
  SeedEntry e;
  e.title = "Site";
  e.fields = {{"URL", "https://real.example"}, {"Notes", "plain notes field"}, {"pin", "1", "text", 1},
              {"PIN", "2", "text", 1}};
  e.urls = {"https://ignored.example"};
  e.notes = "hidden notes";
  vault_->add_entry(e);
  auto r = run({"get", "Site"});
  ASSERT_TRUE(r.exited_with(0)) << r.err;
  EXPECT_EQ(r.out, "URL: https://real.example\nNotes: plain notes field\npin: 1\nPIN: 2\n");
  auto url = run({"get", "Site", "--field", "url"});
  EXPECT_EQ(url.out, "https://real.example");
  // "Pin" matches both "pin" and "PIN" without regard to case, and the lookup returns the first of
  // them, so the output is "1".
  auto pin = run({"get", "Site", "--field", "Pin"});
  EXPECT_EQ(pin.out, "1");  // the first in the vault's order
}

// A level 3 field is never printed: the listing shows a placeholder in its place, and --field
// refuses it.
TEST_F(Reading, TierThreeIsShownAsPlaceholderAndRefused) {
  SeedEntry e;
  e.title = "Bank";
  e.fields = {{"login", "me"}, {"pin", "opaque-hsm-blob", "password", 3}, {"empty", "", "password", 2}};
  vault_->add_entry(e);
  auto list = run({"get", "Bank"});
  ASSERT_TRUE(list.exited_with(0)) << list.err;
  EXPECT_EQ(list.out, "login: me\npin: [L3 \u2014 requires hardware key]\nempty: \n");
  auto field = run({"get", "Bank", "--field", "PIN"});
  EXPECT_TRUE(field.exited_with(1));
  // The error names the field by its stored label "pin", not by the "PIN" that was asked for.
  EXPECT_EQ(field.err,
            "PL-2048: field 'pin' is L3 \u2014 vault does not release L3 plaintext to agents (hardware key "
            "required)\n");
  EXPECT_EQ(field.out, "");
  // An empty level 2 value is a success that prints nothing; it is not treated as a missing field.
  auto empty = run({"get", "Bank", "--field", "empty"});
  EXPECT_TRUE(empty.exited_with(0)) << empty.err;
  EXPECT_EQ(empty.out, "");
}

// The fourth element of a field gives its level, and the trailing true marks the value as
// ciphertext. api_token is encrypted under a label other than its own, and "later" is not
// ciphertext at all.
TEST_F(Reading, UndecryptableFieldFailsBeforeAnythingIsPrinted) {
  SeedEntry e;
  e.title = "Broken";
  e.fields = {{"user", "me"},
              {"password", "good", "password", 2},
              {"api_token", vault_->encrypt("another_label", "x"), "password", 2, true},
              {"later", "!!", "password", 2, true}};
  vault_->add_entry(e);
  auto r = run({"get", "Broken"});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("PL-2049: decrypt field 'api_token' failed: PL-0003: "));
  EXPECT_THAT(r.err, ::testing::EndsWith("\n"));
  // Exactly one newline means only the first failing field, api_token, is reported, and "later"
  // never is. The readable user and password fields before it are not printed either, so the whole
  // listing is decrypted before anything goes out.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);

  // Asking for the failing field alone fails with the same error.
  auto f = run({"get", "Broken", "--field", "api_token"});
  EXPECT_TRUE(f.exited_with(1));
  EXPECT_EQ(f.out, "");
  EXPECT_THAT(f.err, StartsWith("PL-2049: decrypt field 'api_token' failed: PL-0003: "));
}

// In the Wrapped shape the reply carries a quota. The no-match error then gains an indented second
// line with it, and the run stops before any entry.get.
TEST_F(Reading, NoMatchAppendsTheQuotaLine) {
  vault_->set_reply_shape(ReplyShape::Wrapped);
  vault_->set_quota(quota_json());
  auto r = run({"get", "Nothing"});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.err, "PL-2046: no entry matched 'Nothing'\n  " + kQuotaLine + "\n");
  EXPECT_EQ(actions(), std::vector<std::string>{"search.query"});  // no entry.get
}

// With --fuzzy, "aws" matches both titles as a substring. The candidate list strips the ESC byte
// and the newline, leaving "[31m" and "AWSstaging".
TEST_F(Reading, SeveralMatchesListCandidatesWithoutControlCharacters) {
  vault_->add_entry({"AWS \x1b[31mprod", "credential"});
  vault_->add_entry({"AWS\nstaging", "api_key"});
  auto r = run({"get", "aws", "--fuzzy"});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.err, "PL-2045: 2 matches for 'aws'; fetch one by its exact title:\n  AWS [31mprod\n  AWSstaging\n");
  EXPECT_EQ(actions(), std::vector<std::string>{"search.query"});

  // The type narrows it to one; the alias is resolved before it is sent.
  vault_->set_reply_shape(ReplyShape::Count);
  auto counted = run({"get", "aws", "--fuzzy"});
  EXPECT_EQ(counted.err,
            "PL-2045: 2 matches for 'aws'; fetch one by its exact title:\n  AWS [31mprod (credential)\n"
            "  AWSstaging (api_key)\n");
  vault_->set_reply_shape(ReplyShape::Bare);
  auto typed = run({"get", "aws", "--fuzzy", "--type", "api", "--json"});
  ASSERT_TRUE(typed.exited_with(0)) << typed.err;
  // The final call is the fetch, whose content is only the id of the second entry, the api_key
  // one. This shows that "--type api" left one match.
  EXPECT_EQ(vault_->calls().back().content.dump(), "{\"id\":\"" + vault_->entries()[1]["entry_id"].get<std::string>() + "\"}");
}

// With --json the entry is printed as the vault returned it, entry_id included, with two-space
// indent, keys in alphabetical order, null kept and a final newline. The --field option is
// ignored.
TEST_F(Reading, JsonPrintsTheRawEntryPretty) {
  const std::string id = vault_->add_raw_entry(
      {{"title", "Raw"}, {"type", "note"}, {"zeta", {{"b", 1}, {"a", nullptr}}}, {"data", {{"fields", nlohmann::json::array()}}}});
  auto r = run({"get", "Raw", "--json", "--field", "ignored"});
  ASSERT_TRUE(r.exited_with(0)) << r.err;
  EXPECT_EQ(r.out,
            "{\n"
            "  \"data\": {\n"
            "    \"fields\": []\n"
            "  },\n"
            "  \"entry_id\": \"" + id + "\",\n"
            "  \"title\": \"Raw\",\n"
            "  \"type\": \"note\",\n"
            "  \"zeta\": {\n"
            "    \"a\": null,\n"
            "    \"b\": 1\n"
            "  }\n"
            "}\n");
}

// An entry with no data object is a response-shape error rather than an empty listing.
TEST_F(Reading, EntryWithoutDataBlockIsRefused) {
  vault_->add_raw_entry({{"title", "Hollow"}});
  auto r = run({"get", "Hollow"});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.err, "PL-2021: entry response had no data block\n");
}

// The configuration folder is removed first, so every case below proves that argument checks run
// before the configuration is read.
TEST_F(Reading, OptionErrorsComeBeforeTheConfiguration) {
  fs::remove_all(home_ / ".config");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {{"get", "--help", "--bogus"}, 0, nullptr, ""},
      {{"get"}, 1, "", "PL-2000: missing <query> (try: pellucor-cli get OpenAI)\n"},
      {{"get", "a", "b"}, 1, "", "PL-2000: unexpected: Value(\"b\")\n"},
      {{"get", "-h"}, 1, "", "PL-2000: unexpected: Short('h')\n"},
      {{"get", "a", "--json=yes"}, 1, "", "PL-2000: unexpected argument for option '--json': \"yes\"\n"},
      {{"get", "a", "--field"}, 1, "", "PL-2000: missing argument for option '--field'\n"},
      {{"get", "\xff"}, 1, "", "PL-2000: query: not valid UTF-8\n"},
      {{"find"}, 1, "", "PL-2000: missing <name> (try: pellucor-cli find openrouter)\n"},
      {{"find", "x", "--fuzzy"}, 1, "", "PL-2000: unexpected: Long(\"fuzzy\")\n"},
      {{"find", "\xfe"}, 1, "", "PL-2000: name: not valid UTF-8\n"},
      {{"find", "--help"}, 0, nullptr, ""},
      {{"delete"}, 1, "", "PL-2000: missing <query>\n"},
      {{"delete", "x", "--type", "api"}, 1, "", "PL-2000: unexpected: Long(\"type\")\n"},
      {{"delete", "--help", "-x"}, 0, nullptr, ""},
      {{"totp"}, 1, "", "PL-2000: missing <query> (try: pellucor-cli totp GitHub)\n"},
      {{"totp", "a", "b"}, 1, "", "PL-2000: unexpected: Value(\"b\")\n"},
      {{"totp", "--help"}, 0, nullptr, ""},
  };
  for (const Case& c : cases) {
    auto r = run(c.args);
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_TRUE(r.exited_with(c.status)) << what << ": " << r.err;
    // A null out marks the help cases, whose text is checked separately after the loop.
    if (c.out) {
      EXPECT_EQ(r.out, c.out) << what;
    }
    EXPECT_EQ(r.err, c.err) << what;
  }
  EXPECT_THAT(run({"get", "--help"}).out, StartsWith("Usage: pellucor-cli get <query> [--field <label>]"));
  EXPECT_EQ(run({"totp", "--help"}).out,
            "Usage: pellucor-cli totp <query> [--fuzzy]\n  Title match is exact by default. --fuzzy allows substring.\n");
  // None of the runs above reached the vault.
  EXPECT_TRUE(vault_->calls().empty());
}

// find lists titles, with the type in parentheses when it is not empty, and sends a non-exact
// search.
TEST_F(Reading, FindListsTitlesInEveryReplyShape) {
  vault_->add_entry({"Mail work", "credential"});
  vault_->add_entry({"Mail home", ""});
  // A 300-character title comes out as just its first 200 characters: the tab, the rest of the
  // title and the type are all dropped.
  vault_->add_entry({std::string(300, 'M') + "ail\tlong", "note"});
  const std::string long_line = std::string(200, 'M');
  const std::string lines = "Mail work (credential)\nMail home\n" + long_line + "\n";

  auto bare = run({"find", "mail"});
  ASSERT_TRUE(bare.exited_with(0)) << bare.err;
  EXPECT_EQ(bare.out, lines);
  EXPECT_EQ(bare.err, "");
  EXPECT_EQ(vault_->calls().back().content, (nlohmann::json{{"q", "mail"}, {"exact", false}}));

  // After a successful find the quota line goes to stderr, and stdout stays the same list.
  vault_->set_reply_shape(ReplyShape::Wrapped);
  vault_->set_quota(quota_json());
  auto wrapped = run({"find", "mail"});
  ASSERT_TRUE(wrapped.exited_with(0)) << wrapped.err;
  EXPECT_EQ(wrapped.out, lines);
  EXPECT_EQ(wrapped.err, kQuotaLine + "\n");

  vault_->set_reply_shape(ReplyShape::Count);
  vault_->set_quota(nlohmann::json{{"minute_used", 1}, {"minute_limit", 0}, {"hour_limit", 0}});
  auto count = run({"find", "mail"});
  ASSERT_TRUE(count.exited_with(0)) << count.err;
  EXPECT_EQ(count.out, lines);
  EXPECT_EQ(count.err, "");  // no window has a limit

  // "--type api" is sent as "api_key". No seeded entry has that type, so find fails, and with the
  // zero limits still set there is no quota line.
  auto typed = run({"find", "mail", "--type", "api"});
  EXPECT_EQ(vault_->calls().back().content, (nlohmann::json{{"q", "mail"}, {"exact", false}, {"type", "api_key"}}));
  EXPECT_TRUE(typed.exited_with(1));
  EXPECT_EQ(typed.err, "PL-2046: no entry matched 'mail'\n");
}

// A failed find appends the quota line as well, both for no match and for too many.
TEST_F(Reading, FindFailuresCarryTheQuotaLine) {
  vault_->set_quota(quota_json());
  vault_->set_reply_shape(ReplyShape::Count);
  auto none = run({"find", "absent"});
  EXPECT_TRUE(none.exited_with(1));
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "PL-2046: no entry matched 'absent'\n  " + kQuotaLine + "\n");

  // This handler replaces the vault's search with a bare count of 12. find then asks for a
  // narrower query instead of listing anything.
  vault_->on("search.query", [](const nlohmann::json&) {
    return testing::VaultReply::success(
        {{"count", 12}, {"message", "too many"}, {"quota", quota_json()}});
  });
  auto many = run({"find", "a"});
  EXPECT_TRUE(many.exited_with(1));
  EXPECT_EQ(many.out, "");
  EXPECT_EQ(many.err,
            "PL-2045: 12 matches for 'a'; narrow your query (a longer name, or --type <entry type>)\n  " +
                kQuotaLine + "\n");

  // A count that is a string fits no known reply form, so it is reported as a response-shape
  // error.
  vault_->on("search.query", [](const nlohmann::json&) { return testing::VaultReply::success({{"count", "x"}}); });
  auto shape = run({"find", "a"});
  EXPECT_EQ(shape.err, "PL-2021: search.query response shape: data did not match any variant of untagged enum "
                       "SearchResponse\n");
}

// Three fuzzy matches refuse the delete, and all three entries remain.
TEST_F(Reading, DeleteRemovesTheOneMatchAndEchoesTheQuery) {
  vault_->add_entry({"foo", "note"});
  vault_->add_entry({"food", "note"});
  vault_->add_entry({"foot", "note"});
  auto several = run({"delete", "fo", "--fuzzy"});
  EXPECT_TRUE(several.exited_with(1));
  EXPECT_THAT(several.err, StartsWith("PL-2045: 3 matches for 'fo'"));
  EXPECT_EQ(vault_->entries().size(), 3u);

  // The exact query "Foo" finds the title "foo", and the success line echoes the query as typed,
  // not the title.
  auto r = run({"delete", "Foo"});
  ASSERT_TRUE(r.exited_with(0)) << r.err;
  EXPECT_EQ(r.out, "OK: Deleted: Foo\n");
  EXPECT_EQ(actions().back(), "entry.delete");
  ASSERT_EQ(vault_->entries().size(), 2u);
  EXPECT_EQ(vault_->entries()[0]["title"], "food");

  // A repeated delete finds nothing left to match.
  auto again = run({"delete", "Foo"});
  EXPECT_TRUE(again.exited_with(1));
  EXPECT_EQ(again.err, "PL-2046: no entry matched 'Foo'\n");
}

// A vault that answers a delete with "deleted": false kept the entry: no
// "Deleted" line, one error line. Any other answer counts as done.
TEST_F(Reading, DeleteTheVaultRefusedIsAFailure) {
  struct Case {
    std::vector<std::string> args;
    std::string type;
    std::string deleted;  // the success line
  };
  // The top-level delete names what it deleted, while note delete and memory delete print a bare
  // "OK: Deleted."
  const Case commands[] = {
      {{"delete", "Foo"}, "credential", "OK: Deleted: Foo\n"},
      {{"note", "delete", "Foo"}, "note", "OK: Deleted.\n"},
      {{"memory", "delete", "Foo", "--fuzzy"}, "memory", "OK: Deleted.\n"},
  };
  for (const Case& c : commands) {
    SeedEntry e("Foo", c.type);
    e.fields = {{"summary", "s", "text", 2}, {"status", "draft"}};
    // The handlers below only answer, so the entries stay; the type filter of
    // note and memory keeps them apart.
    vault_->add_entry(e);
    const std::string shown = ::testing::PrintToString(c.args);

    // Only a reply of "deleted": false is taken as refused: the command exits 1 with PL-2047 and
    // prints nothing on stdout.
    vault_->on("entry.delete", [](const nlohmann::json&) { return VaultReply::success({{"deleted", false}}); });
    auto kept = run(c.args);
    EXPECT_TRUE(kept.exited_with(1)) << shown;
    EXPECT_EQ(kept.out, "") << shown;
    EXPECT_EQ(kept.err, "PL-2047: the vault did not delete 'Foo'\n") << shown;

    // Even a string "no", null and an array holding false count as done, because none of them is
    // the key "deleted" set to the boolean false.
    for (const nlohmann::json& reply :
         {nlohmann::json{{"deleted", true}}, nlohmann::json::object(), nlohmann::json(nullptr),
          nlohmann::json{{"deleted", "no"}}, nlohmann::json::array({false})}) {
      vault_->on("entry.delete", [reply](const nlohmann::json&) { return VaultReply::success(reply); });
      auto done = run(c.args);
      EXPECT_TRUE(done.exited_with(0)) << shown << " " << reply.dump() << " " << done.err;
      EXPECT_EQ(done.out, c.deleted) << shown << " " << reply.dump();
    }
  }
}

// The seed is the ASCII digits 1 to 0 twice over, twenty bytes, and the vault clock is pinned at
// 59 s. That fixes the code at 287082.
TEST_F(Reading, TotpPrintsTheVaultsCode) {
  SeedEntry e;
  e.title = "GitHub 2FA";
  e.type = "totp";
  e.totp_seed = std::vector<std::uint8_t>{'1', '2', '3', '4', '5', '6', '7', '8', '9', '0',
                                          '1', '2', '3', '4', '5', '6', '7', '8', '9', '0'};
  vault_->add_entry(e);
  vault_->set_time(59);
  auto r = run({"totp", "github 2fa"});
  ASSERT_TRUE(r.exited_with(0)) << r.err;
  // totp prints only the code and a newline; the code comes from the vault's ext.totp, not from a
  // local computation.
  EXPECT_EQ(r.out, "287082\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(actions(), (std::vector<std::string>{"search.query", "ext.totp"}));

  // A code the vault closed with a line end is still one line, with nothing
  // trailing the code.
  vault_->on("ext.totp", [](const nlohmann::json&) { return testing::VaultReply::success({{"code", "123456\r\n"}}); });
  auto closed = run({"totp", "GitHub 2FA"});
  ASSERT_TRUE(closed.exited_with(0)) << closed.err;
  EXPECT_EQ(closed.out, "123456\n");

  // A reply with no "code" is a response-shape error that names the missing field.
  vault_->on("ext.totp", [](const nlohmann::json&) { return testing::VaultReply::success({{"expires_in", 3}}); });
  auto shape = run({"totp", "GitHub 2FA"});
  EXPECT_TRUE(shape.exited_with(1));
  EXPECT_EQ(shape.err, "PL-2021: ext.totp response shape: missing field `code`\n");

  // With a second fuzzy match, totp stops after the search and never asks for a code.
  vault_->add_entry({"GitHub 2FA backup", "totp"});
  auto several = run({"totp", "github", "--fuzzy"});
  EXPECT_TRUE(several.exited_with(1));
  EXPECT_THAT(several.err, StartsWith("PL-2045: 2 matches for 'github'"));
  EXPECT_EQ(actions().back(), "search.query");
}

TEST_F(Reading, TotpFailsOverToTheReplica) {
  start(true);
  SeedEntry e;
  e.title = "Cloud";
  e.type = "totp";
  e.totp_seed = std::vector<std::uint8_t>(20, 0x42);
  vault_->add_entry(e);
  vault_->set_time(1'700'000'000);
  auto r = run({"totp", "Cloud"});
  ASSERT_TRUE(r.exited_with(0)) << r.err;
  // The expected code is computed by the test's own totp_code from the same seed and time, so the
  // code that came back through the replica is the correct one.
  EXPECT_EQ(r.out, testing::totp_code(std::vector<std::uint8_t>(20, 0x42), 1'700'000'000) + "\n");
  // Every call tries the primary first: the search, then the code.
  EXPECT_EQ(r.err,
            "gate: primary unreachable, trying replica\ngate: primary unreachable, trying replica\n");
  EXPECT_EQ(actions(), (std::vector<std::string>{"search.query", "ext.totp"}));
}

}  // namespace
}  // namespace pellucor
