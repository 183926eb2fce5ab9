#include "starterpack/gitfetch.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "platform/process/process.h"

extern char** environ;

namespace deck::starterpack {

namespace process = platform::process;

namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(120);

bool isCommitID(std::string_view s) {
  return s.size() >= 7 && s.size() <= 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The first 300 code points of git's trimmed output, "…" when cut.
std::string cutOutput(std::string_view raw) {
  std::string_view text = TrimSpace(raw);
  size_t i = 0;
  int n = 0;
  while (i < text.size() && n < 300) {
    i += std::max<size_t>(DecodeRune(text, i).size, 1);
    ++n;
  }
  if (i >= text.size()) return std::string(text);
  return std::string(text.substr(0, i)) + "\u2026";
}

// The program's environment, then the prompt switches and the proxy; a later
// entry of the same name replaces the inherited one.
std::vector<std::string> gitEnv(const std::string& proxy) {
  std::vector<std::string> order;
  std::map<std::string, std::string> values;
  auto set = [&](std::string_view entry) {
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) return;
    std::string name(entry.substr(0, eq));
    if (!values.contains(name)) order.push_back(name);
    values[name] = std::string(entry.substr(eq + 1));
  };
  for (char** e = environ; e && *e; ++e) set(*e);
  set("GIT_TERMINAL_PROMPT=0");
  set("GCM_INTERACTIVE=never");
  for (const auto& entry : proxyEnv(proxy)) set(entry);
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& name : order) out.push_back(name + "=" + values[name]);
  return out;
}

Result<void> runGit(const Context& ctx, const std::string& git, const std::string& dir,
                    const std::vector<std::string>& args, const std::string& proxy) {
  process::Command cmd;
  cmd.path = git;
  cmd.args = args;
  cmd.env = gitEnv(proxy);
  cmd.dir = dir;
  cmd.merge_stderr = true;
  cmd.new_session = true;
  cmd.cancel = ctx.token();
  if (auto left = ctx.Remaining()) cmd.timeout = std::max(*left, std::chrono::milliseconds(1));
  const std::string& sub = args.front();
  auto out = process::Run(cmd);
  if (!out) return Fail(Errorf("git %s: %s: %w", sub, "", out.error()));
  if (out->exit_code == 0 && !out->timed_out && !out->canceled) return {};
  Error why("");
  if (out->canceled) {
    why = ErrContextCanceled();
  } else if (out->timed_out) {
    why = ErrContextDeadlineExceeded();
  } else {
    why = Error(process::ExitStatus{out->exit_code, out->signal}.String());
  }
  return Fail(Errorf("git %s: %s: %w", sub, cutOutput(out->stdout_data), why));
}

Result<void> walk(const std::string& root, const std::string& rel, FileMap& out, int64_t& total) {
  const std::string dir = rel.empty() ? root : JoinPath(root, rel);
  auto entries = ListDir(dir);
  if (!entries) return Fail(entries.error());
  for (const auto& e : *entries) {
    const std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    const std::string full = JoinPath(root, child);
    auto st = Lstat(full);
    if (!st) return Fail(st.error());
    if (st->IsDir()) {
      if (e.name == ".git") continue;
      if (auto r = walk(root, child, out, total); !r) return r;
      continue;
    }
    if (!st->IsRegular()) continue;
    if (static_cast<int>(out.size()) >= kMaxSkillFiles) return Fail(Error("too many files"));
    auto data = ReadFile(full);
    if (!data) return Fail(data.error());
    if (static_cast<int64_t>(data->size()) > kMaxSkillFileBytes) return Fail(Errorf("file %s is too large", child));
    total += static_cast<int64_t>(data->size());
    if (total > kMaxFetchBytes) return Fail(Error("download is too large"));
    out.emplace(child, std::move(*data));
  }
  return {};
}

}  // namespace

tempFolder::~tempFolder() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

Result<void> tempFolder::make(std::string_view prefix) {
  std::string base = "/tmp";
  if (auto t = Getenv("TMPDIR"); t && !t->empty()) base = *t;
  std::string tmpl = JoinPath(base, std::string(prefix) + "XXXXXX");
  if (!::mkdtemp(tmpl.data())) return Fail(Errorf("mkdtemp %s: %s", tmpl, std::strerror(errno)));
  path_ = tmpl;
  return {};
}

