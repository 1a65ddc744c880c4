// The HTTPS exchange with the gate, against the local test gate: status,
// body limits, encodings, timeouts, proxies, certificates and the failover.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "gate/transport.h"
#include "tests/support/test_gate.h"

namespace pellucor {
namespace {

using testing::GateFault;
using testing::TestGate;
using testing::TestGateOptions;
using K = GateFault::Kind;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kRefusal = " — wrong pubkey or dark gate";
const std::string kUnreadable = "gate response over 11184920+ bytes or unreadable — refuse to buffer: ";

TestGateOptions echo_gate(GateFault fault = {}) {
  TestGateOptions o;
  o.fault = std::move(fault);
  o.raw = [](const std::string& body) { return "echo:" + body; };
  return o;
}

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// No proxy from the test runner's own environment.
TransportOptions quiet(std::chrono::milliseconds deadline = std::chrono::seconds(20),
                       std::chrono::milliseconds connect = std::chrono::seconds(10)) {
  TransportOptions o;
  o.deadline = deadline;
  o.connect_timeout = connect;
  o.env = env_of({});
  return o;
}

class GateHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestGate::trust_test_ca(); }
};

TEST_F(GateHttp, PostsTheBodyAsPlainTextWithNoExtraHeaders) {
  TestGate gate(echo_gate());
  std::string body(5000, 'Q');  // large enough for libcurl to want "Expect: 100-continue"
  auto r = gate_http_post(gate.gate_url(), body, quiet());
  ASSERT_TRUE(r) << format_cli_error(r.error());
  EXPECT_EQ(*r, "echo:" + body);
  auto seen = gate.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/gate");
  EXPECT_EQ(seen[0].body_bytes, body.size());
  std::map<std::string, std::string> headers;
  for (auto& [k, v] : seen[0].headers) {
    std::string lower;
    for (char c : k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers[lower] = v;
  }
  EXPECT_EQ(headers["content-type"], "text/plain");
  EXPECT_EQ(headers["content-length"], "5000");
  EXPECT_EQ(headers["accept-encoding"], "gzip");
  EXPECT_EQ(headers.count("expect"), 0u);
  EXPECT_EQ(headers.count("accept"), 0u);
  EXPECT_EQ(headers.count("user-agent"), 0u);
  headers.erase("host");
  EXPECT_EQ(headers.size(), 3u);
}

TEST_F(GateHttp, StatusOutside2xxIsARefusalWithTheBodyUnread) {
  for (int status : {301, 302, 400, 403, 404, 500, 502, 503, 504}) {
    TestGate gate(echo_gate(GateFault::http(status)));
    auto r = gate_http_post(gate.gate_url(), "AAAA", quiet());
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error().error.code, "PL-2047");
    EXPECT_EQ(r.error().message, "gate refused the handshake (HTTP " + std::to_string(status) + ")" +
                                     std::string(kRefusal));
    EXPECT_EQ(gate.requests().size(), 1u) << "a redirect must not be followed";
  }
}

TEST_F(GateHttp, BodyCapIsExact) {
  {
    TestGate gate(echo_gate(GateFault::body_of(MAX_GATE_REPLY_TEXT_BYTES)));
    auto r = gate_http_post(gate.gate_url(), "AAAA", quiet());
    ASSERT_TRUE(r) << format_cli_error(r.error());
    EXPECT_EQ(r->size(), MAX_GATE_REPLY_TEXT_BYTES);
  }
  {
    TestGate gate(echo_gate(GateFault::body_of(MAX_GATE_REPLY_TEXT_BYTES + 1)));
    auto r = gate_http_post(gate.gate_url(), "AAAA", quiet());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error.code, "PL-2021");
    EXPECT_THAT(r.error().message, StartsWith(kUnreadable));
    EXPECT_GT(r.error().message.size(), kUnreadable.size()) << "the library's text follows";
  }
}

