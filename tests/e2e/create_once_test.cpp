// A create is sent once. When the primary may have stored the entry and its
// answer was lost (the connection dropped, or the answer came after the
// deadline), put, note create and memory create end with the primary's error
// and the advice to look before trying again, and the replica is not asked to
// store it a second time. Reads and rewrites by id still fail over, and so
// does a create the primary turned away. The primary and the replica serve one
// vault, so its entries count what both stored.
//
// A delete fails over whatever became of the primary's attempt: when that
// attempt was carried out unanswered, the replica no longer finds the entry
// or fails in a way of its own, and the error says that the first attempt
// may have deleted it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "gate/entry_ops.h"
#include "tests/support/enrolled_cli.h"

namespace pellucor {
namespace {

using testing::GateFault;
using testing::SeedEntry;
using K = GateFault::Kind;
using ::testing::EndsWith;
using ::testing::StartsWith;

const std::string kFailover = "gate: primary unreachable, trying replica\n";

// The primary serves the request, then drops the connection unanswered.
GateFault dropped() { return GateFault::of(K::apply_then_close); }
// The primary serves the request and answers after the client's deadline
// (20 seconds); the gate's stop cuts the wait short.
GateFault late() { return GateFault::wait(K::apply_then_delay, std::chrono::seconds(40)); }

class CreateOnce : public testing::EnrolledCli {
 protected:
  void SetUp() override {}  // every test chooses its own primary

  // The create of each command, as the user types it.
  std::vector<std::string> create(const std::string& command) {
    if (command == "put") return {"put", "credential", "Deploy Key", "--username", "deploy"};
    return {command, "create", "--summary-file", file("summary", "Deploy Key\n"), "--content-file",
            file("content", "steps")};
  }

  // The one error line of a create whose fate is unknown: the primary's own
  // failure, then the advice, and no failover.
  static void expect_may_have_been_created(const test::RunResult& r, const std::string& start) {
    EXPECT_TRUE(r.exited_with(1)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith(start));
    EXPECT_THAT(r.err, EndsWith(std::string(kMayHaveBeenCreated) + "\n"));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
};

TEST_F(CreateOnce, AnUnansweredCreateIsNotSentToTheReplica) {
  struct Case {
    const char* command;
    GateFault fault;
  };
  for (const Case& c : {Case{"put", dropped()}, Case{"put", late()}, Case{"note", dropped()},
                        Case{"memory", dropped()}}) {
    SCOPED_TRACE(std::string(c.command) + (c.fault.kind == K::apply_then_close ? ", dropped" : ", late"));
    start_with_primary(c.fault, GateFault::none());
    auto r = run(create(c.command));
    expect_may_have_been_created(r, "PL-2020: POST /gate: ");
    EXPECT_EQ(vault_->entries().size(), 1u) << "stored by the primary alone";
    EXPECT_TRUE(gate_->requests().empty()) << "the replica was asked";
  }
}

TEST_F(CreateOnce, WithoutAReplicaTheUnansweredCreateSaysSoToo) {
  for (GateFault fault : {dropped(), late()}) {
    start_with_primary(fault, std::nullopt);
    auto r = run(create("put"));
    expect_may_have_been_created(r, "PL-2020: POST /gate: ");
    EXPECT_EQ(vault_->entries().size(), 1u);
  }
}

// A status that says the request was not served lets the create go to the
// replica; one a gateway may give after passing the request on does not.
TEST_F(CreateOnce, TheStatusDecidesWhetherARefusedCreateMovesOn) {
  start_with_primary(GateFault::http(503), GateFault::none());
  auto moved = run(create("put"));
  ASSERT_TRUE(moved.exited_with(0)) << moved.err;
  EXPECT_EQ(moved.out, "OK: Created: Deploy Key\n");
  EXPECT_EQ(moved.err, kFailover);
  EXPECT_EQ(vault_->entries().size(), 1u);
  EXPECT_EQ(gate_->requests().size(), 1u);

  start_with_primary(GateFault::http(502), GateFault::none());
  auto stayed = run(create("put"));
  expect_may_have_been_created(
      stayed, "PL-2047: gate refused the handshake (HTTP 502) \u2014 wrong pubkey or dark gate \u2014 the entry");
  EXPECT_TRUE(gate_->requests().empty());
}

// A create that moved on to the replica and was lost there as well says so
// in the replica's error.
TEST_F(CreateOnce, AReplicaThatLosesTheAnswerGivesTheAdviceToo) {
  start_with_primary(GateFault::http(503), dropped());
  auto r = run(create("put"));
  ASSERT_THAT(r.err, StartsWith(kFailover));
  r.err.erase(0, kFailover.size());
  expect_may_have_been_created(r, "PL-2020: POST /gate: ");
  EXPECT_EQ(vault_->entries().size(), 1u) << "stored by the replica alone";
}

// Reading twice, or rewriting an entry by its id twice, harms nothing: the
// same faults still lead to the replica.
TEST_F(CreateOnce, ReadsAndRewritesStillFailOver) {
  start_with_primary(late(), GateFault::none());
  vault_->add_entry({"Deploy Key", "credential"});
  auto found = run({"find", "Deploy"});
  ASSERT_TRUE(found.exited_with(0)) << found.err;
  EXPECT_EQ(found.err, kFailover);
  EXPECT_THAT(found.out, ::testing::HasSubstr("Deploy Key"));

  start_with_primary(dropped(), GateFault::none());
  ASSERT_TRUE(run({"note", "create", "--summary-file", file("summary", "Runbook\n"), "--content-file",
                   file("content", "v1")})
                  .exited_with(1));
  ASSERT_EQ(vault_->entries().size(), 1u);
  auto shown = run({"note", "get", "Runbook"});
  ASSERT_TRUE(shown.exited_with(0)) << shown.err;
  EXPECT_EQ(shown.err, kFailover + kFailover);  // the search, then the fetch
  auto updated = run({"note", "update", "Runbook", "--content-file", file("content", "v2")});
  ASSERT_TRUE(updated.exited_with(0)) << updated.err;
  EXPECT_EQ(updated.out, "OK: Updated: Runbook\n");
  EXPECT_EQ(updated.err, kFailover + kFailover + kFailover);  // search, fetch, rewrite
  EXPECT_EQ(vault_->entries().size(), 1u);
}

class DeleteAfterALostAnswer : public testing::EnrolledCli {
 protected:
  void SetUp() override {}  // every test chooses its own primary

