/*
 * Builds the end-to-end fixture. Each enrol makes a fresh temporary HOME and CA file, then an
 * in-memory vault keyed by a new agent's L2 key. It adds one or two local gates that answer with
 * the shared node keys and pass requests to that vault, points the agent's hosts at them, and runs
 * `init` with a minted enrolment. run and options then start every CLI call in that HOME with a
 * fixed environment. sent_secret reads back what the vault received and decrypts it with the same
 * L2 key.
 */
#include "tests/support/enrolled_cli.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "crypto/field_keys.h"

namespace pellucor::testing {

namespace fs = std::filesystem;

// Its numbers must match quota_json below: 3/10 this minute, 40/200 this hour.
const std::string kQuotaLine =
    "read quota: 3/10 this minute, 40/200 this hour \u2014 every search and read counts; reaching the hourly "
    "limit twice locks this agent";

nlohmann::json quota_json() {
  return {{"minute_used", 3}, {"minute_limit", 10}, {"hour_used", 40}, {"hour_limit", 200}};
}

SeedEntry github_entry() {
  SeedEntry e;
  e.title = "GitHub";
  e.fields = {{"username", "octocat"}, {"password", "correct horse battery staple", "password", 2}};
  e.urls = {"https://github.com"};
  e.notes = "recovery codes in the safe";
  return e;
}

std::shared_ptr<const NodeKeyPair> shared_node_keys() {
  // A function-local static is made once, so every fixture in the program shares one pair. A
  // failed generation aborts the whole program, since there is no pair to hand out.
  static const std::shared_ptr<const NodeKeyPair> node = [] {
    auto pair = generate_node_key_pair();
    if (!pair) std::abort();
    return std::make_shared<const NodeKeyPair>(std::move(*pair));
  }();
  return node;
}

std::string EnrolledCli::file(const std::string& name, const std::string& content) const {
  const fs::path path = home_ / name;
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before its path is returned.
  std::ofstream(path, std::ios::binary) << content;
  return path.string();
}

std::string EnrolledCli::sent_secret(const std::string& label) const {
  const auto calls = vault_->calls();
  // The calls are walked newest first and only the newest "entry.upsert" is looked at. If that one
  // lacks a tier-2 field with this label, the answer is "<no field …>", even when an older upsert
  // has it.
  for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
    if (it->action != "entry.upsert") continue;
    for (const nlohmann::json& f : it->content["data"]["fields"]) {
      if (f.value("label", "") != label || f.value("tier", 0) != 2) continue;
      auto bytes = decode_hex_16_bytes(agent_.l2);
      if (!bytes) return "<no key>";
      auto plain = decrypt_field(L2Key(bytes->span()), label, f["value"].get<std::string>());
      return plain ? std::string(plain->view()) : "<undecryptable>";
    }
    return "<no field " + label + ">";
  }
  return "<no entry.upsert>";
}

// The gates go before HOME is removed. An empty home_ means enrol never got as far as mkdtemp.
void EnrolledCli::TearDown() {
  primary_.reset();
  gate_.reset();
  if (!home_.empty()) fs::remove_all(home_);
}

void EnrolledCli::start(bool replica) {
  // With replica false the gate is the primary and there is no replica.
  enrol(std::nullopt, replica ? Host::dead : Host::gate, replica ? Host::gate : Host::none);
}

void EnrolledCli::start_with_primary(GateFault fault, std::optional<GateFault> replica_fault) {
  enrol(std::move(fault), Host::primary, replica_fault ? Host::gate : Host::none,
        replica_fault.value_or(GateFault::none()));
}

// enrol may run again after SetUp has enrolled (start_with_primary from a test), so the earlier
// gates and HOME are dropped first.
void EnrolledCli::enrol(std::optional<GateFault> primary_fault, Host primary, Host replica, GateFault gate_fault) {
  primary_.reset();
  gate_.reset();
  if (!home_.empty()) fs::remove_all(home_);
  char tmpl[] = "/tmp/pellucor-cli-test-XXXXXX";
  // ASSERT_NE returns from enrol on failure. mkdtemp fills in the X's of tmpl in place.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  home_ = tmpl;
  ca_file_ = TestGate::write_ca_file(home_).string();

  auto node = shared_node_keys();
  // The vault needs the agent's L2 key, the agent the gate's port: the vault
  // is built first from a fresh agent, whose hosts are set after.
  agent_ = make_agent("127.0.0.1", node->channel_key_hex());
  vault_ = std::make_unique<TestVault>(agent_.l2);
  const auto serving = [&](GateFault fault) {
    TestGateOptions options;
    options.responder = noise_responder(node);
    options.vault = vault_->handler();
    options.trust_in_process = false;
    options.fault = std::move(fault);
    return std::make_unique<TestGate>(std::move(options));
  };
  gate_ = serving(std::move(gate_fault));
  if (primary_fault) primary_ = serving(std::move(*primary_fault));
  const auto host = [&](Host h) -> std::string {
    switch (h) {
      case Host::gate: return "127.0.0.1:" + std::to_string(gate_->port());
      case Host::primary: return "127.0.0.1:" + std::to_string(primary_->port());
      case Host::dead: return "127.0.0.1:1";  // nothing listens there
      case Host::none: break;
    }
    return {};
  };
  agent_.pop = host(primary);
  if (replica != Host::none) {
    agent_.replica_host = host(replica);
    // The replica gets the primary's public key, which fits because every gate here answers with
    // the same shared node keys.
    agent_.replica_pub = agent_.pop_pub;
  }
  // The check holds a copy of agent_ taken after its hosts are set. It returns nullopt when the
  // credential passes, otherwise the error text.
  vault_->set_credential_check([agent = agent_](const std::string& cred) -> std::optional<std::string> {
    auto checked = check_wire_credential(cred, agent);
    if (checked) return std::nullopt;
    return checked.error();
  });
  const auto enrolment = mint_enrolment(agent_);
  // init reads the blob and then the key, each as one line of stdin.
  auto r = run({"init"}, enrolment.blob + "\n" + enrolment.key + "\n");
  ASSERT_TRUE(r.exited_with(0)) << r.err;
}

test::RunResult EnrolledCli::run(std::vector<std::string> args, std::string stdin_data) {
  return test::run_process(options(std::move(args), std::move(stdin_data)));
}

test::RunOptions EnrolledCli::options(std::vector<std::string> args, std::string stdin_data) {
  test::RunOptions o = test::cli_options(std::move(args));
  o.stdin_data = std::move(stdin_data);
  o.env["HOME"] = home_.string();
  // Variables mapped to nullopt carry no value; the tmux test's shell_command skips such entries.
  o.env["XDG_CONFIG_HOME"] = std::nullopt;
  o.env["NO_COLOR"] = "1";
  o.env["SSL_CERT_FILE"] = ca_file_;
  o.env["SSL_CERT_DIR"] = std::nullopt;
  for (const char* proxy : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
    o.env[proxy] = std::nullopt;
  o.timeout = std::chrono::seconds(60);
  return o;
}

}  // namespace pellucor::testing