TEST_F(GateHttp, BrokenBodiesAreUnreadable) {
  for (GateFault fault : {GateFault::of(K::truncated_body),
                          GateFault::wait(K::stall_body, std::chrono::seconds(30))}) {
    TestGate gate(echo_gate(fault));
    // The deadline must outlast the TLS handshake and the headers even on a
    // loaded machine under the sanitizers, so that it ends the stalled body
    // rather than the exchange before any answer.
    auto r = gate_http_post(gate.gate_url(), std::string(1000, 'B'), quiet(std::chrono::seconds(3)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error.code, "PL-2021");
    EXPECT_THAT(r.error().message, StartsWith(kUnreadable));
  }
}

TEST_F(GateHttp, BodyMustBeUtf8) {
  TestGate gate(echo_gate(GateFault::of(K::not_utf8)));
  auto r = gate_http_post(gate.gate_url(), "AAAA", quiet());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error.code, "PL-2021");
  EXPECT_EQ(r.error().message, "read msg2: invalid utf-8 sequence of 1 bytes from index 4");
}

TEST_F(GateHttp, GzipBodyIsDecoded) {
  TestGate gate(echo_gate(GateFault::of(K::gzip)));
  std::string body(100000, 'Z');
  auto r = gate_http_post(gate.gate_url(), body, quiet());
  ASSERT_TRUE(r) << format_cli_error(r.error());
  EXPECT_EQ(*r, "echo:" + body);
}

TEST_F(GateHttp, NoAnswerIsUnreachable) {
  struct Case {
    const char* name;
    GateFault fault;
    std::string_view text;
  };
  for (const Case& c : {Case{"delay", GateFault::wait(K::delay, std::chrono::seconds(30)), "timed out"},
                        Case{"close", GateFault::of(K::close_connection), ""}}) {
    TestGate gate(echo_gate(c.fault));
    auto start = std::chrono::steady_clock::now();
    auto r = gate_http_post(gate.gate_url(), "AAAA", quiet(std::chrono::milliseconds(400)));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().error.code, "PL-2020") << c.name;
    EXPECT_THAT(r.error().message, StartsWith("POST /gate: ")) << c.name;
    EXPECT_THAT(r.error().message, HasSubstr(c.text)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
  }
}

TEST_F(GateHttp, TransportFailuresCarryTheLibraryText) {
  int closed_port;
  {
    TestGate gate(echo_gate());
    closed_port = gate.port();
  }
  auto r = gate_http_post("https://127.0.0.1:" + std::to_string(closed_port) + "/gate", "AAAA", quiet());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error.code, "PL-2020");
  EXPECT_THAT(r.error().message, StartsWith("POST /gate: "));
  EXPECT_GT(r.error().message.size(), 12u);

  auto bad = gate_http_post("https://[not a host/gate", "AAAA", quiet());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().error.code, "PL-2020");

  auto plain = gate_http_post("http://127.0.0.1:1/gate", "AAAA", quiet());
  ASSERT_FALSE(plain) << "only https is spoken";
  EXPECT_EQ(plain.error().error.code, "PL-2020");
}

TEST_F(GateHttp, CertificateOfAnUntrustedIssuerIsRefused) {
  TestGateOptions o = echo_gate();
  o.certificate = testing::GateCertificate::untrusted;
  TestGate gate(std::move(o));
  auto r = gate_http_post(gate.gate_url(), "AAAA", quiet());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error.code, "PL-2020");
  EXPECT_THAT(r.error().message, HasSubstr("certificate"));
  EXPECT_TRUE(gate.requests().empty()) << "nothing may be sent over an unverified connection";
}

TEST_F(GateHttp, HostNameIsVerified) {
  TestGate gate(echo_gate());
  // The certificate names 127.0.0.1 and localhost; the same server under
  // another name of this machine is refused.
  auto ok = gate_http_post("https://localhost:" + std::to_string(gate.port()) + "/gate", "AAAA", quiet());
  ASSERT_TRUE(ok) << format_cli_error(ok.error());
  auto r = gate_http_post("https://127.0.0.2:" + std::to_string(gate.port()) + "/gate", "AAAA", quiet());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error.code, "PL-2020");
}