  struct Command {
    std::vector<std::string> args;
    std::string type;
    std::string deleted;    // the success line
    std::size_t calls = 0;  // the gate calls it makes: each fails over once from a primary that fails
  };
  static std::vector<Command> commands() {
    return {{{"delete", "Deploy Key"}, "credential", "OK: Deleted: Deploy Key\n", 2},
            {{"note", "delete", "Deploy Key"}, "note", "OK: Deleted.\n", 3},
            {{"memory", "delete", "Deploy Key"}, "memory", "OK: Deleted.\n", 3}};
  }

  std::string seed(const Command& c) {
    SeedEntry e("Deploy Key", c.type);
    e.fields = {{"summary", "Deploy Key", "text", 2}, {"status", "draft"}};
    return vault_->add_entry(e);
  }

  // The deletions the vault carried out (a refused one is not logged).
  std::size_t deletions() const {
    std::size_t n = 0;
    for (const auto& event : vault_->audit_log().events()) n += event.at("action") == "delete";
    return n;
  }

  static std::string failovers(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += kFailover;
    return out;
  }
};

TEST_F(DeleteAfterALostAnswer, TheReplicaNotFindingItSaysTheFirstAttemptMayHaveDeletedIt) {
  for (const Command& c : commands()) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    start_with_primary(dropped(), GateFault::none());
    const std::string id = seed(c);
    auto r = run(c.args);
    EXPECT_TRUE(r.exited_with(1)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, failovers(c.calls) + "PL-2047: gate error not_found: no entry with id " + id +
                         " \u2014 the first attempt may have deleted the entry: look with pellucor-cli find\n");
    EXPECT_FALSE(vault_->entry(id).has_value());
    EXPECT_EQ(deletions(), 1u) << "applied by the primary alone";
    ASSERT_FALSE(gate_->requests().empty());
    EXPECT_EQ(gate_->requests().back().action, "entry.delete") << "the replica was asked too";
  }
}

// Whatever the replica's failure, when the primary carried out the delete
// and its answer was lost, the entry is gone and the error says so: the
// replica's own words, then the advice.
TEST_F(DeleteAfterALostAnswer, AnyReplicaFailureAfterALostAnswerSaysTheFirstAttemptMayHaveDeletedIt) {
  struct Fault {
    const char* name;
    GateFault fault;  // the replica's, on the delete: it serves the search and the fetch before it
    std::string error;
  };
  const std::string refused = "PL-2047: gate refused the handshake (HTTP ";
  const Fault faults[] = {
      {"503", GateFault::http(503), refused + "503) \u2014 wrong pubkey or dark gate"},
      {"dark gate", GateFault::of(K::dark_gate), refused + "403) \u2014 wrong pubkey or dark gate"},
      {"closed unanswered", GateFault::of(K::close_connection), "PL-2020: POST /gate: "},
      {"the vault's error reply", GateFault::error_reply("deletes are paused", "busy"),
       "PL-2047: gate error busy: deletes are paused"},
      {"an answer that does not open", GateFault::of(K::wrong_handshake), "PL-2047: open msg2: "},
  };
  for (const Fault& f : faults) {
    for (const Command& c : commands()) {
      SCOPED_TRACE(std::string(f.name) + ", " + ::testing::PrintToString(c.args));
      start_with_primary(dropped(), f.fault.after(c.calls - 1));
      const std::string id = seed(c);
      auto r = run(c.args);
      EXPECT_TRUE(r.exited_with(1)) << r.err;
      EXPECT_EQ(r.out, "");
      ASSERT_THAT(r.err, StartsWith(failovers(c.calls)));
      const std::string line = r.err.substr(failovers(c.calls).size());
      EXPECT_THAT(line, StartsWith(f.error));
      EXPECT_THAT(line, EndsWith(std::string(kMayHaveBeenDeleted) + "\n"));
      EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
      EXPECT_FALSE(vault_->entry(id).has_value());
      EXPECT_EQ(deletions(), 1u) << "applied by the primary alone";
      EXPECT_EQ(gate_->requests().size(), c.calls) << "the replica was not asked to delete it";
    }
  }
}

// A primary that turned the delete away did not carry it out, so however the
// replica fails after it, the entry is still there and no advice follows.
TEST_F(DeleteAfterALostAnswer, AReplicaFailureAfterARefusalHasNoAdvice) {
  const Command c = commands()[0];
  start_with_primary(GateFault::http(503), GateFault::http(503).after(c.calls - 1));
  const std::string id = seed(c);
  auto r = run(c.args);
  EXPECT_TRUE(r.exited_with(1)) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            failovers(c.calls) + "PL-2047: gate refused the handshake (HTTP 503) \u2014 wrong pubkey or dark gate\n");
  EXPECT_TRUE(vault_->entry(id).has_value());
  EXPECT_EQ(deletions(), 0u);
}

// A primary that turned the delete away did not carry it out: the replica
// deletes the entry as if it were the primary.
TEST_F(DeleteAfterALostAnswer, ADeleteThePrimaryRefusedIsCarriedOutByTheReplica) {
  for (const Command& c : commands()) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    start_with_primary(GateFault::http(503), GateFault::none());
    const std::string id = seed(c);
    auto r = run(c.args);
    ASSERT_TRUE(r.exited_with(0)) << r.err;
    EXPECT_EQ(r.out, c.deleted);
    EXPECT_EQ(r.err, failovers(c.calls));
    EXPECT_FALSE(vault_->entry(id).has_value());
    EXPECT_EQ(deletions(), 1u);
  }
}

// Where the primary cannot have deleted the entry (nothing was sent, or it
// refused), or where no failover happened, the vault's not_found is the whole
// error line.
TEST_F(DeleteAfterALostAnswer, ANotFoundTheFirstAttemptCannotExplainIsUnchanged) {
  struct Case {
    const char* name;
    std::function<void()> start;
    std::size_t failovers;
  };
  const Case cases[] = {
      {"no replica", [this] { start(false); }, 0},
      {"primary down, nothing sent", [this] { start(true); }, 2},
      {"primary refused", [this] { start_with_primary(GateFault::http(503), GateFault::none()); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.start();
    const std::string id = seed(commands()[0]);
    // A vault that no longer holds the entry its search still finds.
    vault_->on("entry.delete", [](const nlohmann::json& content) {
      return testing::VaultReply::failure("not_found", "no entry with id " + content.at("id").get<std::string>());
    });
    auto r = run({"delete", "Deploy Key"});
    EXPECT_TRUE(r.exited_with(1)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, failovers(c.failovers) + "PL-2047: gate error not_found: no entry with id " + id + "\n");
    EXPECT_TRUE(vault_->entry(id).has_value());
  }
}

}  // namespace
}  // namespace pellucor
