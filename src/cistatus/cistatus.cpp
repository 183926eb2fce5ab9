#include "cistatus/cistatus.h"

#include <condition_variable>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/process/process.h"

namespace deck::cistatus {

using OJson = nlohmann::ordered_json;
namespace process = platform::process;

std::string RepoRef::Slug() const { return Owner.empty() || Name.empty() ? std::string() : Owner + "/" + Name; }

bool Config::RepoEnabledOrDefault(const std::string& slug) const {
  auto it = RepoEnabled.find(slug);
  return it == RepoEnabled.end() || it->second;
}

std::string FailureSummary(std::string_view slug, std::string_view branch, std::string_view workflow) {
  return Sprintf("%s · %s 分支 · %s 工作流失败", slug, branch, workflow);
}

OJson ToJSON(const RunInfo& r) {
  return OJson{{"id", r.ID},
               {"name", r.Name},
               {"status", r.Status},
               {"conclusion", r.Conclusion},
               {"url", r.URL},
               {"createdAt", FormatRFC3339Nano(r.CreatedAt)},
               {"headBranch", r.HeadBranch}};
}

OJson ToJSON(const RepoStatus& s) {
  OJson j{{"dir", s.Dir}, {"repo", s.Repo}, {"branch", s.Branch}, {"supported", s.Supported}};
  if (!s.UnsupportedReason.empty()) j["unsupportedReason"] = s.UnsupportedReason;
  j["enabled"] = s.Enabled;
  if (s.LastRun) j["lastRun"] = ToJSON(*s.LastRun);
  j["consecutiveFailures"] = s.ConsecutiveFailures;
  if (s.LastCheckedAt) j["lastCheckedAt"] = FormatRFC3339Nano(*s.LastCheckedAt);
  if (!s.LastError.empty()) j["lastError"] = s.LastError;
  if (s.NextCheckAt) j["nextCheckAt"] = FormatRFC3339Nano(*s.NextCheckAt);
  return j;
}

OJson ToJSON(const Overview& o) {
  OJson repos = OJson::array();
  for (const auto& r : o.Repos) repos.push_back(ToJSON(r));
  return OJson{{"cliInstalled", o.CLIInstalled},
               {"cliLoggedIn", o.CLILoggedIn},
               {"enabled", o.Enabled},
               {"intervalMin", o.IntervalMin},
               {"repos", std::move(repos)}};
}

namespace {

// At most one `gh` process at a time; waiting for the turn counts against
// the caller's deadline and ends with its cancellation.
class toolTurn {
 public:
  bool acquire(const Context& ctx) {
    std::unique_lock lock(mu_);
    auto free = [this] { return !busy_; };
    bool ok = ctx.deadline() ? cv_.wait_until(lock, ctx.token(), *ctx.deadline(), free)
                             : cv_.wait(lock, ctx.token(), free);
    if (!ok) return false;
    busy_ = true;
    return true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      busy_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool busy_ = false;
};

toolTurn& ghTurn() {
  static toolTurn t;
  return t;
}

struct turnHeld {
  ~turnHeld() { ghTurn().release(); }
};

// A child with no terminal, our environment and folder, killed when ctx ends.
Result<process::Output> runChild(const Context& ctx, const std::string& path, std::vector<std::string> args) {
  if (auto err = ctx.Err()) return Fail(*err);
  process::Command cmd;
  cmd.path = path;
  cmd.args = std::move(args);
  cmd.new_session = true;
  cmd.cancel = ctx.token();
  if (auto left = ctx.Remaining()) cmd.timeout = std::max(*left, std::chrono::milliseconds(1));
  auto out = process::Run(cmd);
  if (!out) return Fail(out.error());
  if (out->canceled) return Fail(ErrContextCanceled());
  if (out->timed_out) return Fail(ErrContextDeadlineExceeded());
  return out;
}

std::string exitText(const process::Output& out) {
  return process::ExitStatus{out.exit_code, out.signal}.String();
}

// Outside text made safe to show and encode: valid UTF-8, cut on a
// character boundary.
std::string outsideName(std::string_view s) {
  std::string valid = ToValidUTF8(s, "\uFFFD");
  if (RuneCount(valid) <= kNameRunes) return valid;
  std::string out;
  std::size_t pos = 0;
  for (std::size_t n = 0; n < kNameRunes; ++n) pos += DecodeRune(valid, pos).size;
  out.assign(valid, 0, pos);
  return out + "…";
}

Result<std::string> jsonText(const OJson& rec, std::string_view key) {
  const OJson* v = json::MemberValue(rec, key);
  if (!v) return std::string();
  if (!v->is_string()) return Fail(Errorf("json: cannot unmarshal %s into field %s of type string", v->type_name(), key));
  return v->get<std::string>();
}

Result<std::vector<RunInfo>> parseRuns(std::string_view text) {
  auto doc = json::Unmarshal(text);
  if (!doc) return Fail(doc.error());
  std::vector<RunInfo> out;
  if (doc->is_null()) return out;
  if (!doc->is_array()) return Fail(Error("json: cannot unmarshal into a list of runs"));
  for (const auto& rec : *doc) {
    if (!rec.is_object()) return Fail(Error("json: cannot unmarshal a run that is not an object"));
    RunInfo r;
    if (const OJson* id = json::MemberValue(rec, "databaseId")) {
      if (!id->is_number_integer()) return Fail(Error("json: databaseId is not an integer"));
      r.ID = id->get<int64_t>();
    }
    struct field {
      std::string_view key;
      std::string* to;
    };
    std::string created;
    for (auto [key, to] : {field{"name", &r.Name}, field{"status", &r.Status}, field{"conclusion", &r.Conclusion},
                           field{"url", &r.URL}, field{"createdAt", &created}, field{"headBranch", &r.HeadBranch}}) {
      auto v = jsonText(rec, key);
      if (!v) return Fail(v.error());
      *to = std::move(*v);
    }
    if (!created.empty()) {
      auto t = ParseRFC3339(created);
      if (!t) return Fail(t.error());
      r.CreatedAt = *t;
    }
    r.Name = outsideName(r.Name);
    r.HeadBranch = outsideName(r.HeadBranch);
    r.Status = outsideName(r.Status);
    r.Conclusion = outsideName(r.Conclusion);
    r.URL = ToValidUTF8(r.URL, "\uFFFD");
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<RunInfo>> defaultListRuns(const Context& ctx, const std::string& slug, int limit) {
  auto gh = Ops().LocateGH();
  if (!gh) return Fail(Errorf("gh run list %s: %w", slug, gh.error()));
  if (!ghTurn().acquire(ctx)) return Fail(Errorf("gh run list %s: %w", slug, *ctx.Err()));
  turnHeld held;
  if (limit <= 0) limit = kRunsPerCheck;
  auto out = runChild(ctx, *gh,
                      {"run", "list", "--repo", slug, "--json",
                       "databaseId,name,status,conclusion,url,createdAt,headBranch", "--limit", std::to_string(limit)});
  if (!out) return Fail(Errorf("gh run list %s: %w", slug, out.error()));
  if (out->exit_code != 0) {
    const std::string err = ToValidUTF8(TrimSpace(out->stderr_data), "\uFFFD");
    std::string text(TruncateUTF8(err, kToolErrorBytes));
    if (text.size() < err.size()) text += "…";
    return Fail(Errorf("gh run list %s: %w: %s", slug, Error(exitText(*out)), text));
  }
  auto runs = parseRuns(out->stdout_data);
  if (!runs) return Fail(Errorf("解析 CI 运行列表失败:%w", runs.error()));
  return runs;
}

bool defaultSignInCheck(const Context& ctx, const std::string& gh) {
  if (!ghTurn().acquire(ctx)) return false;
  turnHeld held;
  auto out = runChild(ctx, gh, {"auth", "status", "--hostname", std::string(kGitHubHost)});
  return out && out->exit_code == 0;
}

Result<std::string> defaultReadOrigin(const Context& ctx, const std::string& dir) {
  auto out = runChild(ctx, "git", {"-C", dir, "remote", "get-url", "origin"});
  if (!out) return Fail(out.error());
  if (out->exit_code != 0) return Fail(Errorf("git remote get-url origin: %s", exitText(*out)));
  return std::string(TrimSpace(out->stdout_data));
}

const RE2& webRemote() {
  static const RE2 re(R"((?i)^https?://(?:[^/@\s]+@)?github\.com/([^/\s]+)/([^/\s]+?)(?:\.git)?/?$)");
  return re;
}
const RE2& sshRemote() {
  static const RE2 re(R"((?i)^(?:ssh://)?git@github\.com[:/]([^/\s]+)/([^/\s]+?)(?:\.git)?/?$)");
  return re;
}
const RE2& hostMention() {
  static const RE2 re(R"((?i)(?:^|[@/])github\.com(?:[:/]|$))");
  return re;
}

}  // namespace

Operations DefaultOperations() {
  Operations o;
  o.LocateGH = [] { return process::LookPath("gh"); };
  o.SignInCheck = defaultSignInCheck;
  o.ReadOrigin = defaultReadOrigin;
  o.ListRuns = defaultListRuns;
  return o;
}

Operations& Ops() {
  static Operations o = DefaultOperations();
  return o;
}

bool CLIInstalled() { return Ops().LocateGH().has_value(); }

bool CLILoggedIn(const Context& ctx) {
  auto gh = Ops().LocateGH();
  if (!gh) return false;
  return Ops().SignInCheck(ctx.WithTimeout(kSignInLimit), *gh);
}

ParsedRemote ParseGitHubRemote(std::string_view remote) {
  std::string_view t = TrimSpace(remote);
  if (t.empty()) return {};
  ParsedRemote p;
  re2::StringPiece in(t.data(), t.size());
  if (RE2::FullMatch(in, webRemote(), &p.Owner, &p.Name) || RE2::FullMatch(in, sshRemote(), &p.Owner, &p.Name)) {
    p.OK = true;
    return p;
  }
  return {};
}

bool looksLikeGitHubHost(std::string_view remote) {
  std::string_view t = TrimSpace(remote);
  return RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), hostMention());
}

std::string folderKey(std::string_view folder) { return CleanPath(TrimSpace(folder)); }

Discoverer::Discoverer(std::chrono::nanoseconds ttl, std::function<Time()> now) : ttl_(ttl), now_(std::move(now)) {
  if (!now_) now_ = [] { return Now(); };
}

RepoRef Discoverer::Resolve(const Context& ctx, std::string_view folder) {
  std::string key = folderKey(folder);
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end() && now_() - it->second.at < ttl_) return it->second.ref;
  }
  RepoRef ref;
  ref.Dir = key;
  if (key.empty() || key == ".") {
    ref.UnsupportedReason = "没有项目目录";
  } else if (auto origin = Ops().ReadOrigin(ctx, key); !origin || origin->empty()) {
    ref.UnsupportedReason = "这个目录看不到 git 远端 origin";
  } else if (auto p = ParseGitHubRemote(*origin); p.OK) {
    ref.Owner = p.Owner;
    ref.Name = p.Name;
    ref.Supported = true;
  } else if (looksLikeGitHubHost(*origin)) {
    ref.UnsupportedReason = "不支持这种远端地址格式";
  } else {
    ref.UnsupportedReason = "远端不是 GitHub 仓库";
  }
  std::lock_guard lock(mu_);
  cache_[key] = {ref, now_()};
  return ref;
}

