/*
 * Locates the agent program and asks it for its version, filters environment lists and turns a
 * stored session transcript into Events. The search tries PATH before a ranked list of install
 * folders. The version probe keeps its last success in one process-wide entry guarded by a mutex.
 * Loading a transcript first finds its file by session id, then parses it line by line. Something
 * that cannot be found or opened gives an empty result, not an error.
 */
#include "assist/resolve.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "assist/runner.h"
#include "base/strings.h"
#include "platform/process/process.h"
#include "toolreg/confighome.h"

namespace deck::assist {
namespace {

namespace fs = std::filesystem;
namespace proc = platform::process;

// Follows symbolic links: a link counts by its target, and a dangling one is refused.
bool IsFileNotFolder(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// npm's global bin folder: the configured prefix, else the folder node runs
// from (npm's default prefix is node's own).
std::string NpmGlobalBin(const std::string& home) {
  // A variable that is set but empty is passed over.
  for (const char* var : {"npm_config_prefix", "NPM_CONFIG_PREFIX"}) {
    if (auto v = Getenv(var); v && !v->empty()) return (fs::path(*v) / "bin").string();
  }
  if (!home.empty()) {
    std::ifstream rc(fs::path(home) / ".npmrc");
    std::string line;
    while (std::getline(rc, line)) {
      std::string_view l = TrimSpace(line);
      // Also lets longer keys beginning with "prefix" through; the test for "=" below drops them.
      // "prefix = ~/.npm-global" with home /home/u ends as /home/u/.npm-global/bin.
      if (!HasPrefix(l, "prefix")) continue;
      l = TrimSpace(l.substr(6));
      if (!HasPrefix(l, "=")) continue;
      std::string prefix(TrimSpace(l.substr(1)));
      if (HasPrefix(prefix, "~/")) prefix = home + prefix.substr(1);
      // A value that is not absolute by now is skipped and the search goes on with later lines.
      if (!prefix.empty() && prefix[0] == '/') return (fs::path(prefix) / "bin").string();
    }
  }
  if (auto node = proc::LookPath("node")) return fs::path(*node).parent_path().string();
  return "";
}

// Holds a single entry, so probing another path replaces it. The mutex guards all the other
// fields.
struct VersionCache {
  std::mutex mu;
  std::string path;
  fs::file_time_type mtime;
  std::string version;
  bool valid = false;
};

VersionCache& Versions() {
  static VersionCache c;
  return c;
}

// An entry with no "=" or with a leading one is returned whole.
std::string EnvName(std::string_view entry) {
  std::size_t eq = entry.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::string(entry);
  return std::string(entry.substr(0, eq));
}

}  // namespace

// On Linux an npm launcher is the native program itself (a link into the
// package), so whatever is found is used as it is.
std::string ResolveClaude() {
  for (const char* name : {"quarn", "claude"}) {
    if (auto found = proc::LookPath(name)) return *found;
  }
  auto home_r = HomeDir();
  // Without a home folder the search still goes on with npm's folder.
  std::string home = home_r ? *home_r : "";
  // Order is priority: every quarn location comes before the first claude one.
  std::vector<std::string> candidates;
  if (!home.empty()) {
    candidates.push_back(home + "/.quarn/local/quarn");
    candidates.push_back(home + "/.local/bin/quarn");
    candidates.push_back(home + "/.bun/bin/quarn");
  }
  if (std::string npm = NpmGlobalBin(home); !npm.empty()) {
    candidates.push_back(npm + "/quarn");
    candidates.push_back(npm + "/claude");
  }
  if (!home.empty()) {
    candidates.push_back(home + "/.local/bin/claude");
    candidates.push_back(home + "/.bun/bin/claude");
  }
  for (const auto& c : candidates)
    if (IsFileNotFolder(c)) return c;
  return "";
}

std::string ClaudeVersion(const Context& ctx, const std::string& path, const std::vector<std::string>& env) {
  if (path.empty()) return "";
  std::error_code ec;
  // Doubles as the existence test, and a program replaced in place gets a new time and so a new
  // probe.
  auto mtime = fs::last_write_time(path, ec);
  if (ec) return "";
  VersionCache& cache = Versions();
  std::lock_guard lk(cache.mu);  // probes never run side by side
  if (cache.valid && cache.path == path && cache.mtime == mtime) return cache.version;

  proc::Command c;
  c.path = path;
  c.args = {"--version"};
  // An empty list leaves the command's environment setting untouched.
  if (!env.empty()) c.env = env;
  c.new_session = true;
  c.cancel = ctx.token();
  c.timeout = std::chrono::seconds(10);
  // The caller's deadline can only shorten the ten seconds; one already past still gives 1 ms,
  // never zero or less.
  if (auto left = ctx.Remaining(); left && *left < c.timeout) c.timeout = std::max(*left, std::chrono::milliseconds(1));
  auto out = proc::Run(c);
  // Failures are not cached, so the next call tries again.
  if (!out || out->exit_code != 0 || out->timed_out || out->canceled) return "";
  cache.path = path;
  cache.mtime = mtime;
  cache.version = std::string(TrimSpace(out->stdout_data));
  cache.valid = true;
  return cache.version;
}

// Keeps the order and any repeats of the entries that stay.
std::vector<std::string> StripEnv(const std::vector<std::string>& env, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& entry : env) {
    std::string name = EnvName(entry);
    bool drop = std::any_of(names.begin(), names.end(), [&](const std::string& n) { return EqualFold(n, name); });
    if (!drop) out.push_back(entry);
  }
  return out;
}

bool HasEnv(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    std::size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    // "NAME=" does not count as set, but a later entry of the same name still can.
    if (EqualFold(std::string_view(entry).substr(0, eq), name) && eq + 1 < entry.size()) return true;
  }
  return false;
}

