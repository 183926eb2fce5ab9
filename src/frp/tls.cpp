#include "frp/tls.h"

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>

#include "base/fmt.h"
#include "base/strings.h"
#include "frp/netaddr.h"

namespace deck::frp {

namespace {

using std::chrono::hours;

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

constexpr auto kCALife = hours(87600);
constexpr auto kServerLife = hours(17520);
constexpr auto kCAMargin = hours(8760);
constexpr auto kServerMargin = hours(720);

// The library's reason for the last failure, or what was being done.
Error sslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(std::string(what) + ": " + buf);
}

struct PEMBlock {
  std::string type;
  std::string der;
};

// The first PEM block of the text, if any.
std::optional<PEMBlock> firstBlock(std::string_view text) {
  BIOPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  PEMBlock b{name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return b;
}

Result<X509Ptr> parseCertPEM(std::string_view text) {
  auto block = firstBlock(text);
  if (!block || block->type != "CERTIFICATE") return Fail("不是 PEM 证书");
  const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block->der.size())));
  if (!cert) return Fail(sslError("x509: malformed certificate"));
  return cert;
}

Result<KeyPtr> parseKeyPEM(std::string_view text) {
  auto block = firstBlock(text);
  if (!block || block->type != "EC PRIVATE KEY") return Fail("不是 PEM EC 私钥");
  const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
  KeyPtr key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(block->der.size())));
  if (!key) return Fail(sslError("x509: failed to parse EC private key"));
  return key;
}

// SEC 1 in a PEM block "EC PRIVATE KEY" (OpenSSL 3 writes PKCS#8 unless told).
Result<std::string> encodeKeyPEM(EVP_PKEY* key) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
  if (ctx == nullptr) return Fail(sslError("encode EC private key"));
  unsigned char* data = nullptr;
  size_t len = 0;
  const bool ok = OSSL_ENCODER_to_data(ctx, &data, &len) == 1;
  OSSL_ENCODER_CTX_free(ctx);
  if (!ok) return Fail(sslError("encode EC private key"));
  std::string pem(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return pem;
}

Result<std::string> encodeCertPEM(X509* cert) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return Fail(sslError("encode certificate"));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

Result<KeyPtr> newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail(sslError("generate P-256 key"));
  return key;
}

// Uniform in [0, 2^127).
Result<void> randomSerial(X509* cert) {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return Fail(sslError("random serial"));
  b[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(b, sizeof b, nullptr);
  ASN1_INTEGER* serial = bn != nullptr ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  BN_free(bn);
  if (serial == nullptr) return Fail(sslError("random serial"));
  const bool ok = X509_set_serialNumber(cert, serial) == 1;
  ASN1_INTEGER_free(serial);
  if (!ok) return Fail(sslError("random serial"));
  return {};
}

Result<void> setName(X509_NAME* name, std::string_view cn) {
  auto add = [&](const char* field, std::string_view value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  if (!add("O", "Kavra Deck") || !add("CN", cn)) return Fail(sslError("certificate name"));
  return {};
}

Result<void> addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return Fail(sslError("certificate extension"));
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  if (!ok) return Fail(sslError("certificate extension"));
  return {};
}

// The name as an IP entry when it is an IP address (brackets trimmed), else
// as a DNS entry.
Result<void> addSAN(X509* cert, std::string_view serverName) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (gn == nullptr) return Fail(sslError("subject alternative name"));
  if (auto ip = parseIP(Trim(serverName, "[]"))) {
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    const unsigned char* bytes = ip->v4 ? ip->b.data() + 12 : ip->b.data();
    ASN1_OCTET_STRING_set(os, bytes, ip->v4 ? 4 : 16);
    GENERAL_NAME_set0_value(gn, GEN_IPADD, os);
  } else {
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, serverName.data(), static_cast<int>(serverName.size()));
    GENERAL_NAME_set0_value(gn, GEN_DNS, s);
  }
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  sk_GENERAL_NAME_push(names, gn);
  const bool ok = X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAMES_free(names);
  if (!ok) return Fail(sslError("subject alternative name"));
  return {};
}

