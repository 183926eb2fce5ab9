#include "skillsmgr/gitinstall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>

#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "skillsmgr/copy.h"
#include "skillsmgr/internal.h"

extern char** environ;

namespace deck::skillsmgr {

std::function<bool()> gitAvailable = [] { return platform::process::LookPath("git").has_value(); };
std::function<bool(std::string_view)> repoURLAllowed = [](std::string_view repo) {
  return HasPrefix(repo, "https://");
};

namespace {

using namespace std::chrono_literals;

constexpr auto kGitDeadline = 60s;
constexpr std::string_view kLinkRefused = "子目录解析失败,已拒绝(可能是仓库里的符号链接试图逃出检出目录)";

// The system's temporary folder, as the user's environment names it.
std::string tempRoot() {
  if (auto t = Getenv("TMPDIR"); t && !t->empty()) return *t;
  return "/tmp";
}

Result<std::string> makeTempDir() {
  std::random_device rd;
  std::uniform_int_distribution<unsigned long> digits(0, 9999999999UL);
  const std::string root = tempRoot();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string dir = JoinPath(root, std::string(kGitTempPrefix) + std::to_string(digits(rd)));
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return Fail(ErrnoError("mkdir " + dir, errno));
  }
  return Fail(deck::Error("mkdir: no free temporary name"));
}

struct RunResult {
  bool ok = false;
  std::string output;
  std::optional<deck::Error> err;
};

RunResult runGit(const Context& ctx, std::vector<std::string> args, std::string dir) {
  RunResult out;
  if (auto e = ctx.Err()) {
    out.err = *e;
    return out;
  }
  platform::process::Command cmd = gitCommand(std::move(args), std::move(dir));
  cmd.timeout = ctx.Remaining().value_or(std::chrono::milliseconds(0));
  if (cmd.timeout.count() == 0) cmd.timeout = 1ms;
  cmd.cancel = ctx.token();
  auto ran = platform::process::Run(cmd);
  if (!ran) {
    out.err = ran.error();
    return out;
  }
  out.output = ran->stdout_data;
  if (ran->timed_out) {
    out.err = ErrContextDeadlineExceeded();
  } else if (ran->canceled) {
    out.err = ErrContextCanceled();
  } else if (ran->exit_code != 0) {
    out.err = deck::Error(platform::process::ExitStatus{ran->exit_code, ran->signal}.String());
  } else {
    out.ok = true;
  }
  return out;
}

// Links are checked out as plain files (core.symlinks=false), so a sub-folder
// whose path passes through a link of the repository would otherwise only
// show as a missing SKILL.md. The trees are local after the blob-less clone.
bool subdirCrossesLink(const Context& ctx, const std::string& checkout, const std::string& sub) {
  std::vector<std::string> paths;
  for (size_t cut = sub.find('/'); cut != std::string::npos; cut = sub.find('/', cut + 1)) {
    paths.push_back(sub.substr(0, cut));
  }
  paths.push_back(sub);
  std::vector<std::string> args{"--literal-pathspecs", "ls-tree", "-z", "HEAD", "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  RunResult r = runGit(ctx, std::move(args), checkout);
  if (!r.ok) return false;
  // ls-tree also lists the children of a named folder: only entries that are
  // the sub-folder or one of its parents count.
  for (const auto& entry : Split(r.output, std::string_view("\0", 1))) {
    const auto tab = entry.find('\t');
    if (tab == std::string::npos || !HasPrefix(entry, "120000 ")) continue;
    const std::string path = entry.substr(tab + 1);
    if (std::find(paths.begin(), paths.end(), path) != paths.end()) return true;
  }
  return false;
}

}  // namespace

Result<std::string> sanitizeSubdir(std::string_view subdir) {
  const std::string given(subdir);
  if (given.find('\0') != std::string::npos) return Fail(newErr(kErrInvalid, "子目录含非法字符: " + given));
  const std::string cleaned = CleanPath(ReplaceAll(given, "\\", "/"));
  if (cleaned == ".") return Fail(newErr(kErrInvalid, "子目录不能为空"));
  if (cleaned == ".." || HasPrefix(cleaned, "../") || HasPrefix(cleaned, "/")) {
    return Fail(newErr(kErrInvalid, "子目录不能越出仓库: " + given));
  }
  if (Contains(cleaned, ":")) return Fail(newErr(kErrInvalid, "子目录必须是仓库内的相对路径: " + given));
  if (HasPrefix(cleaned, "-")) return Fail(newErr(kErrInvalid, "子目录不能以 - 开头: " + given));
  return cleaned;
}

std::vector<std::string> buildCloneArgs(const std::string& repo, const std::string& dir, const std::string& proxy) {
  std::vector<std::string> args{"clone", "--depth", "1", "--filter=blob:none", "--sparse"};
  if (!TrimSpace(proxy).empty()) {
    args.insert(args.end(), {"-c", "http.proxy=" + proxy, "-c", "https.proxy=" + proxy});
  }
  args.insert(args.end(), {"--", repo, dir});
  return args;
}

platform::process::Command gitCommand(std::vector<std::string> args, std::string dir) {
  static constexpr std::string_view kOverrides[] = {"GIT_TERMINAL_PROMPT=0", "GCM_INTERACTIVE=never",
                                                    "GIT_CONFIG_NOSYSTEM=1"};
  platform::process::Command cmd;
  cmd.path = "git";
  cmd.args = {"-c", "core.symlinks=false"};
  cmd.args.insert(cmd.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  cmd.dir = std::move(dir);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (std::string_view o : kOverrides) overridden = overridden || o.substr(0, o.find('=')) == name;
    if (!overridden) env.emplace_back(entry);
  }
  for (std::string_view o : kOverrides) env.emplace_back(o);
  cmd.env = std::move(env);
  cmd.new_session = true;
  cmd.merge_stderr = true;
  return cmd;
}

std::string trimOutput(std::string_view out) {
  const std::string_view s = TrimSpace(out);
  size_t pos = 0;
  for (size_t n = 0; n < 500; ++n) {
    if (pos >= s.size()) return std::string(s);
    pos += DecodeRune(s, pos).size;
  }
  if (pos >= s.size()) return std::string(s);
  return std::string(s.substr(0, pos)) + "…";
}

Result<GitInstallResult> InstallFromGit(const Context& ctx, const std::string& repo, const std::string& subdir,
                                        const std::string& tool, const std::string& scope,
                                        const std::string& project_dir, bool consent, const std::string& data_dir,
                                        const std::string& proxy) {
  if (TrimSpace(repo).empty() || TrimSpace(subdir).empty()) {
    return Fail(newErr(kErrInvalid, "仓库地址和子目录都不能为空"));
  }
  if (!repoURLAllowed(repo)) return Fail(newErr(kErrInvalid, "仓库地址必须是 https:// 开头的地址"));
  auto sub = sanitizeSubdir(subdir);
  if (!sub) return Fail(sub.error());
  if (!gitAvailable()) {
    return Fail(newErr(kErrUnsupported, "没有检测到 git,请先安装 git,或者手动从 " + repo + " 下载 " + subdir + " 目录"));
  }
  auto tmp = makeTempDir();
  if (!tmp) return Fail(newErr(kErrFailed, "无法创建临时目录", tmp.error()));
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{*tmp};

  const Context deadline = ctx.WithTimeout(kGitDeadline);
  RunResult clone = runGit(deadline, buildCloneArgs(repo, *tmp, proxy), "");
  if (!clone.ok) return Fail(newErr(kErrFailed, "克隆仓库失败: " + trimOutput(clone.output), clone.err));
  if (subdirCrossesLink(deadline, *tmp, *sub)) return Fail(newErr(kErrInvalid, std::string(kLinkRefused)));
  RunResult sparse = runGit(deadline, {"sparse-checkout", "set", *sub}, *tmp);
  if (!sparse.ok) return Fail(newErr(kErrFailed, "sparse-checkout 失败: " + trimOutput(sparse.output), sparse.err));

  auto resolved = resolveWithinRoot(*tmp, JoinPath(*tmp, *sub));
  if (!resolved) return Fail(newErr(kErrInvalid, std::string(kLinkRefused), resolved.error()));
  if (auto st = Stat(JoinPath(*resolved, "SKILL.md")); !st) {
    return Fail(newErr(kErrInvalid, subdir + " 下没有 SKILL.md,这不是一个有效的技能目录", st.error()));
  }
  auto plan = PlanCopy(*resolved, std::string(kKindSkill), tool, scope, project_dir);
  if (!plan) return Fail(plan.error());
  auto applied = ApplyCopy(*plan, consent, data_dir);
  if (!applied) return Fail(applied.error());
  return GitInstallResult{applied->DstPath, applied->BackupManifest};
}

void to_json(nlohmann::ordered_json& j, const GitInstallResult& v) {
  j = nlohmann::ordered_json::object();
  j["dstPath"] = v.DstPath;
  if (!v.BackupManifest.empty()) j["backupManifest"] = v.BackupManifest;
}

void from_json(const nlohmann::ordered_json& j, GitInstallResult& v) {
  v.DstPath = jsonText(j, "dstPath");
  v.BackupManifest = jsonText(j, "backupManifest");
}

}  // namespace deck::skillsmgr
