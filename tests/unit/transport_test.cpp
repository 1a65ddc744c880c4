// The transport's pure rules: gate URLs and the failover decision.
#include "gate/transport.h"

#include <gtest/gtest.h>

namespace pellucor {
namespace {

TEST(GateUrl, CleanOriginsGainTheGatePath) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://vault.example.com", "https://vault.example.com/gate"},
           {"  https://vault.example.com///  ", "https://vault.example.com/gate"},
           {"\u00a0\u3000https://vault.example.com/\u2028", "https://vault.example.com/gate"},
           {"HTTPS://VAULT.EXAMPLE.COM", "HTTPS://VAULT.EXAMPLE.COM/gate"},
           {"https://vault.example.com:8443/tenant/", "https://vault.example.com:8443/tenant/gate"},
           {"https://127.0.0.1:9", "https://127.0.0.1:9/gate"},
       }) {
    // On a refusal, the assertion prints the formatted CLI error, so a failing case shows why the
    // URL was turned down.
    auto r = gate_url_from_vault_url(c.in);
    ASSERT_TRUE(r) << c.in << ": " << format_cli_error(r.error());
    EXPECT_EQ(*r, c.out);
  }
}

TEST(GateUrl, RefusalsQuoteTheUrlAsGiven) {
  for (std::string url : {"Https://vault.example.com", "http://vault.example.com", "vault.example.com", "",
                          " hTTPS://x", "ftp://x"}) {
    auto r = gate_url_from_vault_url(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().error.code, "PL-2000");
    EXPECT_EQ(r.error().message, "vault_url must be https:// (got " + url + ")");
  }
  // These start with an accepted scheme but fail as origins: an empty host after trimming,
  // userinfo, a query, a fragment, an empty authority, a blank or backslash in the host, a port
  // above 65535, or an unclosed bracket.
  for (std::string url : {"https://", "  https://  ", "https://user@vault", "https://vault?x=1", "https://vault#top", "https:///path",
                          "https://va ult", "https://vault\\x", "https:///", "https://vault:99999",
                          "https://[::1"}) {
    auto r = gate_url_from_vault_url(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().error.code, "PL-2000");
    EXPECT_EQ(r.error().message, "vault_url is not a clean https origin (got " + url + ")");
  }
  // The URL comes from the enrolment blob: quoted on the one error line,
  // without its line breaks or controls.
  struct Flattened {
    std::string url, shown, message;
  };
  // In the quoted URL, carriage return, line feed and tab each become one blank, so "\r\n\t" shows
  // as three blanks. ESC and the C1 byte pair are dropped, while the "[2J" after ESC stays as
  // text.
  for (const Flattened& c : std::initializer_list<Flattened>{
           {"http://x\nPL-0000: forged\x1b[2J", "http://x PL-0000: forged[2J", "vault_url must be https://"},
           {"https://v@x\r\n\tPL-0000: forged\xc2\x9b", "https://v@x   PL-0000: forged",
            "vault_url is not a clean https origin"}}) {
    auto r = gate_url_from_vault_url(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message, c.message + " (got " + c.shown + ")");
  }
}

// In these cases PL-2020 fails over with or without a message. PL-2047 fails over only on a
// refused handshake, the lower-case phrase "dark gate", or HTTP 502, 503 or 504. HTTP 500, a
// capitalised "Dark Gate", and the other codes shown stay with the primary.
TEST(Failover, DecidedByCodeOrDisplayedText) {
  struct Case {
    CliError error;
    bool fail_over;
  };
  for (const Case& c : std::initializer_list<Case>{
           {make_error(err::PL_2020, "POST /gate: Connection refused"), true},
           {make_error(err::PL_2020), true},
           {make_error(err::PL_2047, "gate refused the handshake (HTTP 301) — wrong pubkey or dark gate"), true},
           {make_error(err::PL_2047, "gate error E: node is a dark gate now"), true},
           {make_error(err::PL_2047, "gate error E: upstream said HTTP 503"), true},
           {make_error(err::PL_2047, "gate error E: HTTP 502"), true},
           {make_error(err::PL_2047, "gate error E: HTTP 504"), true},
           {make_error(err::PL_2047, "gate error E: HTTP 500"), false},
           {make_error(err::PL_2047, "gate error E: Dark Gate"), false},
           {make_error(err::PL_2047, "msg2 not base64: Invalid padding."), false},
           {make_error(err::PL_2021, "read msg2: invalid utf-8 sequence of 1 bytes from index 0"), false},
           {make_error(err::PL_2110, "request is 6290207 bytes, the gate takes at most 6290206"), false},
       }) {
    EXPECT_EQ(should_fail_over(c.error), c.fail_over) << format_cli_error(c.error);
  }
}

