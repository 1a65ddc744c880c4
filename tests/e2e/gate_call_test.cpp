// Whole gate calls against the local test gate with a real node behind it:
// every failure of the call produced by a gate fault, and the failover.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/errors.h"
#include "gate/transport.h"
#include "tests/support/gate_node.h"
#include "tests/support/test_gate.h"

namespace pellucor {
namespace {

using testing::GateFault;
using testing::TestGate;
using testing::TestGateOptions;
using testing::VaultReply;
using K = GateFault::Kind;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Credential sent with every call; the echo vault hands it back, and the failover tests check that
// the replica gets it unchanged.
const std::string kCred = "plt_test-credential";

// The vault echoes what it was asked.
VaultReply echo_vault(const std::string& action, const nlohmann::json& content, const std::string& cred) {
  // Echoing all three inputs lets a test compare the action, content and credential that reached
  // the vault with those the client sent.
  return VaultReply::success({{"action", action}, {"content", content}, {"cred", cred}});
}

// Every gate built here answers with the shared node key pair, the same one node_key() returns, so
// the handshake succeeds unless the chosen fault interferes; the default fault is none.
TestGateOptions node_gate(GateFault fault = {}, testing::VaultHandler vault = echo_vault) {
  return testing::node_gate_options(testing::shared_node_key_pair(), std::move(vault), std::move(fault));
}

// The env hook answers nullopt for every name, so the process's real environment cannot change how
// a call behaves; the deadline can be shortened for the timeout cases.
TransportOptions quiet(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  TransportOptions o;
  o.deadline = deadline;
  o.env = [](std::string_view) { return std::optional<std::string>(); };
  return o;
}

// Public key the client pins, drawn from the same shared pair as node_gate, so it always matches
// the gate under test.
std::vector<std::uint8_t> node_key() { return testing::shared_node_key_pair()->channel_key(); }

// Sends "search.query" with the given args; the timeout cases change only the deadline.
std::expected<nlohmann::json, CliError> call(const TestGate& gate, const nlohmann::json& args = {{"q", "x"}},
                                             std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  return gate_call(kCred, gate.gate_url(), node_key(), "search.query", args, quiet(deadline));
}

// Expected messages embed the debug text of crypto errors, so cases can compare the whole message
// with an exact string.
std::string debug_of(const PellucorError& e) { return format_pellucor_error_debug(e); }

class GateCall : public ::testing::Test {
 protected:
  // Trusted once for the suite so the HTTPS connection to every TestGate verifies.
  static void SetUpTestSuite() { TestGate::trust_test_ca(); }
};

TEST_F(GateCall, RoundTripCarriesActionCredentialAndContent) {
  TestGate gate(node_gate());
  nlohmann::json args = {{"q", "mail"}, {"exact", true}};
  auto r = call(gate, args);
  // The formatted error is streamed only when the assertion fails.
  ASSERT_TRUE(r) << format_cli_error(r.error());
  EXPECT_EQ((*r)["action"], "search.query");
  EXPECT_EQ((*r)["cred"], kCred);
  EXPECT_EQ((*r)["content"], args);
  // Exactly one recorded request shows the call went out once, with no retry.
  ASSERT_EQ(gate.requests().size(), 1u);
  EXPECT_EQ(gate.requests()[0].action, "search.query");
}

TEST_F(GateCall, EncodingsTheClientMustTake) {
  // Replies that are gzipped or end in a newline must still decode to the echoed result.
  for (GateFault fault : {GateFault::of(K::gzip), GateFault::of(K::trailing_newline)}) {
    TestGate gate(node_gate(fault));
    auto r = call(gate);
    ASSERT_TRUE(r) << format_cli_error(r.error());
    EXPECT_EQ((*r)["action"], "search.query");
  }
}

TEST_F(GateCall, NullResultAndNoContent) {
  // The vault checks that a nullptr argument reaches it as JSON null.
  TestGate gate(node_gate({}, [](const std::string&, const nlohmann::json& content, const std::string&) {
    EXPECT_TRUE(content.is_null());
    return VaultReply::success(nullptr);
  }));
  // Passing nullptr rather than the default args checks the no-content path end to end.
  auto r = gate_call(kCred, gate.gate_url(), node_key(), "system.ping", nullptr, quiet());
  ASSERT_TRUE(r) << format_cli_error(r.error());
  EXPECT_TRUE(r->is_null());
}

// Failures found before anything is sent.
TEST_F(GateCall, LocalRefusalsSendNothing) {
  TestGate gate(node_gate());
  auto key = node_key();

  // Same key with its last byte dropped; the refusal names both lengths.
  std::vector<std::uint8_t> short_key(key.begin(), key.end() - 1);
  auto r = gate_call(kCred, gate.gate_url(), short_key, "search.query", nullptr, quiet());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error.code, "PL-2047");
  EXPECT_EQ(r.error().message, "the responder key is 1248 bytes, a node public key is 1249");

