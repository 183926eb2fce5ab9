// Whether TLS from Node-based tools works on this network: certificate checks
// switched off for every Node program, a proxy that re-signs websites with its
// own root (trusted by the system, unknown to Node), or a chain nobody trusts.
// The handshake itself never verifies; the chain is judged afterwards against
// the system's trust store, so an untrusted chain is still seen.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "doctor/doctor.h"
#include "doctor/internal.h"

namespace deck::doctor {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parseDER(const CertDER& der) {
  if (der.empty()) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

CertDER toDER(X509* x) {
  const int n = i2d_X509(x, nullptr);
  if (n <= 0) return "";
  std::string out(static_cast<std::size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(x, &p);
  return out;
}

std::vector<std::string> subjectEntries(X509* x, int nid) {
  std::vector<std::string> out;
  X509_NAME* name = X509_get_subject_name(x);
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(name, nid, i)) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n < 0) continue;
    out.emplace_back(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
  }
  return out;
}

std::string firstOr(const std::vector<std::string>& v) { return v.empty() ? std::string() : v.front(); }

const std::vector<std::string_view> kPublicRootMarkers = {
    "digicert", "baltimore", "globalsign", "sectigo", "usertrust", "comodo", "addtrust", "isrg",
    "internet security research group", "let's encrypt", "identrust", "dst root", "amazon",
    "google trust services", "gts root", "microsoft", "cloudflare", "godaddy", "starfield", "entrust", "certum",
    "ssl.com", "quovadis", "buypass", "actalis", "trustwave", "network solutions", "affirmtrust", "apple",
    "geotrust", "thawte", "verisign", "symantec", "certigna", "secom", "telia", "harica", "swisssign", "t-telesec",
    "d-trust", "izenpe", "e-tugra", "hongkong post", "chunghwa", "twca", "taiwan", "cfca", "china financial",
    "trustasia", "wotrus", "wosign", "gdca", "unitrust", "sheca", "netca", "tianwei", "beijing certificate"};

}  // namespace

// Authority problems (an issuer the store lacks) and invalid certificates
// (dates, usage, signatures); a wrong host name and the like are not.
bool isCertProblem(int verifyError) {
  switch (verifyError) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_INVALID_EXTENSION:
    case X509_V_ERR_INVALID_NON_CA:
      return true;
    default:
      return false;
  }
}

bool isPublicRoot(const CertDER& cert) {
  auto x = parseDER(cert);
  if (!x) return false;
  const std::string text = ToLower(firstOr(subjectEntries(x.get(), NID_commonName)) + " " +
                                   Join(subjectEntries(x.get(), NID_organizationName), " ") + " " +
                                   Join(subjectEntries(x.get(), NID_organizationalUnitName), " "));
  return std::any_of(kPublicRootMarkers.begin(), kPublicRootMarkers.end(),
                     [&](std::string_view m) { return Contains(text, m); });
}

int judgeChain(const std::optional<tlsProbeResult>& r) {
  if (!r) return 0;
  if (!r->Verified) return 2;
  return isPublicRoot(r->Root) ? 0 : 1;
}

std::string certFingerprint(const CertDER& cert) { return ToUpperASCII(Sha256Hex(cert)); }

std::string certLabel(const CertDER& cert) {
  auto x = parseDER(cert);
  if (!x) return "未知";
  if (auto cn = firstOr(subjectEntries(x.get(), NID_commonName)); !cn.empty()) return cn;
  if (auto org = subjectEntries(x.get(), NID_organizationName); !org.empty()) return org.front();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(x.get()), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(std::max<long>(n, 0)));
}

std::string certPEM(const CertDER& cert) {
  auto x = parseDER(cert);
  if (!x) return "";
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (PEM_write_bio_X509(bio.get(), x.get()) != 1) return "";
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(std::max<long>(n, 0)));
}

Result<bool> realBundleHasCert(const std::string& file, const CertDER& cert) {
  auto text = ReadFile(file);
  if (!text) return std::unexpected(text.error());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())), BIO_free);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    const bool same = std::string_view(name) == "CERTIFICATE" &&
                      std::string_view(reinterpret_cast<char*>(data), static_cast<std::size_t>(len)) == cert;
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (same) return true;
  }
  ERR_clear_error();
  return false;
}

