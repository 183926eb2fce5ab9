#include "routine/probe.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <sstream>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "platform/process/process.h"

namespace deck::routine {

namespace {

constexpr int kMaxEntries = 2000;
constexpr int kMaxDepth = 3;
constexpr auto kGitTimeout = std::chrono::seconds(5);

std::string lastElement(const std::string& path) {
  std::string c = CleanPath(path);
  if (c == "/") return c;
  auto pos = c.rfind('/');
  return pos == std::string::npos ? c : c.substr(pos + 1);
}

std::string relativeTo(const std::string& base, std::string_view p) {
  if (!p.empty() && p[0] == '/') return CleanPath(p);
  return JoinPath(base, p);
}

Result<std::string> resolveGitDir(const std::string& dir) {
  if (TrimSpace(dir).empty()) return std::unexpected(Error("仓库目录为空"));
  std::string dotgit = JoinPath(dir, ".git");
  auto st = Stat(dotgit);
  if (!st) return std::unexpected(Errorf("%s:%w", dir, ErrNoRepo()));
  if (st->IsDir()) return dotgit;
  auto text = ReadFile(dotgit);
  if (!text) return std::unexpected(text.error());
  std::string_view body = TrimSpace(*text);
  if (!HasPrefix(body, "gitdir:")) return std::unexpected(Error("无法识别的 .git 文件"));
  return relativeTo(dir, TrimSpace(body.substr(7)));
}

std::optional<std::string> readSHA(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  std::string_view t = TrimSpace(*text);
  if (!isHexSHA(t)) return std::nullopt;
  return std::string(t);
}

Result<std::string> lookupRef(const std::string& ref, const std::string& gitdir, const std::string& common) {
  for (const std::string* base : {&gitdir, &common}) {
    if (auto sha = readSHA(JoinPath(*base, ref))) return *sha;
  }
  auto packed = ReadFile(JoinPath(common, "packed-refs"));
  if (!packed) return std::unexpected(ErrNoCommit());
  std::istringstream in(*packed);
  std::string raw;
  while (std::getline(in, raw)) {
    if (raw.size() > 64 * 1024) continue;
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == '^') continue;
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view obj = line.substr(0, sp);
    if (TrimSpace(line.substr(sp + 1)) == ref && isHexSHA(obj)) return std::string(obj);
  }
  return std::unexpected(ErrNoCommit());
}

Result<std::string> gitRevParse(const Context& ctx, const std::string& dir) {
  auto out = gitRunner()(ctx, dir, {"rev-parse", "HEAD"});
  if (!out) return out;
  if (!isHexSHA(*out)) return std::unexpected(Error("git rev-parse 返回了无法识别的内容"));
  return out;
}

int64_t mtimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

struct Fnv {
  uint64_t h = 14695981039346656037ull;
  void add(std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
  }
};

struct Walk {
  Fnv hash;
  int count = 0;
  bool limited = false;

  // Returns false once the entry limit stops the walk.
  bool dir(const std::string& abs, const std::string& rel, int depth) {
    auto entries = ListDir(abs);
    if (!entries) return true;  // errors below the top folder are passed over
    return list(abs, rel, depth, *entries);
  }

  bool list(const std::string& abs, const std::string& rel, int depth, const std::vector<DirEntry>& entries) {
    for (const auto& e : entries) {
      std::string name = rel.empty() ? e.name : rel + "/" + e.name;
      std::string child = abs + "/" + e.name;
      if (e.is_dir && !e.is_symlink && (e.name == ".git" || e.name == "node_modules" || e.name == "dist")) continue;
      if (count >= kMaxEntries) {
        limited = true;
        return false;
      }
      ++count;
      if (e.is_dir && !e.is_symlink) {
        hash.add(name + "/\n");
        if (depth + 1 < kMaxDepth && !dir(child, name, depth + 1)) return false;
        continue;
      }
      struct stat st{};
      if (::lstat(child.c_str(), &st) != 0) continue;
      int64_t nanos = mtimeNanos(st);
      std::string line = name;
      line.push_back('\0');
      line += std::to_string(static_cast<int64_t>(st.st_size));
      line.push_back('\0');
      line += std::to_string(nanos);
      line.push_back('\n');
      hash.add(line);
    }
    return true;
  }
};

}  // namespace

const Error& ErrNoRepo() {
  static const Error& e = *new Error("不是 git 仓库(找不到 .git)");
  return e;
}
const Error& ErrNoCommit() {
  static const Error& e = *new Error("仓库还没有任何提交");
  return e;
}