  // An action starting with a capital letter is refused while the request is encoded.
  r = gate_call(kCred, gate.gate_url(), key, "Search.query", nullptr, quiet());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error.code, "PL-2047");
  EXPECT_EQ(r.error().message, "encode request: " + debug_of(err::PL_0004));

  // Zeroing the first 65 bytes keeps the length right but leaves a key the handshake refuses while
  // it builds message 1.
  std::vector<std::uint8_t> bad_point = key;
  std::fill(bad_point.begin(), bad_point.begin() + 65, 0);
  r = gate_call(kCred, gate.gate_url(), bad_point, "search.query", nullptr, quiet());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error.code, "PL-2047");
  EXPECT_EQ(r.error().message, "handshake msg1: " + debug_of(err::PL_0027));

  // A request one byte over the cap: marker + {"action":"entry.upsert","cred":"…","content":"…"}.
  const std::size_t overhead = 1 + std::string(R"({"action":"entry.upsert","cred":"","content":""})").size() + kCred.size();
  // The content length is the cap's overflow size minus the marker and the JSON wrapping, so the
  // encoded request is exactly 6290207 bytes; 'x' needs no JSON escaping, so the count holds.
  r = gate_call(kCred, gate.gate_url(), key, "entry.upsert", std::string(6290207 - overhead, 'x'), quiet());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error.code, "PL-2110");
  EXPECT_EQ(r.error().message, "request is 6290207 bytes, the gate takes at most 6290206");

  // All four refusals happened on the client: the gate recorded no request.
  EXPECT_TRUE(gate.requests().empty());
}

TEST_F(GateCall, EveryFailureOfTheExchange) {
  struct Case {
    const char* name;
    GateFault fault;
    std::string code;
    std::string message;  // exact, or a prefix when `prefix`
    bool prefix = false;
    std::chrono::milliseconds deadline = std::chrono::seconds(20);
  };
  // Shared start of the oversized and truncated messages; the underlying cause follows it.
  const std::string unreadable = "gate response over 11184920+ bytes or unreadable — refuse to buffer: ";
  // Each case names a fault the gate injects, the error code expected, and either the exact
  // message or its start.
  const std::vector<Case> cases = {
      {"no answer", GateFault::of(K::close_connection), "PL-2020", "POST /gate: ", true},
      {"no answer in time", GateFault::wait(K::delay, std::chrono::seconds(30)), "PL-2020", "POST /gate: ", true,
       std::chrono::milliseconds(400)},
      {"status", GateFault::http(503), "PL-2047",
       "gate refused the handshake (HTTP 503) — wrong pubkey or dark gate"},
      {"oversized", GateFault::body_of(MAX_GATE_REPLY_TEXT_BYTES + 1), "PL-2021", unreadable, true},
      {"truncated", GateFault::of(K::truncated_body), "PL-2021", unreadable, true},
      {"not utf-8", GateFault::of(K::not_utf8), "PL-2021",
       "read msg2: invalid utf-8 sequence of 1 bytes from index 4"},
      {"not base64", GateFault::of(K::not_base64), "PL-2047", "msg2 not base64: Invalid symbol 32, offset 4."},
      {"exact cap is read", GateFault::body_of(MAX_GATE_REPLY_TEXT_BYTES), "PL-2047", "open msg2: ", true},
      {"wrong handshake", GateFault::of(K::wrong_handshake), "PL-2047", "open msg2: " + debug_of(err::PL_0003)},
      {"wrong marker", GateFault::of(K::wrong_marker), "PL-2047", "decode reply: " + debug_of(err::PL_0004)},
      {"gate error", GateFault::error_reply("no such entry", "NOT_FOUND"), "PL-2047",
       "gate error NOT_FOUND: no such entry"},
  };
  // A fresh gate for each case, so one case's fault cannot leak into the next.
  for (const Case& c : cases) {
    TestGate gate(node_gate(c.fault));
    // The delay case passes a 400 ms deadline against a 30 s delay, so the client gives up first.
    auto r = call(gate, {{"q", "x"}}, c.deadline);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().error.code, c.code) << c.name;
    // Prefix cases end in a cause from a lower layer whose text may vary, so only the start is
    // compared, plus a check that something follows it.
    if (c.prefix) {
      EXPECT_THAT(r.error().message, StartsWith(c.message)) << c.name;
      EXPECT_GT(r.error().message.size(), c.message.size()) << c.name << ": the cause must follow";
    } else {
      EXPECT_EQ(r.error().message, c.message) << c.name;
    }
  }
}