Result<std::string> sanitizeSubdir(const std::string& subdir) {
  const std::string clean = CleanPath(ReplaceAll(subdir, "\\", "/"));
  if (clean.empty() || clean == "." || clean == ".." || HasPrefix(clean, "../") || HasPrefix(clean, "/") ||
      HasPrefix(clean, "-") || clean.find(':') != std::string::npos) {
    return Fail(Errorf("unsafe subdirectory %q", subdir));
  }
  return clean;
}

std::vector<std::string> proxyEnv(const std::string& raw) {
  const std::string proxy(TrimSpace(raw));
  if (proxy.empty()) return {};
  int n = 0;
  if (auto v = Getenv("GIT_CONFIG_COUNT")) {
    const std::string_view t = TrimSpace(*v);
    bool ok = !t.empty() && t.size() < 9;
    int parsed = 0;
    for (char c : t) {
      if (c < '0' || c > '9') ok = false;
      if (ok) parsed = parsed * 10 + (c - '0');
    }
    n = ok && parsed > 0 ? parsed : 0;
  }
  return {Sprintf("GIT_CONFIG_COUNT=%d", n + 2), Sprintf("GIT_CONFIG_KEY_%d=http.proxy", n),
          Sprintf("GIT_CONFIG_VALUE_%d=%s", n, proxy), Sprintf("GIT_CONFIG_KEY_%d=https.proxy", n + 1),
          Sprintf("GIT_CONFIG_VALUE_%d=%s", n + 1, proxy)};
}

Result<FileMap> readTree(const std::string& dir, int64_t& total) {
  FileMap out;
  auto st = Lstat(dir);
  if (!st) {
    if (st.error().Is(ErrNotExist())) return out;
    return Fail(st.error());
  }
  // A sub-folder that is a link (or a file) is nothing git checked out for us.
  if (!st->IsDir()) return out;
  if (auto r = walk(dir, "", out, total); !r) return Fail(r.error());
  return out;
}

bool GitFetcher::allowed(const std::string& repo) const {
  if (AllowRepo) return AllowRepo(repo);
  return RepoAllowed(repo) && HasPrefix(repo, "https://");
}

Result<FetchResult> GitFetcher::Fetch(const Context& ctx, const std::string& repo,
                                      const std::vector<std::string>& subdirs) const {
  return FetchAt(ctx, repo, "", subdirs);
}

Result<FetchResult> GitFetcher::FetchAt(const Context& parent, const std::string& repo, const std::string& commit,
                                        const std::vector<std::string>& subdirs) const {
  if (!commit.empty() && !isCommitID(commit)) return Fail(Error("pinned ref is not a commit id"));
  if (!allowed(repo)) return Fail(Error("repository is not on the official-source list"));
  std::vector<std::string> clean;
  for (const auto& s : subdirs) {
    auto c = sanitizeSubdir(s);
    if (!c) return Fail(c.error());
    clean.push_back(*c);
  }
  Result<std::string> git = FindGit ? FindGit() : process::LookPath("git");
  if (!git) return Fail(Error("没有检测到 git（请先在「开始」页安装 Git）/ git was not found"));
  const Context ctx = parent.WithTimeout(Timeout.count() > 0 ? Timeout : kDefaultTimeout);

  tempFolder tmp;
  if (auto r = tmp.make("deck-starterpack-git-"); !r) return Fail(r.error());

  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  if (auto r = runGit(ctx, *git, cwd,
                      {"clone", "--depth", "1", "--filter=blob:none", "--sparse", "--", repo, tmp.path()}, Proxy);
      !r) {
    return Fail(r.error());
  }
  if (!commit.empty()) {
    if (auto r = runGit(ctx, *git, tmp.path(), {"fetch", "--depth", "1", "origin", commit}, Proxy); !r) {
      return Fail(r.error());
    }
    if (auto r = runGit(ctx, *git, tmp.path(), {"checkout", "--detach", "FETCH_HEAD"}, Proxy); !r) return Fail(r.error());
  }
  std::vector<std::string> sparse = {"sparse-checkout", "set"};
  sparse.insert(sparse.end(), clean.begin(), clean.end());
  if (auto r = runGit(ctx, *git, tmp.path(), sparse, Proxy); !r) return Fail(r.error());

  FetchResult out;
  int64_t total = 0;
  for (size_t i = 0; i < subdirs.size(); ++i) {
    auto files = readTree(JoinPath(tmp.path(), clean[i]), total);
    if (!files) return Fail(Errorf("%s: %w", clean[i], files.error()));
    out[subdirs[i]] = std::move(*files);
  }
  return out;
}

}  // namespace deck::starterpack