void Discoverer::Forget(std::string_view folder) {
  std::lock_guard lock(mu_);
  cache_.erase(folderKey(folder));
}

Result<Config> Load(const std::string& dir) {
  Config cfg;
  auto text = ReadFile(JoinPath(dir, kConfigFile));
  if (!text) {
    if (text.error().Is(ErrNotExist())) return cfg;
    return Fail(text.error());
  }
  auto doc = json::Unmarshal(*text);
  if (!doc) return Fail(doc.error());
  if (doc->is_null()) return cfg;
  if (!doc->is_object()) return Fail(Error("json: cannot unmarshal " + std::string(doc->type_name()) + " into Config"));
  auto wrongType = [](std::string_view key, const OJson& v) {
    return Errorf("json: cannot unmarshal %s into field %s", v.type_name(), key);
  };
  if (const OJson* v = json::MemberValue(*doc, "enabled")) {
    if (!v->is_boolean()) return Fail(wrongType("enabled", *v));
    cfg.Enabled = v->get<bool>();
  }
  if (const OJson* v = json::MemberValue(*doc, "intervalMin")) {
    if (!v->is_number_integer()) return Fail(wrongType("intervalMin", *v));
    int64_t n = v->get<int64_t>();
    cfg.IntervalMin = n <= 0 ? kDefaultIntervalMin : static_cast<int>(std::min<int64_t>(n, 1 << 30));
  }
  if (const OJson* v = json::MemberValue(*doc, "repoEnabled")) {
    if (!v->is_object()) return Fail(wrongType("repoEnabled", *v));
    for (const auto& [slug, on] : v->items()) {
      if (on.is_null()) continue;
      if (!on.is_boolean()) return Fail(wrongType("repoEnabled", on));
      cfg.RepoEnabled[slug] = on.get<bool>();
    }
  }
  return cfg;
}

Result<void> Save(const std::string& dir, const Config& cfg) {
  OJson repos = OJson::object();
  for (const auto& [slug, on] : cfg.RepoEnabled) repos[slug] = on;
  OJson j{{"enabled", cfg.Enabled}, {"intervalMin", cfg.IntervalMin}, {"repoEnabled", std::move(repos)}};
  return atomicfile::WriteFile(JoinPath(dir, kConfigFile), json::Marshal(j), 0600);
}

}  // namespace deck::cistatus