TEST_F(GateCall, MissingFinalPaddingIsNotBase64) {
  // Pick a reply whose message 2 length is not a multiple of 3, so its base64 ends in '='.
  for (std::size_t extra = 0; extra < 3; ++extra) {
    // The lambda captures filler by reference; it runs while this pass's gate is alive, and each
    // pass makes the vault reply a different length.
    std::string filler(extra, 'f');
    // The unpadded fault strips the final '=' padding from the gate's base64 reply.
    TestGate gate(node_gate(GateFault::of(K::unpadded),
                            [&](const std::string&, const nlohmann::json&, const std::string&) {
                              return VaultReply::success(filler);
                            }));
    auto r = call(gate);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error.code, "PL-2047");
    EXPECT_THAT(r.error().message, StartsWith("msg2 not base64: "));
  }
}

// ---- failover ---------------------------------------------------------------

struct CallRun {
  // Outcome of the call with failover.
  std::expected<nlohmann::json, CliError> result;
  // Stderr captured during the call; the failover notice is printed there.
  std::string err;
};

// Builds an endpoint from a URL plus the first kChannelKeyLen bytes of the node key, copied into
// the fixed-size key array.
GateEndpoint endpoint(const std::string& gate_url) {
  GateEndpoint e{gate_url, {}};
  std::copy_n(node_key().begin(), kChannelKeyLen, e.channel_key.bytes.begin());
  return e;
}

// A null replica leaves rep empty, so the call has nowhere to fail over to.
CallRun with_failover(const std::string& primary_url, const TestGate* replica) {
  std::optional<GateEndpoint> rep;
  if (replica != nullptr) rep = endpoint(replica->gate_url());
  ::testing::internal::CaptureStderr();
  // "entry.get" is a read, so it can move on to the replica whenever the primary did not answer.
  auto r = gate_call_with_failover(kCred, endpoint(primary_url), rep, "entry.get", {{"id", "0011223344556677"}},
                                   quiet());
  return {std::move(r), ::testing::internal::GetCapturedStderr()};
}

struct AttemptRun {
  // On failure, the FailedAttempt also carries how far the request got.
  std::expected<nlohmann::json, FailedAttempt> result;
  std::string err;
};

// A create: an "entry.upsert" without an id, sent once only.
AttemptRun create_with_failover(const std::string& primary_url, const TestGate& replica,
                                std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  // The body has no id, which makes this upsert a create.
  const nlohmann::json body = {{"title", "Deploy Key"}, {"type", "credential"}};
  ::testing::internal::CaptureStderr();
  // Repeatability::once_only means the request is not sent to the replica if the primary may have
  // carried it out.
  auto r = attempt_with_failover(kCred, endpoint(primary_url), endpoint(replica.gate_url()), "entry.upsert", body,
                                 Repeatability::once_only, quiet(deadline));
  return {std::move(r), ::testing::internal::GetCapturedStderr()};
}

