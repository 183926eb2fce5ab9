#include "routine/model.h"

#include <ctime>
#include <map>

#include <re2/re2.h>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace deck::routine {

namespace {

template <class T>
void putIf(Json& j, const char* key, const T& v, bool present) {
  if (present) j[key] = v;
}

std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int integer(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  return static_cast<int>(it->get<double>());
}
double real(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
}
bool flag(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
std::optional<Time> optTime(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return ParseTimeText(it->get<std::string>());
}

}  // namespace

std::string FormatTime(const Time& t) { return FormatRFC3339Nano(t); }

Time ParseTimeText(std::string_view s) {
  auto t = ParseRFC3339(s);
  return t ? *t : Time();
}

void to_json(Json& j, const EventTrigger& t) {
  j = Json::object();
  j["kind"] = t.Kind;
  putIf(j, "cwd", t.Cwd, !t.Cwd.empty());
  putIf(j, "path", t.Path, !t.Path.empty());
  putIf(j, "cooldownMinutes", t.CooldownMinutes, t.CooldownMinutes != 0);
  putIf(j, "hookEvent", t.HookEvent, !t.HookEvent.empty());
  putIf(j, "hookMatcher", t.HookMatcher, !t.HookMatcher.empty());
}

void to_json(Json& j, const Schedule& s) {
  j = Json::object();
  j["kind"] = s.Kind;
  putIf(j, "at", s.At, !s.At.empty());
  putIf(j, "weekdays", s.Weekdays, !s.Weekdays.empty());
  putIf(j, "everyMinutes", s.EveryMinutes, s.EveryMinutes != 0);
  if (s.Event) j["event"] = *s.Event;
}

void to_json(Json& j, const Action& a) {
  j = Json::object();
  j["kind"] = a.Kind;
  putIf(j, "prompt", a.Prompt, !a.Prompt.empty());
  putIf(j, "cwd", a.Cwd, !a.Cwd.empty());
  putIf(j, "assistantId", a.AssistantID, !a.AssistantID.empty());
  putIf(j, "budgetUsd", a.BudgetUSD, a.BudgetUSD != 0);
  putIf(j, "digestDays", a.DigestDays, a.DigestDays != 0);
  putIf(j, "distillDays", a.DistillDays, a.DistillDays != 0);
  putIf(j, "memoryTarget", a.MemoryTarget, !a.MemoryTarget.empty());
}

void to_json(Json& j, const Run& r) {
  j = Json::object();
  j["id"] = r.ID;
  j["routineId"] = r.RoutineID;
  j["trigger"] = r.Trigger;
  j["status"] = r.Status;
  j["startedAt"] = FormatTime(r.StartedAt);
  if (r.FinishedAt) j["finishedAt"] = FormatTime(*r.FinishedAt);
  putIf(j, "threadId", r.ThreadID, !r.ThreadID.empty());
  j["costUsd"] = r.CostUSD;
  putIf(j, "summary", r.Summary, !r.Summary.empty());
  putIf(j, "error", r.Error, !r.Error.empty());
  putIf(j, "triggerDetail", r.TriggerDetail, !r.TriggerDetail.empty());
  putIf(j, "pendingId", r.PendingID, !r.PendingID.empty());
}

void to_json(Json& j, const Routine& r) {
  j = Json::object();
  j["id"] = r.ID;
  j["name"] = r.Name;
  j["enabled"] = r.Enabled;
  j["schedule"] = r.Sched;
  j["action"] = r.Act;
  j["notify"] = r.Notify;
  j["createdAt"] = FormatTime(r.CreatedAt);
  j["updatedAt"] = FormatTime(r.UpdatedAt);
  if (r.NextRunAt) j["nextRunAt"] = FormatTime(*r.NextRunAt);
  if (r.LastRun) j["lastRun"] = *r.LastRun;
  j["running"] = r.Running;
  putIf(j, "watchError", r.WatchError, !r.WatchError.empty());
}

void to_json(Json& j, const Template& t) {
  j = Json::object();
  j["id"] = t.ID;
  j["name"] = t.Name;
  j["description"] = t.Description;
  j["schedule"] = t.Sched;
  j["action"] = t.Act;
  j["notify"] = t.Notify;
}

void to_json(Json& j, const EventPayload& p) {
  j = Json::object();
  j["kind"] = p.Kind;
  putIf(j, "cwd", p.Cwd, !p.Cwd.empty());
  putIf(j, "path", p.Path, !p.Path.empty());
  putIf(j, "summary", p.Summary, !p.Summary.empty());
  putIf(j, "sessionId", p.SessionID, !p.SessionID.empty());
  putIf(j, "hookEvent", p.HookEvent, !p.HookEvent.empty());
  putIf(j, "hookMatcher", p.HookMatcher, !p.HookMatcher.empty());
}

void to_json(Json& j, const Update& u) {
  j = Json::object();
  if (u.Routine_) j["routine"] = *u.Routine_;
  if (u.Run_) j["run"] = *u.Run_;
  putIf(j, "deleted", u.Deleted, !u.Deleted.empty());
}

void from_json(const Json& j, EventTrigger& t) {
  t = {};
  if (!j.is_object()) return;
  t.Kind = str(j, "kind");
  t.Cwd = str(j, "cwd");
  t.Path = str(j, "path");
  t.CooldownMinutes = integer(j, "cooldownMinutes");
  t.HookEvent = str(j, "hookEvent");
  t.HookMatcher = str(j, "hookMatcher");
}

void from_json(const Json& j, Schedule& s) {
  s = {};
  if (!j.is_object()) return;
  s.Kind = str(j, "kind");
  s.At = str(j, "at");
  if (auto it = j.find("weekdays"); it != j.end() && it->is_array()) {
    for (const auto& d : *it) {
      if (d.is_number()) s.Weekdays.push_back(static_cast<int>(d.get<double>()));
    }
  }
  s.EveryMinutes = integer(j, "everyMinutes");
  if (auto it = j.find("event"); it != j.end() && it->is_object()) s.Event = it->get<EventTrigger>();
}

void from_json(const Json& j, Action& a) {
  a = {};
  if (!j.is_object()) return;
  a.Kind = str(j, "kind");
  a.Prompt = str(j, "prompt");
  a.Cwd = str(j, "cwd");
  a.AssistantID = str(j, "assistantId");
  a.BudgetUSD = real(j, "budgetUsd");
  a.DigestDays = integer(j, "digestDays");
  a.DistillDays = integer(j, "distillDays");
  a.MemoryTarget = str(j, "memoryTarget");
}

void from_json(const Json& j, Run& r) {
  r = {};
  if (!j.is_object()) return;
  r.ID = str(j, "id");
  r.RoutineID = str(j, "routineId");
  r.Trigger = str(j, "trigger");
  r.Status = str(j, "status");
  r.StartedAt = ParseTimeText(str(j, "startedAt"));
  r.FinishedAt = optTime(j, "finishedAt");
  r.ThreadID = str(j, "threadId");
  r.CostUSD = real(j, "costUsd");
  r.Summary = str(j, "summary");
  r.Error = str(j, "error");
  r.TriggerDetail = str(j, "triggerDetail");
  r.PendingID = str(j, "pendingId");
}

void from_json(const Json& j, Routine& r) {
  r = {};
  if (!j.is_object()) return;
  r.ID = str(j, "id");
  r.Name = str(j, "name");
  r.Enabled = flag(j, "enabled");
  if (auto it = j.find("schedule"); it != j.end()) r.Sched = it->get<Schedule>();
  if (auto it = j.find("action"); it != j.end()) r.Act = it->get<Action>();
  r.Notify = flag(j, "notify");
  r.CreatedAt = ParseTimeText(str(j, "createdAt"));
  r.UpdatedAt = ParseTimeText(str(j, "updatedAt"));
  r.NextRunAt = optTime(j, "nextRunAt");
  if (auto it = j.find("lastRun"); it != j.end() && it->is_object()) r.LastRun = it->get<Run>();
}

std::string EventLabel(std::string_view kind) {
  static const std::map<std::string_view, std::string_view> labels = {
      {"cli_hook", "CLI 事件"},     {"api_error", "调用出错"},   {"ci_failed", "CI 失败"},
      {"tool_stuck", "工具卡住"},   {"needs_input", "等你处理"}, {"session_done", "会话完成"},
      {"budget_alert", "预算告警"}, {"git_commit", "有新提交"},  {"file_change", "文件变化"},
  };
  auto it = labels.find(kind);
  return std::string(it == labels.end() ? "事件" : it->second);
}

std::string cleanPath(std::string_view p) {
  std::string_view t = TrimSpace(p);
  if (t.empty()) return {};
  return CleanPath(t);
}

void Normalize(Routine& r) {
  if (r.Sched.Kind == "event") {
    if (r.Sched.Event) {
      EventTrigger t = *r.Sched.Event;
      t.Kind = std::string(TrimSpace(t.Kind));
      t.Cwd = cleanPath(t.Cwd);
      t.Path = cleanPath(t.Path);
      if (t.CooldownMinutes == 0) t.CooldownMinutes = 30;
      r.Sched.Event = t;
    }
  } else {
    r.Sched.Event.reset();
  }
  if (r.Act.Kind == "distill") {
    r.Act.Cwd = cleanPath(r.Act.Cwd);
    if (r.Act.DistillDays == 0) r.Act.DistillDays = 1;
    // A distillation fired by any session end would otherwise follow sessions
    // of every project and re-distil this one each time: the project folder
    // is the natural filter when none is given.
    if (r.Sched.Kind == "event" && r.Sched.Event && r.Sched.Event->Cwd.empty()) {
      r.Sched.Event->Cwd = r.Act.Cwd;
    }
  }
}

namespace {

// strconv.Atoi: an optional sign and decimal digits, nothing else.
std::optional<int> atoi(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
    if (v > 100000) return std::nullopt;
  }
  return static_cast<int>(neg ? -v : v);
}

}  // namespace

