// https through an HTTP proxy goes as a CONNECT tunnel, which is how the
// default probe and every https request of the program reach the internet
// behind a proxy.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fstream>

#include "base/testutil.h"
#include "netproxy/netproxy.h"
#include "platform/http/client_test_util.h"

namespace deck::netproxy {
namespace {

namespace http = platform::http;
namespace ct = platform::http::clienttest;

// A self-signed certificate naming origin.test.
class Cert {
 public:
  Cert() {
    key_ = EVP_EC_gen("P-256");
    x509_ = X509_new();
    X509_set_version(x509_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509_), 7);
    X509_gmtime_adj(X509_getm_notBefore(x509_), -600);
    X509_gmtime_adj(X509_getm_notAfter(x509_), 3600);
    X509_set_pubkey(x509_, key_);
    X509_NAME* name = X509_get_subject_name(x509_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("origin.test"), -1,
                               -1, 0);
    X509_set_issuer_name(x509_, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x509_, x509_, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:origin.test"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x509_, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(x509_, key_, EVP_sha256());
  }
  ~Cert() {
    X509_free(x509_);
    EVP_PKEY_free(key_);
  }
  std::string Pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x509_);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }
  SSL_CTX* ServerContext() const {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, x509_);
    SSL_CTX_use_PrivateKey(ctx, key_);
    return ctx;
  }

 private:
  EVP_PKEY* key_ = nullptr;
  X509* x509_ = nullptr;
};

// Answers every request over TLS with 204.
class TlsOrigin {
 public:
  explicit TlsOrigin(const Cert& cert) : ctx_(cert.ServerContext()), listener_([this](int fd) { Serve(fd); }) {}
  ~TlsOrigin() {
    listener_.Stop();
    SSL_CTX_free(ctx_);
  }
  int port() const { return listener_.port(); }

 private:
  void Serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string buf;
      char tmp[4096];
      while (buf.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, tmp, sizeof tmp);
        if (n <= 0) break;
        buf.append(tmp, static_cast<size_t>(n));
      }
      const std::string out = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, out.data(), static_cast<int>(out.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }
  SSL_CTX* ctx_;
  ct::Listener listener_;
};

// Speaks only CONNECT; anything else is refused. Every tunnel goes to the origin.
class ConnectOnlyProxy {
 public:
  explicit ConnectOnlyProxy(int origin_port) : origin_(origin_port), listener_([this](int fd) { Serve(fd); }) {}
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void Serve(int fd) {
    std::string buf;
    if (!ct::ReadUntil(fd, buf, "\r\n\r\n")) return;
    std::string line = buf.substr(0, buf.find("\r\n"));
    {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    }
    if (!line.starts_with("CONNECT ")) {
      ct::WriteAll(fd, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    int up = ct::ConnectLoopback(origin_);
    if (up < 0) return;
    listener_.Track(up);
    buf.erase(0, buf.find("\r\n\r\n") + 4);
    if (!ct::WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
    if (!buf.empty() && !ct::WriteAll(up, buf)) return;
    ct::Pipe(fd, up);
  }
  int origin_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  ct::Listener listener_;
};

TEST(Tunnel, HttpsGoesThroughConnect) {
  testutil::TempDir dir;
  Cert cert;
  const std::string ca = dir.path() + "/ca.pem";
  std::ofstream(ca) << cert.Pem();
  TlsOrigin origin(cert);
  ConnectOnlyProxy proxy(origin.port());
  const std::string url = "https://origin.test:" + std::to_string(origin.port()) + "/generate_204";

  auto transport = BuildTransport(Settings{true, proxy.Url(), "", ""});
  ASSERT_TRUE(transport) << transport.error().message();
  http::ClientRequest req;
  req.url = url;
  req.ca_file = ca;
  req.timeout = ct::kLongWait;
  auto resp = (*transport)->RoundTrip(req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)->status, 204);
  ASSERT_EQ(proxy.lines().size(), 1u);
  EXPECT_EQ(proxy.lines()[0], "CONNECT origin.test:" + std::to_string(origin.port()) + " HTTP/1.1");

  // The process-wide transport does the same once applied.
  ASSERT_TRUE(Apply(Settings{true, proxy.Url(), "", ""}));
  auto via_default = http::Client().Do(req);
  (void)Apply(Settings{});
  ASSERT_TRUE(via_default) << via_default.error().message();
  EXPECT_EQ((*via_default)->status, 204);
  EXPECT_EQ(proxy.lines().size(), 2u);
}

}  // namespace
}  // namespace deck::netproxy
