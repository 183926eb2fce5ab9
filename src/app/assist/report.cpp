#include "app/assist/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <random>

#include "app/agents/register.h"
#include "app/app.h"
#include "app/services.h"
#include "appfiles/claude_settings.h"
#include "assist/checkpoint.h"
#include "assist/resolve.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "datadir/datadir.h"
#include "livesession/watcher.h"
#include "runtimepaths/runtimepaths.h"
#include "statusline/refresh.h"
#include "statusline/statusline.h"
#include "topology/mcp_mounted.h"

extern char** environ;

namespace deck::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kFactsDeadline = 20s;
constexpr std::string_view kMemoryServer = "recallo-server";

std::vector<std::string> processEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::string randomSuffix() {
  static const char* hex = "0123456789abcdef";
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 16; ++i) s += hex[rd() % 16];
  return s;
}

void routeFacts(assist::Facts& f) {
  appfiles::ClaudeSettings settings;
  auto env = settings.ReadGatewayEnv();
  if (!env) {
    f.Route = "unknown";
    return;
  }
  if (env->baseURL.empty() || appfiles::IsOfficialAnthropicURL(env->baseURL) ||
      (env->apiKey.empty() && env->authToken.empty())) {
    f.Route = "official";
    return;
  }
  f.Route = "gateway";
  auto tiers = settings.ReadModelTiers();
  if (!tiers) return;
  auto tier = [&](const char* key) {
    auto it = tiers->find(key);
    return it == tiers->end() ? std::string() : it->second;
  };
  if (!tier("model").empty() && !tier("ANTHROPIC_DEFAULT_SONNET_MODEL").empty()) {
    f.RouteTested = true;
    f.MainModel = tier("model");
  }
}

std::vector<livesession::LiveSession> activeSessions() {
  App* app = ActiveApp();
  if (!app) return {};
  auto w = app->LiveWatcher();
  if (!w) return {};
  return w->SnapshotActive();
}

bool hasLiveWatcher() {
  App* app = ActiveApp();
  return app && app->LiveWatcher();
}

assist::SessionSet ownSessions() {
  auto mgr = Core().assistMgr;
  return mgr ? mgr->SessionIDs() : assist::SessionSet{};
}

}  // namespace

bool dirWritable(const std::string& dir) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::string path = JoinPath(dir, ".deck-write-probe-" + randomSuffix());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    ::close(fd);
    (void)::unlink(path.c_str());
    return true;
  }
  return false;
}

std::optional<agent::Profile> assistProfile(const std::string& id) {
  if (id.empty()) return std::nullopt;
  agent::Store* store = Core().agentStore.get();
  if (!store) return std::nullopt;
  auto p = store->Get(id);
  if (!p) return std::nullopt;
  return std::move(*p);
}

// The status line's own source and the cache its refresher keeps: the balance
// the agent's status line shows is the one the preflight reports.
BalanceSource currentBalanceSource() {
  BalanceSource src;
  src.fingerprint = statusline::ResolveSource().Fingerprint();
  src.load = [path = statusline::statuslineCachePath(datadir::AppDataBaseDir())]() -> std::optional<BalanceCache> {
    auto c = statusline::LoadCache(path);
    if (!c) return std::nullopt;
    BalanceCache out;
    out.fingerprint = c->Fingerprint;
    if (c->BalanceAt != statusline::kZeroTime) out.balanceAt = Time::FromUnixNano(c->BalanceAt);
    out.remaining = static_cast<double>(c->Remaining);
    out.display = {c->display.Type, c->display.QuotaPerUnit, c->display.USDRate, c->display.CustomRate,
                   c->display.CustomSymbol};
    return out;
  };
  src.format = [](const BalanceCache& c) {
    const BalanceDisplay& d = c.display;
    return statusline::FormatQuota(static_cast<int64_t>(c.remaining),
                                   {d.type, d.quotaPerUnit, d.usdRate, d.customRate, d.customSymbol});
  };
  return src;
}

GatewayBalance balanceFrom(const BalanceSource& src, Time now) {
  if (src.fingerprint.empty() || !src.load) return {};
  auto cache = src.load();
  if (!cache || cache->fingerprint != src.fingerprint || !cache->balanceAt) return {};
  auto age = now - *cache->balanceAt;
  if (age > kBalanceMaxAge) return {};
  GatewayBalance b;
  b.known = true;
  b.text = src.format ? src.format(*cache) : "";
  const double per_unit = cache->display.quotaPerUnit;
  b.low = per_unit > 0 && cache->remaining / per_unit < 1.0;
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(age).count();
  if (minutes > 0) b.text += Sprintf("(%d 分钟前)", minutes);
  return b;
}

GatewayBalance cachedGatewayBalance(Time now) { return balanceFrom(currentBalanceSource(), now); }

