#include "tests/support/test_vault.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "crypto/encoding.h"
#include "tests/support/json_text.h"

namespace pellucor::testing {

namespace {

using nlohmann::json;

L2Key l2_from_hex(std::string_view hex) {
  auto bytes = decode_hex_16_bytes(hex);
  if (!bytes) {
    std::fprintf(stderr, "test vault: the L2 key must be 32 hex digits\n");
    std::abort();
  }
  return L2Key(bytes->span());
}

VaultReply bad_request(std::string message) { return VaultReply::failure("BAD_REQUEST", std::move(message)); }
// The vault's answer for an id it does not hold.
VaultReply not_found(const std::string& id) { return VaultReply::failure("not_found", "no entry with id " + id); }

}  // namespace

TestVault::TestVault(const L2Key& l2) : l2_(l2) {}
TestVault::TestVault(std::string_view l2_hex) : l2_(l2_from_hex(l2_hex)) {}

std::string TestVault::next_id() {
  char id[17];
  std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(0x1e00000000000000ull + next_serial_++));
  return id;
}

std::string TestVault::encrypt(std::string_view label, std::string_view plaintext) const {
  auto ct = encrypt_field(l2_, label, plaintext);
  if (!ct) {
    std::fprintf(stderr, "test vault: cannot encrypt a field\n");
    std::abort();
  }
  return *ct;
}

std::string TestVault::add_entry(const SeedEntry& seed) {
  json fields = json::array();
  for (const SeedField& f : seed.fields) {
    const std::string value = f.tier == 2 && !f.raw && !f.value.empty() ? encrypt(f.label, f.value) : f.value;
    fields.push_back({{"label", f.label}, {"value", value}, {"kind", f.kind}, {"tier", f.tier}});
  }
  json data = {{"title", seed.title}, {"type", seed.type}, {"fields", std::move(fields)}};
  if (!seed.urls.empty()) data["urls"] = seed.urls;
  if (seed.notes) data["notes"] = seed.notes->empty() ? std::string() : encrypt("notes", *seed.notes);
  json entry = {{"title", seed.title}, {"type", seed.type}, {"data", std::move(data)}};
  std::lock_guard lock(mutex_);
  const std::string id = next_id();
  entry["entry_id"] = id;
  entries_.push_back({id, std::move(entry), seed.totp_seed});
  return id;
}

std::string TestVault::add_raw_entry(json entry) {
  std::lock_guard lock(mutex_);
  const std::string id = next_id();
  entry["entry_id"] = id;
  entries_.push_back({id, std::move(entry), std::nullopt});
  return id;
}

void TestVault::set_reply_shape(ReplyShape shape) {
  std::lock_guard lock(mutex_);
  shape_ = shape;
}

void TestVault::set_quota(std::optional<json> quota) {
  std::lock_guard lock(mutex_);
  quota_ = std::move(quota);
}

void TestVault::set_time(std::optional<std::int64_t> unix_seconds) {
  std::lock_guard lock(mutex_);
  time_ = unix_seconds;
}

void TestVault::set_credential_check(CredentialCheck check) {
  std::lock_guard lock(mutex_);
  credential_check_ = std::move(check);
}

void TestVault::on(std::string action, ActionHandler handler) {
  std::lock_guard lock(mutex_);
  extra_[std::move(action)] = std::move(handler);
}

VaultHandler TestVault::handler() {
  return [this](const std::string& action, const json& content, const std::string& cred) {
    const std::optional<json> concerned = entry(text_member(content, "id"));  // looked up before a delete
    VaultReply reply = answer(action, content, cred);
    if (reply.ok) audit_.record(action, content, concerned);
    return reply;
  };
}

std::vector<json> TestVault::entries() const {
  std::lock_guard lock(mutex_);
  std::vector<json> out;
  for (const Stored& s : entries_) out.push_back(s.entry);
  return out;
}

std::optional<json> TestVault::entry(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const Stored& s : entries_) {
    if (s.id == id) return s.entry;
  }
  return std::nullopt;
}

std::vector<VaultCall> TestVault::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> TestVault::actions() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const VaultCall& c : calls_) out.push_back(c.action);
  return out;
}

VaultReply TestVault::answer(const std::string& action, const json& content, const std::string& cred) {
  std::lock_guard lock(mutex_);
  calls_.push_back({action, content});
  if (credential_check_) {
    if (auto refusal = credential_check_(cred)) return VaultReply::failure("UNAUTHORIZED", *refusal);
  }
  if (auto it = extra_.find(action); it != extra_.end()) return it->second(content);
  if (action == "search.query") return search(content);
  if (action == "search.similar") return similar(content);
  if (action == "entry.get") return get(content);
  if (action == "entry.delete") return remove(content);
  if (action == "entry.upsert") return upsert(content);
  if (action == "ext.totp") return totp(content);
  if (action == "audit.list") return audit_.list(content);
  return VaultReply::failure("UNKNOWN_ACTION", "the test vault does not answer " + action);
}