std::optional<tlsProbeResult> evaluatePeers(const std::string& host, const std::vector<CertDER>& peers) {
  if (peers.empty()) return std::nullopt;
  auto leaf = parseDER(peers.front());
  if (!leaf) return std::nullopt;
  const bool literal = host.find(':') != std::string::npos || std::all_of(host.begin(), host.end(), [](char c) {
                         return (c >= '0' && c <= '9') || c == '.';
                       });
  const int named = literal ? X509_check_ip_asc(leaf.get(), host.c_str(), 0)
                            : X509_check_host(leaf.get(), host.c_str(), host.size(), 0, nullptr);
  if (named != 1) return std::nullopt;

  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  // The system's trust store as OpenSSL finds it (SSL_CERT_FILE and SSL_CERT_DIR honoured).
  X509_STORE_set_default_paths(store.get());
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> pool(
      sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); });
  for (std::size_t i = 1; i < peers.size(); ++i) {
    if (auto c = parseDER(peers[i])) sk_X509_push(pool.get(), c.release());
  }
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> vctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (X509_STORE_CTX_init(vctx.get(), store.get(), leaf.get(), pool.get()) != 1) return std::nullopt;
  X509_STORE_CTX_set_purpose(vctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx.get());
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  tlsProbeResult r;
  r.Host = host;
  if (X509_verify_cert(vctx.get()) == 1) {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(vctx.get());
    r.Verified = true;
    r.Root = toDER(sk_X509_value(chain, sk_X509_num(chain) - 1));
    return r;
  }
  const int err = X509_STORE_CTX_get_error(vctx.get());
  ERR_clear_error();
  if (!isCertProblem(err)) return std::nullopt;
  r.VerifyErr = X509_verify_cert_error_string(err);
  r.Root = peers.back();
  return r;
}

namespace {

// "host", "host:port" or "[v6]:port"; the port 443 unless given.
std::pair<std::string, std::string> splitHostPort(const std::string& entry) {
  if (HasPrefix(entry, "[")) {
    const auto close = entry.find(']');
    if (close != std::string::npos) {
      std::string port = entry.size() > close + 2 && entry[close + 1] == ':' ? entry.substr(close + 2) : "443";
      return {entry.substr(1, close - 1), port};
    }
  }
  const auto colon = entry.find(':');
  if (colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) {
    std::string port = entry.substr(colon + 1);
    if (!port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return {entry.substr(0, colon), port};
    }
  }
  return {entry, "443"};
}

// Waits until fd is ready for events, within both the context and until.
bool waitFd(const Context& ctx, int fd, short events, Context::Clock::time_point until) {
  for (;;) {
    if (ctx.Done()) return false;
    const auto now = Context::Clock::now();
    if (now >= until) return false;
    auto slice = std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(50), std::chrono::ceil<std::chrono::milliseconds>(until - now));
    if (auto left = ctx.Remaining()) slice = std::min(slice, *left);
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

int dialTCP(const Context& ctx, const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return -1;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(list, freeaddrinfo);
  const auto until = Context::Clock::now() + std::chrono::seconds(3);
  for (addrinfo* a = list; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return fd;
    if (errno == EINPROGRESS && waitFd(ctx, fd, POLLOUT, until)) {
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0) return fd;
    }
    ::close(fd);
  }
  return -1;
}

// A server that hangs up mid-handshake must not end the program with
// SIGPIPE: the signal is held back on this thread while the probe writes,
// and one it raised is taken off before the mask is put back.
class holdSigpipe {
 public:
  holdSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~holdSigpipe() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{0, 0};
      sigtimedwait(&pipe_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool wasPending_ = false;
};

}  // namespace

std::optional<tlsProbeResult> probeOneHost(const Context& ctx, const std::string& entry) {
  const holdSigpipe noSigpipe;
  const auto [host, port] = splitHostPort(entry);
  if (host.empty()) return std::nullopt;
  const int fd = dialTCP(ctx, host, port);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> sctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!sctx) {
    ::close(fd);
    return std::nullopt;
  }
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_NONE, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(sctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  if (host.find(':') == std::string::npos) SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  std::optional<tlsProbeResult> out;
  const auto until = ctx.deadline().value_or(Context::Clock::now() + std::chrono::seconds(4));
  for (;;) {
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) {
      std::vector<CertDER> peers;
      if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get())) {
        for (int i = 0; i < sk_X509_num(chain); ++i) peers.push_back(toDER(sk_X509_value(chain, i)));
      }
      out = evaluatePeers(host, peers);
      SSL_shutdown(ssl.get());
      break;
    }
    const int why = SSL_get_error(ssl.get(), rc);
    if (why == SSL_ERROR_WANT_READ && waitFd(ctx, fd, POLLIN, until)) continue;
    if (why == SSL_ERROR_WANT_WRITE && waitFd(ctx, fd, POLLOUT, until)) continue;
    break;  // not TLS, refused, or out of time
  }
  ERR_clear_error();
  ssl.reset();
  ::close(fd);
  return out;
}

