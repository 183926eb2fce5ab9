#include "recallo/memsync/projects.h"

#include <unistd.h>

#include "base/files.h"
#include "base/strings.h"
#include "platform/process/process.h"

extern char** environ;

namespace deck::recallo::memsync {

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool hasDrive(std::string_view p) { return p.size() >= 2 && isLetter(p[0]) && p[1] == ':'; }

// "x:" alone gets its root slash.
std::string withDriveRoot(std::string p) {
  if (p.size() == 2 && hasDrive(p)) p.push_back('/');
  return p;
}

}  // namespace

std::string NormalizePath(std::string_view in) {
  std::string_view trimmed = TrimSpace(in);
  if (trimmed.empty()) return "";
  std::string p(trimmed);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  const bool network = HasPrefix(p, "//");
  std::string folded;
  for (char c : p) {
    if (c == '/' && !folded.empty() && folded.back() == '/') continue;
    folded.push_back(c);
  }
  if (network) folded.insert(folded.begin(), '/');
  p = std::move(folded);

  // A WSL mount of a Windows drive maps to that drive's keys.
  if (p.size() >= 6 && HasPrefix(p, "/mnt/") && isLetter(p[5]) && (p.size() == 6 || p[6] == '/')) {
    p = std::string(1, static_cast<char>(ToLowerASCII(std::string(1, p[5]))[0])) + ":" + p.substr(6);
  }
  if (hasDrive(p)) p = withDriveRoot(ToLowerASCII(p));
  if (isRootKey(p)) return p;
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p.empty() ? "/" : p;
}

bool isRootKey(std::string_view key) {
  if (key == "/") return true;
  return key.size() == 3 && key[0] >= 'a' && key[0] <= 'z' && key[1] == ':' && key[2] == '/';
}

ProjectKey ProjectResolver::Key(std::string_view dir) { return KeyCtx(Context(), dir); }

ProjectKey ProjectResolver::KeyCtx(const Context& ctx, std::string_view dir_in) {
  const std::string dir(TrimSpace(dir_in));
  if (dir.empty()) return std::nullopt;
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(dir); it != cache_.end()) return it->second;
  }
  ProjectKey answer = resolve(ctx, dir);
  if (!ctx.Done()) {
    std::lock_guard lock(mu_);
    if (cache_.size() >= kResolverCacheLimit) cache_.clear();
    cache_[dir] = answer;
  }
  return answer;
}

size_t ProjectResolver::cachedForTest() {
  std::lock_guard lock(mu_);
  return cache_.size();
}

ProjectKey ProjectResolver::resolve(const Context& ctx, std::string_view dir) {
  std::string candidate = NormalizePath(dir);
  const std::chrono::nanoseconds timeout = GitTimeout.count() < 1 ? std::chrono::seconds(3) : GitTimeout;
  auto common = GitCommonDir ? GitCommonDir(ctx, dir) : runGitCommonDir(ctx, dir, timeout);
  if (common && !common->empty()) {
    const std::string answer = NormalizePath(*common);
    if (HasSuffix(answer, "/.git")) {
      std::string main = answer.substr(0, answer.size() - 5);
      candidate = main.empty() ? std::string("/") : withDriveRoot(std::move(main));
    }
  }
  if (candidate.empty() || isRootKey(candidate)) return std::nullopt;
  std::string home;
  if (auto h = Home ? Home() : HomeDir(); h) home = NormalizePath(*h);
  if (!home.empty() && candidate == home) return std::nullopt;
  return candidate;
}

Result<std::string> runGitCommonDir(const Context& ctx, std::string_view dir, std::chrono::nanoseconds timeout) {
  platform::process::Command cmd;
  cmd.path = "git";
  cmd.args = {"-C", std::string(dir), "rev-parse", "--path-format=absolute", "--git-common-dir"};
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  env.emplace_back("GIT_OPTIONAL_LOCKS=0");
  cmd.env = std::move(env);
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  if (limit.count() < 1) limit = std::chrono::milliseconds(1);
  if (auto left = ctx.Remaining()) {
    if (left->count() == 0) return Fail(*ctx.Err());
    limit = std::min(limit, *left);
  }
  cmd.timeout = limit;
  cmd.wait_delay = std::chrono::milliseconds(200);
  cmd.max_output = 64 << 10;
  cmd.cancel = ctx.token();
  auto out = platform::process::Run(cmd);
  if (!out) return Fail(out.error());
  if (out->timed_out) return Fail(Error("git rev-parse: timed out"));
  if (out->canceled) return Fail(Error("git rev-parse: canceled"));
  if (out->exit_code != 0) {
    return Fail(Error("git rev-parse: exit status " + std::to_string(out->exit_code) + ": " +
                      std::string(TrimSpace(out->stderr_data))));
  }
  return std::string(TrimSpace(out->stdout_data));
}

bool ExcludedByPrefix(const ProjectKey& project, const std::vector<std::string>& prefixes) {
  if (!project) return false;
  for (const auto& written : prefixes) {
    const std::string prefix = NormalizePath(written);
    if (prefix.empty()) continue;
    const std::string_view trimmed = TrimSpace(written);
    const bool folder = !trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\');
    if (folder) {
      // A root prefix keeps its slash; others are compared with one added.
      const std::string base = prefix.back() == '/' ? prefix.substr(0, prefix.size() - 1) : prefix;
      if (*project == prefix || HasPrefix(*project, base + "/")) return true;
    } else if (HasPrefix(*project, prefix)) {
      return true;
    }
  }
  return false;
}

bool UnderDir(std::string_view path_in, std::string_view folder_in) {
  const std::string path = NormalizePath(path_in);
  const std::string folder = NormalizePath(folder_in);
  if (path.empty() || folder.empty()) return false;
  if (path == folder) return true;
  return HasPrefix(path, std::string(TrimRight(folder, "/")) + "/");
}

}  // namespace deck::recallo::memsync