VaultReply TestVault::search(const json& content) const {
  if (!content.is_object() || !content.contains("q") || !content["q"].is_string())
    return bad_request("search.query needs \"q\"");
  const std::string q = ascii_lower(content["q"].get<std::string>());
  const bool exact = content.value("exact", false);
  const std::optional<std::string> type =
      content.contains("type") ? std::optional(text_member(content, "type")) : std::nullopt;

  json hits = json::array();
  for (const Stored& s : entries_) {
    const std::string title = ascii_lower(text_member(s.entry, "title"));
    const bool match = exact ? title == q : title.find(q) != std::string::npos;
    if (!match) continue;
    if (type && text_member(s.entry, "type") != *type) continue;
    json hit = {{"entry_id", s.id}};
    if (s.entry.contains("title")) hit["title"] = s.entry["title"];
    if (s.entry.contains("type")) hit["type"] = s.entry["type"];
    hits.push_back(std::move(hit));
  }
  switch (shape_) {
    case ReplyShape::Bare:
      return VaultReply::success(std::move(hits));
    case ReplyShape::Wrapped: {
      json reply = {{"entries", std::move(hits)}};
      if (quota_) reply["quota"] = *quota_;
      return VaultReply::success(std::move(reply));
    }
    case ReplyShape::Count: {
      json titles = json::array();
      json matches = json::array();
      for (const json& h : hits) {
        titles.push_back(h.value("title", std::string()));
        matches.push_back({{"title", h.value("title", std::string())}, {"type", h.value("type", std::string())}});
      }
      json reply = {{"count", hits.size()}, {"titles", std::move(titles)}, {"matches", std::move(matches)}};
      if (quota_) reply["quota"] = *quota_;
      return VaultReply::success(std::move(reply));
    }
  }
  return bad_request("unknown reply shape");
}

VaultReply TestVault::get(const json& content) const {
  const std::string id = text_member(content, "id");
  for (const Stored& s : entries_) {
    if (s.id == id) return VaultReply::success(s.entry);
  }
  return not_found(id);
}

VaultReply TestVault::remove(const json& content) {
  const std::string id = text_member(content, "id");
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Stored& s) { return s.id == id; });
  if (it == entries_.end()) return not_found(id);
  entries_.erase(it);
  return VaultReply::success(json::object({{"deleted", true}}));
}

VaultReply TestVault::upsert(const json& content) {
  if (!content.is_object() || !content.contains("data") || !content["data"].is_object())
    return bad_request("entry.upsert needs \"data\"");
  json entry = {{"title", content.value("title", json())},
                {"type", content.value("type", json())},
                {"data", content["data"]}};
  if (content.contains("id")) {
    const std::string id = text_member(content, "id");
    for (Stored& s : entries_) {
      if (s.id != id) continue;
      entry["entry_id"] = id;
      s.entry = std::move(entry);
      return VaultReply::success(json::object({{"created", false}, {"entry_id", id}}));
    }
    return not_found(id);
  }
  const std::string id = next_id();
  entry["entry_id"] = id;
  entries_.push_back({id, std::move(entry), std::nullopt});
  return VaultReply::success(json::object({{"created", true}, {"entry_id", id}}));
}

VaultReply TestVault::totp(const json& content) const {
  const std::string id = text_member(content, "id");
  for (const Stored& s : entries_) {
    if (s.id != id) continue;
    if (!s.totp_seed) return VaultReply::failure("NO_TOTP", "entry has no TOTP seed");
    const std::int64_t now =
        time_ ? *time_
              : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
    return VaultReply::success(json::object({{"code", totp_code(*s.totp_seed, now)}, {"expires_in", 30 - now % 30}}));
  }
  return not_found(id);
}

void seed_demo_entries(TestVault& vault) {
  SeedEntry github("GitHub", "credential");
  github.fields = {{"username", "octocat"}, {"password", "correct horse battery staple", "password", 2}};
  github.urls = {"https://github.com/login"};
  github.notes = "recovery codes are in the office safe";
  github.totp_seed = std::vector<std::uint8_t>{'1', '2', '3', '4', '5', '6', '7', '8', '9', '0',
                                               '1', '2', '3', '4', '5', '6', '7', '8', '9', '0'};
  vault.add_entry(github);
  SeedEntry api("GitHub API", "api_key");
  api.fields = {{"token", "ghp_demo0000000000000000000000000000", "password", 2}};
  vault.add_entry(api);
  SeedEntry old("Old GitHub", "note");
  old.notes = "retired account";
  vault.add_entry(old);
}

std::string totp_code(const std::vector<std::uint8_t>& seed, std::int64_t unix_seconds) {
  std::uint64_t counter = static_cast<std::uint64_t>(unix_seconds / 30);
  std::array<std::uint8_t, 8> message{};
  for (int i = 7; i >= 0; --i) {
    message[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter & 0xFF);
    counter >>= 8;
  }
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha1(), seed.data(), static_cast<int>(seed.size()), message.data(), message.size(), mac.data(),
           &mac_len) == nullptr ||
      mac_len != 20) {
    std::fprintf(stderr, "test vault: HMAC-SHA1 failed\n");
    std::abort();
  }
  const std::size_t offset = mac[19] & 0x0F;
  const std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24) |
                               (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                               (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  char code[7];
  std::snprintf(code, sizeof code, "%06u", binary % 1000000u);
  return code;
}

}  // namespace pellucor::testing
