#include <algorithm>
#include <mutex>
#include <semaphore>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/board/register.h"
#include "app/services.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "cfgedit/toolfile.h"
#include "datadir/datadir.h"
#include "uiruntime/uiruntime.h"

namespace deck::app {

void to_json(nlohmann::ordered_json& j, const BoardRepo& r) {
  j = nlohmann::ordered_json{{"path", r.Path},     {"name", r.Name},          {"branch", r.Branch},
                             {"pinned", r.Pinned}, {"worktrees", r.Worktrees}};
  if (!r.Error.empty()) j["error"] = r.Error;
}

void to_json(nlohmann::ordered_json& j, const BoardCard& c) {
  j = nlohmann::ordered_json{{"threadId", c.ThreadID},
                             {"title", c.Title},
                             {"cwd", c.Cwd},
                             {"project", c.Project},
                             {"repoPath", c.RepoPath},
                             {"worktreePath", c.WorktreePath},
                             {"branch", c.Branch},
                             {"status", c.Status},
                             {"startedAt", FormatRFC3339Nano(c.StartedAt)},
                             {"updatedAt", FormatRFC3339Nano(c.UpdatedAt)},
                             {"costUsd", c.CostUSD},
                             {"budgetUsd", c.BudgetUSD},
                             {"changesCount", c.ChangesCount},
                             {"live", c.Live},
                             {"lastText", c.LastText},
                             {"lastPrompt", c.LastPrompt},
                             {"interrupted", c.Interrupted},
                             {"merged", c.Merged}};
}

void to_json(nlohmann::ordered_json& j, const BoardView& v) {
  nlohmann::ordered_json counts = nlohmann::ordered_json::object();
  for (const auto& [k, n] : v.Counts) counts[k] = n;
  j = nlohmann::ordered_json{{"cards", v.Cards}, {"repos", v.Repos}, {"counts", counts}};
}

namespace {

constexpr int kBoardThreadLimit = 200;
constexpr auto kBoardDeadline = std::chrono::seconds(45);
constexpr auto kRootTTL = std::chrono::seconds(60);
constexpr std::size_t kExcerptRunes = 200;
constexpr int kWarmParallel = 6;

BoardThreadSources defaultSources() {
  BoardThreadSources s;
  s.stored = [](const std::string& search, int limit) -> Result<std::vector<assist::Thread>> {
    auto store = Core().assistStore;
    if (!store) return std::vector<assist::Thread>{};
    return store->List(search, limit);
  };
  s.liveSessions = []() -> assist::SessionSet {
    auto mgr = Core().assistMgr;
    return mgr ? mgr->SessionIDs() : assist::SessionSet{};
  };
  s.liveThread = [](const std::string& id) -> Result<assist::ThreadView> {
    auto mgr = Core().assistMgr;
    if (!mgr) return Fail("assist: manager not running");
    return mgr->Thread(id);
  };
  return s;
}

// Cuts text to its first n code points followed by "…".
std::string cutRunes(std::string_view s, std::size_t n) {
  if (RuneCount(s) <= n) return std::string(s);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) pos += std::max<std::size_t>(1, DecodeRune(s, pos).size);
  return std::string(s.substr(0, pos)) + "…";
}

Context gitContext() { return ActiveAppContext().WithTimeout(kBoardDeadline); }

std::mutex boardFileMu;

struct boardConfig {
  std::vector<std::string> repos;
  bool damaged = false;  // the file exists but did not decode
};

boardConfig loadBoardConfig() {
  boardConfig c;
  auto text = ReadFile(boardConfigPath());
  if (!text) return c;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    c.damaged = true;
    return c;
  }
  auto it = doc.find("repos");
  if (it == doc.end() || it->is_null()) return c;
  if (!it->is_array()) {
    c.damaged = true;
    return c;
  }
  for (const auto& v : *it) {
    if (v.is_string()) c.repos.push_back(v.get<std::string>());
    else c.damaged = true;
  }
  return c;
}

// A file that did not decode is kept beside the new one, so a pinned list
// lost to a bad edit can still be recovered by hand.
Result<void> setAsideDamaged() {
  const std::string path = boardConfigPath();
  auto bytes = ReadFile(path);
  if (!bytes) return {};
  return cfgedit::WriteAtomic(path + ".corrupt-" + StampUTC(Now()), *bytes, 0600);
}