Time asn1Time(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return Time();
  return Time::FromUnix(static_cast<int64_t>(::timegm(&tm)));
}

// A fresh certificate of the profile's common fields, not yet signed.
Result<X509Ptr> newCert(std::string_view cn, EVP_PKEY* pub, X509* issuer, const Time& notBefore,
                        const Time& notAfter) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return Fail(sslError("new certificate"));
  if (auto r = randomSerial(cert.get()); !r) return Fail(r.error());
  if (auto r = setName(X509_get_subject_name(cert.get()), cn); !r) return Fail(r.error());
  X509_NAME* issuerName = issuer != nullptr ? X509_get_subject_name(issuer) : X509_get_subject_name(cert.get());
  if (X509_set_issuer_name(cert.get(), issuerName) != 1 ||
      ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(notBefore.Unix())) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(notAfter.Unix())) == nullptr ||
      X509_set_pubkey(cert.get(), pub) != 1) {
    return Fail(sslError("new certificate"));
  }
  return cert;
}

bool keyMatches(X509* cert, EVP_PKEY* key) {
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  const bool ok = pub != nullptr && EVP_PKEY_get_base_id(pub) == EVP_PKEY_EC && EVP_PKEY_eq(pub, key) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace

std::string tlsServerName(const Config& c) { return ToLowerASCII(TrimSuffix(c.Host, ".")); }

std::string certFingerprint(std::string_view certPEM) {
  auto cert = parseCertPEM(certPEM);
  if (!cert) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert->get(), EVP_sha256(), md, &n) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  return out;
}

Time certNotAfter(std::string_view certPEM) {
  auto cert = parseCertPEM(certPEM);
  return cert ? asn1Time(X509_get0_notAfter(cert->get())) : Time();
}

Result<std::pair<std::string, std::string>> newCA(const Time& now) {
  auto key = newKey();
  if (!key) return Fail(key.error());
  auto cert = newCert("Kavra Deck team tunnel CA", key->get(), nullptr, now - hours(1), now + kCALife);
  if (!cert) return Fail(cert.error());
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign"}}) {
    if (auto r = addExt(cert->get(), cert->get(), nid, value); !r) return Fail(r.error());
  }
  if (X509_sign(cert->get(), key->get(), EVP_sha256()) == 0) return Fail(sslError("sign CA certificate"));
  auto certPEM = encodeCertPEM(cert->get());
  if (!certPEM) return Fail(certPEM.error());
  auto keyPEM = encodeKeyPEM(key->get());
  if (!keyPEM) return Fail(keyPEM.error());
  return std::pair{*certPEM, *keyPEM};
}

Result<std::pair<std::string, std::string>> issueServerCert(std::string_view caCertPEM, std::string_view caKeyPEM,
                                                              std::string_view serverName, const Time& now) {
  if (serverName.empty()) return Fail("缺少证书主机名");
  auto ca = parseCertPEM(caCertPEM);
  if (!ca) return Fail(Errorf("CA 证书无效: %w", ca.error()));
  auto caKey = parseKeyPEM(caKeyPEM);
  if (!caKey) return Fail(Errorf("CA 私钥无效: %w", caKey.error()));
  if (!keyMatches(ca->get(), caKey->get())) return Fail("CA 证书与私钥不匹配");

  auto key = newKey();
  if (!key) return Fail(key.error());
  Time notAfter = now + kServerLife;
  const Time caEnd = asn1Time(X509_get0_notAfter(ca->get()));
  if (caEnd.Before(notAfter)) notAfter = caEnd;
  auto cert = newCert(serverName, key->get(), ca->get(), now - hours(1), notAfter);
  if (!cert) return Fail(cert.error());
  for (auto [nid, value] :
       {std::pair{NID_key_usage, "critical,digitalSignature"}, std::pair{NID_ext_key_usage, "serverAuth"}}) {
    if (auto r = addExt(cert->get(), ca->get(), nid, value); !r) return Fail(r.error());
  }
  if (auto r = addSAN(cert->get(), serverName); !r) return Fail(r.error());
  if (X509_sign(cert->get(), caKey->get(), EVP_sha256()) == 0) return Fail(sslError("sign server certificate"));
  auto certPEM = encodeCertPEM(cert->get());
  if (!certPEM) return Fail(certPEM.error());
  auto keyPEM = encodeKeyPEM(key->get());
  if (!keyPEM) return Fail(keyPEM.error());
  return std::pair{*certPEM, *keyPEM};
}

