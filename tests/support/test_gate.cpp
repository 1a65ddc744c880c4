#include "tests/support/test_gate.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "tests/support/x509_fixture.h"

namespace pellucor::testing {
namespace {

// Setup failures abort the process rather than throw, so a broken gate cannot be mistaken for a
// client error.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "test gate: %s\n", what.c_str());
  std::abort();
}

Key new_key() {
  Key k = new_p256_key();
  if (!k) die("cannot generate a P-256 key");
  return k;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  if (!add_extension(cert, issuer, nid, value)) die("cannot build a certificate extension");
}

// Issues a certificate for `key`; self-signed when `issuer` is null.
Cert issue(EVP_PKEY* key, const char* common_name, bool ca, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  X509* c = cert.get();
  // Version field 2 means an X.509 v3 certificate, which the extensions below require.
  X509_set_version(c, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the random serial positive as a DER INTEGER.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  // Valid from one hour before now until seven days after.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7 * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Pellucor test gate"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  // When self-signed, the issuer name is the subject's own and the certificate's own key signs it.
  X509* signer = issuer != nullptr ? issuer : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  if (ca) {
    add_ext(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(c, signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c, signer, NID_key_usage, "critical,digitalSignature");
    add_ext(c, signer, NID_ext_key_usage, "serverAuth");
    add_ext(c, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    // keyid:always needs the issuer's subject key identifier, which the CA branch always adds.
    add_ext(c, signer, NID_authority_key_identifier, "keyid:always");
  }
  if (X509_sign(c, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) die("cannot sign a certificate");
  return cert;
}

struct Authority {
  Key key;
  Cert cert;
  std::string pem;
};

Authority make_authority(const char* name) {
  Authority a;
  a.key = new_key();
  a.cert = issue(a.key.get(), name, true, nullptr, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  // data points into the BIO's buffer, so it is copied into pem before the BIO is freed.
  PEM_write_bio_X509(bio, a.cert.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  a.pem.assign(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return a;
}

const Authority& process_ca() {
  // A function-local static: initialised once, even across threads, so every gate in the process
  // shares one CA.
  static const Authority ca = make_authority("Pellucor test CA");
  return ca;
}

void trust_process_ca_once() {
  static std::once_flag once;
  // SSL_CERT_FILE is set once per process, pointing OpenSSL's default verify file at the test CA.
  // SSL_CERT_DIR is removed so a directory named by the environment is not searched.
  std::call_once(once, [] {
    char tmpl[] = "/tmp/pellucor-test-ca-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) die("cannot make a temporary folder");
    auto path = TestGate::write_ca_file(dir);
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
  });
}

std::string gzip(const std::string& in) {
  z_stream z{};
  // A windowBits of 15 + 16 makes deflate write a gzip header and trailer instead of a zlib
  // wrapper.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) die("zlib");
  // The buffer is sized from deflateBound plus slack, so a single Z_FINISH call has to end the
  // stream; anything else aborts.
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) die("zlib deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The value of the Content-Length header in a request head; 0 without one.
std::size_t content_length_of(std::string_view head) {
  // Lowercasing makes the header name match in any case. The leading \r\n means only a header line
  // matches, never the request line.
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of "\r\ncontent-length:". strtoull skips the space after it, so
  // "Content-Length: 12" gives 12.
  return static_cast<std::size_t>(std::strtoull(lower.c_str() + at + 17, nullptr, 10));
}

// The server that answers nothing: it completes TLS, reads the whole request,
// hands its body over and closes. Only these faults act below the HTTP layer.
// A request the fault spares gets the whole answer the handler gives back
// (head and body), sent before the connection closes.
class SilentServer : public httplib::SSLServer {
 public:
  using Handler = std::function<std::optional<std::string>(const std::string& body)>;
  SilentServer(X509* cert, EVP_PKEY* key, Handler on_request)
      : httplib::SSLServer(cert, key), on_request_(std::move(on_request)) {}

 private:
  bool process_and_close_socket(socket_t sock) override {
    // A 2 s receive timeout keeps SSL_read from blocking for ever on a client that stops sending.
    timeval tv{2, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ssl_context());
    if (ssl != nullptr) {
      SSL_set_fd(ssl, sock);
      if (SSL_accept(ssl) == 1) {
        std::string seen;
        char buf[4096];
        std::size_t head = std::string::npos;  // where the body starts, once the head is in
        std::size_t end = std::string::npos;   // where the request ends
        // Reading stops at 16 MiB whatever the request claims.
        while (seen.size() < (16u << 20)) {
          // The head is located once. Until then `end` is npos, so the size check never stops the
          // loop early.
          if (head == std::string::npos && seen.find("\r\n\r\n") != std::string::npos) {
            head = seen.find("\r\n\r\n") + 4;
            end = head + content_length_of(std::string_view(seen).substr(0, head));
          }
          if (seen.size() >= end) break;
          int n = SSL_read(ssl, buf, sizeof buf);
          // A closed connection or read error ends reading. A request still short of `end` then
          // hands the handler an empty body.
          if (n <= 0) break;
          seen.append(buf, static_cast<std::size_t>(n));
        }
        // A request cut short is seen, with no body to serve.
        const std::optional<std::string> answer =
            on_request_(seen.size() >= end ? seen.substr(head, end - head) : std::string());
        // With no answer nothing is written and no TLS shutdown is sent, so the client sees the
        // connection simply drop.
        for (std::size_t sent = 0; answer && sent < answer->size();) {
          const int n = SSL_write(ssl, answer->data() + sent, static_cast<int>(answer->size() - sent));
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        if (answer) SSL_shutdown(ssl);
      }
      SSL_free(ssl);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }
  Handler on_request_;
};

}  // namespace

std::string base64_text(std::span<const std::uint8_t> bytes) {
  // Every 3 input bytes, counting a last partial group, become 4 characters, e.g. 4 bytes give 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_bytes(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padded positions as decoded bytes. A 4-character text with one '='
  // gives 3 there and 2 after pad is taken off.
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::optional<GateFault> parse_fault(std::string_view text) {
  using K = GateFault::Kind;
  // Example: "delay:250" gives word "delay" and arg "250", hence a 250 ms delay fault;
  // "status:404" gives an HTTP 404 fault.
  std::string_view word = text.substr(0, text.find(':'));
  std::string arg = text.find(':') == std::string_view::npos ? std::string() : std::string(text.substr(word.size() + 1));
  auto number = [&]() -> std::optional<long> {
    if (arg.empty()) return std::nullopt;
    char* end = nullptr;
    long v = std::strtol(arg.c_str(), &end, 10);
    // The whole argument must be digits; trailing text or a negative value is rejected.
    if (*end != '\0' || v < 0) return std::nullopt;
    return v;
  };
  if (word == "none") return GateFault::none();
  if (word == "status") {
    auto n = number();
    if (!n || *n < 100 || *n > 999) return std::nullopt;
    return GateFault::http(static_cast<int>(*n));
  }
  // gate-error takes the raw text after the colon, which may be empty.
  if (word == "gate-error") return GateFault::error_reply(arg);
  if (word == "body") {
    auto n = number();
    if (!n) return std::nullopt;
    return GateFault::body_of(static_cast<std::size_t>(*n));
  }
  static const std::pair<std::string_view, K> waits[] = {
      {"delay", K::delay}, {"stall", K::stall_body}, {"apply-delay", K::apply_then_delay}};
  for (const auto& [name, kind] : waits) {
    if (word != name) continue;
    auto n = number();
    if (!n) return std::nullopt;
    return GateFault::wait(kind, std::chrono::milliseconds(*n));
  }
  static const std::pair<std::string_view, K> plain[] = {
      {"not-base64", K::not_base64}, {"unpadded", K::unpadded}, {"newline", K::trailing_newline},
      {"not-utf8", K::not_utf8},         {"truncated", K::truncated_body},
      {"wrong-handshake", K::wrong_handshake}, {"wrong-marker", K::wrong_marker}, {"gzip", K::gzip},
      {"close", K::close_connection}, {"apply-close", K::apply_then_close}};
  for (const auto& [name, kind] : plain) {
    // These faults take no argument, so e.g. "gzip:1" is rejected, as is any unknown word.
    if (word == name && arg.empty()) return GateFault::of(kind);
  }
  return std::nullopt;
}

struct TestGate::Impl {
  TestGateOptions options;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<SeenRequest> seen;
  std::size_t arrived = 0;  // requests so far, for the fault's spared ones

  // The fault that bends the request that has just arrived: none for the
  // ones it spares.
  GateFault fault_for_next() {
    std::lock_guard lock(mu);
    // The count is taken under mu, so concurrent requests get distinct numbers. With spared 2,
    // requests 0 and 1 get none and the fault applies from request 2 on.
    return arrived++ < options.fault.spared ? GateFault::none() : options.fault;
  }

  // Waits `d` or until the gate stops; true when the full time passed.
  bool wait_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // The predicate form returns true when stopping became true, so stop() cuts every wait short
    // and the function returns false.
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }

  void record(SeenRequest r) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(r));
  }

  // The vault and Noise layers: request body text to answer text. Sets
  // `status` when the handshake does not open.
  std::string answer(const GateFault& fault, const std::string& body, int& status, std::string& action) {
    using K = GateFault::Kind;
    // A raw handler replaces the handshake and vault layers entirely; handle's later body changes
    // still apply to its result.
    if (options.raw) return options.raw(body);
    if (!options.responder) {
      status = 501;
      return "this test gate has no responder";
    }
    auto msg1 = base64_bytes(body);
    std::optional<ResponderSession> session;
    // A body that is not base64, or the dark_gate fault, leaves no session, so the reply is 403.
    if (msg1 && fault.kind != K::dark_gate) session = options.responder(*msg1);
    if (!session) {
      status = 403;
      return "handshake refused";
    }
    VaultReply reply = VaultReply::failure("NO_VAULT", "no vault behind this test gate");
    const auto& payload = session->request_payload;
    // The request's plaintext must start with a 0x10 byte, followed by the JSON request.
    if (payload.empty() || payload[0] != 0x10) {
      reply = VaultReply::failure("BAD_FRAME", "request frame marker is not 0x10");
    } else {
      try {
        // Malformed JSON, or a field of the wrong type, throws and becomes a BAD_REQUEST reply
        // instead of a failed request.
        auto request = nlohmann::json::parse(payload.begin() + 1, payload.end());
        action = request.value("action", std::string());
        std::string cred = request.value("cred", std::string());
        nlohmann::json content = request.contains("content") ? request["content"] : nlohmann::json();
        // gate_error replaces the vault's reply only after the request is parsed, so the action is
        // still recorded.
        if (fault.kind == K::gate_error)
          reply = VaultReply::failure(fault.code, fault.message);
        else if (options.vault)
          reply = options.vault(action, content, cred);
      } catch (const std::exception& e) {
        reply = VaultReply::failure("BAD_REQUEST", e.what());
      }
    }
    // The reply is {"ok":true,"result":...}, with result left out when null, or
    // {"ok":false,"error":{"code":...,"message":...}}.
    nlohmann::json doc = {{"ok", reply.ok}};
    if (reply.ok && !reply.result.is_null()) doc["result"] = reply.result;
    if (!reply.ok) doc["error"] = {{"code", reply.code}, {"message", reply.message}};
    std::string text = doc.dump();
    std::vector<std::uint8_t> plain;
    plain.reserve(text.size() + 1);
    // wrong_marker changes only the leading byte; the JSON after it stays valid.
    plain.push_back(fault.kind == K::wrong_marker ? 0x11 : 0x10);
    plain.insert(plain.end(), text.begin(), text.end());
    std::vector<std::uint8_t> msg2;
    if (fault.kind == K::wrong_handshake && session->seal_for_another_handshake) {
      msg2 = session->seal_for_another_handshake(plain);
    } else {
      msg2 = session->seal_reply(plain);
      if (fault.kind == K::wrong_handshake) {
        // No other handshake at hand: flip the sealed reply so no key of
        // this handshake opens it.
        for (std::size_t i = 65; i < msg2.size(); ++i) msg2[i] ^= 0x5A;
      }
    }
    return base64_text(msg2);
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    using K = GateFault::Kind;
    const GateFault f = fault_for_next();
    // Headers and action are left empty here and filled below, the action by answer.
    SeenRequest r{req.method, req.path, {}, req.body.size(), {}};
    for (const auto& h : req.headers) {
      // The server's own notes on the connection are no request headers.
      if (h.first.starts_with("REMOTE_") || h.first.starts_with("LOCAL_")) continue;
      r.headers.emplace_back(h.first, h.second);
    }
    // A delay that runs its full time goes on to a normal answer. Only a gate that stops during
    // the wait answers 503 at once.
    if (f.kind == K::delay && !wait_for(f.delay)) {
      record(std::move(r));
      res.status = 503;
      return;
    }
    // The status fault answers before any handshake, so no action is recorded.
    if (f.kind == K::http_status) {
      record(std::move(r));
      res.status = f.status;
      // 3xx statuses get a Location header, so the client has a redirect target to deal with.
      if (f.status >= 300 && f.status <= 399) res.set_header("Location", "https://127.0.0.1:1/gate");
      res.set_content("refused by the test gate", "text/plain");
      return;
    }
    int status = 200;
    // The request is recorded only after answer, so the vault's action is in the record.
    std::string body = answer(f, req.body, status, r.action);
    record(std::move(r));
    // The vault has acted; its answer comes too late for the client.
    if (f.kind == K::apply_then_delay) wait_for(f.delay);
    switch (f.kind) {
      case K::not_base64: body = "this is %% not base64 %%"; break;
      case K::unpadded:  // one '=' less; a text without padding loses its last symbol instead
        if (!body.empty()) body.pop_back();
        break;
      case K::trailing_newline: body += "\n"; break;
      case K::not_utf8: body = std::string("QUFB\xC3\x28QUFB"); break;
      case K::oversized_body: body.assign(f.body_bytes, 'A'); break;
      default: break;
    }
    res.status = status;
    // Compression comes after the body changes above, so gzip wraps the text that would otherwise
    // be sent.
    auto shared = std::make_shared<std::string>(f.kind == K::gzip ? gzip(body) : std::move(body));
    if (f.kind == K::gzip) res.set_header("Content-Encoding", "gzip");
    // Example: a 100-byte body with truncated_body announces Content-Length 100 but sends only the
    // first 50 bytes.
    const std::size_t cut = f.kind == K::truncated_body || f.kind == K::stall_body ? shared->size() / 2 : shared->size();
    // A sized provider: the body goes out as given, never re-encoded.
    res.set_content_provider(
        shared->size(), "text/plain",
        [this, shared, cut, kind = f.kind, delay = f.delay](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          // Returning false ends the response; with stall_body the connection first stays open for
          // the fault's delay, or until stop().
          if (offset >= cut) {
            if (kind == K::stall_body) wait_for(delay);
            return false;  // closes the connection short of Content-Length
          }
          // The body goes out in chunks of at most 64 KiB.
          std::size_t n = std::min<std::size_t>(cut - offset, 1 << 16);
          return sink.write(shared->data() + offset, n);
        });
  }
};

// host_ is copied from options before options is moved into impl_.
TestGate::TestGate(TestGateOptions options) : impl_(std::make_unique<Impl>()), host_(options.host) {
  impl_->options = std::move(options);
  // The handlers and the listener thread hold this raw pointer; the destructor's stop() joins the
  // thread before impl_ is freed.
  Impl* impl = impl_.get();
  if (impl->options.trust_in_process) trust_process_ca_once();

  const Authority* issuer = &process_ca();
  std::optional<Authority> stranger;
  // The throwaway CA is never written to SSL_CERT_FILE, so a client trusting the test CA rejects
  // this leaf.
  if (impl->options.certificate == GateCertificate::untrusted) {
    stranger = make_authority("Nobody's CA");
    issuer = &*stranger;
  }
  Key key = new_key();
  Cert cert = issue(key.get(), "127.0.0.1", false, issuer->cert.get(), issuer->key.get());

  // Both close faults act below HTTP, which the regular server's handler cannot do.
  if (impl->options.fault.kind == GateFault::Kind::close_connection ||
      impl->options.fault.kind == GateFault::Kind::apply_then_close) {
    impl->server = std::make_unique<SilentServer>(
        cert.get(), key.get(), [impl](const std::string& body) -> std::optional<std::string> {
          const GateFault f = impl->fault_for_next();
          SeenRequest seen{"POST", "/gate", {}, body.size(), {}};
          int status = 200;
          std::optional<std::string> sent;
          // apply_then_close lets the vault act and drops its reply, and close_connection sends
          // nothing. Only spared requests, whose fault is none, get a full reply.
          if (f.kind == GateFault::Kind::apply_then_close) {
            (void)impl->answer(f, body, status, seen.action);  // served, and the answer dropped
          } else if (f.kind == GateFault::Kind::none) {
            const std::string text = impl->answer(f, body, status, seen.action);
            // Any status other than 200 is given the reason phrase Refused.
            sent = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Refused") +
                   "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
                   "\r\nConnection: close\r\n\r\n" + text;
          }
          impl->record(std::move(seen));
          return sent;
        });
  } else {
    impl->server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  }
  if (!impl->server->is_valid()) die("the HTTPS server did not take its certificate");
  // One request per connection, so each request arrives on a fresh connection.
  impl->server->set_keep_alive_max_count(1);
  impl->server->set_tcp_nodelay(true);
  // Exceptions from handle become a 500 reply naming the error, rather than escaping into the
  // server.
  impl->server->Post("/gate", [impl](const httplib::Request& req, httplib::Response& res) {
    try {
      impl->handle(req, res);
    } catch (const std::exception& e) {
      res.status = 500;
      res.set_content(std::string("test gate fault: ") + e.what(), "text/plain");
    }
  });
  try {
    // Port 0 asks for any free port, and the chosen port is stored in port_.
    if (impl->options.port == 0) {
      port_ = impl->server->bind_to_any_port(host_);
    } else if (impl->server->bind_to_port(host_, impl->options.port)) {
      port_ = impl->options.port;
    } else {
      port_ = -1;
    }
  } catch (const std::exception& e) {
    die(std::string("cannot bind: ") + e.what());
  }
  if (port_ <= 0) die("cannot bind " + host_ + ":" + std::to_string(impl->options.port));
  // Binding happened above, so the URLs are valid as soon as the constructor returns, even before
  // this thread accepts.
  impl->thread = std::thread([impl] {
    try {
      impl->server->listen_after_bind();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "test gate: server stopped: %s\n", e.what());
    }
  });
}

TestGate::~TestGate() { stop(); }

void TestGate::stop() {
  // Without a joinable thread the gate is already stopped, so stop() and the destructor can both
  // run safely.
  if (!impl_ || !impl_->thread.joinable()) return;
  {
    std::lock_guard lock(impl_->mu);
    // stopping is set under mu before notify_all, so no handler misses it between checking and
    // waiting.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  // The listening thread may not have entered its loop yet; stop() only
  // takes effect once it has.
  for (int i = 0; i < 5000 && !impl_->server->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->server->stop();
  impl_->thread.join();
}

std::string TestGate::vault_url() const { return "https://" + host_ + ":" + std::to_string(port_); }
std::string TestGate::gate_url() const { return vault_url() + "/gate"; }

std::vector<SeenRequest> TestGate::requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy taken under the lock, so callers can read it while requests keep arriving.
  return impl_->seen;
}

void TestGate::trust_test_ca() { trust_process_ca_once(); }

const std::string& TestGate::ca_pem() { return process_ca().pem; }

std::filesystem::path TestGate::write_ca_file(const std::filesystem::path& dir) {
  auto path = dir / "ca.pem";
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  // Any write failure aborts; the CA's PEM replaces any existing ca.pem in `dir`.
  f << ca_pem();
  if (!f) die("cannot write " + path.string());
  return path;
}

}  // namespace pellucor::testing