// The fate of the primary's attempt against whether the call may be made
// twice: a create goes to the replica only when the primary cannot have
// stored it, and never where a repeatable call would not go.
TEST(Failover, ACallThatMustNotRunTwiceFollowsOnlyWhenThePrimaryCannotHaveRunIt) {
  using R = AttemptReach;
  // These errors pair with a reach in the table below. The same error can fail over or not,
  // depending on how far the primary's attempt got.
  const CliError no_answer = make_error(err::PL_2020, "POST /gate: Operation timed out");
  const auto refused = [](int status) {
    return make_error(err::PL_2047,
                      "gate refused the handshake (HTTP " + std::to_string(status) + ") — wrong pubkey or dark gate");
  };
  const CliError dark_reply = make_error(err::PL_2047, "gate error E: this node is a dark gate");
  const CliError no_such = make_error(err::PL_2047, "gate error NOT_FOUND: no such entry");
  const CliError unreadable = make_error(err::PL_2021, "read msg2: invalid utf-8 sequence of 1 bytes from index 0");
  struct Case {
    const char* name;
    FailedAttempt primary;
    bool repeatable_fails_over;
    bool once_only_fails_over;
  };
  // A once-only call fails over only where the reach is not_sent or refused and the error would
  // fail over anyway. An unknown reach, as in "502: maybe passed on", stops it, because the
  // primary may have run the call.
  for (const Case& c : std::initializer_list<Case>{
           {"nothing sent", {no_answer, R::not_sent}, true, true},
           {"sent, no answer", {no_answer, R::unknown}, true, false},
           {"503: not served", {refused(503), R::refused}, true, true},
           {"502: maybe passed on", {refused(502), R::unknown}, true, false},
           {"dark gate reply", {dark_reply, R::refused}, true, true},
           {"the vault's refusal", {no_such, R::refused}, false, false},
           {"unreadable after a 2xx", {unreadable, R::unknown}, false, false},
           {"refused locally", {make_error(err::PL_2110, "request is 6290207 bytes"), R::not_sent}, false, false},
       }) {
    EXPECT_EQ(fails_over(c.primary, Repeatability::repeatable), c.repeatable_fails_over) << c.name;
    EXPECT_EQ(fails_over(c.primary, Repeatability::once_only), c.once_only_fails_over) << c.name;
    // For every row, the repeatable answer equals should_fail_over on the error alone, so reach
    // matters only to once-only calls.
    EXPECT_EQ(fails_over(c.primary, Repeatability::repeatable), should_fail_over(c.primary.error))
        << c.name << ": a repeatable call keeps the plain rule";
  }
}

