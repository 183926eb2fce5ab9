#include "app/projectmemory/register.h"
#include "app/memory/memory_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>

#include "app/agents/register.h"
#include "app/app.h"
#include "routine/scheduler.h"
#include "app/configs/app_configapply.h"
#include "app/handoff/register.h"
#include "app/services.h"
#include "assist/resolve.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "conversation/parse.h"
#include "datadir/datadir.h"
#include "workstation/block.h"

namespace deck::app {

namespace cfa = configapply;
using OJson = nlohmann::ordered_json;

std::function<distill::PendingStore()> distillPendingStore = [] {
  return distill::PendingStore{JoinPath(datadir::AppDataBaseDir(), "distill-pending")};
};
std::function<workstation::Store&()> workstationStore = []() -> workstation::Store& {
  static workstation::Store store(JoinPath(datadir::AppDataBaseDir(), "workstation"));
  return store;
};
std::function<Result<void>(const std::string&)> memoryNoteOwnSession = [](const std::string& id) -> Result<void> {
  auto svc = currentMemoryService();
  if (!svc) return {};
  return svc->noteOwnSession(id);
};
std::function<distill::LaunchFn()> distillLauncher = [] { return distill::LaunchFn(distill::realLaunch); };

namespace {

constexpr std::string_view kNoIndex = "会话索引不可用";
constexpr std::string_view kTargets[] = {"quarn", "claude", "codex", "gemini"};

std::string cleanFolder(std::string_view cwd) {
  const std::string_view t = TrimSpace(cwd);
  return t.empty() ? std::string() : CleanPath(t);
}

// Midnight at the start of today in local time, stepped back days-1 days.
Time distillWindow(int days) {
  if (days <= 0) days = 7;
  const Time now = Now().Local();
  CivilTime c = now.Civil();
  c.day -= days - 1;
  c.hour = c.minute = c.second = 0;
  c.nanosecond = 0;
  return Time::FromCivil(c, now.Offset());
}

Result<std::vector<distill::Session>> distillSessions(const std::string& folder, int days) {
  conversation::Index* index = Core().conversationIndex.get();
  if (index == nullptr) return Fail(Error(std::string(kNoIndex)));
  if (folder.empty() || folder == ".") return Fail(Error("请选择项目目录"));
  conversation::ConversationFilter f;
  f.StartAfter = FormatRFC3339(distillWindow(days));
  auto rows = index->List(f);
  if (!rows) return Fail(rows.error());
  std::vector<distill::Session> out;
  for (auto& r : *rows) {
    // Folders are compared exactly: on Linux two spellings are two folders.
    if (cleanFolder(r.Cwd) != folder) continue;
    auto parsed = conversation::ParseFile(r.Path);
    if (parsed.error) continue;
    out.push_back({std::move(r), std::move(parsed.events)});
  }
  return out;
}

bool samePath(std::string_view a, std::string_view b) { return CleanPath(a) == CleanPath(b); }

}  // namespace

cfa::ApplyResult instructionRefusal(std::string what, std::string raw) {
  cfa::ApplyResult r;
  r.Success = false;
  r.Phase = "validate";
  r.WhatExpected = "写入前文件应与预览时一致，且目标是受支持的指令文件。";
  r.WhatHappened = std::move(what);
  r.RawError = std::move(raw);
  return r;
}

Result<cfa::ChangePlan> planSaveFile(const std::string& path, const std::string& content) {
  auto registry = SharedRegistry();
  if (!registry) return Fail(registry.error());
  return (*registry)->Plan("save-single-file", cfa::Json{{"path", path}, {"content", content}});
}

const Error& errNoDistillSessions() {
  static const Error& err = *new Error("这段时间该项目没有可提炼的会话");
  return err;
}

Result<std::vector<DistillProject>> DistillProjects() {
  conversation::Index* index = Core().conversationIndex.get();
  if (index == nullptr) return Fail(Error(std::string(kNoIndex)));
  auto rows = index->List({});
  if (!rows) return Fail(rows.error());
  std::map<std::string, DistillProject> groups;
  for (const auto& r : *rows) {
    const std::string cwd = cleanFolder(r.Cwd);
    if (cwd.empty()) continue;
    auto& g = groups[cwd];
    g.Cwd = cwd;
    g.Name = std::filesystem::path(cwd).filename().string();
    ++g.Sessions;
    const Time at = r.EndedAt.IsZero() ? r.StartedAt : r.EndedAt;
    if (at > g.LastAt) g.LastAt = at;
  }
  std::vector<DistillProject> out;
  for (auto& [_, g] : groups) out.push_back(std::move(g));
  std::sort(out.begin(), out.end(), [](const DistillProject& a, const DistillProject& b) { return a.LastAt > b.LastAt; });
  if (out.size() > 40) out.resize(40);
  return out;
}

Result<distill::Excerpt> DistillPreview(const std::string& cwd, int days) {
  const std::string folder = cleanFolder(cwd);
  auto sessions = distillSessions(folder, days);
  if (!sessions) return Fail(sessions.error());
  return distill::Build(folder, *sessions);
}

Result<distill::Result> distillRunCore(const Context& ctx, const std::string& cwd, int days,
                                       const std::string& profile_id,
                                       const std::function<void(const std::string&)>& on_session) {
  const std::string folder = cleanFolder(cwd);
  auto sessions = distillSessions(folder, days);
  if (!sessions) return Fail(sessions.error());
  distill::Excerpt ex = distill::Build(folder, *sessions);
  if (ex.Sources.empty()) return Fail(errNoDistillSessions());
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(Errorf("项目目录不存在:%s", folder));

  distill::OneShotOptions o;
  o.Binary = handoffFindAgent();
  // Like a hand-off, the run works in the system's own folder and leaves no
  // transcript behind, so a later distillation never reads this one.
  o.Cwd = handoffWorkDir();
  const std::vector<std::string> env = handoffAgentEnv();
  o.Env = env;
  o.BudgetUSD = 0.5;
  o.Timeout = std::chrono::seconds(240);
  o.SessionID = ToLowerASCII(NewUUIDv4());
  if (auto r = memoryNoteOwnSession(o.SessionID); !r) {
    return Fail(Errorf("无法登记这次沉淀的会话,为避免它的记录被同步进个人记忆,本次没有运行: %w", r.error()));
  }
  distill::LaunchFn launch = distillLauncher();
  if (on_session) {
    o.Launch = [launch, on_session](const Context& c, assist::EventCallback cb, const assist::RunSpec& spec) {
      on_session(spec.SessionID);
      return launch(c, std::move(cb), spec);
    };
  } else {
    o.Launch = launch;
  }
  if (!TrimSpace(profile_id).empty()) {
    if (auto a = resolveAssistant(profile_id)) o.Model = a->Model;
  }
  auto [result, err] = distill::Run(ctx, ex, o);
  handoffForget(o.SessionID, env);
  if (err) return Fail(*err);
  return result;
}

Result<distill::Result> DistillRun(const std::string& cwd, int days, const std::string& profile_id) {
  App* app = ActiveApp();
  // Its agent session must not set off routines listening for session ends.
  return distillRunCore(app ? Context(app->StopToken()) : Context(), cwd, days, profile_id, [](const std::string& id) {
    if (auto* s = CurrentRoutineScheduler()) s->NoteOwnSession(id);
  });
}

std::vector<distill::PendingSummary> DistillPendingList() { return distillPendingStore().List(); }

Result<distill::Pending> DistillPendingGet(const std::string& id) {
  return distillPendingStore().Get(TrimSpace(id));
}

Result<void> DistillPendingDismiss(const std::string& id) { return distillPendingStore().Dismiss(TrimSpace(id)); }

Result<std::pair<std::string, bool>> readFileState(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) {
    if (text.error().Is(ErrNotExist())) return std::pair<std::string, bool>{"", false};
    return Fail(text.error());
  }
  return std::pair<std::string, bool>{std::move(*text), true};
}

