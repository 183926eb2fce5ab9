#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "shareback/shareback.h"
#include "teampack/names.h"
#include "teampack/source/source.h"

namespace deck::shareback {

namespace src = teampack::source;

namespace {

constexpr std::string_view kBranchPrefix = "deck/share/";
constexpr size_t kAddBatch = 100;

bool isRepoChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool repoPart(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && std::all_of(s.begin(), s.end(), isRepoChar);
}

bool hostChars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

std::string withoutGit(std::string_view s) { return std::string(TrimSuffix(s, ".git")); }

}  // namespace

const std::vector<std::string>& AllowedHosts() {
  static const std::vector<std::string> hosts = {"github.com", "gitlab.com", "gitee.com", "gitcode.com"};
  return hosts;
}

bool AllowedHost(std::string_view host) {
  const std::string h = ToLowerASCII(host);
  const auto& all = AllowedHosts();
  return std::find(all.begin(), all.end(), h) != all.end();
}

std::optional<Error> validSharePath(std::string_view path) {
  const auto segs = Split(path, "/");
  if (segs.size() < 2 || (segs[0] != "skills" && segs[0] != "agents" && segs[0] != "rules")) {
    return Errorf("路径 %q 不在允许的目录(skills / agents / rules)下", path);
  }
  for (const auto& s : segs) {
    if (!teampack::IsSafeSegment(s)) return Errorf("路径 %q 含不安全的名称,已拒绝", path);
  }
  return std::nullopt;
}

Result<std::vector<std::string>> checkFiles(const PreviewView& view, const FileTable& files) {
  if (files.empty()) return Fail(Error("没有要推送的文件。请先预览再推送"));
  std::set<std::string> listed;
  for (const auto& f : view.Files) listed.insert(f.Path);
  std::vector<std::string> paths;
  for (const auto& [path, content] : files) {
    if (!listed.contains(path)) return Fail(Errorf("文件 %s 不在预览里。请重新预览后再推送", path));
    if (auto e = validSharePath(path)) return Fail(*e);
    paths.push_back(path);
  }
  if (paths.size() != listed.size()) return Fail(Error("预览与待推送文件不一致。请重新预览后再推送"));
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::optional<Error> looseRepoCheck(std::string_view repo) {
  const Error bad("团队仓库地址不合法。请回到预览页改正后重试");
  if (repo.empty() || repo[0] == '-') return bad;
  for (size_t i = 0; i < repo.size();) {
    const auto r = DecodeRune(repo, i);
    i += std::max<size_t>(r.size, 1);
    if (IsSpace(r.rune) || r.rune <= 31 || (r.rune >= 127 && r.rune <= 159)) return bad;
  }
  if (HasPrefix(repo, "https://")) {
    auto u = ParseURL(repo);
    if (!u || u->hasUser || u->hasPassword || u->Hostname().empty()) return bad;
  }
  return std::nullopt;
}

std::optional<Error> writeShared(const std::string& clone, const std::string& rel, const std::string& content) {
  const std::string target = JoinPath(clone, rel);
  std::string prefix = clone;
  for (const auto& seg : Split(rel, "/")) {
    prefix = JoinPath(prefix, seg);
    auto fi = Lstat(prefix);
    if (!fi) {
      if (fi.error().Is(ErrNotExist())) break;
      return Errorf("检查 %s 失败: %w", rel, fi.error());
    }
    if (fi->IsSymlink()) return Errorf("团队仓库里的 %s 是符号链接,已拒绝写入。请联系仓库管理员清理后重试", rel);
  }
  if (auto r = MkdirAll(ParentDir(target), 0755); !r) {
    return Errorf("创建目录失败: %w。请检查磁盘空间后重试", r.error());
  }
  const std::string relative = std::filesystem::path(target).lexically_relative(clone).generic_string();
  if (relative.empty() || HasPrefix(relative, "..")) return Errorf("路径 %q 越出了仓库目录,已拒绝", rel);
  if (auto r = atomicfile::WriteFile(target, content, 0644); !r) {
    return Errorf("写入 %s 失败: %w。请检查磁盘空间后重试", rel, r.error());
  }
  return std::nullopt;
}

std::string commitMessage(std::string_view message, int files) {
  std::string cleaned;
  for (size_t i = 0; i < message.size();) {
    const auto r = DecodeRune(message, i);
    const size_t n = std::max<size_t>(r.size, 1);
    if (r.rune <= 0x1F || (r.rune >= 0x7F && r.rune <= 0x9F)) {
      cleaned.push_back(' ');
    } else {
      cleaned.append(message.substr(i, n));
    }
    i += n;
  }
  std::string out = Join(Fields(cleaned), " ");
  if (RuneCount(out) > 200) {
    size_t i = 0;
    for (int k = 0; k < 200; ++k) i += std::max<size_t>(DecodeRune(out, i).size, 1);
    out.resize(i);
  }
  if (out.empty()) return Sprintf("分享 %d 个文件到团队资料包", files);
  return out;
}

Error classify(const Context& ctx, const Error& err, const std::string& base) {
  if (ctx.Err()) return Error("操作超时或已取消。请检查网络后重试");
  if (err.Is(src::ErrGitNotFound())) return src::ErrGitNotFound();
  const std::string lower = ToLower(err.message());
  for (const char* w : {"authentication", "could not read username", "permission denied", "terminal prompts disabled"}) {
    if (Contains(lower, w)) return Error("请先在终端完成 git 登录(或配置 SSH key),再重试");
  }
  if (Contains(lower, "remote branch") && Contains(lower, "not found")) {
    return Errorf("团队仓库里没有分支 %s。请确认基础分支名后重试", base);
  }
  return Errorf("git 操作失败: %w。请检查网络、仓库地址与权限后重试", err);
}

std::optional<RepoParts> splitRepo(std::string_view repo) {
  RepoParts p;
  if (HasPrefix(repo, "git@")) {
    const std::string_view rest = repo.substr(4);
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, colon), path = rest.substr(colon + 1);
    const size_t slash = path.find('/');
    if (!hostChars(host) || slash == std::string_view::npos) return std::nullopt;
    const std::string_view owner = path.substr(0, slash), name = path.substr(slash + 1);
    if (!repoPart(owner) || !repoPart(name)) return std::nullopt;
    p = {ToLowerASCII(host), std::string(owner), withoutGit(name)};
  } else {
    auto u = ParseURL(repo);
    if (!u || ToLowerASCII(u->scheme) != "https" || u->hasUser || u->hasPassword || !u->Port().empty() ||
        !u->rawQuery.empty() || !u->fragment.empty() || Contains(repo, "?") || Contains(repo, "#")) {
      return std::nullopt;
    }
    const auto segs = Split(Trim(u->path, "/"), "/");
    if (segs.size() != 2) return std::nullopt;
    p = {ToLowerASCII(u->Hostname()), segs[0], withoutGit(segs[1])};
  }
  if (p.host.empty() || !repoPart(p.owner) || !repoPart(p.name)) return std::nullopt;
  return p;
}

std::string escapeRef(std::string_view ref) {
  std::vector<std::string> parts;
  for (const auto& seg : Split(ref, "/")) {
    std::string e;
    for (unsigned char c : seg) {
      // Path-segment escaping: letters, digits and "-._~!$&'()*+=:@" stay.
      if (std::isalnum(c) || std::string_view("-._~!$&'()*+=:@").find(static_cast<char>(c)) != std::string_view::npos) {
        e.push_back(static_cast<char>(c));
      } else {
        e += Sprintf("%%%02X", static_cast<int>(c));
      }
    }
    parts.push_back(std::move(e));
  }
  return Join(parts, "/");
}

std::string CompareURL(std::string_view repo, std::string_view base, std::string_view branch) {
  auto p = splitRepo(repo);
  if (!p || !AllowedHost(p->host)) return "";
  const std::string b = base.empty() ? std::string("main") : std::string(base);
  if (src::ValidateRef(b) || branch.empty() || src::ValidateRef(branch)) return "";
  std::string url = "https://" + p->host + "/" + p->owner + "/" + p->name;
  if (p->host == "gitlab.com") return url + "/-/compare/" + escapeRef(b) + "..." + escapeRef(branch);
  return url + "/compare/" + escapeRef(b) + "..." + escapeRef(branch) + "?expand=1";
}

Result<PushResult> Push(const Context& ctx, const src::GitRunner& git, const PreviewView* view, const FileTable& files,
                        const Draft& draft, const std::string& workDir) {
  if (view == nullptr) return Fail(Error("缺少预览结果。请先预览再推送"));
  if (!view->Blocked.empty()) return Fail(Error("预览里还有被阻断的项目,不能推送。请先按提示处理后重新预览"));
  if (!HasPrefix(view->Branch, kBranchPrefix) || src::ValidateRef(view->Branch)) {
    return Fail(Error("预览里的分支名不合法。请重新预览后再推送"));
  }
  auto paths = checkFiles(*view, files);
  if (!paths) return Fail(paths.error());
  if (auto e = looseRepoCheck(draft.Repo)) return Fail(*e);
  const std::string base = draft.Ref.empty() ? std::string("main") : draft.Ref;
  if (src::ValidateRef(base)) return Fail(Errorf("基础分支名 %q 不合法。请填写仓库里已有的分支名(例如 main)", base));
  if (git.ProxyURL && !TrimSpace(git.ProxyURL()).empty() && !HasPrefix(draft.Repo, "https://")) {
    return Fail(Error("已配置上游代理,ssh 形式的仓库地址(git@主机:路径)不会经过代理。请改用 https:// 地址后重试"));
  }
  src::TempFolder tmp;
  if (auto e = tmp.make(workDir, "deck-shareback-")) {
    return Fail(Errorf("无法创建临时目录: %w。请检查磁盘空间与权限后重试", *e));
  }
  const std::string clone = JoinPath(tmp.path(), "repo");
  auto run = [&](const std::string& dir, std::vector<std::string> args) { return git.Run(ctx, dir, args); };

  if (auto r = run(tmp.path(), {"clone", "-q", "-c", "core.autocrlf=false", "--depth", "1", "--branch", base,
                                "--single-branch", "--", draft.Repo, "repo"});
      !r) {
    return Fail(classify(ctx, r.error(), base));
  }
  if (auto r = run(clone, {"checkout", "-q", "-b", view->Branch}); !r) return Fail(classify(ctx, r.error(), base));
  for (const auto& p : *paths) {
    if (auto e = writeShared(clone, p, files.at(p))) return Fail(*e);
  }
  for (size_t i = 0; i < paths->size(); i += kAddBatch) {
    std::vector<std::string> args = {"add", "--"};
    const size_t end = std::min(paths->size(), i + kAddBatch);
    args.insert(args.end(), paths->begin() + static_cast<std::ptrdiff_t>(i),
                paths->begin() + static_cast<std::ptrdiff_t>(end));
    if (auto r = run(clone, args); !r) return Fail(classify(ctx, r.error(), base));
  }
  if (auto r = run(clone, {"var", "GIT_AUTHOR_IDENT"}); !r) {
    if (ctx.Err()) return Fail(classify(ctx, r.error(), base));
    return Fail(Error(
        "请先在终端里配置 git 用户名与邮箱(git config --global user.name \"你的名字\" 与 user.email \"你的邮箱\"),再重试"));
  }
  auto diff = run(clone, {"diff", "--cached", "--name-only"});
  if (!diff) return Fail(classify(ctx, diff.error(), base));
  if (TrimSpace(*diff).empty()) return Fail(Error("团队仓库里已经有完全相同的内容,无需再分享"));
  const std::string message = commitMessage(draft.Message, static_cast<int>(paths->size()));
  if (auto r = run(clone, {"commit", "-q", "--no-gpg-sign", "-m", message}); !r) {
    return Fail(classify(ctx, r.error(), base));
  }
  auto head = run(clone, {"rev-parse", "HEAD"});
  if (!head) return Fail(classify(ctx, head.error(), base));
  if (auto r = run(clone, {"push", "-q", "-u", "origin", view->Branch}); !r) {
    return Fail(classify(ctx, r.error(), base));
  }
  PushResult out;
  out.Branch = view->Branch;
  out.Commit = std::string(TrimSpace(*head));
  out.CompareURL = CompareURL(draft.Repo, base, view->Branch);
  out.Hint = out.CompareURL.empty()
                 ? Sprintf("已推送到分支 %s。这个托管站点不在比较页白名单里,请在仓库网页上手动发起合并请求。", out.Branch)
                 : Sprintf("已推送到分支 %s。请点「打开比较页」,在浏览器里发起合并请求。", out.Branch);
  return out;
}

}  // namespace deck::shareback