TEST_F(GateHttp, ConnectTimeoutEndsTheCall) {
  // A listener whose accept queue is full never completes another handshake.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(c);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto start = std::chrono::steady_clock::now();
  auto r = gate_http_post("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/gate", "AAAA",
                          quiet(std::chrono::seconds(5), std::chrono::milliseconds(300)));
  auto took = std::chrono::steady_clock::now() - start;
  for (int c : fillers) ::close(c);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error.code, "PL-2020");
  EXPECT_THAT(r.error().message, StartsWith("POST /gate: "));
  EXPECT_LT(took, std::chrono::seconds(4)) << "the connect timeout, not the deadline, must end it";
}

// A forward proxy on 127.0.0.1 that records every request line; with
// `tunnel` it carries CONNECT through, otherwise it refuses with 403.
class RecordingProxy {
 public:
  explicit RecordingProxy(bool tunnel) : tunnel_(tunnel) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~RecordingProxy() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> lines() {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void run() {
    while (wait_readable(fd_)) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }
  void serve(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && wait_readable(c)) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard l(mu_);
      lines_.push_back(line);
    }
    if (!tunnel_ || !line.starts_with("CONNECT 127.0.0.1:")) {
      const char refusal[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
      ::send(c, refusal, sizeof refusal - 1, MSG_NOSIGNAL);
      return;
    }
    int port = std::atoi(line.c_str() + std::strlen("CONNECT 127.0.0.1:"));
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(up);
      return;
    }
    const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    ::send(c, ok, sizeof ok - 1, MSG_NOSIGNAL);
    pollfd p[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
    while (!stop_) {
      if (::poll(p, 2, 20) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || ::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) done = true;
      }
      if (done) break;
    }
    ::close(up);
  }

  bool tunnel_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(ProxyFromEnv, FirstSetVariableInOrderWins) {
  const std::vector<std::string> order = {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                          "http_proxy"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    std::map<std::string, std::string> vars;
    for (std::size_t j = i; j < order.size(); ++j) vars[order[j]] = "http://proxy-" + order[j];
    if (i > 0) vars[order[i - 1]] = "";  // an empty value counts as unset
    EXPECT_EQ(proxy_from_env(env_of(vars)), "http://proxy-" + order[i]);
  }
  EXPECT_EQ(proxy_from_env(env_of({})), "");
}

TEST_F(GateHttp, ProxyFromTheEnvironmentIsUsed) {
  TestGate gate(echo_gate());
  RecordingProxy tunnel(true);
  RecordingProxy refuser(false);
  const std::string target = "CONNECT 127.0.0.1:" + std::to_string(gate.port()) + " HTTP/1.1";

  // ALL_PROXY ranks above HTTPS_PROXY; and the tunnel carries the call through.
  auto o = quiet();
  o.env = env_of({{"ALL_PROXY", tunnel.url()}, {"HTTPS_PROXY", refuser.url()}});
  auto r = gate_http_post(gate.gate_url(), "AAAA", o);
  ASSERT_TRUE(r) << format_cli_error(r.error());
  EXPECT_EQ(*r, "echo:AAAA");
  EXPECT_THAT(tunnel.lines(), ::testing::ElementsAre(target));
  EXPECT_TRUE(refuser.lines().empty());

  // HTTP_PROXY serves https URLs too; a proxy's refusal is unreachable.
  o.env = env_of({{"HTTP_PROXY", refuser.url()}});
  auto refused = gate_http_post(gate.gate_url(), "AAAA", o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.code, "PL-2020");
  EXPECT_THAT(refuser.lines(), ::testing::ElementsAre(target));

  // NO_PROXY names hosts reached directly.
  for (std::string name : {"NO_PROXY", "no_proxy"}) {
    o.env = env_of({{"https_proxy", refuser.url()}, {name, "example.org,127.0.0.1"}});
    auto direct = gate_http_post(gate.gate_url(), "AAAA", o);
    ASSERT_TRUE(direct) << name << ": " << format_cli_error(direct.error());
  }
  EXPECT_EQ(refuser.lines().size(), 1u);
}

