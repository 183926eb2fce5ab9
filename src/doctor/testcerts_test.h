// Tests only: certificates made on the spot and a loopback TLS server that
// presents a chain of them.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace deck::doctor::testcerts {

// Writes a whole file; true when it worked.
inline bool put(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

struct Made {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  Made() = default;
  Made(const Made&) = delete;
  Made& operator=(const Made&) = delete;
  Made(Made&& o) noexcept : key(o.key), cert(o.cert) { o.key = nullptr, o.cert = nullptr; }
  ~Made() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  std::string der() const {
    const int n = i2d_X509(cert, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    i2d_X509(cert, &p);
    return out;
  }
  std::string pem() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    char* d = nullptr;
    const long n = BIO_get_mem_data(b, &d);
    std::string out(d, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
  }
};

struct Subject {
  std::string cn;
  std::vector<std::string> orgs;
  std::vector<std::string> units;
  std::string country;
};

inline void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A CA when issuer is null (self-signed), else a server leaf for dns.
inline Made makeCert(const Subject& s, const Made* issuer = nullptr, const std::string& dns = "") {
  Made m;
  m.key = EVP_EC_gen("P-256");
  m.cert = X509_new();
  X509_set_version(m.cert, 2);
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(m.cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(m.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(m.cert), 86400L * 30);
  X509_set_pubkey(m.cert, m.key);
  X509_NAME* name = X509_get_subject_name(m.cert);
  auto add = [&](const char* field, const std::string& v) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.c_str()), -1, -1, 0);
  };
  if (!s.country.empty()) add("C", s.country);
  for (const auto& o : s.orgs) add("O", o);
  for (const auto& u : s.units) add("OU", u);
  if (!s.cn.empty()) add("CN", s.cn);
  X509* signer = issuer ? issuer->cert : m.cert;
  X509_set_issuer_name(m.cert, X509_get_subject_name(signer));
  if (!issuer) {
    addExt(m.cert, m.cert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(m.cert, m.cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(m.cert, signer, NID_basic_constraints, "CA:FALSE");
    addExt(m.cert, signer, NID_ext_key_usage, "serverAuth");
    if (!dns.empty()) addExt(m.cert, signer, NID_subject_alt_name, ("DNS:" + dns).c_str());
  }
  X509_sign(m.cert, issuer ? issuer->key : m.key, EVP_sha256());
  return m;
}

// Accepts on 127.0.0.1 and answers every connection with a TLS handshake
// presenting leaf (and the extra chain); plain=true answers with text instead.
class Server {
 public:
  Server(const Made& leaf, std::vector<const Made*> chain, bool plain = false) : plain_(plain) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, leaf.cert);
    SSL_CTX_use_PrivateKey(ctx_, leaf.key);
    for (const Made* c : chain) {
      X509_up_ref(c->cert);
      SSL_CTX_add_extra_chain_cert(ctx_, c->cert);
    }
    thread_ = std::thread([this] { loop(); });
  }
  ~Server() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void loop() {
    // A client that hangs up early must not end the test with SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      // A client that stalls cannot hold the server.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (plain_) {
        const char msg[] = "HTTP/1.0 400 Bad Request\r\n\r\nnot tls\n";
        (void)!::send(c, msg, sizeof msg - 1, MSG_NOSIGNAL);
      } else {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  bool plain_;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace deck::doctor::testcerts