Result<HourMinute> parseAt(std::string_view at) {
  auto bad = [&] { return std::unexpected(Errorf("时间格式应为 HH:MM,收到 %q", std::string(at))); };
  auto parts = Split(TrimSpace(at), ":");
  if (parts.size() != 2) return bad();
  auto h = atoi(parts[0]);
  auto m = atoi(parts[1]);
  if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return bad();
  return HourMinute{*h, *m};
}

Result<void> ValidateSchedule(const Schedule& s) {
  if (s.Kind == "daily" || s.Kind == "weekly") {
    if (auto r = parseAt(s.At); !r) return std::unexpected(r.error());
    if (s.Kind == "weekly") {
      if (s.Weekdays.empty()) return std::unexpected(Error("每周例程至少选择一天"));
      for (int d : s.Weekdays) {
        if (d < 0 || d > 6) return std::unexpected(Errorf("无效的星期 %d", d));
      }
    }
    return {};
  }
  if (s.Kind == "interval") {
    if (s.EveryMinutes < 5) return std::unexpected(Error("间隔至少 5 分钟"));
    if (s.EveryMinutes > 10080) return std::unexpected(Error("间隔最长 7 天"));
    return {};
  }
  if (s.Kind == "event") return validateEvent(s.Event);
  if (s.Kind == "manual") return {};
  return std::unexpected(Errorf("未知的调度类型 %q", s.Kind));
}