std::optional<Error> verifyServerCert(std::string_view caCertPEM, std::string_view serverCertPEM,
                                      std::string_view serverName, const Time& now) {
  auto ca = parseCertPEM(caCertPEM);
  if (!ca) return Errorf("CA 证书无效: %w", ca.error());
  auto cert = parseCertPEM(serverCertPEM);
  if (!cert) return Errorf("服务端证书无效: %w", cert.error());

  std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
  if (!store || !ctx || X509_STORE_add_cert(store.get(), ca->get()) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), cert->get(), nullptr) != 1) {
    return sslError("x509: verify");
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(now.Unix()));
  // Names are read from the alternative names only, never the common name.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  const std::string bare(Trim(serverName, "[]"));
  const bool named = parseIP(bare) ? X509_VERIFY_PARAM_set1_ip_asc(param, bare.c_str()) == 1
                                   : X509_VERIFY_PARAM_set1_host(param, serverName.data(), serverName.size()) == 1;
  if (!named) return sslError("x509: verify name");
  if (X509_verify_cert(ctx.get()) != 1) {
    const int code = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return Error(std::string("x509: ") + X509_verify_cert_error_string(code));
  }
  return std::nullopt;
}

bool caUsable(const Time& now, const controlTLS& t) {
  auto ca = parseCertPEM(t.CACert);
  if (!ca || (X509_get_extension_flags(ca->get()) & EXFLAG_CA) == 0) return false;
  auto key = parseKeyPEM(t.CAKey);
  if (!key || !keyMatches(ca->get(), key->get())) return false;
  return asn1Time(X509_get0_notAfter(ca->get())) - now > kCAMargin;
}

bool serverUsable(std::string_view serverName, const Time& now, const controlTLS& t) {
  if (t.ServerName != serverName) return false;
  if (verifyServerCert(t.CACert, t.ServerCert, serverName, now)) return false;
  auto cert = parseCertPEM(t.ServerCert);
  auto key = parseKeyPEM(t.ServerKey);
  if (!cert || !key || !keyMatches(cert->get(), key->get())) return false;
  return asn1Time(X509_get0_notAfter(cert->get())) - now > kServerMargin;
}

EnsuredTLS ensureControlTLS(std::string_view serverName, const Time& now, const controlTLS& current) {
  EnsuredTLS out;
  out.tls = current;
  if (serverName.empty()) {
    out.err = Error("缺少 VPS 地址");
    return out;
  }
  controlTLS next = current;
  bool newCAMade = false;
  if (!caUsable(now, current)) {
    auto ca = newCA(now);
    if (!ca) {
      out.err = Errorf("生成 CA 失败: %w", ca.error());
      return out;
    }
    next = controlTLS{ca->first, ca->second, "", "", ""};
    newCAMade = true;
  }
  if (serverUsable(serverName, now, next)) {
    out.changed = newCAMade;
    out.tls = std::move(next);
    return out;
  }
  auto server = issueServerCert(next.CACert, next.CAKey, serverName, now);
  if (!server) {
    out.err = Errorf("签发服务端证书失败: %w", server.error());
    return out;
  }
  next.ServerCert = server->first;
  next.ServerKey = server->second;
  next.ServerName = std::string(serverName);
  out.changed = true;
  out.tls = std::move(next);
  return out;
}

}  // namespace deck::frp