TEST_F(GateCall, FailoverOnRefusalDarkGateOrNoAnswer) {
  // Replica replies are tagged "from":"replica" and echo the credential, so a test can tell who
  // answered and what was sent.
  TestGate replica(node_gate({}, [](const std::string&, const nlohmann::json&, const std::string& cred) {
    return VaultReply::success({{"from", "replica"}, {"cred", cred}});
  }));
  // Port of a gate that is destroyed at the end of the block, used as the unreachable primary.
  int closed_port;
  {
    TestGate g(node_gate());
    closed_port = g.port();
  }
  struct Case {
    const char* name;
    std::optional<GateFault> fault;  // nullopt: nobody listens
  };
  // HTTP refusals, a dark gate, an upstream 502 carried in an error reply, and a primary with no
  // listener: every case must fail over.
  for (const Case& c : {Case{"503", GateFault::http(503)}, Case{"301", GateFault::http(301)},
                        Case{"429", GateFault::http(429)},
                        Case{"dark gate", GateFault::error_reply("this node is a dark gate")},
                        Case{"upstream 502", GateFault::error_reply("proxy said HTTP 502")},
                        Case{"unreachable", std::nullopt}}) {
    std::optional<TestGate> primary;
    // Defaults to the closed port; replaced when the case runs a faulty gate.
    std::string url = "https://127.0.0.1:" + std::to_string(closed_port) + "/gate";
    if (c.fault) {
      primary.emplace(node_gate(*c.fault));
      url = primary->gate_url();
    }
    CallRun run = with_failover(url, &replica);
    ASSERT_TRUE(run.result) << c.name << ": " << format_cli_error(run.result.error());
    EXPECT_EQ((*run.result)["from"], "replica") << c.name;
    EXPECT_EQ((*run.result)["cred"], kCred) << c.name << ": the same credential goes to the replica";
    // The failover notice appears exactly once, as the whole of stderr.
    EXPECT_EQ(run.err, "gate: primary unreachable, trying replica\n") << c.name;

    // None of these can have been carried out by the primary: a create moves on too.
    AttemptRun created = create_with_failover(url, replica);
    ASSERT_TRUE(created.result) << c.name << ": " << format_cli_error(created.result.error().error);
    EXPECT_EQ((*created.result)["from"], "replica") << c.name;
    EXPECT_EQ(created.err, "gate: primary unreachable, trying replica\n") << c.name;
  }
  // Six cases, each with one read and one create, give 12 requests at the replica.
  EXPECT_EQ(replica.requests().size(), 12u);
}

// Each of these faults comes after the primary answered, so the call must not move on to the
// replica.
TEST_F(GateCall, NoFailoverAfterAnAnswer) {
  TestGate replica(node_gate());
  for (GateFault fault : {GateFault::of(K::not_base64), GateFault::body_of(MAX_GATE_REPLY_TEXT_BYTES + 1),
                          GateFault::of(K::wrong_handshake), GateFault::error_reply("no such entry")}) {
    TestGate primary(node_gate(fault));
    CallRun run = with_failover(primary.gate_url(), &replica);
    ASSERT_FALSE(run.result);
    // PL-2020 is the no-answer code; none of these faults may end with it.
    EXPECT_FALSE(run.result.error().error.code == "PL-2020");
    // Empty stderr means no failover notice was printed.
    EXPECT_EQ(run.err, "");
  }
  EXPECT_TRUE(replica.requests().empty());
}

// A 504 from the primary triggers failover; what the replica returns is final, even when it is a
// refusal.
TEST_F(GateCall, ReplicaOutcomeIsFinal) {
  TestGate primary(node_gate(GateFault::http(504)));
  TestGate replica(node_gate(GateFault::error_reply("replica is a dark gate too")));
  CallRun run = with_failover(primary.gate_url(), &replica);
  ASSERT_FALSE(run.result);
  // An error_reply given only a message shows up with code GATE_FAULT.
  EXPECT_EQ(run.result.error().message, "gate error GATE_FAULT: replica is a dark gate too");
  EXPECT_EQ(run.err, "gate: primary unreachable, trying replica\n");
  EXPECT_EQ(primary.requests().size(), 1u);
  // One attempt at each gate and no third attempt.
  EXPECT_EQ(replica.requests().size(), 1u) << "no third attempt";

  // With no replica, the primary's refusal is returned as it came, and no notice is printed.
  CallRun alone = with_failover(primary.gate_url(), nullptr);
  ASSERT_FALSE(alone.result);
  EXPECT_EQ(alone.result.error().message, "gate refused the handshake (HTTP 504) — wrong pubkey or dark gate");
  EXPECT_EQ(alone.err, "");
}

// ---- a call that must not be carried out twice ------------------------------