Result<void> validateEvent(const std::optional<EventTrigger>& t) {
  if (!t) return std::unexpected(Error("请选择触发事件"));
  const std::string& k = t->Kind;
  if (k == "cli_hook") {
    if (!TrimSpace(t->HookMatcher).empty()) {
      // Compiled as given: the matcher is searched untrimmed later too.
      RE2 re(t->HookMatcher, RE2::Quiet);
      if (!re.ok()) return std::unexpected(Errorf("matcher 正则不合法: %w", Error(re.error())));
    }
  } else if (k == "git_commit") {
    if (TrimSpace(t->Path).empty()) return std::unexpected(Error("请填写要监视的仓库目录"));
  } else if (k == "file_change") {
    if (TrimSpace(t->Path).empty()) return std::unexpected(Error("请填写要监视的文件或目录"));
  } else if (k == "budget_alert") {
    return std::unexpected(Error("预算告警事件暂未接入,请改选「会话完成」或「工具卡住」"));
  } else if (k != "api_error" && k != "ci_failed" && k != "tool_stuck" && k != "needs_input" &&
             k != "session_done") {
    return std::unexpected(Errorf("未知的触发事件 %q", k));
  }
  if (t->CooldownMinutes < 0) return std::unexpected(Error("冷却时间不能为负"));
  if (t->CooldownMinutes > 10080) return std::unexpected(Error("冷却时间最长 7 天"));
  return {};
}