TEST(ProxyRefusal, LibcurlsOwnReadingOfTheProxyDecides) {
  const std::string user = "its user name decodes to a control character";
  const std::string syntax = "libcurl cannot read it as a URL";
  struct Case {
    std::string proxy;
    std::optional<std::string> reason;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"http://127.0.0.1:3128", std::nullopt},
           {"127.0.0.1:3128", std::nullopt},  // no scheme: http
           {"HTTPS://proxy.example:443/", std::nullopt},
           {"socks5h://proxy.example:1080", std::nullopt},
           {"http://user:s3cretpw@proxy.example:3128", std::nullopt},
           {"http://us%20er:p%40ss@proxy.example", std::nullopt},
           {"http://%00@127.0.0.1:9", user},
           {"http://a%0d@127.0.0.1:9", user},
           {"http://a%0A@127.0.0.1:9", user},
           {"http://a%09b:pw@127.0.0.1:9", user},
           {"http://user:pw%0d%0a@127.0.0.1:9", "its password decodes to a control character"},
           {"http://user:s3cretpw@[::1", syntax},
           {"http://127.0.0.1:9\r\nX-Forged: 1", syntax},
           {"http://127.0.0.1:99999", syntax},
           {"http://", syntax},
           {"ftp://proxy.example", "libcurl has no proxy of scheme \"ftp\""},
           {"ftp.example:21", "libcurl has no proxy of scheme \"ftp\""},  // the scheme guessed from the host
       }) {
    EXPECT_EQ(proxy_refusal(c.proxy), c.reason) << c.proxy;
  }
}

TEST(ProxyRefusal, RedactionHidesAnyPasswordAndKeepsOneLine) {
  struct Case {
    std::string proxy, shown;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"http://user:s3cretpw@[::1", "http://user:***@[::1"},
           {"http://user:s3cretpw@proxy:3128", "http://user:***@proxy:3128"},
           {"http://u:p@ss@proxy", "http://u:***@proxy"},
           {"http://u:pass/word@proxy", "http://u:***@proxy"},
           {"user:pw@proxy:3128", "user:***@proxy:3128"},
           {"u:p://x@proxy", "u:***@proxy"},
           {"http://u:pw\r\n@proxy", "http://u:***@proxy"},
           {"http://%00@127.0.0.1:9", "http://%00@127.0.0.1:9"},
           {"http://proxy:3128\r\nX", "http://proxy:3128  X"},
           {"http://proxy:3128/a@b", "http://proxy:***@b"},
       }) {
    EXPECT_EQ(redact_proxy_url(c.proxy), c.shown) << c.proxy;
  }
}

TEST_F(GateHttp, AProxyLibcurlCannotUseIsRefusedNeverBypassed) {
  TestGate gate(echo_gate());
  const std::string control = "' from HTTPS_PROXY cannot be used: its user name decodes to a control character";
  struct Case {
    std::string proxy, message;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"http://%00@127.0.0.1:9", "http://%00@127.0.0.1:9" + control},
           {"http://a%0d@127.0.0.1:9", "http://a%0d@127.0.0.1:9" + control},
           {"http://a%0a@127.0.0.1:9", "http://a%0a@127.0.0.1:9" + control},
           {"http://user:s3cretpw@[::1",
            "http://user:***@[::1' from HTTPS_PROXY cannot be used: libcurl cannot read it as a URL"},
           {"http://user:s3cretpw@127.0.0.1:9\r\nPL-0000: forged",
            "http://user:***@127.0.0.1:9  PL-0000: forged' from HTTPS_PROXY cannot be used: libcurl cannot read it "
            "as a URL"},
       }) {
    auto o = quiet();
    o.env = env_of({{"HTTPS_PROXY", c.proxy}});
    auto r = gate_http_post(gate.gate_url(), "AAAA", o);
    ASSERT_FALSE(r) << c.proxy << ": went through";
    EXPECT_EQ(r.error().error.code, "PL-2020");
    EXPECT_EQ(r.error().message, "POST /gate: proxy '" + c.message);
  }
  EXPECT_TRUE(gate.requests().empty()) << "a proxy that cannot be used is no licence to connect directly";

  // A host that NO_PROXY names is reached directly: libcurl would not use
  // the proxy for it, so there is nothing to refuse.
  auto o = quiet();
  o.env = env_of({{"HTTPS_PROXY", "http://%00@127.0.0.1:9"}, {"NO_PROXY", "example.org,127.0.0.1"}});
  auto direct = gate_http_post(gate.gate_url(), "AAAA", o);
  ASSERT_TRUE(direct) << format_cli_error(direct.error());
  EXPECT_EQ(gate.requests().size(), 1u);
}