std::string findTranscriptEnv(std::string_view home, std::string_view session_id, const EnvLookup& lookup) {
  if (home.empty() || session_id.empty()) return "";
  // The id becomes a file name directly inside a project folder, so separators and pattern
  // characters are refused.
  if (session_id.find_first_of("/\\*?[") != std::string_view::npos) return "";
  fs::path projects = fs::path(toolreg::ClaudeConfigDirIn(home, lookup).dir) / "projects";
  std::error_code ec;
  std::vector<fs::path> folders;
  for (fs::directory_iterator it(projects, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) folders.push_back(it->path());
  // Directory order is unspecified; sorting makes the choice repeatable when two folders hold the
  // same session.
  std::sort(folders.begin(), folders.end());
  std::string file = std::string(session_id) + ".jsonl";
  for (const auto& f : folders) {
    fs::path candidate = f / file;
    if (fs::exists(candidate, ec)) return candidate.string();
  }
  return "";
}

std::vector<Event> LoadTranscript(std::string_view home, std::string_view session_id, std::size_t limit) {
  std::string path = findTranscriptEnv(home, session_id, [](std::string_view name) { return Getenv(name); });
  if (path.empty()) return {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::vector<Event> events;
  ScanLines(
      [fd](std::span<char> buf) -> Result<std::size_t> {
        for (;;) {
          // A read interrupted by a signal is repeated; zero marks the end of the file.
          ssize_t n = ::read(fd, buf.data(), buf.size());
          if (n >= 0) return static_cast<std::size_t>(n);
          if (errno != EINTR) return Fail(Error("read transcript"));
        }
      },
      [&](std::string_view line) {
        // A line can yield several Events, so the limit below counts Events, not lines.
        for (auto& e : ParseTranscriptLine(line)) events.push_back(std::move(e));
      },
      [] { return false; });
  ::close(fd);
  // Ten Events with a limit of 3 lose the first seven; the size test keeps the iterator inside the
  // vector.
  if (limit > 0 && events.size() > limit) events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(limit));
  return events;
}

}  // namespace deck::assist