Result<void> ValidateAction(const Action& a) {
  if (a.Kind == "assist") {
    if (TrimSpace(a.Prompt).empty()) return std::unexpected(Error("请写下要让助手做的事"));
    if (a.BudgetUSD < 0) return std::unexpected(Error("预算不能为负"));
    return {};
  }
  if (a.Kind == "digest") {
    if (a.DigestDays < 1 || a.DigestDays > 90) return std::unexpected(Error("摘要窗口应在 1 到 90 天之间"));
    return {};
  }
  if (a.Kind == "distill") {
    if (TrimSpace(a.Cwd).empty()) return std::unexpected(Error("沉淀需要指定项目目录"));
    if (a.DistillDays < 1 || a.DistillDays > 30) return std::unexpected(Error("沉淀范围应在 1 到 30 天之间"));
    if (a.BudgetUSD < 0) return std::unexpected(Error("预算不能为负"));
    return {};
  }
  return std::unexpected(Errorf("未知的动作类型 %q", a.Kind));
}

Result<void> Validate(const Routine& r) {
  if (TrimSpace(r.Name).empty()) return std::unexpected(Error("请给例程起个名字"));
  if (auto v = ValidateSchedule(r.Sched); !v) return v;
  return ValidateAction(r.Act);
}

const Error& ErrNoAutomaticRun() {
  static const Error& e = *new Error("routine: schedule has no automatic run");
  return e;
}

// Through mktime, so a slot keeps its wall-clock time across a DST change.
Time localAt(const Time& now, int days, int h, int m, int* weekday) {
  std::time_t secs = static_cast<std::time_t>(now.Unix());
  std::tm tm{};
  localtime_r(&secs, &tm);
  tm.tm_mday += days;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  std::time_t at = std::mktime(&tm);
  if (weekday) *weekday = tm.tm_wday;
  return Time::FromUnix(static_cast<int64_t>(at)).Local();
}

Result<Time> Next(const Schedule& s, const Time& now) {
  if (auto v = ValidateSchedule(s); !v) return std::unexpected(v.error());
  if (s.Kind == "daily") {
    auto hm = *parseAt(s.At);
    Time cand = localAt(now, 0, hm.hour, hm.minute, nullptr);
    if (cand.After(now)) return cand;
    return localAt(now, 1, hm.hour, hm.minute, nullptr);
  }
  if (s.Kind == "weekly") {
    auto hm = *parseAt(s.At);
    for (int off = 0; off <= 7; ++off) {
      int wd = 0;
      Time cand = localAt(now, off, hm.hour, hm.minute, &wd);
      bool listed = false;
      for (int d : s.Weekdays) listed = listed || d == wd;
      if (listed && cand.After(now)) return cand;
    }
    return std::unexpected(Error("routine: no weekly slot found"));
  }
  if (s.Kind == "interval") return now + std::chrono::minutes(s.EveryMinutes);
  return std::unexpected(ErrNoAutomaticRun());
}

std::string cutRunes(std::string_view s, std::size_t max) {
  if (RuneCount(s) <= max) return std::string(s);
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max && pos < s.size(); ++n) pos += DecodeRune(s, pos).size;
  return std::string(s.substr(0, pos)) + "…";
}