Result<void> saveBoardConfig(const std::vector<std::string>& repos) {
  nlohmann::ordered_json j{{"repos", repos}};
  return cfgedit::WriteAtomic(boardConfigPath(), j.dump(2) + "\n", 0600);
}

Result<void> updateBoardRepos(const std::function<std::vector<std::string>(std::vector<std::string>)>& change) {
  std::lock_guard lock(boardFileMu);
  auto cfg = loadBoardConfig();
  if (cfg.damaged)
    if (auto r = setAsideDamaged(); !r) return r;
  return saveBoardConfig(change(std::move(cfg.repos)));
}

struct repoSeed {
  std::string path;
  bool pinned = false;
};

BoardRepo loadBoardRepo(const Context& ctx, const repoSeed& seed) {
  BoardRepo r;
  r.Path = seed.path;
  r.Name = boardLastElement(seed.path);
  r.Pinned = seed.pinned;
  auto list = worktree::Manager{}.List(ctx, seed.path);
  if (!list) {
    r.Error = "读不到这个仓库:" + list.error().message();
    return r;
  }
  r.Worktrees = std::move(*list);
  if (!r.Worktrees.empty()) r.Branch = r.Worktrees.front().Branch;
  return r;
}

void warmRepoRoots(const Context& ctx, const std::vector<boardThread>& threads) {
  const auto now = boardRootCache::Clock::now();
  std::set<std::string> seen;
  std::vector<std::string> dirs;
  for (const auto& bt : threads) {
    std::string key = boardPathKey(bt.t.Cwd);
    if (key.empty() || !seen.insert(key).second) continue;
    if (!boardRoots().get(key, now)) dirs.push_back(bt.t.Cwd);
  }
  if (dirs.size() < 2) return;
  std::counting_semaphore<kWarmParallel> slots(kWarmParallel);
  std::vector<std::jthread> tasks;
  for (const auto& d : dirs) {
    slots.acquire();
    tasks.emplace_back([&ctx, &slots, d] {
      repoRootOf(ctx, d);
      slots.release();
    });
  }
}

void markMergedCards(const Context& ctx, std::vector<BoardCard>& cards, const std::vector<BoardRepo>& repos) {
  struct wtHeads {
    std::string tip, base, repo;
  };
  std::map<std::string, wtHeads> heads;
  for (const auto& r : repos) {
    if (r.Worktrees.empty() || !r.Worktrees.front().IsMain || r.Worktrees.front().Branch.empty()) continue;
    const std::string& base = r.Worktrees.front().Head;
    for (std::size_t i = 1; i < r.Worktrees.size(); ++i) {
      const auto& w = r.Worktrees[i];
      if (w.Branch.empty() || w.Head.empty() || base.empty() || w.Head == base) continue;
      heads[boardPathKey(w.Path)] = {w.Head, base, r.Path};
    }
  }
  for (auto& c : cards) {
    if (c.WorktreePath.empty()) continue;
    auto it = heads.find(boardPathKey(c.WorktreePath));
    if (it == heads.end()) continue;
    if (auto m = boardMergedInto()(ctx, it->second.repo, it->second.tip, it->second.base)) c.Merged = *m;
  }
}

std::map<std::string, int64_t> countCards(const std::vector<BoardCard>& cards) {
  std::map<std::string, int64_t> counts;
  for (const char* k : {"planning", "awaiting", "running", "idle", "error", "stopped", "worktree"}) counts[k] = 0;
  counts["total"] = static_cast<int64_t>(cards.size());
  for (const auto& c : cards) {
    counts[c.Status] += 1;
    if (!c.WorktreePath.empty()) counts["worktree"] += 1;
  }
  return counts;
}

BoardView boardSnapshot(const Context& ctx) {
  BoardView v;
  auto threads = boardThreads();
  std::vector<repoSeed> seeds;
  std::set<std::string> keys;
  for (const auto& p : pinnedBoardRepos()) {
    std::string key = boardPathKey(p);
    if (key.empty() || !keys.insert(key).second) continue;
    seeds.push_back({p, true});
  }
  warmRepoRoots(ctx, threads);
  for (const auto& bt : threads) {
    std::string root = repoRootOf(ctx, bt.t.Cwd);
    std::string key = boardPathKey(root);
    if (root.empty() || !keys.insert(key).second) continue;
    seeds.push_back({root, false});
  }
  for (const auto& s : seeds) v.Repos.push_back(loadBoardRepo(ctx, s));
  v.Cards = buildBoardCards(threads, v.Repos, [&ctx](const std::string& dir) { return repoRootOf(ctx, dir); });
  markMergedCards(ctx, v.Cards, v.Repos);
  v.Counts = countCards(v.Cards);
  return v;
}

}  // namespace

