// The proxy from the environment through the real binary: a value libcurl
// cannot use ends the command with one error line, its password hidden, and
// never turns into a direct connection to the vault.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/enrolled_cli.h"

namespace pellucor {
namespace {

class Proxy : public testing::EnrolledCli {
 protected:
  test::RunResult get_through(const std::string& variable, const std::string& proxy) {
    test::RunOptions o = options({"get", "GitHub"});
    o.env["NO_PROXY"] = std::nullopt;
    o.env["no_proxy"] = std::nullopt;
    o.env[variable] = proxy;
    return test::run_process(o);
  }
};

struct Unusable {
  std::string variable, proxy, shown, reason;
};

const std::vector<Unusable>& unusable_proxies() {
  static const std::vector<Unusable> cases = {
      {"HTTPS_PROXY", "http://%00@127.0.0.1:9", "http://%00@127.0.0.1:9",
       "its user name decodes to a control character"},
      {"https_proxy", "http://a%0D@127.0.0.1:9", "http://a%0D@127.0.0.1:9",
       "its user name decodes to a control character"},
      {"ALL_PROXY", "http://user%0A:s3cretpw@127.0.0.1:9", "http://user%0A:***@127.0.0.1:9",
       "its user name decodes to a control character"},
      {"HTTPS_PROXY", "http://user:s3cretpw@[::1", "http://user:***@[::1", "libcurl cannot read it as a URL"},
      {"HTTPS_PROXY", "http://user:s3cretpw@127.0.0.1:9\r\nPL-0000: forged",
       "http://user:***@127.0.0.1:9  PL-0000: forged", "libcurl cannot read it as a URL"},
  };
  return cases;
}

TEST_F(Proxy, AnUnusableProxyIsOneErrorLineAndNoDirectCall) {
  vault_->add_entry(testing::github_entry());
  for (const Unusable& c : unusable_proxies()) {
    auto r = get_through(c.variable, c.proxy);
    EXPECT_TRUE(r.exited_with(1)) << c.proxy << ": " << r.out;
    EXPECT_EQ(r.err, "PL-2020: POST /gate: proxy '" + c.shown + "' from " + c.variable +
                         " cannot be used: " + c.reason + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(actions().empty()) << "the vault was reached around the proxy";
}

TEST_F(Proxy, TheReplicaIsNotReachedAroundTheProxyEither) {
  start(true);
  vault_->add_entry(testing::github_entry());
  const Unusable& c = unusable_proxies().front();
  auto r = get_through(c.variable, c.proxy);
  EXPECT_TRUE(r.exited_with(1)) << r.out;
  EXPECT_EQ(r.err, "gate: primary unreachable, trying replica\nPL-2020: POST /gate: proxy '" + c.shown +
                       "' from " + c.variable + " cannot be used: " + c.reason + "\n");
  EXPECT_TRUE(actions().empty());
}

}  // namespace
}  // namespace pellucor
