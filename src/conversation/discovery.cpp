#include "conversation/discovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "toolreg/confighome.h"

namespace deck::conversation {

namespace {

constexpr std::string_view kJsonl = ".jsonl";

std::string currentHome() {
  auto home = HomeDir();
  return home ? *home : std::string();
}

EnvLookup processEnv() {
  return [](std::string_view name) { return Getenv(name); };
}

SessionFile fileRecord(std::string_view tool, std::string id, std::string cwd, std::string path,
                       const DirEntry& entry) {
  SessionFile f;
  f.Tool = std::string(tool);
  f.SessionID = std::move(id);
  f.Cwd = std::move(cwd);
  f.Path = std::move(path);
  f.Size = entry.size;
  f.ModTime = entry.mtime.UnixNano();
  return f;
}

// Folder depth counted in separators, as the walk reports it.
int separators(std::string_view path) { return static_cast<int>(std::count(path.begin(), path.end(), '/')); }

void walkInto(const Context& ctx, std::string_view tool, const std::string& dir, int root_seps, int max_depth,
              std::vector<SessionFile>& out, bool& stopped) {
  auto entries = ListDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (stopped || ctx.Done()) {
      stopped = true;
      return;
    }
    std::string path = JoinPath(dir, e.name);
    int depth = separators(path) - root_seps;
    if (e.is_dir) {
      if (depth > max_depth) continue;
      walkInto(ctx, tool, path, root_seps, max_depth, out, stopped);
      continue;
    }
    if (depth <= max_depth && HasSuffix(e.name, kJsonl)) {
      out.push_back(fileRecord(tool, std::string(TrimSuffix(e.name, kJsonl)), "", path, e));
    }
  }
}

// The extra-root state of the process.
struct ExtraState {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> roots;
  std::map<std::pair<std::string, std::string>, Time> skip;
  ExtraRootFilter filter;
  PassSettings settings;
};
ExtraState& extra() {
  static ExtraState* s = new ExtraState();
  return *s;
}

bool knownTool(std::string_view t) {
  return t == Tool::kQuarn || t == Tool::kClaude || t == Tool::kCodex || t == Tool::kGemini;
}

// One extra-root walk's hand-over slot, shared with a walker that may outlive its job.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<SessionFile> files;
};

}  // namespace

nlohmann::ordered_json ContextFileToJSON(const ContextFile& f) {
  return nlohmann::ordered_json{{"path", f.Path},
                                {"name", f.Name},
                                {"content", f.Content},
                                {"size", f.Size},
                                {"truncated", f.Truncated}};
}

std::string QuarnProjectsDirIn(std::string_view home, const EnvLookup& getenv) {
  auto src = toolreg::ConfigHomeSource(Tool::kQuarn, getenv);
  if (!src.dir.empty()) return JoinPath(src.dir, "projects");
  if (home.empty()) return "";
  return JoinPath(JoinPath(home, ".quarn"), "projects");
}

std::string ClaudeProjectsDirIn(std::string_view home, const EnvLookup& getenv) {
  auto src = toolreg::ConfigHomeSource(Tool::kClaude, getenv);
  if (!src.dir.empty()) return JoinPath(src.dir, "projects");
  if (home.empty()) return "";
  return JoinPath(JoinPath(home, ".claude"), "projects");
}

std::string codexSessionsDirIn(std::string_view home, const EnvLookup& getenv) {
  auto src = toolreg::ConfigHomeSource(Tool::kCodex, getenv);
  if (!src.dir.empty()) return JoinPath(src.dir, "sessions");
  if (home.empty()) return "";
  return JoinPath(JoinPath(home, ".codex"), "sessions");
}

std::string quarnProjectsDir() { return QuarnProjectsDirIn(currentHome(), processEnv()); }
std::string claudeProjectsDir() { return ClaudeProjectsDirIn(currentHome(), processEnv()); }
std::string codexSessionsDir() { return codexSessionsDirIn(currentHome(), processEnv()); }

std::vector<std::string> TranscriptRoots(std::string_view home, const std::vector<std::string>& env) {
  std::vector<std::string> roots;
  if (!home.empty()) {
    roots.push_back(JoinPath(JoinPath(home, ".quarn"), "projects"));
    roots.push_back(JoinPath(JoinPath(home, ".claude"), "projects"));
  }
  // Variable names and paths are case-sensitive here, as the tools read them.
  for (std::string_view prefix : {"QUARN_CONFIG_DIR=", "CLAUDE_CONFIG_DIR="}) {
    std::optional<std::string> candidate;
    for (const auto& entry : env) {
      if (HasPrefix(entry, prefix)) candidate = std::string(TrimSpace(std::string_view(entry).substr(prefix.size())));
    }
    if (!candidate || candidate->empty()) continue;
    std::string root = JoinPath(*candidate, "projects");
    std::string clean = CleanPath(root);
    bool dup = std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return CleanPath(r) == clean; });
    if (!dup) roots.push_back(root);
  }
  return roots;
}