Result<std::vector<ProjectMemoryTarget>> ProjectMemoryTargets(const std::string& cwd) {
  std::vector<ProjectMemoryTarget> out;
  for (auto t : kTargets) {
    auto path = distill::ProjectFile(cwd, t);
    if (!path) return Fail(path.error());
    ProjectMemoryTarget pt{std::string(t), *path, false, 0};
    if (auto text = ReadFile(*path)) {
      pt.Exists = true;
      pt.Entries = static_cast<int>(distill::ParseBlock(*text).size());
    }
    out.push_back(std::move(pt));
  }
  return out;
}

std::string defaultMemoryTarget(const std::string& cwd) {
  auto targets = ProjectMemoryTargets(cwd);
  if (!targets || targets->empty()) return "claude";
  for (const auto& t : *targets)
    if (t.Entries > 0) return t.Target;
  for (const auto& t : *targets)
    if (t.Exists) return t.Target;
  return targets->front().Target;
}

Result<cfa::ChangePlan> ProjectMemoryPlan(const std::string& cwd, const std::string& target,
                                          const std::vector<distill::Candidate>& candidates) {
  auto path = distill::ProjectFile(cwd, target);
  if (!path) return Fail(path.error());
  auto text = cfa::ReadFileOrEmpty(*path);
  if (!text) return Fail(Errorf("read %s: %w", *path, text.error()));
  const CivilTime today = Now().Local().Civil();
  const std::string date = Sprintf("%04d-%02d-%02d", today.year, today.month, today.day);
  auto [entries, added] = distill::Merge(distill::ParseBlock(*text), candidates, date);
  if (added == 0) return Fail(Error("没有新的记忆需要写入(已选内容都已存在)"));
  auto content = workstation::UpsertBlock(*text, distill::kMemoryBlockID, distill::RenderBlock(entries));
  if (!content) return Fail(content.error());
  auto plan = planSaveFile(*path, *content);
  if (!plan) return Fail(plan.error());
  plan->Intent = "project-memory";
  plan->Description = Sprintf("向 %s 的「项目记忆」区块写入 %d 条(区块外内容不变)", *path, added);
  plan->SideEffects = {"写入前自动备份原文件,可在本对话框「历史备份」一键还原"};
  return plan;
}

