#include "dlengine/weights.h"

#include <sys/statvfs.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "dlengine/errors.h"
#include "platform/http/client.h"

#include <fmt/format.h>

namespace deck::dlengine {

namespace {

deck::Error weightsErr(std::string message) { return MakeError(kKindWeights, std::move(message)); }

constexpr std::array<std::string_view, 22> kReservedNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

bool isHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Result<std::string> NormalizeSHA256(std::string_view text) {
  std::string s(TrimSpace(text));
  if (s.empty()) return std::string();
  s = ToLowerASCII(s);
  for (std::string_view prefix : {"sha256:", "sha256=", "sha-256:", "sha-256="}) {
    if (HasPrefix(s, prefix)) {
      s = std::string(TrimSpace(std::string_view(s).substr(prefix.size())));
      break;
    }
  }
  if (!isHexDigest(s)) return Fail(weightsErr("校验值格式不对：应是 64 位十六进制（sha256）"));
  return "sha256=" + s;
}

Result<URL> parseHTTPURL(std::string_view text) {
  if (text.empty() || text.size() > 4096) return Fail(deck::Error("empty or too long"));
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return Fail(deck::Error("control character"));
  }
  auto u = ParseURL(text);
  if (!u) return Fail(u.error());
  u->scheme = ToLowerASCII(u->scheme);
  if (u->scheme != "http" && u->scheme != "https") return Fail(deck::Error("only http/https links are supported"));
  if (u->Hostname().empty()) return Fail(deck::Error("no host"));
  if (u->hasUser || u->hasPassword) return Fail(deck::Error("links with a user name or password are not accepted"));
  return u;
}

Result<std::vector<std::string>> ValidateWeightsURLs(const std::vector<std::string>& links) {
  std::vector<std::string> out;
  int n = 0;
  for (const auto& raw : links) {
    std::string link(TrimSpace(raw));
    if (link.empty()) continue;
    ++n;
    if (!parseHTTPURL(link)) {
      return Fail(weightsErr(Sprintf("第 %d 个链接不能用：必须是 http 或 https 开头、不带账号密码的完整直链", n)));
    }
    if (std::find(out.begin(), out.end(), link) == out.end()) out.push_back(std::move(link));
  }
  if (out.empty()) return Fail(weightsErr("请先粘贴至少一个文件直链"));
  if (out.size() > kMaxWeightsLinks) return Fail(weightsErr(Sprintf("一次最多 %d 个链接", kMaxWeightsLinks)));
  return out;
}

Result<std::vector<RewriteRule>> ValidateRewriteRules(const std::vector<RewriteRule>& rules) {
  std::vector<RewriteRule> out;
  int n = 0;
  for (const auto& r : rules) {
    ++n;
    RewriteRule t{std::string(TrimSpace(r.From)), std::string(TrimSpace(r.To))};
    if (t.From.empty() && t.To.empty()) continue;
    if (!parseHTTPURL(t.From)) {
      return Fail(weightsErr(Sprintf("第 %d 条改写规则的「原前缀」不能用：需要 http/https 开头的完整地址", n)));
    }
    if (!parseHTTPURL(t.To)) {
      return Fail(weightsErr(Sprintf("第 %d 条改写规则的「替换为」不能用：需要 http/https 开头的完整地址", n)));
    }
    out.push_back(std::move(t));
  }
  if (out.size() > kMaxRewriteRules) return Fail(weightsErr(Sprintf("改写规则最多 %d 条", kMaxRewriteRules)));
  return out;
}

std::string tailAfterHost(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::string(text);
  auto rest = text.substr(sep + 3);
  auto at = rest.find_first_of("/?#");
  if (at == std::string_view::npos) return std::string();
  return std::string(rest.substr(at));
}

std::optional<std::string> matchPrefix(std::string_view link, std::string_view prefix) {
  auto lu = ParseURL(link);
  auto pu = ParseURL(prefix);
  if (!lu || !pu) return std::nullopt;
  if (!EqualFoldASCII(lu->scheme, pu->scheme) || !EqualFoldASCII(lu->host, pu->host)) return std::nullopt;
  std::string lt = tailAfterHost(link), pt = tailAfterHost(prefix);
  if (!HasPrefix(lt, pt)) return std::nullopt;
  // A prefix never ends in the middle of a path segment.
  if (!pt.empty() && pt.back() != '/' && lt.size() > pt.size()) {
    char next = lt[pt.size()];
    if (next != '/' && next != '?' && next != '#') return std::nullopt;
  }
  return lt.substr(pt.size());
}

std::pair<std::string, bool> RewriteURL(const std::string& link, const std::vector<RewriteRule>& rules) {
  for (const auto& r : rules) {
    auto rest = matchPrefix(link, r.From);
    if (!rest) continue;
    std::string to(TrimRight(r.To, "/"));
    if (!rest->empty() && (*rest)[0] != '/' && (*rest)[0] != '?' && (*rest)[0] != '#') rest->insert(0, "/");
    std::string out = to + *rest;
    if (parseHTTPURL(out)) return {out, true};
    // The first matching rule decides, even when its result is unusable.
    return {link, false};
  }
  return {link, false};
}

std::string FileNameFromURL(std::string_view link) {
  auto u = ParseURL(link);
  if (!u) return "";
  std::string_view p = TrimRight(u->path, "/");
  if (p.empty()) return "";
  auto slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "/") return "";
  return safeFileName(name);
}