std::string decodeClaudeCwdGOOS(std::string_view goos, std::string_view name) {
  if (name.empty()) return "";
  if (goos == "windows" && name.size() >= 3 && name[1] == '-' && name[2] == '-') {
    return std::string(1, name[0]) + ":/" + ReplaceAll(name.substr(3), "-", "/");
  }
  return "/" + ReplaceAll(name, "-", "/");
}

std::string decodeClaudeCwd(std::string_view name) { return decodeClaudeCwdGOOS("windows", name); }

std::string decodePosixProjectCwd(std::string_view name) {
  if (name.empty()) return "";
  if (name.starts_with('-')) name.remove_prefix(1);
  return "/" + ReplaceAll(name, "-", "/");
}

// The Windows rule would turn "-home-ana-x" into "//home/ana/x".
std::string decodeLocalProjectCwd(std::string_view name) { return decodePosixProjectCwd(name); }

std::vector<SessionFile> discoverProjectsAt(const Context& ctx, std::string_view root, std::string_view tool,
                                            CwdDecoder decode) {
  std::vector<SessionFile> out;
  if (root.empty()) return out;
  auto projects = ListDir(root);
  if (!projects) return out;
  for (const auto& project : *projects) {
    if (ctx.Done()) break;
    if (!project.is_dir) continue;
    std::string dir = JoinPath(root, project.name);
    std::string cwd = decode(project.name);
    auto files = ListDir(dir);
    if (!files) continue;
    for (const auto& f : *files) {
      if (f.is_dir || !HasSuffix(f.name, kJsonl)) continue;
      out.push_back(fileRecord(tool, std::string(TrimSuffix(f.name, kJsonl)), cwd, JoinPath(dir, f.name), f));
    }
  }
  return out;
}

std::vector<SessionFile> walkJsonlTree(const Context& ctx, std::string_view tool, std::string_view root,
                                       int max_depth) {
  std::vector<SessionFile> out;
  if (root.empty()) return out;
  std::string clean = CleanPath(root);
  auto info = Stat(clean);
  if (!info || !info->IsDir()) return out;
  bool stopped = false;
  walkInto(ctx, tool, clean, separators(clean), max_depth, out, stopped);
  return out;
}

std::string readAgentType(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return "";
  auto v = json::Unmarshal(*text);
  if (!v || !v->is_object()) return "";
  auto it = v->find("agentType");
  if (it == v->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::vector<SessionFile> SubagentsOf(const SessionFile& parent) {
  std::vector<SessionFile> out;
  if ((parent.Tool != Tool::kQuarn && parent.Tool != Tool::kClaude) || !parent.ParentSessionID.empty()) return out;
  std::string dir = JoinPath(std::string(TrimSuffix(parent.Path, kJsonl)), "subagents");
  auto entries = ListDir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.is_dir || !HasSuffix(e.name, kJsonl)) continue;
    std::string id(TrimSuffix(e.name, kJsonl));
    std::string agent(TrimPrefix(id, "agent-"));
    SessionFile f = fileRecord(parent.Tool, parent.SessionID + "/" + agent, parent.Cwd, JoinPath(dir, e.name), e);
    f.ParentSessionID = parent.SessionID;
    f.AgentID = agent;
    f.AgentType = readAgentType(JoinPath(dir, id + ".meta.json"));
    out.push_back(std::move(f));
  }
  return out;
}

void SetExtraRoots(const std::map<std::string, std::vector<std::string>>& roots) {
  std::map<std::string, std::vector<std::string>> table;
  for (const auto& [tool, dirs] : roots) {
    if (!knownTool(tool)) continue;
    std::vector<std::string> kept;
    std::set<std::string> taken;
    for (const auto& d : dirs) {
      std::string_view trimmed = TrimSpace(d);
      if (trimmed.empty()) continue;
      std::string clean = CleanPath(trimmed);
      // Paths are case-sensitive on this platform: only the cleaned form counts.
      if (!taken.insert(clean).second) continue;
      kept.push_back(clean);
    }
    table[tool] = std::move(kept);
  }
  auto& s = extra();
  std::lock_guard lock(s.mu);
  s.roots = std::move(table);
  for (auto it = s.skip.begin(); it != s.skip.end();) {
    const auto& [tool, root] = it->first;
    auto t = s.roots.find(tool);
    bool still = t != s.roots.end() && std::find(t->second.begin(), t->second.end(), root) != t->second.end();
    it = still ? std::next(it) : s.skip.erase(it);
  }
}

void SetExtraRootFilter(ExtraRootFilter filter) {
  auto& s = extra();
  std::lock_guard lock(s.mu);
  s.filter = std::move(filter);
}

void SetPassSettings(PassSettings settings) {
  auto& s = extra();
  std::lock_guard lock(s.mu);
  s.settings = std::move(settings);
}

PassSettings GetPassSettings() {
  auto& s = extra();
  std::lock_guard lock(s.mu);
  return s.settings;
}

std::vector<SessionFile> defaultWalkExtraRoot(const Context& ctx, std::string_view tool, std::string_view root) {
  if (tool == Tool::kCodex) return walkJsonlTree(ctx, tool, root, 4);
  if (tool == Tool::kGemini) return walkJsonlTree(ctx, tool, root, 3);
  if (tool == Tool::kClaude || tool == Tool::kQuarn) return discoverProjectsAt(ctx, root, tool, decodePosixProjectCwd);
  return {};
}