// ---- how far a failed exchange got ------------------------------------------

// The reach of an exchange that must fail.
AttemptReach reach_of(const std::string& url, TransportOptions o) {
  auto r = gate_http_attempt(url, "AAAA", o);
  EXPECT_FALSE(r) << url << ": went through";
  return r ? AttemptReach::unknown : r.error().reach;
}

AttemptReach reach_through(const TestGate& gate, std::map<std::string, std::string> env,
                           std::chrono::milliseconds connect = std::chrono::seconds(10)) {
  auto o = quiet(std::chrono::seconds(20), connect);
  o.env = env_of(std::move(env));
  return reach_of(gate.gate_url(), o);
}

// Only where nothing of the request left may a call that must not run twice
// go elsewhere: every way of failing before the gate is reached says so,
// whatever the library counted on the way (a proxy's CONNECT is sent, and is
// no part of the request).
TEST_F(GateHttp, AFailureBeforeTheGateIsNotSent) {
  TestGate gate(echo_gate());
  TestGateOptions stranger = echo_gate();
  stranger.certificate = testing::GateCertificate::untrusted;
  TestGate untrusted(std::move(stranger));
  RecordingProxy refuser(false);
  int closed_port;
  {
    TestGate g(echo_gate());
    closed_port = g.port();
  }
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port);

  EXPECT_EQ(reach_of("https://" + closed + "/gate", quiet()), AttemptReach::not_sent) << "connection refused";
  EXPECT_EQ(reach_of(untrusted.gate_url(), quiet()), AttemptReach::not_sent) << "certificate refused";
  EXPECT_EQ(reach_of("https://[not a host/gate", quiet()), AttemptReach::not_sent) << "no URL";
  EXPECT_EQ(reach_through(gate, {{"HTTPS_PROXY", refuser.url()}}), AttemptReach::not_sent) << "CONNECT refused";
  EXPECT_EQ(reach_through(gate, {{"HTTPS_PROXY", "http://" + closed}}), AttemptReach::not_sent) << "no proxy there";
  // The refuser waits for an HTTP head that a SOCKS greeting never ends.
  EXPECT_EQ(reach_through(gate, {{"HTTPS_PROXY", "socks5://" + refuser.url().substr(7)}}, std::chrono::seconds(1)),
            AttemptReach::not_sent)
      << "a SOCKS proxy that never answers";
  EXPECT_EQ(reach_through(gate, {{"HTTPS_PROXY", "http://%00@127.0.0.1:9"}}), AttemptReach::not_sent)
      << "a proxy that cannot be used";
  EXPECT_EQ(refuser.lines().size(), 1u) << "the CONNECT reached the proxy";
  EXPECT_TRUE(gate.requests().empty());
  EXPECT_TRUE(untrusted.requests().empty());
}

// Once the request went out, only a status that says it was not served
// rules out that the gate carried it out.
TEST_F(GateHttp, AFailureAfterTheRequestWentOutIsRefusedOnlyByItsStatus) {
  struct Case {
    const char* name;
    GateFault fault;
    AttemptReach reach;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"301", GateFault::http(301), AttemptReach::refused},
           {"302", GateFault::http(302), AttemptReach::refused},
           {"400", GateFault::http(400), AttemptReach::refused},
           {"404", GateFault::http(404), AttemptReach::refused},
           {"429", GateFault::http(429), AttemptReach::refused},
           {"503", GateFault::http(503), AttemptReach::refused},
           {"500", GateFault::http(500), AttemptReach::unknown},
           {"502", GateFault::http(502), AttemptReach::unknown},
           {"504", GateFault::http(504), AttemptReach::unknown},
           {"507", GateFault::http(507), AttemptReach::unknown},
           {"no answer in time", GateFault::wait(K::delay, std::chrono::seconds(30)), AttemptReach::unknown},
           {"closed unanswered", GateFault::of(K::close_connection), AttemptReach::unknown},
           {"answered, then closed", GateFault::of(K::apply_then_close), AttemptReach::unknown},
           {"body cut short", GateFault::of(K::truncated_body), AttemptReach::unknown},
           {"body not UTF-8", GateFault::of(K::not_utf8), AttemptReach::unknown},
       }) {
    TestGate gate(echo_gate(c.fault));
    // Long enough for TLS under the sanitizers, short for the answer that never comes.
    EXPECT_EQ(reach_of(gate.gate_url(), quiet(std::chrono::seconds(2))), c.reach) << c.name;
  }
}

