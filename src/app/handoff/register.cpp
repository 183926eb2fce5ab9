#include "app/handoff/register.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>

#include "app/agents/register.h"
#include "app/app.h"
#include "routine/scheduler.h"
#include "app/services.h"
#include "app/tools/launch.h"
#include "app/tools/launch_script.h"
#include "assist/resolve.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "conversation/discovery.h"
#include "conversation/parse.h"
#include "datadir/datadir.h"
#include "uiruntime/uiruntime.h"

namespace deck::app {

std::function<Result<handoff::Brief>(const Context&, const handoff::Request&)> handoffRunner = handoff::Run;
std::function<std::string()> handoffFindAgent = [] { return assist::ResolveClaude(); };
std::function<std::vector<std::string>()> handoffAgentEnv = [] { return assistEnv(); };
std::function<std::string()> handoffDir = [] { return JoinPath(datadir::AppDataBaseDir(), "handoff"); };
std::function<int(const std::string&, const std::vector<std::string>&)> handoffForget =
    [](const std::string& id, const std::vector<std::string>& env) {
      auto home = HomeDir();
      return handoff::ForgetTranscript(id, conversation::TranscriptRoots(home ? *home : "", env));
    };

namespace {

// A build's own cancellation, linked to the application's.
struct buildRun {
  std::stop_source source;
  std::unique_ptr<std::stop_callback<std::function<void()>>> link;
};

struct handoffRunEntry {
  uint64_t id = 0;
  std::shared_ptr<buildRun> run;
};

std::mutex handoffMu;
std::map<std::string, handoffRunEntry> handoffRuns;
uint64_t handoffSeq = 0;

std::pair<Context, std::function<void()>> handoffBegin(std::stop_token parent, const std::string& path) {
  auto run = std::make_shared<buildRun>();
  if (parent.stop_possible()) {
    run->link = std::make_unique<std::stop_callback<std::function<void()>>>(
        parent, std::function<void()>([run = run.get()] { run->source.request_stop(); }));
  }
  const std::string key = handoffKey(path);
  uint64_t mine = 0;
  {
    std::lock_guard lk(handoffMu);
    if (auto it = handoffRuns.find(key); it != handoffRuns.end()) it->second.run->source.request_stop();
    mine = ++handoffSeq;
    handoffRuns[key] = {mine, run};
  }
  auto done = [key, mine, run] {
    {
      std::lock_guard lk(handoffMu);
      if (auto it = handoffRuns.find(key); it != handoffRuns.end() && it->second.id == mine) handoffRuns.erase(it);
    }
    run->source.request_stop();
  };
  return {Context(run->source.get_token()), done};
}

HandoffBrief toPage(const handoff::Brief& b) {
  return {b.SourceTool, b.SessionID, b.Cwd,       b.Markdown, b.CostUSD, b.Chars, b.Truncated,
          FormatRFC3339(b.CreatedAt), b.FilePath};
}

}  // namespace

std::string handoffKey(std::string_view path) { return ToLower(CleanPath(TrimSpace(path))); }

Result<conversation::ConversationMeta> handoffFindSession(std::string_view raw) {
  const std::string_view path = TrimSpace(raw);
  if (path.empty()) return Fail(Error("请先选择一个会话"));
  conversation::Index* index = Core().conversationIndex.get();
  if (index == nullptr) return Fail(Error("会话索引不可用"));
  auto rows = index->List({});
  if (!rows) return Fail(rows.error());
  const std::string want = CleanPath(path);
  for (auto& r : *rows) {
    if (EqualFold(CleanPath(r.Path), want)) return std::move(r);
  }
  return Fail(Error("这个会话不在索引里,请在会话页点「重新索引」后再试"));
}

std::string handoffWorkDir() {
  const std::string dir = JoinPath(handoffDir(), ".work");
  if (MkdirAll(dir, 0755)) return dir;
  auto t = Getenv("TMPDIR");
  return t && !t->empty() ? *t : "/tmp";
}

std::vector<HandoffTarget> HandoffTargets() {
  std::vector<HandoffTarget> out{{"assist", "assist", true, "assist"}};
  for (const auto& [id, spec] : launchTable()) {  // std::map: ascending byte order
    out.push_back({id, id, lookPathFresh(spec.Bin).has_value(), "terminal"});
  }
  return out;
}

Result<HandoffBrief> HandoffBuild(const std::string& path, const std::string& profile_id) {
  auto row = handoffFindSession(path);
  if (!row) return Fail(row.error());
  auto parsed = conversation::ParseFile(row->Path);
  if (parsed.error) return Fail(Errorf("读取会话失败:%w", *parsed.error));

  handoff::Request req;
  req.Session = {*row, std::move(parsed.events)};
  req.Options.Binary = handoffFindAgent();
  req.Options.Cwd = handoffWorkDir();
  const std::vector<std::string> env = handoffAgentEnv();
  req.Options.Env = env;
  req.Options.SessionID = ToLowerASCII(NewUUIDv4());
  // Noted before the agent starts, so its hook events set off no routine.
  if (auto* s = CurrentRoutineScheduler()) s->NoteOwnSession(req.Options.SessionID);
  req.Options.BudgetUSD = handoff::kBudgetUSD;
  req.Options.Timeout = handoff::kTimeout;
  if (!TrimSpace(profile_id).empty()) {
    if (auto a = resolveAssistant(profile_id)) req.Options.Model = a->Model;
  }

  App* app = ActiveApp();
  auto [ctx, done] = handoffBegin(app ? app->StopToken() : std::stop_token(), row->Path);
  auto brief = handoffRunner(ctx, req);
  const bool cancelled = ctx.token().stop_requested();
  done();
  // The run's own session must not show up among the user's conversations.
  handoffForget(req.Options.SessionID, env);
  if (cancelled) return Fail(Error("cancelled: 已取消生成"));
  if (!brief) return Fail(brief.error());
  if (brief->CreatedAt.IsZero()) brief->CreatedAt = Now();
  if (!handoff::Save(handoffDir(), *brief)) brief->FilePath.clear();
  return toPage(*brief);
}

void HandoffCancel(const std::string& path) {
  std::lock_guard lk(handoffMu);
  if (auto it = handoffRuns.find(handoffKey(path)); it != handoffRuns.end()) it->second.run->source.request_stop();
}

Result<void> HandoffLaunch(const std::string& target, const std::string& cwd) {
  const std::string id = ToLowerASCII(TrimSpace(target));
  if (id != "assist") {
    if (!launchTable().contains(id)) return Fail(Errorf("not-found: 未知的接力目标 %q", target));
    if (auto r = LaunchToolInTerminalAt(id, TrimSpace(cwd)); !r) return r;
  }
  if (App* app = ActiveApp()) uiruntime::EventsEmit(app->Context(), "handoff:launched", id);
  return {};
}

Result<void> RegisterHandoffBindings(bind::BindingTable& table) {
  if (auto r = table.Register("HandoffTargets", [] { return HandoffTargets(); }); !r) return r;
  if (auto r = table.Register(
          "HandoffBuild", [](std::string path, std::string profile) { return HandoffBuild(path, profile); },
          {"path", "profileId"});
      !r) {
    return r;
  }
  if (auto r = table.Register("HandoffCancel", [](std::string path) { HandoffCancel(path); }, {"path"}); !r) return r;
  return table.Register(
      "HandoffLaunch", [](std::string target, std::string cwd) { return HandoffLaunch(target, cwd); },
      {"target", "cwd"});
}

}  // namespace deck::app