std::string safeFileName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 200) return "";
  if (name.back() == '.' || name.back() == ' ') return "";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return "";
    if (std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos) return "";
  }
  std::string stem = ToLowerASCII(name.substr(0, name.find('.')));
  // Kept on every system: a file with such a name could never move to Windows.
  if (std::find(kReservedNames.begin(), kReservedNames.end(), stem) != kReservedNames.end()) return "";
  return std::string(name);
}

Result<std::string> ResolveSaveDir(std::string_view folder, std::string_view home, std::string_view runtime) {
  std::string_view f = TrimSpace(folder);
  if (!f.empty()) {
    if (f.find('\0') != std::string_view::npos || f[0] != '/') {
      return Fail(weightsErr("保存位置需要是完整路径（例如 D:\\Models）"));
    }
    return CleanPath(f);
  }
  if (!home.empty()) return JoinPath(JoinPath(home, "Models"), runtime);
  return Fail(weightsErr("找不到用户文件夹，请手动选择保存位置"));
}

Result<std::pair<int64_t, int64_t>> volumeSpace(const std::string& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return Fail(Errorf("statvfs %s: %s", folder, std::strerror(errno)));
  auto mul = [](unsigned long long a, unsigned long long b) -> int64_t {
    if (a != 0 && b > static_cast<unsigned long long>(kSpaceCap) / a) return kSpaceCap;
    return std::min<int64_t>(static_cast<int64_t>(a * b), kSpaceCap);
  };
  return std::pair{mul(st.f_bavail, st.f_frsize), mul(st.f_blocks, st.f_frsize)};
}

Result<std::pair<int64_t, int64_t>> NearestVolumeSpace(const std::string& folder) {
  std::string p = CleanPath(folder);
  for (int level = 0; level < 64; ++level) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return volumeSpace(p);
    if (p == "/" || p == ".") break;
    auto slash = p.rfind('/');
    p = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  }
  return Fail(deck::Error("no existing ancestor folder"));
}

int64_t sizeFromContentRange(std::string_view header) {
  auto slash = header.rfind('/');
  if (slash == std::string_view::npos) return -1;
  std::string_view num = TrimSpace(header.substr(slash + 1));
  if (num.empty() || num.size() > 19) return -1;
  int64_t v = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
    if (v < 0) return -1;
  }
  return v > 0 ? v : -1;
}

namespace {

// A size from one answer, or -1.
int64_t sizeOf(const platform::http::ClientResponse& resp) {
  if (resp.status == 206) return sizeFromContentRange(resp.header.Get("Content-Range"));
  if (resp.status >= 200 && resp.status < 300) {
    const std::string raw = resp.header.Get("Content-Length");
    std::string_view cl = TrimSpace(raw);
    if (cl.empty() || cl.size() > 19) return -1;
    int64_t v = 0;
    for (char c : cl) {
      if (c < '0' || c > '9') return -1;
      v = v * 10 + (c - '0');
    }
    return v > 0 ? v : -1;
  }
  return -1;
}

}  // namespace

Result<int64_t> HTTPSizeProbe(const Context& parent, const std::string& link) {
  Context ctx = parent.WithTimeout(std::chrono::seconds(8));
  platform::http::Client hc;  // the process-wide transport, with the upstream proxy
  auto ask = [&](const char* method, bool range) -> Result<int64_t> {
    platform::http::ClientRequest req;
    req.method = method;
    req.url = link;
    if (range) req.header.Set("Range", "bytes=0-0");
    req.timeout = ctx.Remaining().value_or(std::chrono::seconds(8));
    if (req.timeout.count() <= 0) req.timeout = std::chrono::milliseconds(1);
    req.cancel = ctx.token();
    req.follow_redirects = true;
    auto resp = hc.Do(req);
    if (!resp) return Fail(resp.error());
    int64_t size = sizeOf(**resp);
    (*resp)->Close();  // never read: the body may be the whole file
    return size;
  };
  auto head = ask("HEAD", false);
  if (!head) return Fail(head.error());
  if (*head > 0) return *head;
  auto get = ask("GET", true);
  if (!get) return Fail(get.error());
  return *get;
}

std::vector<int64_t> probeAll(const Context& parent,
                              const std::function<Result<int64_t>(const Context&, const std::string&)>& probe,
                              const std::vector<std::string>& links) {
  std::vector<int64_t> sizes(links.size(), -1);
  Context ctx = parent.WithTimeout(std::chrono::seconds(14));
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  std::vector<std::thread> workers;
  workers.reserve(links.size());
  for (size_t i = 0; i < links.size(); ++i) {
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return running < 4; });
      ++running;
    }
    workers.emplace_back([&, i] {
      auto r = probe(ctx, links[i]);
      if (r && *r > 0) sizes[i] = *r;  // each probe writes only its own slot
      std::lock_guard lk(mu);
      --running;
      cv.notify_all();
    });
  }
  for (auto& w : workers) w.join();
  return sizes;
}