TEST_F(GateCall, ACreateThePrimaryMayHaveCarriedOutIsNotSentAgain) {
  // The replica must never be reached in any of these cases.
  TestGate replica(node_gate());
  struct Case {
    const char* name;
    GateFault fault;
    std::string shown;  // the start of the primary's error, as displayed
    bool served;        // the primary's vault acted on the request
  };
  // Each case is a primary that may have acted (or not) and still gave no usable answer; every one
  // must end with reach unknown.
  for (const Case& c : std::initializer_list<Case>{
           {"served, then the connection dropped", GateFault::of(K::apply_then_close), "PL-2020: POST /gate: ", true},
           {"served, answered late", GateFault::wait(K::apply_then_delay, std::chrono::seconds(30)),
            "PL-2020: POST /gate: ", true},
           {"502", GateFault::http(502), "PL-2047: gate refused the handshake (HTTP 502)", false},
           {"504", GateFault::http(504), "PL-2047: gate refused the handshake (HTTP 504)", false},
           {"answer sealed for another", GateFault::of(K::wrong_handshake), "PL-2047: open msg2: ", true},
       }) {
    TestGate primary(node_gate(c.fault));
    // Long enough for the handshake under the sanitizers; the late answer is later still.
    AttemptRun run = create_with_failover(primary.gate_url(), replica, std::chrono::seconds(3));
    ASSERT_FALSE(run.result) << c.name;
    // Reach unknown is what keeps a once-only create from being sent to the replica.
    EXPECT_EQ(run.result.error().reach, AttemptReach::unknown) << c.name;
    EXPECT_THAT(format_cli_error(run.result.error().error), StartsWith(c.shown)) << c.name;
    EXPECT_EQ(run.err, "") << c.name << ": no failover";
    const auto seen = primary.requests();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    // A served request is recorded with its action; an empty action marks a request the vault did
    // not act on.
    EXPECT_EQ(seen[0].action, c.served ? "entry.upsert" : "") << c.name;
  }
  EXPECT_TRUE(replica.requests().empty());
}

// A create the replica may have carried out unanswered ends as unknown, for
// its caller to say so.
TEST_F(GateCall, AReplicaThatDropsACreateLeavesItsFateUnknown) {
  // The 503 from the primary sends the create to the replica, which then acts on it and drops the
  // connection.
  TestGate primary(node_gate(GateFault::http(503)));
  TestGate replica(node_gate(GateFault::of(K::apply_then_close)));
  AttemptRun run = create_with_failover(primary.gate_url(), replica);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().reach, AttemptReach::unknown);
  EXPECT_THAT(run.result.error().error.message, StartsWith("POST /gate: "));
  EXPECT_EQ(run.err, "gate: primary unreachable, trying replica\n");
  // The replica's vault carried out the create once, yet the caller only learns that its fate is
  // unknown.
  ASSERT_EQ(replica.requests().size(), 1u);
  EXPECT_EQ(replica.requests()[0].action, "entry.upsert");
}

// The vault's own error reply is an answer: it ends the attempt as refused,
// while an answer that does not read leaves the request's fate unknown.
TEST_F(GateCall, TheVaultsErrorReplyIsARefusal) {
  struct Case {
    GateFault fault;
    AttemptReach reach;
  };
  // Only the readable error reply counts as refused; the wrong marker and bad base64 leave the
  // fate unknown.
  for (const Case& c : {Case{GateFault::error_reply("no such entry", "NOT_FOUND"), AttemptReach::refused},
                        Case{GateFault::of(K::wrong_marker), AttemptReach::unknown},
                        Case{GateFault::of(K::not_base64), AttemptReach::unknown}}) {
    TestGate gate(node_gate(c.fault));
    // gate_call_attempt returns the FailedAttempt with its reach, with no failover around it.
    auto r = gate_call_attempt(kCred, gate.gate_url(), node_key(), "search.query", {{"q", "x"}}, quiet());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reach, c.reach) << format_cli_error(r.error().error);
  }
}

TEST_F(GateCall, TwoCallsBuildTheTrustStoreOnce) {
  TestGate gate(node_gate());
  ASSERT_TRUE(call(gate));
  // Pointers taken after the first call are compared after the second; equal pointers show the
  // store and the roots were built once and reused.
  X509_STORE* store = client_trust_store();
  const TrustedRoots* roots = &trusted_roots();
  ASSERT_TRUE(call(gate));
  EXPECT_EQ(client_trust_store(), store);
  EXPECT_EQ(&trusted_roots(), roots);
}

}  // namespace
}  // namespace pellucor