// With reach unknown, a once-only call makes one attempt and prints no failover notice. It returns
// the primary's own error and reach unchanged.
TEST(Failover, AnUnansweredCreateEndsWithThePrimarysOwnFailure) {
  int attempts = 0;
  ::testing::internal::CaptureStderr();
  // The callback gets true when it is the replica's turn. The second argument says whether a
  // replica exists.
  auto r = call_with_failover(
      [&](bool) -> std::expected<nlohmann::json, FailedAttempt> {
        ++attempts;
        return std::unexpected(FailedAttempt{make_error(err::PL_2020, "POST /gate: Empty reply from server"),
                                             AttemptReach::unknown});
      },
      true, Repeatability::once_only);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(attempts, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(format_cli_error(r.error().error), "PL-2020: POST /gate: Empty reply from server");
  EXPECT_EQ(r.error().reach, AttemptReach::unknown);
}

// With no replica, or with an error that does not fail over, only the primary is tried and its
// error comes back. Otherwise the replica gets exactly one attempt, even though it fails with a
// PL-2020 error that would itself fail over.
TEST(Failover, OneReplicaAttemptAtMost) {
  struct Case {
    CliError primary;
    bool has_replica;
    int expected_attempts;
  };
  for (const Case& c : std::initializer_list<Case>{
           {make_error(err::PL_2020, "POST /gate: timeout"), true, 2},
           {make_error(err::PL_2020, "POST /gate: timeout"), false, 1},
           {make_error(err::PL_2047, "gate error X: no such entry"), true, 1},
       }) {
    std::vector<bool> attempts;
    ::testing::internal::CaptureStderr();
    auto r = call_with_failover(
        [&](bool replica) -> std::expected<nlohmann::json, FailedAttempt> {
          attempts.push_back(replica);
          return std::unexpected(FailedAttempt{replica ? make_error(err::PL_2020, "replica down") : c.primary,
                                               AttemptReach::unknown});
        },
        c.has_replica, Repeatability::repeatable);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(static_cast<int>(attempts.size()), c.expected_attempts);
    if (c.expected_attempts == 2) {
      // The primary always goes first; the replica follows and its failure is the one returned.
      // The notice line goes to stderr only when the replica is tried.
      EXPECT_EQ(attempts, (std::vector<bool>{false, true}));
      EXPECT_EQ(r.error().error.message, "replica down");
      EXPECT_EQ(err, "gate: primary unreachable, trying replica\n");
    } else {
      EXPECT_EQ(r.error().error.message, c.primary.message);
      EXPECT_EQ(err, "");
    }
  }
}

// The replica's failure tells how far the primary's attempt got, so that its
// caller can tell a refusal the primary may have caused from any other; a
// failure that did not fail over has no primary before it.
TEST(Failover, TheReplicasFailureCarriesThePrimarysReach) {
  // For each primary reach, the replica's failure keeps its own reach (refused) and records the
  // primary's reach beside it.
  for (AttemptReach reach : {AttemptReach::not_sent, AttemptReach::refused, AttemptReach::unknown}) {
    ::testing::internal::CaptureStderr();
    auto r = call_with_failover(
        [&](bool replica) -> std::expected<nlohmann::json, FailedAttempt> {
          if (!replica) return std::unexpected(FailedAttempt{make_error(err::PL_2020, "POST /gate: cut"), reach});
          return std::unexpected(
              FailedAttempt(make_error(err::PL_2047, "gate error not_found: gone"), AttemptReach::refused));
        },
        true, Repeatability::repeatable);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().primary_reach, reach);
    EXPECT_EQ(r.error().reach, AttemptReach::refused);
    EXPECT_EQ(r.error().error.message, "gate error not_found: gone");
  }

  // Without a replica there is no primary before the failure, so primary_reach stays empty.
  auto alone = call_with_failover(
      [](bool) -> std::expected<nlohmann::json, FailedAttempt> {
        return std::unexpected(FailedAttempt{make_error(err::PL_2020, "POST /gate: cut"), AttemptReach::unknown});
      },
      false, Repeatability::repeatable);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().primary_reach, std::nullopt);
}

// The callback's int converts to JSON, so the first call's 1 is the result. A primary success ends
// the call at one attempt, even for a once-only call that has a replica.
TEST(Failover, PrimarySuccessIsFinal) {
  int calls = 0;
  auto r = call_with_failover([&](bool) -> std::expected<nlohmann::json, FailedAttempt> { return ++calls; }, true,
                              Repeatability::once_only);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace pellucor
