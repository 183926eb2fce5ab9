// Installing the engine: the pinned release downloaded from its sources in
// order, hashed while it is written, proved against the published SHA-256 and
// the Ed25519 signature, moved into bin/ and marked with its release tag.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/http/client.h"
#include "teamengine/internal.h"
#include "updater/selfupdater.h"

namespace deck::teamengine {

namespace http = platform::http;

namespace {

using namespace std::chrono_literals;

constexpr auto kAttemptLimit = std::chrono::minutes(30);
constexpr auto kChecksumLimit = 60s;
constexpr auto kSignatureLimit = 60s;
constexpr std::string_view kDiskHint = "检查磁盘空间与目录权限后重试";

// A checksum or signature failure; its text is the wrapped failure's.
struct integrityError {
  std::string text;
  std::string Error() const { return text; }
};
deck::Error makeIntegrityError(const deck::Error& err) { return deck::Error::Typed(integrityError{err.message()}, err); }

// The caller's cancellation and deadline, and a limit of the request's own.
void bound(http::ClientRequest& req, const Context& ctx, std::chrono::milliseconds limit) {
  if (auto left = ctx.Remaining(); left && *left < limit) limit = std::max(*left, std::chrono::milliseconds(1));
  req.timeout = limit;
  req.cancel = ctx.token();
}

// The download transport with a 60 s limit on every request, for the
// signature check, which takes a transport only.
class limitedTransport final : public http::Transport {
 public:
  limitedTransport(std::shared_ptr<http::Transport> inner, Context ctx, std::chrono::milliseconds limit)
      : inner_(std::move(inner)), ctx_(std::move(ctx)), limit_(limit) {}
  Result<std::unique_ptr<http::ClientResponse>> RoundTrip(const http::ClientRequest& in) override {
    http::ClientRequest req = in;
    bound(req, ctx_, limit_);
    return (inner_ ? inner_ : http::DefaultTransport())->RoundTrip(req);
  }