std::vector<livesession::LiveSession> terminalSessions(const std::vector<livesession::LiveSession>& active,
                                                        const assist::SessionSet& own) {
  std::vector<livesession::LiveSession> out;
  for (const auto& s : active) {
    if (s.Tool != "quarn" && s.Tool != "claude") continue;
    if (s.Status == "idle") continue;
    if (own.count(ToLower(s.SessionID)) > 0 || own.count(s.SessionID) > 0) continue;
    out.push_back(s);
  }
  return out;
}

std::pair<int, bool> liveFacts(const std::vector<livesession::LiveSession>& terminal, const std::string& dir,
                               const std::string& session_id) {
  int same = 0;
  bool live = false;
  for (const auto& s : terminal) {
    if (!session_id.empty() && s.SessionID == session_id) {
      live = true;
    } else if (assist::SamePath(s.Cwd, dir)) {
      ++same;
    }
  }
  return {same, live};
}

void appendTranscriptSamples(const std::vector<conversation::ConversationMeta>& rows, const std::string& dir,
                             std::vector<assist::Sample>& project, std::vector<assist::Sample>& all) {
  const std::size_t n = std::min(rows.size(), kEstimateRowsPerTool);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& row = rows[i];
    if (row.TotalTokens <= 0) continue;
    assist::Sample s{.CostUSD = 0, .HasCost = false, .Turns = 0, .Tokens = row.TotalTokens};
    all.push_back(s);
    if (assist::SamePath(row.Cwd, dir)) project.push_back(s);
  }
}

assist::Estimate assistEstimate(const std::string& dir) {
  std::vector<assist::Sample> project, all;
  if (auto store = Core().assistStore) {
    if (auto samples = store->Samples(dir)) {
      project = std::move(samples->first);
      all = std::move(samples->second);
    }
  }
  if (conversation::Index* index = Core().conversationIndex.get()) {
    for (const char* tool : {"quarn", "claude"}) {
      auto rows = index->List(conversation::ConversationFilter{.Tool = tool});
      if (rows) appendTranscriptSamples(*rows, dir, project, all);
    }
  }
  return assist::Estimator(project, all);
}

assist::Facts gatherAssistFacts(const std::string& dir, const std::string& assistant_id,
                                const std::string& session_id) {
  assist::Facts f;
  f.Cwd = dir;
  const deck::Context ctx = ActiveAppContext().WithTimeout(kFactsDeadline);

  if (auto info = Stat(dir); info && info->IsDir()) {
    f.CwdExists = true;
    f.CwdWritable = dirWritable(dir);
    f.GitRepo = assist::IsGitRepo(ctx, dir);
    if (f.GitRepo) f.DirtyFiles = assist::DirtyCount(ctx, dir);
  }

  const std::vector<std::string> env = processEnv();
  f.Binary = assist::ResolveClaude();
  if (!f.Binary.empty()) f.Version = assist::ClaudeVersion(ctx, f.Binary, runtimepaths::ManagedNodeEnv(env));
  routeFacts(f);

  f.EnvKeySet = assist::HasEnv(env, "ANTHROPIC_API_KEY");
  if (auto s = AssistGetSettings()) f.EnvKeyIgnored = s->ignoreEnvApiKey;

  auto balance = cachedGatewayBalance(Now());
  f.HasBalance = balance.known;
  f.Balance = balance.text;
  f.BalanceLow = balance.low;

  if (auto home = HomeDir()) {
    auto mounted = topology::ClaudeMCPMountedEnv(*home, [](std::string_view name) { return Getenv(name); });
    f.MemoryMounted = mounted(kMemoryServer);
  }

  if (auto a = resolveAssistant(assistant_id)) {
    f.Model = a->Model;
    f.Disallowed = a->DisallowedTools;
    if (auto p = assistProfile(assistant_id); p && !p->MCPServers.empty()) {
      f.MCPMounted = p->MCPServers;
      f.MCPMissing = resolveMCPServers(p->MCPServers).second;
      for (const auto& name : p->MCPServers) {
        if (!Contains(ToLower(name), "recallo")) continue;
        const std::string trimmed(TrimSpace(name));
        bool unknown = false;
        for (const auto& u : f.MCPMissing) unknown = unknown || u == trimmed;
        if (!unknown) f.MemoryMounted = true;
      }
    }
  }

  if (hasLiveWatcher()) {
    auto [same, live] = liveFacts(terminalSessions(activeSessions(), ownSessions()), dir, session_id);
    f.LiveSameCwd = same;
    f.SessionLive = live;
  }
  return f;
}

assist::Report assistReport(const std::string& dir, const std::string& assistant_id, const std::string& session_id) {
  assist::Facts f = gatherAssistFacts(dir, assistant_id, session_id);
  auto [checks, cannot] = assist::Checks(f);
  assist::Report r;
  r.Checks = std::move(checks);
  r.CannotDo = std::move(cannot);
  for (const auto& c : r.Checks) r.Blocked = r.Blocked || c.Status == assist::kCheckBlock;
  r.Estimate = assistEstimate(dir);
  return r;
}

}  // namespace deck::app