SpaceCheck checkSpace(int64_t total, int64_t freeBytes, int64_t volumeBytes) {
  SpaceCheck c;
  c.Reserve = std::max(volumeBytes / 50, kMinReserveBytes);
  int64_t t = std::max<int64_t>(total, 0);
  constexpr int64_t cap = kSpaceCap - 1;
  c.Need = t > cap - c.Reserve ? cap : std::min(t + c.Reserve, cap);
  int64_t f = std::max<int64_t>(freeBytes, 0);
  c.OK = f >= c.Need;
  c.Short = c.OK ? 0 : c.Need - f;
  return c;
}

Result<WeightsPlan> BuildWeightsPlan(const Context& ctx, const WeightsDeps& deps, std::string_view runtime,
                                     const std::vector<std::string>& links, std::string_view digest,
                                     std::string_view saveDir, const std::vector<RewriteRule>& rules) {
  if (runtime != "ollama" && runtime != "lmstudio") return Fail(weightsErr("不认识的本地模型运行时"));
  auto urls = ValidateWeightsURLs(links);
  if (!urls) return Fail(urls.error());
  auto rr = ValidateRewriteRules(rules);
  if (!rr) return Fail(rr.error());
  auto sum = NormalizeSHA256(digest);
  if (!sum) return Fail(sum.error());
  if (!sum->empty() && urls->size() > 1) {
    return Fail(weightsErr("校验值只能配合单个文件使用；多个文件请留空，或分开下载"));
  }
  std::string home;
  if (deps.HomeFolder) {
    if (auto h = deps.HomeFolder()) home = *h;
  }
  auto dir = ResolveSaveDir(saveDir, home, runtime);
  if (!dir) return Fail(dir.error());

  WeightsPlan plan;
  plan.RuntimeID = std::string(runtime);
  plan.SaveDir = *dir;
  plan.Checksum = *sum;
  std::vector<std::string> seen;
  for (const auto& link : *urls) {
    auto [url, rewritten] = RewriteURL(link, *rr);
    WeightsItem it;
    it.URL = url;
    it.OriginalURL = link;
    it.Rewritten = rewritten;
    it.FileName = FileNameFromURL(url);
    if (!it.FileName.empty()) {
      std::string lower = ToLower(it.FileName);
      if (std::find(seen.begin(), seen.end(), lower) != seen.end()) {
        return Fail(weightsErr("有两个链接的文件名相同，放进同一个文件夹会互相覆盖；请分开下载"));
      }
      seen.push_back(lower);
      if (deps.PathExists && deps.PathExists(JoinPath(plan.SaveDir, it.FileName))) it.Exists = true;
    }
    plan.Items.push_back(std::move(it));
  }

  std::vector<std::string> targets;
  for (const auto& it : plan.Items) targets.push_back(it.URL);
  auto probe = deps.SizeProbe ? deps.SizeProbe : HTTPSizeProbe;
  auto sizes = probeAll(ctx, probe, targets);
  plan.SizeKnown = true;
  for (size_t i = 0; i < plan.Items.size(); ++i) {
    plan.Items[i].SizeBytes = sizes[i];
    if (sizes[i] < 0) {
      plan.SizeKnown = false;
    } else {
      plan.TotalBytes += sizes[i];
    }
  }

  plan.DiskOK = true;
  if (deps.FreeSpace) {
    if (auto sp = deps.FreeSpace(plan.SaveDir)) {
      plan.DiskChecked = true;
      plan.FreeBytes = sp->first;
      plan.VolumeBytes = sp->second;
      auto c = checkSpace(plan.TotalBytes, plan.FreeBytes, plan.VolumeBytes);
      plan.DiskOK = c.OK;
      plan.ReserveBytes = c.Reserve;
      plan.ShortBytes = c.Short;
    }
  }
  if (!plan.SizeKnown) plan.Warnings.push_back("sizeUnknown");
  if (std::any_of(plan.Items.begin(), plan.Items.end(), [](const WeightsItem& i) { return i.Exists; })) {
    plan.Warnings.push_back("fileExists");
  }
  return plan;
}

std::string FormatBytes(int64_t n) {
  auto one = [](double v, const char* unit) { return fmt::format("{:.1f} {}", v, unit); };
  if (n >= (int64_t{1} << 30)) return one(static_cast<double>(n) / static_cast<double>(int64_t{1} << 30), "GB");
  if (n >= (int64_t{1} << 20)) return one(static_cast<double>(n) / static_cast<double>(int64_t{1} << 20), "MB");
  if (n < 1024) return std::to_string(n) + " B";
  return one(static_cast<double>(n) / 1024.0, "KB");
}

WeightsDeps DefaultWeightsDeps() {
  WeightsDeps d;
  d.SizeProbe = HTTPSizeProbe;
  d.FreeSpace = NearestVolumeSpace;
  d.HomeFolder = [] { return HomeDir(); };
  d.PathExists = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
  };
  return d;
}

}  // namespace deck::dlengine