std::string boardLastElement(const std::string& path) {
  std::string clean = CleanPath(path);
  auto slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

BoardThreadSources& boardThreadSources() {
  static BoardThreadSources s = defaultSources();
  return s;
}

BoardMainRootFn& boardMainRoot() {
  static BoardMainRootFn f = [](const Context& ctx, const std::string& dir) {
    return worktree::Manager{}.MainRoot(ctx, dir);
  };
  return f;
}

BoardMergedIntoFn& boardMergedInto() {
  static BoardMergedIntoFn f = [](const Context& ctx, const std::string& repo, const std::string& tip,
                                  const std::string& base) { return worktree::Manager{}.MergedInto(ctx, repo, tip, base); };
  return f;
}

std::function<void()>& boardChangedSink() {
  static std::function<void()> f = [] {
    App* app = ActiveApp();
    uiruntime::EventsEmit(app ? app->Context() : platform::shell::WindowContext(), "board:changed");
  };
  return f;
}

void emitBoardChanged() {
  if (auto& sink = boardChangedSink()) sink();
}

std::string lastAssistantText(const std::vector<assist::Event>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->Kind != assist::kKindText) continue;
    auto t = TrimSpace(it->Text);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

std::string boardLastText(const std::vector<assist::Event>& events) {
  return cutRunes(Join(Fields(lastAssistantText(events)), " "), kExcerptRunes);
}

std::string boardPathKey(const std::string& path) {
  if (TrimSpace(path).empty()) return {};
  return worktree::NormPath(path);
}

std::optional<std::string> boardRootCache::get(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = m_.find(key);
  if (it == m_.end() || now - it->second.at > kRootTTL) return std::nullopt;
  return it->second.root;
}

void boardRootCache::put(const std::string& key, const std::string& root, Clock::time_point at) {
  std::lock_guard lock(mu_);
  m_[key] = {root, at};
}

void boardRootCache::forget(const std::string& key) {
  std::lock_guard lock(mu_);
  m_.erase(key);
}

void boardRootCache::clear() {
  std::lock_guard lock(mu_);
  m_.clear();
}

boardRootCache& boardRoots() {
  static boardRootCache c;
  return c;
}

std::string repoRootOf(const Context& ctx, const std::string& dir) {
  std::string key = boardPathKey(dir);
  if (key.empty()) return {};
  const auto now = boardRootCache::Clock::now();
  if (auto hit = boardRoots().get(key, now)) return *hit;
  std::string root;
  if (auto st = Stat(dir); st && st->IsDir()) {
    if (auto r = boardMainRoot()(ctx, dir)) root = *r;
  }
  boardRoots().put(key, root, now);
  return root;
}

std::string boardConfigPath() { return JoinPath(datadir::AppDataBaseDir(), "board.json"); }

std::vector<std::string> pinnedBoardRepos() {
  std::lock_guard lock(boardFileMu);
  return loadBoardConfig().repos;
}

std::vector<boardThread> boardThreads() {
  auto& src = boardThreadSources();
  std::vector<boardThread> out;
  if (!src.stored) return out;
  auto stored = src.stored("", kBoardThreadLimit);
  if (!stored) return out;
  assist::SessionSet live = src.liveSessions ? src.liveSessions() : assist::SessionSet{};
  for (auto& t : *stored) {
    boardThread bt;
    bt.t = std::move(t);
    if (!bt.t.SessionID.empty() && live.count(bt.t.SessionID) && src.liveThread) {
      if (auto view = src.liveThread(bt.t.ID)) {
        bt.t = view->Thread;
        if (view->Events) bt.lastText = boardLastText(*view->Events);
        bt.inMemory = true;
      }
    }
    bt.interrupted = !bt.inMemory && (bt.t.Status == "running" || bt.t.Status == "planning");
    out.push_back(std::move(bt));
  }
  return out;
}

std::vector<BoardCard> buildBoardCards(const std::vector<boardThread>& threads, const std::vector<BoardRepo>& repos,
                                       const RootLookup& rootOf) {
  struct boardWtRef {
    const BoardRepo* repo;
    worktree::Info wt;
  };
  std::map<std::string, const BoardRepo*> byRepo;
  std::map<std::string, boardWtRef> byWt;
  for (const auto& r : repos) {
    byRepo[boardPathKey(r.Path)] = &r;
    for (const auto& w : r.Worktrees) byWt[boardPathKey(w.Path)] = {&r, w};
  }
  std::vector<BoardCard> cards;
  for (const auto& bt : threads) {
    const auto& t = bt.t;
    BoardCard c;
    c.ThreadID = t.ID;
    c.Title = t.Title;
    c.Cwd = t.Cwd;
    c.Status = bt.interrupted ? "stopped" : t.Status;
    c.StartedAt = t.StartedAt;
    c.UpdatedAt = t.UpdatedAt;
    c.CostUSD = t.CostUSD;
    c.BudgetUSD = t.BudgetUSD;
    c.Live = t.Live;
    c.ChangesCount = static_cast<int64_t>(t.Changes.size());
    c.LastText = bt.lastText;
    c.Interrupted = bt.interrupted;
    c.LastPrompt = cutRunes(TrimSpace(t.LastPrompt), kExcerptRunes);
    c.Project = t.Cwd.empty() ? "" : boardLastElement(t.Cwd);
    const std::string key = boardPathKey(t.Cwd);
    if (auto it = byWt.find(key); !key.empty() && it != byWt.end()) {
      c.RepoPath = it->second.repo->Path;
      c.Branch = it->second.wt.Branch;
      c.Project = it->second.repo->Name;
      if (!it->second.wt.IsMain) c.WorktreePath = it->second.wt.Path;
    } else if (rootOf) {
      std::string root = rootOf(t.Cwd);
      if (auto r = byRepo.find(boardPathKey(root)); !root.empty() && r != byRepo.end()) {
        c.RepoPath = r->second->Path;
        c.Branch = r->second->Branch;
        c.Project = r->second->Name;
      }
    }
    cards.push_back(std::move(c));
  }
  std::stable_sort(cards.begin(), cards.end(),
                   [](const BoardCard& a, const BoardCard& b) { return a.UpdatedAt > b.UpdatedAt; });
  return cards;
}

Result<void> boardBusyIn(const std::string& wtPath) {
  const std::string key = boardPathKey(wtPath);
  for (const auto& bt : boardThreads()) {
    if (!bt.inMemory || (bt.t.Status != "running" && bt.t.Status != "planning")) continue;
    const std::string cwd = boardPathKey(bt.t.Cwd);
    // A task in a subfolder of the worktree works in it just the same.
    const bool inside = !key.empty() && (cwd == key || HasPrefix(cwd, key == "/" ? key : key + "/"));
    if (inside) return Fail(Sprintf("任务「%s」还在这个工作区里运行,请先停止它或等它完成", bt.t.Title));
  }
  return {};
}

Result<BoardView> BoardSnapshot() { return boardSnapshot(gitContext()); }

Result<BoardView> BoardAddRepo(const std::string& dirIn) {
  const std::string dir(TrimSpace(dirIn));
  if (dir.empty()) return Fail("请先选择一个文件夹");
  const Context ctx = gitContext();
  if (!worktree::Manager{}.IsGitRepo(dir))
    return Fail(Sprintf("「%s」不是 git 仓库:并行任务需要 git 来隔离每个任务的改动,请先在这个文件夹里 git init 或选择别的仓库",
                        dir));
  auto root = boardMainRoot()(ctx, dir);
  if (!root) return Fail(Errorf("无法确定仓库根目录: %w", root.error()));
  boardRoots().forget(boardPathKey(dir));
  const std::string key = boardPathKey(*root);
  auto saved = updateBoardRepos([&](std::vector<std::string> repos) {
    for (const auto& r : repos)
      if (boardPathKey(r) == key) return repos;
    repos.push_back(*root);
    return repos;
  });
  if (!saved) return Fail(Errorf("保存看板仓库列表失败: %w", saved.error()));
  return boardSnapshot(ctx);
}

Result<BoardView> BoardRemoveRepo(const std::string& repoPath) {
  const std::string key = boardPathKey(repoPath);
  if (key.empty()) return Fail("缺少仓库路径");
  const Context ctx = gitContext();
  auto saved = updateBoardRepos([&](std::vector<std::string> repos) {
    std::erase_if(repos, [&](const std::string& r) { return boardPathKey(r) == key; });
    return repos;
  });
  if (!saved) return Fail(Errorf("保存看板仓库列表失败: %w", saved.error()));
  return boardSnapshot(ctx);
}

}  // namespace deck::app
