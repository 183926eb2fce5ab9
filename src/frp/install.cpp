// Installing the client: the archive fetched from the download folders in
// order, proven against its pin before anything in it is touched, and the one
// client program taken out of it into the data folder's bin.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "frp/manager.h"

namespace deck::frp {

namespace {

constexpr auto kAttemptLimit = std::chrono::minutes(15);

// Resets the install flag on every way out.
struct installFlag {
  std::atomic<bool>& flag;
  ~installFlag() { flag.store(false); }
};

std::optional<int64_t> announcedLength(const platform::http::ClientResponse& resp) {
  const std::string v = resp.header.Get("Content-Length");
  if (v.empty()) return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < 0) return std::nullopt;
  return n;
}

}  // namespace

bool Manager::ClaimInstall() {
  bool idle = false;
  return installing_.compare_exchange_strong(idle, true);
}

Result<void> Manager::EnsureBinary(const Context& ctx) {
  if (!ClaimInstall()) return Fail(userError("frpc 正在下载", "等当前下载完成即可,无需重复点击"));
  return EnsureClaimedBinary(ctx);
}

Result<void> Manager::EnsureClaimedBinary(const Context& ctx) {
  installFlag reset{installing_};
  if (binaryInstalled()) return {};
  if (isRunning()) return Fail(userError("隧道正在运行,不能重新安装 frpc", "先停止隧道再安装"));
  auto r = downloadAndInstall(ctx);
  std::lock_guard lock(mu_);
  if (!r) {
    std::tie(lastErr_, lastHint_) = splitUserError(r.error());
  } else {
    lastErr_.clear();
    lastHint_.clear();
  }
  return r;
}

Result<void> Manager::downloadAndInstall(const Context& ctx) {
  const PinTable& pins = opts_.Pins ? *opts_.Pins : frpPins();
  auto archive = frpArchive(goos_, goarch_, pins);
  if (!archive) {
    return Fail(userError(archive.error().message(), "自备 VPS 隧道暂不支持这台电脑的系统;可改用局域网分享",
                          archive.error()));
  }
  const auto& [name, folder] = *archive;
  const std::string bin = JoinPath(dataDir_, "bin");
  if (auto r = MkdirAll(bin, 0755); !r) {
    return Fail(userError("无法创建 frpc 目录:" + r.error().message(), "检查磁盘空间与目录权限后重试", r.error()));
  }
  const std::string download = JoinPath(bin, "download-" + name);
  struct removeOnExit {
    std::string path;
    ~removeOnExit() { ::unlink(path.c_str()); }
  } cleanup{download};

  const std::vector<std::string> bases = opts_.DownloadBases.empty() ? defaultDownloadBases() : opts_.DownloadBases;
  std::optional<Error> lastFetch;
  for (std::string base : bases) {
    while (HasSuffix(base, "/")) base.pop_back();
    const std::string url = base + "/" + name;
    if (auto got = fetch(ctx, url, download); !got) {
      ::unlink(download.c_str());
      lastFetch = got.error();
      if (ctx.Done()) break;
      continue;
    }
    // Nothing of the archive is used before its pin holds.
    if (auto ok = verifyArchive(download, name, pins); !ok) {
      ::unlink(download.c_str());
      return Fail(userError("frpc 安装包校验没通过(" + ok.error().message() + "),已删除下载的文件",
                            "稍后重试;若反复失败,可能是网络被劫持或镜像异常,请更新到最新版 Deck 或联系 Kavra 支持",
                            newIntegrityError(ok.error())));
    }
    const std::string fresh = binPath() + ".new";
    if (auto x = extractMember(download, folder + "/" + clientName(), fresh); !x) {
      ::unlink(fresh.c_str());
      return Fail(userError("frpc 安装包内容异常(" + x.error().message() + "),已拒绝安装",
                            "稍后重试;若反复失败请联系 Kavra 支持", newIntegrityError(x.error())));
    }
    if (std::rename(fresh.c_str(), binPath().c_str()) != 0) {
      const Error err = ErrnoError("rename " + Quote(fresh) + " -> " + Quote(binPath()), errno);
      ::unlink(fresh.c_str());
      return Fail(userError("无法写入 frpc:" + err.message(), "确认隧道没在运行、杀毒软件没有拦截后重试", err));
    }
    if (auto m = atomicfile::WriteFile(JoinPath(bin, "frpc.version"), kFRPVersion, 0644); !m) {
      return Fail(userError("无法写入 frpc 版本标记:" + m.error().message(), "检查磁盘空间与目录权限后重试", m.error()));
    }
    return {};
  }
  const Error cause = lastFetch ? *lastFetch : Error("no download source");
  if (ctx.Done()) return Fail(userError("frpc 下载被取消或超时", "检查网络后重新点「下载 frpc」", cause));
  return Fail(userError("下载 frpc 失败:" + cause.message(),
                        "检查网络后重试;网络受限时可在「设置 → 网络代理」配置代理后再点「下载 frpc」", cause));
}

Result<void> Manager::fetch(const Context& parent, const std::string& url, const std::string& dest) {
  const Context ctx = parent.WithTimeout(kAttemptLimit);
  platform::http::ClientRequest req;
  req.url = url;
  req.cancel = ctx.token();
  if (auto left = ctx.Remaining()) req.timeout = std::max(*left, std::chrono::milliseconds(1));
  const platform::http::Client client = opts_.HTTPClient ? *opts_.HTTPClient : platform::http::Client();
  auto resp = client.Do(req);
  if (!resp) return Fail(resp.error());
  auto& r = **resp;
  if (r.status != 200) return Fail(Errorf("HTTP %d from %s", r.status, url));
  const int64_t limit = maxDownloadBytes();
  const auto announced = announcedLength(r);
  if (announced && *announced > limit) return Fail(Errorf("archive too large (%d bytes)", *announced));
  {
    std::lock_guard lock(mu_);
    dlDone_ = 0;
    dlTotal_ = announced.value_or(0);
  }
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(ErrnoError("open " + Quote(dest), errno));
  int64_t total = 0;
  std::optional<Error> copyErr;
  while (total <= limit) {
    auto chunk = r.ReadChunk();
    if (!chunk) {
      copyErr = chunk.error();
      break;
    }
    if (!*chunk) break;
    std::string_view data = **chunk;
    if (static_cast<int64_t>(data.size()) > limit + 1 - total) data = data.substr(0, limit + 1 - total);
    if (auto w = writeAll(fd, data, dest); !w) {
      copyErr = w.error();
      break;
    }
    total += static_cast<int64_t>(data.size());
    std::lock_guard lock(mu_);
    dlDone_ += static_cast<int64_t>(data.size());
  }
  r.Close();
  const bool closed = ::close(fd) == 0;
  const int closeErrno = errno;
  if (copyErr) return Fail(*copyErr);
  if (!closed) return Fail(ErrnoError("close " + Quote(dest), closeErrno));
  if (total > limit) return Fail(Errorf("archive exceeds %d bytes", limit));
  return {};
}

}  // namespace deck::frp