cfa::ApplyResult applyInstructionPlan(const std::string& target, const std::string& path, const cfa::ChangePlan& plan,
                                      const InstructionApplyTexts& texts) {
  if (plan.Changes.size() != 1) {
    return instructionRefusal(texts.malformed, Sprintf("changes=%d", static_cast<int>(plan.Changes.size())));
  }
  const cfa::FileChange& ch = plan.Changes.front();
  if (!samePath(ch.Path, path)) return instructionRefusal(texts.elsewhere, ch.Path);
  auto state = readFileState(path);
  if (!state) return instructionRefusal("读取当前文件失败。", state.error().message());
  if (state->first != ch.Before) return instructionRefusal(texts.stale, "stale preview");
  auto applier = SharedApplier();
  if (!applier) {
    return instructionRefusal("Failed to initialise the configapply store directory. Subsequent BuildChangePlan / "
                              "ApplyChangePlan calls will fail-soft.",
                              applier.error().message());
  }
  if (state->first == ch.After) {
    cfa::ApplyResult r;
    r.PlanID = plan.ID;
    r.Success = true;
    r.Phase = "done";
    r.WhatHappened = texts.current;
    return r;
  }
  auto backup = workstationStore().TakeBackup(target, path, state->first, state->second, plan.Intent);
  if (!backup) return instructionRefusal(texts.backupFailed, backup.error().message());
  if (!*applier) return instructionRefusal("applier 返回了空结果。", "nil result");
  return (*applier)->Apply(plan);
}

cfa::ApplyResult ProjectMemoryApply(const std::string& cwd, const std::string& target, const cfa::ChangePlan& plan) {
  auto path = distill::ProjectFile(cwd, target);
  if (!path) return instructionRefusal("无法解析项目指令文件路径。", path.error().message());
  static const InstructionApplyTexts texts{
      .malformed = "变更计划格式不对:应只包含一个文件。",
      .elsewhere = "变更计划指向的不是该项目的指令文件,已拒绝。",
      .stale = "文件在预览之后被修改过,请重新预览后再应用。",
      .current = "内容已是最新,无需写入。",
      .backupFailed = "写入前备份失败,为安全起见未写入。",
  };
  return applyInstructionPlan(target, *path, plan, texts);
}

Result<std::vector<workstation::BackupMeta>> ProjectMemoryBackups(const std::string& cwd, const std::string& target) {
  auto path = distill::ProjectFile(cwd, target);
  if (!path) return Fail(path.error());
  auto list = workstationStore().ListBackups(target);
  if (!list) return Fail(list.error());
  std::vector<workstation::BackupMeta> out;
  for (auto& b : *list)
    if (samePath(b.Path, *path)) out.push_back(std::move(b));
  return out;
}

Result<cfa::ChangePlan> ProjectMemoryPlanRestore(const std::string& cwd, const std::string& target,
                                                 const std::string& backup_id) {
  auto path = distill::ProjectFile(cwd, target);
  if (!path) return Fail(path.error());
  auto backup = workstationStore().GetBackup(target, backup_id);
  if (!backup) return Fail(backup.error());
  const auto& [content, meta] = *backup;
  if (!samePath(meta.Path, *path)) return Fail(Errorf("backup belongs to %s, current file is %s", meta.Path, *path));
  auto plan = planSaveFile(*path, meta.Existed ? content : std::string());
  if (!plan) return Fail(plan.error());
  plan->Intent = "project-memory-restore";
  plan->Description = Sprintf("把 %s 还原到 %s 的备份", *path, meta.TakenAt);
  plan->SideEffects = {"还原前同样会备份当前内容,可再次撤销"};
  return plan;
}