std::vector<std::string> tlsProbeHosts() {
  std::vector<std::string> out;
  for (const auto& part : Split(ops().getenv("KAVRA_DOCTOR_TLS_HOSTS"), ",")) {
    std::string h(TrimSpace(part));
    if (!h.empty()) out.push_back(h);
  }
  if (out.empty()) out = {"registry.npmmirror.com", "github.com", "registry.npmjs.org"};
  return out;
}

std::optional<tlsProbeResult> realTLSProbe(const Context& ctx) {
  // One slot per host; a probe whose answer is no longer awaited finishes
  // into its slot and ends, holding nobody.
  struct slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<tlsProbeResult> got;
  };
  struct shared {
    std::stop_source stop;
  };
  auto common = std::make_shared<shared>();
  auto deadline = Context::Clock::now() + std::chrono::seconds(4);
  if (ctx.deadline() && *ctx.deadline() < deadline) deadline = *ctx.deadline();
  const Context probeCtx(common->stop.get_token(), deadline);
  std::stop_callback onParent(ctx.token(), [common] { common->stop.request_stop(); });

  std::vector<std::shared_ptr<slot>> slots;
  for (const auto& host : tlsProbeHosts()) {
    auto s = std::make_shared<slot>();
    slots.push_back(s);
    std::thread([s, common, probeCtx, host] {
      auto r = probeOneHost(probeCtx, host);
      std::lock_guard lock(s->mu);
      s->got = std::move(r);
      s->done = true;
      s->cv.notify_all();
    }).detach();
  }
  std::optional<tlsProbeResult> first;
  for (const auto& s : slots) {
    std::unique_lock lock(s->mu);
    // A little past the deadline: the probe itself stops at it.
    s->cv.wait_until(lock, deadline + std::chrono::milliseconds(500), [&] { return s->done; });
    if (s->done && s->got) {
      first = s->got;
      break;
    }
  }
  common->stop.request_stop();
  return first;
}

Result<std::vector<Finding>> checkCertChain(const Context& ctx) {
  std::vector<Finding> out;
  if (!onWindows()) return out;
  if (ops().lookupEnv("NODE_TLS_REJECT_UNAUTHORIZED") == "0") {
    out.push_back({"cert-verify-disabled", "warn", "network", "系统里关闭了 HTTPS 证书校验",
                   "环境变量 NODE_TLS_REJECT_UNAUTHORIZED=0 会让所有 Node 类工具不再检查网站证书，别人可以冒充网站窃取你的密钥。"
                   "请在「系统环境变量」里删掉它；公司网络需要时，改用「信任公司根证书」的方式。",
                   "", "", false});
  }
  const auto probe = ops().tlsProbe(ctx);
  const int verdict = judgeChain(probe);
  if (verdict == 1) {
    const std::string label = certLabel(probe->Root);
    const std::string extra = ops().lookupEnv("NODE_EXTRA_CA_CERTS");
    if (extra.empty()) {
      out.push_back({"cert-intercepted", "warn", "network", "网络里有程序在替换网站证书（公司代理或安全软件）",
                     "访问 " + probe->Host + " 时看到的根证书是「" + label + "」，不是常见的公共证书机构。" +
                         "Windows 信任它，但安装助手用的 Node 不信任，下载和联网时会报「unable to get local issuer certificate」。" +
                         "可以让 Deck 把这张已被 Windows 信任的根证书交给 Node（只影响当前用户，先预览、有备份、可一键还原）。",
                     "cert-extra-ca:" + certFingerprint(probe->Root), "信任这张公司证书", true});
    } else if (auto has = ops().bundleHasCert(extra, probe->Root); !has || !*has) {
      out.push_back({"cert-intercepted-extra-ca-mismatch", "warn", "network",
                     "公司网络替换了网站证书，但已设置的信任文件里没有它",
                     "访问 " + probe->Host + " 时看到的根证书是「" + label + "」。" + "NODE_EXTRA_CA_CERTS" + " 已指向 " +
                         extra + "，但里面没有这张证书，所以 Node 类工具仍会报证书错误。" +
                         "Deck 不会覆盖你已有的设置；请让管理员把这张根证书加进该文件。",
                     "", "", false});
    }
  } else if (verdict == 2) {
    out.push_back({"cert-untrusted", "warn", "network", "Windows 不信任这个网络提供的网站证书",
                   Sprintf("访问 %s 时证书校验失败（%s）。常见原因：电脑日期/时间不对；公司代理的根证书没有安装到本机。"
                           "请先核对系统日期和时间；在公司网络请联系管理员安装根证书。Deck 不会自动信任未被 Windows 认可的证书。",
                           probe->Host, probe->VerifyErr),
                   "", "", false});
  }
  return out;
}

}  // namespace deck::doctor