// ---- failover over the HTTP layer ------------------------------------------

// One attempt: the HTTP exchange against the primary or the replica gate.
std::expected<nlohmann::json, FailedAttempt> post_to(const std::string& url) {
  auto r = gate_http_attempt(url, "AAAA", quiet(std::chrono::seconds(5)));
  if (!r) return std::unexpected(r.error());
  return nlohmann::json(*r);
}

struct FailoverRun {
  std::expected<nlohmann::json, FailedAttempt> result;
  std::string stderr_text;
};

FailoverRun run_failover(const std::string& primary, const std::string* replica,
                         Repeatability repeat = Repeatability::repeatable) {
  ::testing::internal::CaptureStderr();
  auto r = call_with_failover([&](bool to_replica) { return post_to(to_replica ? *replica : primary); },
                              replica != nullptr, repeat);
  return {std::move(r), ::testing::internal::GetCapturedStderr()};
}

TEST_F(GateHttp, FailoverReachesTheReplicaOnRefusalOrNoAnswer) {
  TestGateOptions ro = echo_gate();
  ro.raw = [](const std::string&) { return std::string("from the replica"); };
  TestGate replica(std::move(ro));
  const std::string replica_url = replica.gate_url();
  int closed_port;
  {
    TestGate g(echo_gate());
    closed_port = g.port();
  }
  struct Case {
    const char* name;
    std::optional<GateFault> fault;  // nullopt: nobody listens
  };
  for (const Case& c : {Case{"503", GateFault::http(503)}, Case{"301", GateFault::http(301)},
                        Case{"404", GateFault::http(404)}, Case{"close", GateFault::of(K::close_connection)},
                        Case{"unreachable", std::nullopt}}) {
    std::optional<TestGate> primary;
    std::string url = "https://127.0.0.1:" + std::to_string(closed_port) + "/gate";
    if (c.fault) {
      primary.emplace(echo_gate(*c.fault));
      url = primary->gate_url();
    }
    auto run = run_failover(url, &replica_url);
    ASSERT_TRUE(run.result) << c.name << ": " << format_cli_error(run.result.error().error);
    EXPECT_EQ(*run.result, "from the replica") << c.name;
    EXPECT_EQ(run.stderr_text, "gate: primary unreachable, trying replica\n") << c.name;
  }
  EXPECT_EQ(replica.requests().size(), 5u);
}

TEST_F(GateHttp, NoFailoverAfterA2xxOrWithoutAReplica) {
  TestGate replica(echo_gate());
  const std::string replica_url = replica.gate_url();
  {
    TestGate primary(echo_gate(GateFault::of(K::not_utf8)));
    auto run = run_failover(primary.gate_url(), &replica_url);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().error.error.code, "PL-2021");
    EXPECT_EQ(run.stderr_text, "");
  }
  {
    TestGate primary(echo_gate(GateFault::http(503)));
    auto run = run_failover(primary.gate_url(), nullptr);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().error.message, "gate refused the handshake (HTTP 503)" + std::string(kRefusal));
    EXPECT_EQ(run.stderr_text, "");
  }
  EXPECT_TRUE(replica.requests().empty());
}

TEST_F(GateHttp, ReplicaErrorIsFinal) {
  TestGate primary(echo_gate(GateFault::http(502)));
  TestGate replica(echo_gate(GateFault::http(504)));
  const std::string replica_url = replica.gate_url();
  auto run = run_failover(primary.gate_url(), &replica_url);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().error.message, "gate refused the handshake (HTTP 504)" + std::string(kRefusal));
  EXPECT_EQ(run.stderr_text, "gate: primary unreachable, trying replica\n");
  EXPECT_EQ(primary.requests().size(), 1u);
  EXPECT_EQ(replica.requests().size(), 1u);
}

}  // namespace
}  // namespace pellucor