namespace {

OJson excerptJSON(const distill::Excerpt& e) { return distill::ExcerptToJSON(e); }

std::vector<distill::Candidate> candidatesOf(const bind::Json& j) {
  std::vector<distill::Candidate> out;
  if (j.is_array())
    for (const auto& c : j) out.push_back(distill::CandidateFromJSON(c));
  return out;
}

}  // namespace

Result<void> RegisterProjectMemoryBindings(bind::BindingTable& table) {
  auto reg = [&](std::string name, auto fn, std::vector<std::string> args) {
    return table.Register(std::move(name), std::move(fn), std::move(args));
  };
  if (auto r = table.Register("DistillProjects", []() -> Result<bind::Json> {
        auto list = DistillProjects();
        if (!list) return Fail(list.error());
        OJson out = OJson::array();
        for (const auto& p : *list) {
          out.push_back({{"cwd", p.Cwd}, {"name", p.Name}, {"sessions", p.Sessions}, {"lastAt", FormatRFC3339(p.LastAt)}});
        }
        return out;
      });
      !r) {
    return r;
  }
  if (auto r = reg(
          "DistillPreview",
          [](std::string cwd, int days) -> Result<bind::Json> {
            auto e = DistillPreview(cwd, days);
            if (!e) return Fail(e.error());
            return excerptJSON(*e);
          },
          {"cwd", "days"});
      !r) {
    return r;
  }
  if (auto r = reg(
          "DistillRun",
          [](std::string cwd, int days, std::string profile) -> Result<bind::Json> {
            auto res = DistillRun(cwd, days, profile);
            if (!res) return Fail(res.error());
            OJson j = distill::ResultToJSON(*res);
            j["summary"] = distill::SummaryLine(res->Candidates);
            return j;
          },
          {"cwd", "days", "profileId"});
      !r) {
    return r;
  }
  if (auto r = table.Register("DistillPendingList", []() -> bind::Json {
        OJson out = OJson::array();
        for (const auto& s : DistillPendingList()) out.push_back(distill::PendingSummaryToJSON(s));
        return out;
      });
      !r) {
    return r;
  }
  if (auto r = reg(
          "DistillPendingGet",
          [](std::string id) -> Result<bind::Json> {
            auto p = DistillPendingGet(id);
            if (!p) return Fail(p.error());
            return distill::PendingToJSON(*p);
          },
          {"id"});
      !r) {
    return r;
  }
  if (auto r = reg("DistillPendingDismiss", [](std::string id) { return DistillPendingDismiss(id); }, {"id"}); !r) {
    return r;
  }
  if (auto r = reg(
          "ProjectMemoryTargets",
          [](std::string cwd) -> Result<bind::Json> {
            auto list = ProjectMemoryTargets(cwd);
            if (!list) return Fail(list.error());
            OJson out = OJson::array();
            for (const auto& t : *list)
              out.push_back({{"target", t.Target}, {"path", t.Path}, {"exists", t.Exists}, {"entries", t.Entries}});
            return out;
          },
          {"cwd"});
      !r) {
    return r;
  }
  if (auto r = reg(
          "ProjectMemoryPlan",
          [](std::string cwd, std::string target, bind::Json candidates) -> Result<bind::Json> {
            auto plan = ProjectMemoryPlan(cwd, target, candidatesOf(candidates));
            if (!plan) return Fail(plan.error());
            cfa::Json j = *plan;
            return bind::Json(j);
          },
          {"cwd", "target", "candidates"});
      !r) {
    return r;
  }
  if (auto r = reg(
          "ProjectMemoryApply",
          [](std::string cwd, std::string target, bind::Json plan) -> bind::Json {
            cfa::ChangePlan p = cfa::Json(plan).get<cfa::ChangePlan>();
            cfa::Json j = ProjectMemoryApply(cwd, target, p);
            return bind::Json(j);
          },
          {"cwd", "target", "plan"});
      !r) {
    return r;
  }
  if (auto r = reg(
          "ProjectMemoryBackups",
          [](std::string cwd, std::string target) -> Result<bind::Json> {
            auto list = ProjectMemoryBackups(cwd, target);
            if (!list) return Fail(list.error());
            OJson out = OJson::array();
            for (const auto& b : *list) out.push_back(workstation::BackupMetaToJSON(b));
            return out;
          },
          {"cwd", "target"});
      !r) {
    return r;
  }
  return reg(
      "ProjectMemoryPlanRestore",
      [](std::string cwd, std::string target, std::string id) -> Result<bind::Json> {
        auto plan = ProjectMemoryPlanRestore(cwd, target, id);
        if (!plan) return Fail(plan.error());
        cfa::Json j = *plan;
        return bind::Json(j);
      },
      {"cwd", "target", "backupId"});
}

}  // namespace deck::app
