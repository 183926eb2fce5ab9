/*
 * Finds the latest release of a GitHub repository, chooses the one asset that fits a system and
 * processor, and gets the SHA-256 published for it. fetchLatestRelease supplies the asset list;
 * findPlatformAssetFor picks from it by name alone, and officialChecksumFor searches the same list
 * for checksum files and looks up the chosen name in them. Failures come back as Chinese text for
 * the user, mostly with a reason and a next step. The only state kept between calls that can
 * change is the API base override, guarded by a mutex.
 */
#include "installer/release.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/fmt.h"
#include "base/strings.h"
#include "installer/binary.h"
#include "platform/http/client.h"
#include "updater/checker.h"

namespace deck::installer {

namespace http = platform::http;

namespace {

std::mutex g_base_mu;
std::string g_base_override;

// 1 MiB of checksum text at most; the timeout below is for one attempt, and the pause lies between
// the two attempts.
constexpr size_t kChecksumLimit = 1048576;
constexpr auto kChecksumTimeout = std::chrono::seconds(30);
constexpr auto kChecksumRetryPause = std::chrono::milliseconds(800);

// Processors that no ArchClass covers. A name with one of these tokens has an empty arch set, just
// like a name that mentions no processor, so this list is what keeps an i686 build from passing as
// a generic one. The array size must grow with the list.
constexpr std::array<std::string_view, 21> kOtherArchTokens = {
    "armv5", "armv6", "armv7", "arm32", "armhf", "armel", "i386", "i686", "ia32", "win32", "386",
    "riscv64", "riscv", "loong64", "loongarch64", "mips", "mipsle", "mips64", "ppc64", "ppc64le", "s390x"};

// Knows lower-case letters only, so text must be lower-cased first. Underscore, hyphen and dot
// count as separators.
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A request bounded by the caller's context.
http::ClientRequest requestFor(const Context& ctx, const std::string& url) {
  http::ClientRequest req;
  req.url = url;
  req.cancel = ctx.token();
  // A deadline already reached leaves zero or less; it is raised to 1 ms so the timeout stays
  // positive. Without a deadline the client's own default stands.
  if (auto left = ctx.Remaining()) req.timeout = std::max(*left, std::chrono::milliseconds(1));
  return req;
}

// Waits d or until the context ends; false when it ended.
bool sleepCtx(const Context& ctx, std::chrono::milliseconds d) {
  // Polls every 20 ms, so a cancellation cuts the wait short. The check after the loop catches a
  // context that ended during the last nap.
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (ctx.Done()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !ctx.Done();
}

}  // namespace

std::string ReleaseAPIBase() {
  {
    // The inner block releases the lock before the updater is asked for its base.
    std::lock_guard lock(g_base_mu);
    if (!g_base_override.empty()) return g_base_override;
  }
  return updater::GitHubAPIBase();
}

void SetReleaseAPIBaseForTest(std::string base) {
  std::lock_guard lock(g_base_mu);
  g_base_override = std::move(base);
}

std::string networkNextStep(std::string_view err_text) {
  std::string step = "检查网络后点「重试」";
  if (isLikelyGitHubBlocked(err_text)) step += "；如果你有自己的代理，可在「设置」里配置";
  return step;
}

Result<GitHubRelease> fetchLatestRelease(const Context& ctx, std::string_view owner, std::string_view repo) {
  const std::string url = Sprintf("%s/repos/%s/%s/releases/latest", ReleaseAPIBase(), owner, repo);
  // The base can be configured, so an address without a web scheme is turned down before any
  // request is made.
  if (!HasPrefix(url, "http://") && !HasPrefix(url, "https://")) {
    return Fail(Errorf("没能生成下载请求。下一步：重新打开 Deck 后点「重试」（详情：%v）", "bad address " + url));
  }
  auto req = requestFor(ctx, url);
  req.header.Set("Accept", "application/vnd.github+json");
  auto resp = http::Client().Do(req);
  if (!resp) {
    const std::string text = resp.error().message();
    return Fail(Errorf("没能连上 GitHub 查询 %s/%s 的最新版本（原因：%s）。下一步：%s（详情：%s）", owner, repo,
                       networkReason(ctx.Err() ? *ctx.Err() : resp.error()), networkNextStep(text),
                       tailString(text, 300)));
  }
  const int status = (*resp)->status;
  // Handled apart from the other statuses because httpStatusReason words a 404 as a dead download
  // address, while here the repository or its release is missing.
  if (status == 404) {
    return Fail(Errorf("GitHub 仓库 %s/%s 不存在或暂未发布 Release（HTTP 404），此工具当前无法下载安装。下一步：稍后点「重试」，或到该工具官网手动下载",
                       owner, repo));
  }
  if (status != 200) {
    return Fail(Errorf("没能查询 %s/%s 的最新版本（原因：%s）。下一步：稍后点「重试」", owner, repo,
                       httpStatusReason(status)));
  }
  auto body = (*resp)->ReadAll(size_t{8} << 20);
  auto unreadable = [](std::string_view why) {
    return Fail(Errorf("GitHub 返回的版本信息读不出来（原因：内容不完整或被网络设备改动）。下一步：点「重试」（详情：%v）",
                       why));
  };
  if (!body) return unreadable(body.error().message());
  // With exceptions off, bad JSON gives a discarded value instead of throwing. A login page sent
  // with status 200 ends here.
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return unreadable("invalid JSON");
  GitHubRelease rel;
  // Absent and null fields leave empty strings, but a field of another type, such as a number for
  // tag_name, makes get throw and the whole reply is refused.
  try {
    if (j.contains("tag_name") && !j["tag_name"].is_null()) rel.TagName = j["tag_name"].get<std::string>();
    if (j.contains("assets") && !j["assets"].is_null()) {
      for (const auto& a : j["assets"]) {
        GitHubAsset asset;
        if (a.contains("name") && !a["name"].is_null()) asset.Name = a["name"].get<std::string>();
        if (a.contains("browser_download_url") && !a["browser_download_url"].is_null()) {
          asset.BrowserDownloadURL = a["browser_download_url"].get<std::string>();
        }
        // An entry without a name is kept with an empty one; it matches no system token, so it
        // cannot be chosen.
        rel.Assets.push_back(std::move(asset));
      }
    }
  } catch (const std::exception& e) {
    return unreadable(e.what());
  }
  return rel;
}

bool hasToken(std::string_view name, std::string_view token) {
  // An empty token would otherwise be found in any name.
  if (token.empty()) return false;
  const std::string lower = ToLowerASCII(name);
  // Goes on after a rejected hit, because a later one may stand alone: in "darwin-win" the first
  // "win" follows an r, the second follows a hyphen and counts.
  for (size_t pos = lower.find(token); pos != std::string::npos; pos = lower.find(token, pos + 1)) {
    const bool left_ok = pos == 0 || !alnum(lower[pos - 1]);
    const size_t end = pos + token.size();
    const bool right_ok = end == lower.size() || !alnum(lower[end]);
    if (left_ok && right_ok) return true;
  }
  return false;
}

// A name can yield several classes, or none. An empty set means only that no token known here
// occurs, so callers also ask hasOtherArchToken before they treat the asset as generic.
std::set<ArchClass> assetArches(std::string_view lower) {
  std::set<ArchClass> out;
  for (std::string_view t : {"x86_64", "x86-64", "x64", "amd64"}) {
    if (hasToken(lower, t)) out.insert(ArchClass::kAmd64);
  }
  for (std::string_view t : {"arm64", "aarch64"}) {
    if (hasToken(lower, t)) out.insert(ArchClass::kArm64);
  }
  if (hasToken(lower, "universal")) out.insert(ArchClass::kUniversal);
  return out;
}

bool hasOtherArchToken(std::string_view lower) {
  for (auto t : kOtherArchTokens) {
    if (hasToken(lower, t)) return true;
  }
  // Plain x86 means a 32-bit build, but the token also matches inside x86_64, where an underscore
  // follows it. So it counts only when neither 64-bit spelling is present.
  return hasToken(lower, "x86") && !hasToken(lower, "x86_64") && !hasToken(lower, "x86-64");
}

bool isChecksumAsset(std::string_view lower) {
  if (!Contains(lower, "checksums") && !Contains(lower, "sha256sums")) return false;
  // A signature such as checksums.txt.sig has the right word in its name but holds no digests.
  for (std::string_view s : {".sig", ".asc", ".pem", ".sbom"}) {
    if (HasSuffix(lower, s)) return false;
  }
  return true;
}

// Drops packages, installers, scripts and side files. On Linux and macOS the empty extension in
// findPlatformAssetFor accepts any ending, so without this filter tool_linux_amd64.deb could be
// chosen as a program.
bool nonBinaryAsset(std::string_view lower) {
  for (std::string_view s : {"setup", "installer", "install.", "checksums", "sha256sums", "-source-", "sbom", "android"}) {
    if (Contains(lower, s)) return true;
  }
  for (std::string_view s : {".msi", ".msix", ".dmg", ".pkg", ".deb", ".rpm", ".appimage", ".apk", ".sha256", ".sha512",
                             ".sig", ".asc", ".json", ".txt", ".sh", ".ps1", ".yml", ".yaml"}) {
    if (HasSuffix(lower, s)) return true;
  }
  return false;
}

// Works in three passes: builds naming the processor, then universal ones, then names without any
// processor. Inside a pass the order of exts decides before the order of the assets, so on Linux
// amd64 tool-linux-amd64.tgz beats tool-linux-x64.zip even when the zip is listed first.
AssetChoice findPlatformAssetFor(std::string_view goos, std::string_view goarch,
                                 const std::vector<GitHubAsset>& assets) {
  std::vector<std::string_view> os_tokens;
  std::vector<std::string_view> exts;
  if (goos == "windows") {
    os_tokens = {"windows", "win"};
    exts = {".zip", ".exe"};
  } else if (goos == "darwin") {
    os_tokens = {"darwin", "macos", "apple"};
    // Each name ends with the empty string, so this last entry accepts a bare executable, but only
    // after the archive types have failed.
    exts = {".tar.gz", ".tgz", ".zip", ""};
  } else {
    os_tokens = {"linux"};
    exts = {".tar.gz", ".tgz", ".zip", ""};
  }
  std::vector<ArchClass> preferred;
  if (goarch == "amd64") {
    preferred = {ArchClass::kAmd64};
  } else if (goarch == "arm64") {
    preferred = goos == "windows" ? std::vector{ArchClass::kArm64, ArchClass::kAmd64} : std::vector{ArchClass::kArm64};
  } else {
    return {};
  }
  struct Cand {
    const GitHubAsset* a;
    std::string lower;
    std::set<ArchClass> arch;
  };
  std::vector<Cand> cands;
  for (const auto& a : assets) {
    std::string lower = ToLowerASCII(a.Name);
    if (nonBinaryAsset(lower)) continue;
    // Matching whole tokens matters here: a plain search for "win" would also hit "darwin".
    if (std::none_of(os_tokens.begin(), os_tokens.end(), [&](auto t) { return hasToken(lower, t); })) continue;
    auto arch = assetArches(lower);
    cands.push_back({&a, std::move(lower), std::move(arch)});
  }
  auto pick = [&](const Cand& c) { return AssetChoice{c.a->BrowserDownloadURL, c.a->Name}; };
  for (auto cls : preferred) {
    for (auto ext : exts) {
      for (const auto& c : cands) {
        if (HasSuffix(c.lower, ext) && c.arch.count(cls)) return pick(c);
      }
    }
  }
  for (auto ext : exts) {
    for (const auto& c : cands) {
      if (HasSuffix(c.lower, ext) && c.arch.count(ArchClass::kUniversal) && !hasOtherArchToken(c.lower)) return pick(c);
    }
  }
  // Last resort, a name that says nothing about the processor. tool-linux passes;
  // tool-linux-i686.tar.gz also has an empty arch set but is stopped by its other token.
  for (auto ext : exts) {
    for (const auto& c : cands) {
      if (HasSuffix(c.lower, ext) && c.arch.empty() && !hasOtherArchToken(c.lower)) return pick(c);
    }
  }
  return {};
}

std::string parseChecksumList(std::string_view text, std::string_view file_name) {
  for (const auto& raw : Split(text, "\n")) {
    auto fields = Fields(TrimSpace(raw));
    if (fields.size() < 2) continue;
    std::string last = fields.back();
    // sha256sum puts an asterisk before names read in binary mode. With the slash steps below,
    // "*dist\tool.zip" comes down to "tool.zip", which must then match exactly, case included.
    if (!last.empty() && last[0] == '*') last.erase(0, 1);
    last = ReplaceAll(last, "\\", "/");
    if (auto slash = last.rfind('/'); slash != std::string::npos) last = last.substr(slash + 1);
    if (last != file_name) continue;
    std::string digest = ToLowerASCII(fields.front());
    // A SHA-256 is 32 bytes, so 64 hex digits. A line with a malformed digest is passed over and a
    // later line for the same file can still supply it.
    if (digest.size() != 64 || !std::all_of(digest.begin(), digest.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        })) {
      continue;
    }
    return digest;
  }
  return "";
}

Result<std::string> fetchSmallText(const Context& ctx, const std::string& url, size_t limit) {
  // Addresses come from a release's reply: only the web is asked, never a local file.
  if (!HasPrefix(ToLowerASCII(url), "http://") && !HasPrefix(ToLowerASCII(url), "https://")) {
    return Fail(Errorf("not a web address: %q", url));
  }
  auto resp = http::Client().Do(requestFor(ctx, url));
  if (!resp) return Fail(resp.error());
  if ((*resp)->status != 200) return Fail(Errorf("HTTP %d", (*resp)->status));
  std::string out;
  // An empty chunk value means the end of the body. A chunk can overshoot the limit, hence the
  // resize after the loop.
  while (out.size() < limit) {
    auto chunk = (*resp)->ReadChunk();
    if (!chunk) return Fail(chunk.error());
    if (!*chunk) break;
    out += **chunk;
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

// Has three outcomes: a digest, success with an empty digest when the release has no checksum
// list, or an error when there are lists but none gives a digest for the file. Callers must tell
// the second from the first by looking at digest.
Result<OfficialChecksum> officialChecksumFor(const Context& ctx, const std::vector<GitHubAsset>& assets,
                                             std::string_view file_name) {
  bool any = false;
  std::string last_failure;
  for (const auto& a : assets) {
    if (!isChecksumAsset(ToLowerASCII(a.Name))) continue;
    any = true;
    Result<std::string> text = Fail(Error("not fetched"));
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Pauses before the second attempt only. A cancellation during the pause ends the search at
      // once, without trying further lists.
      if (attempt == 1 && !sleepCtx(ctx, kChecksumRetryPause)) return Fail(Error("已取消"));
      text = fetchSmallText(ctx.WithTimeout(kChecksumTimeout), a.BrowserDownloadURL, kChecksumLimit);
      if (text) break;
    }
    if (!text) {
      last_failure = Sprintf("官方校验清单（%s）暂时取不到：%v", a.Name, text.error());
      // Another list may still have the digest, so a failure is only remembered; if all fail, the
      // user sees the last one.
      continue;
    }
    if (auto digest = parseChecksumList(*text, file_name); !digest.empty()) {
      return OfficialChecksum{digest, "（已按官方 SHA256 清单校验）"};
    }
    last_failure = Sprintf("官方校验清单（%s）里没有 %s 的记录", a.Name, file_name);
  }
  if (!any) return OfficialChecksum{};
  return Fail(Errorf("%v。为了确保下载的文件没有被篡改或损坏，Deck 已停止安装，没有改动你的电脑。下一步：检查网络后点「重试」；如果你有自己的代理，可在「设置」里配置",
                     last_failure));
}

std::string httpStatusReason(int status) {
  // The specific codes come before the range checks. Anything else below 500, redirects included,
  // is called unexpected, and the rest are server errors.
  if (status == 403 || status == 429) return Sprintf("GitHub 暂时限制了访问频率（HTTP %d），请 10 分钟后再试", status);
  if (status == 404) return "官方下载地址已失效（HTTP 404）";
  if (status < 500) return Sprintf("GitHub 返回了意外的结果（HTTP %d）", status);
  return Sprintf("GitHub 服务器暂时出了问题（HTTP %d），请稍后再试", status);
}

std::string networkReason(const Error& err) {
  // Cancellation and deadline are recognised by identity, before the text is searched. After that
  // a status is taken from the first "HTTP" followed by three digits, the form fetchSmallText
  // writes; text without one gets the general wording.
  if (Is(err, ErrContextCanceled()) || Is(err, platform::http::ErrCanceled)) return "下载被取消了";
  if (Is(err, ErrContextDeadlineExceeded())) return "网络连接超时";
  static const std::regex status_re("HTTP ([0-9]{3})");
  std::smatch m;
  const std::string& text = err.message();
  if (std::regex_search(text, m, status_re)) return httpStatusReason(std::stoi(m[1].str()));
  return "网络连接超时或被中断";
}

// A guess from common connection error texts, in any letter case. A plain timeout matches too, so
// a slow network also brings the proxy hint.
bool isLikelyGitHubBlocked(std::string_view text) {
  const std::string lower = ToLowerASCII(text);
  for (std::string_view s : {"i/o timeout", "timeout", "connection refused", "connection reset", "no such host", "dial tcp",
                             "tls handshake", "reset by peer", "network is unreachable", "context deadline exceeded"}) {
    if (Contains(lower, s)) return true;
  }
  return false;
}

}  // namespace deck::installer