 private:
  std::shared_ptr<http::Transport> inner_;
  Context ctx_;
  std::chrono::milliseconds limit_;
};

int64_t declaredLength(const http::ClientResponse& r) {
  const std::string v = r.header.Get("Content-Length");
  int64_t n = -1;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 0) return -1;
  return n;
}

bool isLoopbackHost(const std::string& host) {
  if (EqualFoldASCII(host, "localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Engine code is fetched over https; plain http only from this computer.
Result<void> checkSource(const std::string& url) {
  auto u = ParseURL(url);
  if (!u) return Fail(u.error());
  const std::string scheme = ToLowerASCII(u->scheme);
  if (scheme == "https" && !u->Hostname().empty()) return {};
  if (scheme == "http" && isLoopbackHost(u->Hostname())) return {};
  return Fail(Errorf("download source must be https: %q", url));
}

void removeQuietly(const std::string& path) { (void)::unlink(path.c_str()); }

bool hexDigits(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

std::string defaultMirror() { return "https://" + std::string(DECK_TEAM_ENGINE_MIRROR_HOST) + "/team-engine/" + std::string(kReleaseTag); }

void Manager::setDownloading() {
  std::lock_guard lock(mu_);
  status_.Phase = std::string(teamapi::kPhaseDownloading);
  status_.DownloadDone = 0;
  status_.DownloadTotal = 0;
  status_.LastError.clear();
  status_.LastErrorHint.clear();
}

void Manager::setDownloadTotal(int64_t n) {
  std::lock_guard lock(mu_);
  status_.DownloadTotal = n < 0 ? 0 : n;
}

void Manager::addDownloadDone(int64_t n) {
  std::lock_guard lock(mu_);
  status_.DownloadDone += n;
}

std::vector<std::string> Manager::downloadBases() const {
  if (!opts_.DownloadBases.empty()) return opts_.DownloadBases;
  return {defaultMirror()};
}

Result<std::string> Manager::publicKey() const {
  if (pubKeyErr_) return Fail(*pubKeyErr_);
  if (!opts_.PublicKey.empty()) return opts_.PublicKey;
  return updater::signingPublicKey();
}

Result<void> Manager::Install(const Context& ctx) {
  if (!opts_.BinaryOverride.empty()) {
    if (installed()) {
      settleIdlePhase();
      return {};
    }
    auto err = MakeUserError("开发用引擎文件不存在:" + opts_.BinaryOverride,
                             "检查环境变量 KAVRA_DECK_TEAM_ENGINE_BIN 指向的路径,或清空它改用官方下载");
    fail(err);
    return Fail(err);
  }
  auto claimed = ClaimInstall();
  if (!claimed) return Fail(claimed.error());
  if (!*claimed) return Fail(MakeUserError("引擎正在下载", "等当前下载完成即可,无需重复点击"));
  return InstallClaimed(ctx);
}

Result<bool> Manager::ClaimInstall() {
  if (!opts_.BinaryOverride.empty()) return true;
  bool expected = false;
  if (!installing_.compare_exchange_strong(expected, true)) return false;
  std::lock_guard lock(mu_);
  if (proc_) {
    installing_.store(false);
    return Fail(MakeUserError("引擎正在运行,不能重新安装", "先停止引擎再安装"));
  }
  // From here the status tells of this install, not of the last one's outcome.
  status_.Phase = std::string(teamapi::kPhaseDownloading);
  status_.DownloadDone = 0;
  status_.DownloadTotal = 0;
  status_.LastError.clear();
  status_.LastErrorHint.clear();
  return true;
}

Result<void> Manager::InstallClaimed(const Context& ctx) {
  if (!opts_.BinaryOverride.empty()) return Install(ctx);
  struct Reset {
    std::atomic<bool>& flag;
    ~Reset() { flag.store(false); }
  } reset{installing_};
  {
    std::lock_guard lock(mu_);
    if (proc_) return Fail(MakeUserError("引擎正在运行,不能重新安装", "先停止引擎再安装"));
  }
  if (installed()) {
    settleIdlePhase();
    return {};
  }
  if (auto r = downloadAndVerify(ctx); !r) {
    fail(r.error());
    return r;
  }
  setPhase(teamapi::kPhaseStopped);
  return {};
}

Result<void> Manager::downloadAndVerify(const Context& ctx) {
  if (auto r = MkdirAll(binDir_, 0755); !r) {
    return Fail(MakeUserError("无法创建引擎目录:" + r.error().message(), std::string(kDiskHint), r.error()));
  }
  const std::string tmp = JoinPath(binDir_, artifact_ + ".download");
  const std::string dest = JoinPath(binDir_, artifact_);
  const auto bases = downloadBases();
  std::optional<deck::Error> last;
  for (const auto& base : bases) {
    const std::string url = std::string(TrimRight(base, "/")) + "/" + artifact_;
    setDownloading();
    Result<std::string> digest = [&]() -> Result<std::string> {
      if (auto ok = checkSource(url); !ok) return Fail(ok.error());
      return downloadTo(ctx, url, tmp);
    }();
    if (!digest) {
      removeQuietly(tmp);
      last = digest.error();
      if (ctx.Err()) break;
      continue;
    }
    setPhase(teamapi::kPhaseVerifying);
    if (auto r = verifyArtifact(ctx, url, tmp, *digest); !r) {
      removeQuietly(tmp);
      return Fail(MakeUserError("引擎安装包校验没通过(" + r.error().message() + "),已删除下载的文件",
                                "稍后重试;若反复失败,请更新到最新版 Deck 或联系 Kavra 支持", r.error()));
    }
    if (::rename(tmp.c_str(), dest.c_str()) != 0) {
      auto err = ErrnoError("rename " + tmp + " " + dest, errno);
      removeQuietly(tmp);
      return Fail(MakeUserError("无法写入引擎文件:" + err.message(), "确认引擎没有在运行、杀毒软件没有拦截后重试", err));
    }
    if (auto r = atomicfile::WriteFile(JoinPath(binDir_, "version"), kReleaseTag, 0644); !r) {
      return Fail(MakeUserError("无法写入引擎版本标记:" + r.error().message(), std::string(kDiskHint), r.error()));
    }
    return {};
  }
  const deck::Error cause = last ? *last : deck::Error("no download source");
  if (ctx.Err()) return Fail(MakeUserError("引擎下载被取消或超时", "检查网络后重新点「安装引擎」", cause));
  return Fail(MakeUserError("下载队伍引擎失败:" + cause.message(),
                            "检查网络后重试;网络受限时可在「设置 → 网络代理」配置代理后再点「安装引擎」", cause));
}

Result<std::string> Manager::downloadTo(const Context& ctx, const std::string& url, const std::string& path) {
  http::ClientRequest req;
  req.url = url;
  bound(req, ctx, kAttemptLimit);
  auto resp = http::Client(httpClient_).Do(req);
  if (!resp) return Fail(resp.error());
  auto& r = **resp;
  if (r.status != 200) return Fail(Error(Sprintf("HTTP %d from %s", r.status, url)));
  const int64_t declared = declaredLength(r);
  if (declared > kMaxArtifactBytes) return Fail(Error(Sprintf("artifact too large (%d bytes)", declared)));
  setDownloadTotal(declared > 0 ? declared : 0);

  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  ::fchmod(fd, 0755);  // executable whatever the umask
  Sha256Hasher hash;
  std::optional<deck::Error> copyErr;
  int64_t count = 0;
  while (count <= kMaxArtifactBytes) {
    auto chunk = r.ReadChunk();
    if (!chunk) {
      copyErr = chunk.error();
      break;
    }
    if (!*chunk) break;
    std::string_view piece = **chunk;
    if (count + static_cast<int64_t>(piece.size()) > kMaxArtifactBytes + 1) {
      piece = piece.substr(0, static_cast<size_t>(kMaxArtifactBytes + 1 - count));
    }
    for (std::string_view left = piece; !left.empty();) {
      const ssize_t n = ::write(fd, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        copyErr = ErrnoError("write " + path, errno);
        break;
      }
      left.remove_prefix(static_cast<size_t>(n));
    }
    if (copyErr) break;
    hash.Update(piece);
    count += static_cast<int64_t>(piece.size());
    addDownloadDone(static_cast<int64_t>(piece.size()));
  }
  r.Close();
  std::optional<deck::Error> closeErr;
  if (::close(fd) != 0) closeErr = ErrnoError("close " + path, errno);
  if (copyErr) return Fail(*copyErr);
  if (closeErr) return Fail(*closeErr);
  if (count > kMaxArtifactBytes) return Fail(Error(Sprintf("artifact exceeds %d bytes", kMaxArtifactBytes)));
  if (count == 0) return Fail(Error("empty artifact"));
  return DigestHex(hash.Finish());
}

Result<std::string> Manager::fetchSHA256(const Context& ctx, const std::string& url) {
  http::ClientRequest req;
  req.url = url;
  bound(req, ctx, kChecksumLimit);
  auto resp = http::Client(httpClient_).Do(req);
  if (!resp) return Fail(Errorf("取校验文件失败: %w", resp.error()));
  auto& r = **resp;
  if (r.status != 200) return Fail(Error(Sprintf("校验文件不可用(HTTP %d)", r.status)));
  std::string body;
  char buf[1024];
  while (body.size() < kMaxChecksumBytes) {
    auto n = r.Read(buf, std::min(sizeof buf, kMaxChecksumBytes - body.size()));
    if (!n) return Fail(Errorf("读取校验文件失败: %w", n.error()));
    if (*n == 0) break;
    body.append(buf, *n);
  }
  r.Close();
  const auto fields = Fields(body);
  if (fields.empty()) return Fail(Error("校验文件为空"));
  std::string_view digest = fields[0];
  // Checksum tools mark a line whose file name they escaped with a backslash.
  if (HasPrefix(digest, "\\")) digest.remove_prefix(1);
  if (digest.size() != 64 || !hexDigits(digest)) return Fail(Error("校验文件格式不对"));
  return std::string(digest);
}

Result<void> Manager::verifyArtifact(const Context& ctx, const std::string& url, const std::string& path,
                                     const std::string& digest) {
  auto published = fetchSHA256(ctx, url + ".sha256");
  if (!published) return Fail(makeIntegrityError(published.error()));
  if (!EqualFoldASCII(*published, digest)) return Fail(makeIntegrityError(Error("sha256 不匹配")));
  auto key = publicKey();
  if (!key) return Fail(makeIntegrityError(key.error()));
  // Without a key the signature check refuses: engine code is only run when
  // someone holding the signing key vouched for it.
  auto transport = std::make_shared<limitedTransport>(httpClient_, ctx, kSignatureLimit);
  if (auto sig = updater::VerifySignature(transport, url, path, *key); !sig) {
    return Fail(makeIntegrityError(Errorf("签名无效: %w", sig.error())));
  }
  return {};
}

}  // namespace deck::teamengine