std::vector<SessionFile> discoverExtra() {
  auto& s = extra();
  struct Job {
    std::string tool, root;
    std::vector<SessionFile> files;
    bool timedOut = false;
  };
  std::vector<Job> jobs;
  ExtraRootFilter filter;
  PassSettings settings;
  Time now;
  {
    std::lock_guard lock(s.mu);
    settings = s.settings;
    now = settings.clock ? settings.clock() : Now();
    for (const auto& [tool, roots] : s.roots) {
      for (const auto& root : roots) {
        auto sk = s.skip.find({tool, root});
        if (sk != s.skip.end() && sk->second.After(now)) continue;
        jobs.push_back(Job{tool, root, {}, false});
      }
    }
    filter = s.filter;
  }
  if (filter) {
    std::erase_if(jobs, [&](const Job& j) { return !filter(j.tool, j.root); });
  }
  if (jobs.empty()) return {};
  ExtraRootWalker walker = settings.walker ? settings.walker : ExtraRootWalker(defaultWalkExtraRoot);

  std::vector<std::thread> workers;
  workers.reserve(jobs.size());
  for (auto& job : jobs) {
    workers.emplace_back([&job, walker, limit = settings.rootLimit] {
      auto stop = std::make_shared<std::stop_source>();
      auto deadline = Context::Clock::now() + limit;
      Context ctx(stop->get_token(), deadline);
      auto slot = std::make_shared<Slot>();
      // The walker may overrun; it keeps its own copies and stops at its next look at the context.
      std::thread([slot, ctx, walker, tool = job.tool, root = job.root, stop] {
        auto files = walker(ctx, tool, root);
        std::lock_guard lock(slot->mu);
        slot->files = std::move(files);
        slot->done = true;
        slot->cv.notify_all();
      }).detach();
      std::unique_lock lock(slot->mu);
      if (slot->cv.wait_until(lock, deadline, [&] { return slot->done; })) {
        job.files = std::move(slot->files);
      } else {
        job.timedOut = true;
      }
      stop->request_stop();
    });
  }
  for (auto& w : workers) w.join();

  std::vector<SessionFile> out;
  for (auto& job : jobs) {
    for (auto& f : job.files) out.push_back(std::move(f));
  }
  std::lock_guard lock(s.mu);
  for (const auto& job : jobs) {
    if (job.timedOut) s.skip[{job.tool, job.root}] = now + settings.skipPeriod;
  }
  return out;
}

std::vector<SessionFile> DiscoverAllIn(std::string_view home, const EnvLookup& getenv) {
  Context ctx;
  std::vector<SessionFile> all = discoverProjectsAt(ctx, QuarnProjectsDirIn(home, getenv), Tool::kQuarn,
                                                    decodeLocalProjectCwd);
  auto append = [&all](std::vector<SessionFile> more) {
    all.insert(all.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };
  append(discoverProjectsAt(ctx, ClaudeProjectsDirIn(home, getenv), Tool::kClaude, decodeLocalProjectCwd));
  if (auto codex = codexSessionsDirIn(home, getenv); !codex.empty()) {
    append(walkJsonlTree(ctx, Tool::kCodex, codex, 4));
  }
  if (!home.empty()) {
    append(walkJsonlTree(ctx, Tool::kGemini, JoinPath(JoinPath(home, ".gemini"), "sessions"), 3));
  }
  append(discoverExtra());
  return all;
}

std::vector<SessionFile> DiscoverAll() { return DiscoverAllIn(currentHome(), processEnv()); }

std::vector<ContextFile> FindContextFiles(std::string_view folder) {
  std::vector<ContextFile> out;
  if (folder.empty() || !Stat(folder)) return out;
  static constexpr std::array<std::string_view, 6> kNames{"QUARN.md",  "CLAUDE.md", "AGENTS.md",
                                                          ".cursorrules", "GEMINI.md", ".clauderules"};
  for (auto name : kNames) {
    std::string path = JoinPath(folder, name);
    auto info = Stat(path);
    if (!info) continue;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // readCapped: at most the cap, a short file is no error.
    // Past the cap a few more bytes are read so the cut can end on a character boundary.
    const bool truncated = info->size > kContextFileCap;
    const int64_t want = truncated ? kContextFileCap + 3 : info->size;
    std::string content(static_cast<size_t>(std::max<int64_t>(want, 0)), '\0');
    size_t got = 0;
    bool failed = false;
    while (got < content.size()) {
      ssize_t k = ::read(fd, content.data() + got, content.size() - got);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) {
        failed = true;
        break;
      }
      if (k == 0) break;
      got += static_cast<size_t>(k);
    }
    ::close(fd);
    if (failed) continue;
    content.resize(got);
    ContextFile f;
    f.Path = path;
    f.Name = std::string(name);
    f.Size = info->size;
    f.Truncated = truncated;
    // A cut never splits a character.
    f.Content = truncated ? std::string(TruncateUTF8(content, kContextFileCap)) : std::move(content);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace deck::conversation
