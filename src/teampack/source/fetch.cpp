#include "teampack/source/fetch.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/http/client.h"
#include "platform/process/process.h"
#include "teampack/source/archive.h"

extern char** environ;

namespace deck::teampack::source {

namespace http = platform::http;
namespace process = platform::process;

namespace {

std::string proxyOf(const std::function<std::string()>& fn) { return fn ? std::string(TrimSpace(fn())) : std::string(); }

bool isCommitish(std::string_view ref) {
  return ref.size() >= 7 && ref.size() <= 64 &&
         std::all_of(ref.begin(), ref.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isObjectID(std::string_view s) {
  return s.size() >= 40 && s.size() <= 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The git program: the configured one, or git from PATH.
Result<std::string> gitProgram(const std::string& configured) {
  if (!configured.empty()) return configured;
  auto found = process::LookPath("git");
  if (!found) return Fail(ErrGitNotFound());
  return *found;
}

// Standard error as shown: trimmed, the proxy hidden, at most 300 characters.
std::string gitStderr(std::string_view raw, const std::string& proxy) {
  std::string text(TrimSpace(raw));
  if (!proxy.empty()) text = ReplaceAll(text, proxy, "<proxy>");
  if (RuneCount(text) > 300) {
    size_t i = 0;
    for (int n = 0; n < 300; ++n) i += std::max<size_t>(DecodeRune(text, i).size, 1);
    text = text.substr(0, i) + "\u2026";
  }
  return text;
}

Result<std::string> run(const Context& ctx, const std::string& git, const std::string& dir,
                           const std::vector<std::string>& args, const std::string& proxy, const std::string& protos) {
  process::Command cmd;
  cmd.path = git;
  // Repository hooks point at the null device: a fetched repository never runs code here.
  cmd.args = {"-c", "core.hooksPath=/dev/null", "-c", "core.longpaths=true", "-c", "protocol.version=2"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = gitEnv(proxy, protos);
  cmd.dir = dir;
  cmd.cancel = ctx.token();
  if (auto left = ctx.Remaining()) cmd.timeout = std::max(*left, std::chrono::milliseconds(1));
  const std::string sub = args.empty() ? std::string() : args[0];
  auto out = process::Run(cmd);
  if (!out) {
    if (auto e = ctx.Err()) return Fail(*e);
    return Fail(Errorf("git %s: %s: %w", sub, gitStderr("", proxy), out.error()));
  }
  if (out->exit_code == 0 && !out->timed_out && !out->canceled) return std::move(out->stdout_data);
  if (auto e = ctx.Err()) return Fail(*e);
  // The time limit is what was left of the caller's deadline, rounded down to the millisecond,
  // so the child can be stopped a moment before the context itself reports it.
  if (out->timed_out) return Fail(ErrContextDeadlineExceeded());
  const process::ExitStatus status{out->exit_code, out->signal};
  return Fail(Errorf("git %s: %s: %w", sub, gitStderr(out->stderr_data, proxy), Error(status.String())));
}

class gitFetcher {
 public:
  explicit gitFetcher(Options o) : o_(std::move(o)) {}

  Result<Fetched> Fetch(const Context& parent, const Source& src) const {
    if (o_.gitAnyRepo) {
      if (src.Repo.empty()) return Fail(Errorf("%w: git 仓库地址为空", ErrInvalidSource()));
    } else if (auto e = ValidateRepo(src.Repo)) {
      return Fail(*e);
    }
    if (auto e = ValidateRef(src.Ref)) return Fail(*e);
    if (!proxyOf(o_.ProxyURL).empty() && !HasPrefix(src.Repo, "https://")) {
      return Fail(Errorf("%w: 已配置上游代理,ssh 形式的仓库地址(git@host:path)不会经过代理,请改用 https:// 地址",
                         ErrInvalidSource()));
    }
    auto git = gitProgram(o_.GitBin);
    if (!git) return Fail(git.error());
    const Context ctx = parent.WithTimeout(std::chrono::seconds(120));
    TempFolder work;
    if (auto e = work.make(o_.TempDir, "deck-teampack-git-")) return Fail(*e);
    // The proxy is asked again for every command, so a changed setting applies to the next one.
    auto step = [&](std::vector<std::string> args) {
      return run(ctx, *git, work.path(), args, proxyOf(o_.ProxyURL), o_.gitAllowProtos);
    };
    if (auto r = step({"init", "-q"}); !r) return Fail(r.error());
    if (auto r = step({"remote", "add", "origin", src.Repo}); !r) return Fail(r.error());
    auto first = step({"fetch", "-q", "--depth", "1", "--no-tags", "origin", src.Ref.empty() ? "HEAD" : src.Ref});
    if (first) {
      if (auto r = step({"checkout", "-q", "--detach", "FETCH_HEAD"}); !r) return Fail(r.error());
    } else {
      // A commit id the server will not hand out by name: all history without contents, then the commit.
      if (!isCommitish(src.Ref) || ctx.Done()) return Fail(first.error());
      if (auto r = step({"fetch", "-q", "--filter=blob:none", "origin"}); !r) return Fail(first.error());
      if (auto r = step({"checkout", "-q", "--detach", src.Ref}); !r) return Fail(r.error());
    }
    auto head = step({"rev-parse", "HEAD"});
    if (!head) return Fail(head.error());
    const std::string rev(TrimSpace(*head));
    if (!isObjectID(rev)) return Fail("git rev-parse 返回了意外内容");
    auto files = readTree(work.path(), o_.Limits, true);
    if (!files) return Fail(files.error());
    return Fetched{std::move(*files), rev, nowRFC3339(o_.now)};
  }

 private:
  Options o_;
};

// The redirect policy of pack downloads, walked here rather than by the client.
std::optional<std::string> checkRedirect(const std::string& target, const std::vector<std::string>& via) {
  if (via.size() > 3) return "重定向超过 3 次";
  if (validateSnapshotURL(target)) return "重定向目标不是 https";
  auto prev = ParseURL(via.back());
  auto next = ParseURL(target);
  if (prev && next && ToLowerASCII(prev->scheme) == "https" && ToLowerASCII(next->scheme) != "https") {
    return "不允许从 https 重定向降级到 http";
  }
  return std::nullopt;
}

// Where a Location header points, from the address that answered.
std::string resolveLocation(const std::string& from, const std::string& loc) {
  auto base = ParseURL(from);
  if (!base) return loc;
  if (auto abs = ParseURL(loc); abs && !abs->scheme.empty()) return loc;
  if (HasPrefix(loc, "//")) return base->scheme + ":" + loc;
  const std::string origin = base->scheme + "://" + base->host;
  if (HasPrefix(loc, "/")) return origin + loc;
  std::string dir = base->path.substr(0, base->path.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  return origin + dir + loc;
}

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

class httpFetcher {
 public:
  explicit httpFetcher(Options o) : o_(std::move(o)) {}

  // One GET, redirects walked under the policy, the body bounded.
  Result<std::string> get(const Context& ctx, const std::string& url, int64_t bound) const {
    std::shared_ptr<http::Transport> transport;
    std::chrono::milliseconds per_request{60000};
    std::string ca_file;
    if (o_.HTTPClient) {
      transport = o_.HTTPClient->Transport;
      if (o_.HTTPClient->Timeout.count() > 0) per_request = o_.HTTPClient->Timeout;
      ca_file = o_.HTTPClient->CAFile;
    }
    // Without a client of its own the process-wide transport, which follows the upstream proxy.
    const http::Client client = transport ? http::Client(transport) : http::Client();
    std::vector<std::string> via;
    std::string at = url;
    while (true) {
      http::ClientRequest req;
      req.url = at;
      req.header.Set("Accept-Encoding", "identity");
      req.follow_redirects = false;
      req.timeout = per_request;
      if (auto left = ctx.Remaining()) req.timeout = std::min(req.timeout, std::max(*left, std::chrono::milliseconds(1)));
      req.cancel = ctx.token();
      req.ca_file = ca_file;
      auto resp = client.Do(req);
      if (!resp) {
        if (auto e = ctx.Err()) return Fail(Errorf("下载失败: %w", *e));
        return Fail(Errorf("下载失败: %w", resp.error()));
      }
      if (isRedirect((*resp)->status) && !(*resp)->header.Get("Location").empty()) {
        const std::string next = resolveLocation(at, (*resp)->header.Get("Location"));
        (*resp)->Close();
        via.push_back(at);
        if (auto why = checkRedirect(next, via)) return Fail(Errorf("下载失败: %w", Error(*why)));
        at = next;
        continue;
      }
      if ((*resp)->status != 200) return Fail(Errorf("下载失败: HTTP %d", (*resp)->status));
      std::string body;
      char buf[65536];
      while (static_cast<int64_t>(body.size()) <= bound) {
        auto n = (*resp)->Read(buf, sizeof buf);
        if (!n) return Fail(Errorf("读取响应失败: %w", n.error()));
        if (*n == 0) break;
        body.append(buf, *n);
      }
      (*resp)->Close();
      if (static_cast<int64_t>(body.size()) > bound) {
        return Fail(Errorf("%w: 下载内容超过 %d 字节", ErrLimit(), bound));
      }
      return body;
    }
  }

  Result<Fetched> Fetch(const Context& parent, const Source& src) const {
    if (auto e = validateSnapshotURL(src.URL)) return Fail(*e);
    if (auto e = validatePubKey(src.PubKey)) return Fail(*e);
    const Context ctx = parent.WithTimeout(std::chrono::seconds(60));
    const Limits l = norm(o_.Limits);
    auto archive = get(ctx, src.URL, 2 * l.MaxTotalBytes);
    if (!archive) return Fail(archive.error());
    auto sig = get(ctx, sigURL(src.URL), 4096);
    if (!sig) return Fail(Errorf("取签名失败: %w", sig.error()));
    auto key = HexDecode(TrimSpace(src.PubKey));
    if (!key) return Fail(Errorf("%w: 公钥长度应为 %d 字节", ErrBadSignature(), 32));
    if (auto e = VerifySig(*key, *archive, *sig)) return Fail(*e);
    auto files = Untar(*archive, l.MaxFiles, l.MaxFileBytes, l.MaxTotalBytes);
    if (!files) return Fail(files.error());
    return Fetched{std::move(*files), Sha256Hex(*archive), nowRFC3339(o_.now)};
  }

 private:
  Options o_;
};

class localFetcher {
 public:
  explicit localFetcher(Options o) : o_(std::move(o)) {}

  Result<Fetched> Fetch(const Context& ctx, const Source& src) const {
    if (auto e = ctx.Err()) return Fail(*e);
    if (src.Path.empty() || src.Path[0] != '/') return Fail(Errorf("%w: 本地来源必须是绝对路径", ErrInvalidSource()));
    auto files = readTree(CleanPath(src.Path), o_.Limits, false);
    if (!files) return Fail(files.error());
    if (auto e = ctx.Err()) return Fail(*e);
    std::string rev = treeRev(*files);
    return Fetched{std::move(*files), std::move(rev), nowRFC3339(o_.now)};
  }

 private:
  Options o_;
};

class dispatcher final : public Fetcher {
 public:
  explicit dispatcher(const Options& o) : local_(o), git_(o), http_(o) {}

  Result<Fetched> Fetch(const Context& ctx, const Source& src) const override {
    if (auto e = ctx.Err()) return Fail(*e);
    if (src.Kind == kKindGit) return git_.Fetch(ctx, src);
    if (src.Kind == kKindHTTP) return http_.Fetch(ctx, src);
    if (src.Kind == kKindLocal) return local_.Fetch(ctx, src);
    return Fail(Errorf("%w: %q", ErrUnsupportedKind(), src.Kind));
  }

 private:
  localFetcher local_;
  gitFetcher git_;
  httpFetcher http_;
};

// The proxy for every way git may reach the network; the user's own
// configuration entries 0..n-1 stay in force.
std::vector<std::string> proxyEnv(const std::string& proxy, int n) {
  std::vector<std::string> out;
  for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"}) {
    out.push_back(std::string(name) + "=" + proxy);
  }
  out.push_back(Sprintf("GIT_CONFIG_COUNT=%d", n + 2));
  out.push_back(Sprintf("GIT_CONFIG_KEY_%d=http.proxy", n));
  out.push_back(Sprintf("GIT_CONFIG_VALUE_%d=%s", n, proxy));
  out.push_back(Sprintf("GIT_CONFIG_KEY_%d=https.proxy", n + 1));
  out.push_back(Sprintf("GIT_CONFIG_VALUE_%d=%s", n + 1, proxy));
  return out;
}

}  // namespace

std::vector<std::string> gitEnv(const std::string& proxy, const std::string& allow_protos) {
  // A later entry replaces an earlier one of exactly the same name: names are
  // case-sensitive here, so HTTPS_PROXY and https_proxy both reach git.
  std::vector<std::string> order;
  std::map<std::string, std::string> values;
  auto set = [&](const std::string& name, const std::string& value) {
    if (values.emplace(name, value).second) {
      order.push_back(name);
    } else {
      values[name] = value;
    }
  };
  int n = 0;
  bool own_ssh = false;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry = *e;
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string name(entry.substr(0, eq)), value(entry.substr(eq + 1));
    const std::string upper = ToUpperASCII(name);
    if ((name == "GIT_SSH_COMMAND" || name == "GIT_SSH") && !value.empty()) own_ssh = true;
    if (!proxy.empty() && (upper == "NO_PROXY" || upper == "GIT_CONFIG_COUNT")) {
      if (upper == "GIT_CONFIG_COUNT") {
        const std::string_view t = TrimSpace(value);
        int v = 0;
        bool ok = !t.empty() && t.size() < 9;
        for (char c : t) {
          if (c < '0' || c > '9') ok = false;
          if (ok) v = v * 10 + (c - '0');
        }
        n = ok && v > 0 ? v : 0;
      }
      continue;
    }
    set(name, value);
  }
  set("GIT_TERMINAL_PROMPT", "0");
  set("GCM_INTERACTIVE", "never");
  set("GIT_ALLOW_PROTOCOL", !allow_protos.empty() ? allow_protos : !proxy.empty() ? "https" : "https:ssh");
  if (!own_ssh) set("GIT_SSH_COMMAND", "ssh -o BatchMode=yes");
  if (!proxy.empty()) {
    for (const auto& entry : proxyEnv(proxy, n)) {
      const size_t eq = entry.find('=');
      set(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& name : order) out.push_back(name + "=" + values[name]);
  return out;
}

std::string sigURL(const std::string& url) {
  // The path ends at the query or the fragment, after the authority.
  const size_t scheme = url.find("://");
  const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = url.find_first_of("?#", from);
  if (end == std::string::npos) return url + ".sig";
  return url.substr(0, end) + ".sig" + url.substr(end);
}

Result<std::string> GitRunner::Run(const Context& ctx, const std::string& dir,
                                   const std::vector<std::string>& args) const {
  if (args.empty()) return Fail("git: 缺少子命令");
  auto git = gitProgram(GitBin);
  if (!git) return Fail(git.error());
  return run(ctx, *git, dir, args, proxyOf(ProxyURL), AllowProtos);
}

TempFolder::~TempFolder() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

std::optional<Error> TempFolder::make(const std::string& configured, std::string_view prefix) {
  std::string base = configured;
  if (!base.empty()) {
    if (auto r = MkdirAll(base, 0700); !r) return r.error();
  } else if (auto t = Getenv("TMPDIR"); t && !t->empty()) {
    base = *t;
  } else {
    base = "/tmp";
  }
  std::string tmpl = JoinPath(base, std::string(prefix) + "XXXXXX");
  if (!::mkdtemp(tmpl.data())) return Errorf("mkdtemp %s: %s", tmpl, std::strerror(errno));
  path_ = tmpl;
  return std::nullopt;
}

std::shared_ptr<Fetcher> NewFetcher(Options opts) {
  opts.Limits = norm(opts.Limits);
  if (!opts.now) opts.now = [] { return Now(); };
  return std::make_shared<dispatcher>(opts);
}

}  // namespace deck::teampack::source