bool isHexSHA(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

GitRunner& gitRunner() {
  static GitRunner runner = [](const Context& ctx, const std::string& dir,
                               const std::vector<std::string>& args) -> Result<std::string> {
    platform::process::Command cmd;
    cmd.path = "git";
    cmd.args = {"-C", dir};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kGitTimeout);
    if (auto left = ctx.Remaining(); left && *left < limit) limit = std::max(*left, std::chrono::milliseconds(1));
    cmd.timeout = limit;
    cmd.new_session = true;  // no terminal: the window-less start
    cmd.cancel = ctx.token();
    auto out = platform::process::Run(cmd);
    if (!out) return std::unexpected(out.error());
    if (out->timed_out) return std::unexpected(Error("git: timed out"));
    if (out->canceled) return std::unexpected(ErrContextCanceled());
    if (out->exit_code != 0) {
      return std::unexpected(Errorf("git: exit status %d: %s", out->exit_code, std::string(TrimSpace(out->stderr_data))));
    }
    return std::string(TrimSpace(out->stdout_data));
  };
  return runner;
}

Result<GitHead> ReadGitHead(const std::string& dir) {
  auto gitdir = resolveGitDir(dir);
  if (!gitdir) return std::unexpected(gitdir.error());
  std::string common = *gitdir;
  if (auto cd = ReadFile(JoinPath(*gitdir, "commondir"))) {
    std::string_view c = TrimSpace(*cd);
    if (!c.empty()) common = relativeTo(*gitdir, c);
  }
  auto head = ReadFile(JoinPath(*gitdir, "HEAD"));
  if (!head) return std::unexpected(Errorf("读取 HEAD 失败:%w", head.error()));
  std::string_view h = TrimSpace(*head);
  if (HasPrefix(h, "ref:")) {
    std::string ref(TrimSpace(h.substr(4)));
    if (ref.empty() || Contains(ref, "..") || ref[0] == '/') return std::unexpected(Errorf("无法识别的分支引用 %q", ref));
    auto commit = lookupRef(ref, *gitdir, common);
    if (!commit) return std::unexpected(commit.error());
    return GitHead{*commit, std::string(TrimPrefix(ref, "refs/heads/"))};
  }
  if (isHexSHA(h)) return GitHead{std::string(h), ""};
  return std::unexpected(Error("无法识别的 HEAD 内容"));
}

Result<FingerprintResult> Fingerprint(const std::string& path) {
  auto st = Stat(path);
  if (!st) return std::unexpected(Errorf("监视路径不存在:%s", path));
  if (!st->IsDir()) {
    struct stat raw{};
    int64_t nanos = st->mtime.UnixNano();
    if (::stat(path.c_str(), &raw) == 0) nanos = mtimeNanos(raw);
    return FingerprintResult{Sprintf("f:%d:%d", st->size, nanos), false, 0, false};
  }
  auto top = ListDir(path);
  if (!top) return std::unexpected(top.error());
  Walk w;
  w.list(path, "", 0, *top);
  return FingerprintResult{Sprintf("d:%d:%x", w.count, w.hash.h), true, w.count, w.limited};
}

std::string describeCommit(const std::string& path, const std::string& commit, const std::string& branch) {
  std::string shortc = commit.size() > 7 ? commit.substr(0, 7) : commit;
  if (!branch.empty()) return Sprintf("「%s」的 %s 分支有新提交 %s", lastElement(path), branch, shortc);
  return Sprintf("「%s」有新提交 %s", lastElement(path), shortc);
}

Result<Observation> DefaultProbe(const Context& ctx, const EventTrigger& t) {
  if (t.Kind == "git_commit") {
    auto head = ReadGitHead(t.Path);
    if (!head) {
      if (head.error().Is(ErrNoRepo()) || head.error().Is(ErrNoCommit())) return std::unexpected(head.error());
      auto commit = gitRevParse(ctx, t.Path);
      if (!commit) return std::unexpected(Errorf("读取仓库 HEAD 失败:%w", head.error()));
      return Observation{*commit, describeCommit(t.Path, *commit, ""), t.Path};
    }
    return Observation{head->Commit, describeCommit(t.Path, head->Commit, head->Branch), t.Path};
  }
  if (t.Kind == "file_change") {
    auto fp = Fingerprint(t.Path);
    if (!fp) return std::unexpected(fp.error());
    return Observation{fp->Sig, Sprintf("「%s」有文件变化", lastElement(t.Path)),
                       fp->IsDir ? t.Path : ParentDir(t.Path)};
  }
  return std::unexpected(Errorf("事件 %q 不需要轮询", t.Kind));
}

}  // namespace deck::routine