std::vector<Template> Templates() {
  struct Text {
    const char* id;
    const char* description;
    const char* prompt;
  };
  static const Text texts[] = {
    {"repo-checkup", "每天早上只读检查当前仓库:未提交的改动、最近失败的测试、过期依赖、新增的 TODO,给一份 10 行内的摘要。",
     "请只读地检查这个仓库,不要修改任何文件、不要执行会产生副作用的命令。依次看:\n1. 工作区是否有未提交的改动,以及最近几次提交的主题;\n2. 测试是否能通过(若有现成的测试命令就运行它,只运行不修复);\n3. 依赖清单里明显过旧或已有安全公告的依赖;\n4. 新增的 TODO / FIXME。\n最后用简体中文给出不超过 10 行的摘要,按「需要处理 → 可以晚点 → 一切正常」排序。"},
    {"dependency-audit", "每周一审计依赖里的已知漏洞和过旧版本,按风险排序并给出升级命令,只报告不安装。",
     "请审计这个仓库的依赖:找出有已知安全漏洞的、以及落后主版本的依赖。可以运行只读的审计/过期检查命令,但不要安装、不要升级、不要修改任何文件。用简体中文输出一张按风险从高到低排序的清单,每项给出:依赖名、当前版本、建议版本、风险一句话、可直接复制的升级命令。"},
    {"todo-triage", "每晚扫描代码里的 TODO / FIXME / HACK,按模块归类、估优先级,产出一份 Markdown 清单。",
     "请扫描这个仓库源码中的 TODO、FIXME、HACK、XXX 注释(只读,不要修改文件)。按目录/模块归类,为每条估一个优先级(高/中/低)并说明理由,最后用简体中文输出 Markdown 清单,并在开头给出总数与较上次可能新增的项。"},
    {"doc-drift", "每周五对比 README / 文档与实际代码接口,列出文档已过时的地方。",
     "请对比这个仓库的 README 和 docs 目录里的说明与实际代码(导出的函数/命令行参数/配置项/环境变量)。只读,不要修改文件。用简体中文列出文档与代码不一致的地方,每条给出:文档位置、代码位置、不一致点、建议改法。"},
    {"weekly-digest", "每周一早上把过去一周经网关的请求数、花费、用得最多的模型和最忙的一天推到你的 IM,不调用模型。",
     ""},
    {"daily-digest", "每天晚上汇总今天的用量与花费,和昨天对比,不调用模型。",
     ""},
    {"nightly-distill", "每晚把今天这个项目里的对话提炼成候选记忆(决策、约定、教训、待办),推送给你;你在自动化页确认后才写进项目说明文件。",
     ""},
    {"post-commit-checkup", "仓库有新提交时只读检查这次改动:可能的缺陷、遗漏的测试、不一致的命名,一小时内最多跑一次。",
     "仓库 {{cwd}} 刚有新提交({{event}})。请只读地体检这次提交,不要修改任何文件、不要执行会产生副作用的命令:\n1. 用 git show 查看最新一次提交的改动;\n2. 指出可能的缺陷、边界情况与遗漏的错误处理;\n3. 改动的代码是否有对应的测试,缺了哪些;\n4. 命名、注释、文档与改动是否一致。\n最后用简体中文给出不超过 10 行的结论,按「需要处理 → 可以晚点 → 没问题」排序。"},
    {"ci-failure-triage", "工作台里任意被监视项目的 CI 从非失败变为失败、或出现新的失败运行时,让助手读失败日志并给出修复建议,一小时内最多跑一次。留空只看某个项目,默认监视全部。",
     "仓库 {{cwd}} 的 CI 失败了({{event}})。请只读地诊断这次失败,不要修改任何文件、不要执行会产生副作用的命令:\n1. 用 CI 命令行工具查看这次失败运行的日志(例如已登录的命令行工具支持直接按运行拉取失败步骤的日志,如果可用就用它);\n2. 找出失败的根因:测试断言、编译错误、依赖问题还是环境问题;\n3. 给出具体的修复建议,尽量定位到文件和代码行;\n4. 如果日志拿不到,说明可能原因(命令行工具未安装、未登录,或网络不通)。\n失败运行详情:{{path}}\n最后用简体中文给出不超过 10 行的结论。"},
    {"hook-posttooluse-test", "每次命令行工具用 Edit/Write 改完文件后,自动跑一遍项目的测试命令并汇报结果。需要先安装 CLI hook 桥。",
     "仓库 {{cwd}} 里命令行工具刚编辑了文件({{event}})。请只读地验证这次改动,不要修改任何文件:\n1. 找到这个项目现成的测试命令并运行它(只运行,不要为了让测试通过而改代码);\n2. 如果测试命令本身就跑不起来(没装依赖、脚本缺失),如实说明,不要擅自安装或创建新脚本;\n3. 用简体中文给出不超过 6 行的结论:通过 / 失败(列出失败用例)/ 跑不起来。"},
    {"hook-stop-worklog", "每完成一轮回复,把这一轮做了什么整理成一行工作日志推给你。需要先安装 CLI hook 桥。",
     "仓库 {{cwd}} 里命令行工具刚完成一轮回复({{event}})。请只读地看一眼最近的改动(例如未提交的改动),用简体中文写一行工作日志:做了什么、改了哪些文件,不超过 40 字。不要修改任何文件。"},
    {"hook-sessionend-distill", "项目里任意一个 CLI 会话结束时,自动沉淀最近一天的对话,产出待你确认的候选记忆。需要先安装 CLI hook 桥。",
     ""},
  };
  auto daily = [](const char* at) { return Schedule{.Kind = "daily", .At = at}; };
  auto weekly = [](const char* at, int day) { return Schedule{.Kind = "weekly", .At = at, .Weekdays = {day}}; };
  auto event = [](EventTrigger t) { return Schedule{.Kind = "event", .Event = std::move(t)}; };
  auto assist = [](double budget) { return Action{.Kind = "assist", .BudgetUSD = budget}; };
  auto digest = [](int days) { return Action{.Kind = "digest", .DigestDays = days}; };
  auto distill = [] { return Action{.Kind = "distill", .DistillDays = 1}; };
  std::vector<Template> out = {
      {"repo-checkup", "每日仓库体检", "", daily("09:00"), assist(0.5), true},
      {"dependency-audit", "每周依赖安全审计", "", weekly("09:30", 1), assist(1), true},
      {"todo-triage", "夜间整理待办", "", daily("22:00"), assist(0.5), false},
      {"doc-drift", "文档漂移检查", "", weekly("17:00", 5), assist(1), true},
      {"weekly-digest", "每周用量摘要", "", weekly("09:00", 1), digest(7), true},
      {"daily-digest", "每日用量摘要", "", daily("20:00"), digest(1), true},
      {"nightly-distill", "夜间沉淀", "", daily("23:30"), distill(), true},
      {"post-commit-checkup", "提交后体检", "", event({.Kind = "git_commit", .CooldownMinutes = 60}), assist(0.5),
       true},
      {"ci-failure-triage", "CI 失败自动诊断", "", event({.Kind = "ci_failed", .CooldownMinutes = 60}),
       assist(0.5), true},
      {"hook-posttooluse-test", "改完文件自动跑测试", "",
       event({.Kind = "cli_hook", .CooldownMinutes = 10, .HookEvent = "PostToolUse", .HookMatcher = "^(Edit|Write)$"}),
       assist(0.5), true},
      {"hook-stop-worklog", "完成后整理工作日志", "",
       event({.Kind = "cli_hook", .CooldownMinutes = 15, .HookEvent = "Stop"}), assist(0.3), true},
      {"hook-sessionend-distill", "会话结束自动沉淀", "",
       event({.Kind = "cli_hook", .CooldownMinutes = 60, .HookEvent = "SessionEnd"}), distill(), true},
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].Description = texts[i].description;
    out[i].Act.Prompt = texts[i].prompt;
  }
  return out;
}

}  // namespace deck::routine
