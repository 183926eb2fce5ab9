#include "app/hooks/register.h"

#include <mutex>

#include "app/app.h"
#include "app/hooks/edits.h"
#include "appfiles/claude_settings.h"
#include "base/files.h"
#include "datadir/datadir.h"
#include "hookbridge/settings_path.h"
#include "orderedjson/orderedjson.h"
#include "updater/selfupdater.h"

namespace deck::hookstudio {
void to_json(Json& j, const Spec& s) { j = ToJson(s); }
void to_json(Json& j, const Snapshot& s) { j = ToJson(s); }
void to_json(Json& j, const RecipesResult& r) { j = ToJson(r); }
void to_json(Json& j, const TestResult& r) { j = ToJson(r); }
void from_json(const Json& j, TestRequest& r) { r = TestRequestFromJson(j); }
}  // namespace deck::hookstudio

namespace deck::bind {

std::string TsRecord<hookstudio::Snapshot>::Declaration() {
  return R"(export interface HookStudioHandler {
  type: string; command?: string; args: string[] | null; timeout?: number; if?: string;
  async?: boolean; asyncRewake?: boolean; once?: boolean; statusMessage?: string; shell?: string;
  url?: string; headers?: Record<string, string>; allowedEnvVars?: string[]; server?: string; tool?: string;
  input?: unknown; prompt?: string; model?: string; continueOnBlock?: boolean; raw?: unknown; form?: string;
  managedBy?: string; managedKind?: string; unknownKeys?: string[]; malformed?: string; malformedCode?: string;
  typeErrors?: string[];
}
export interface HookStudioMatcherGroup {
  matcher: string; hasMatcher?: boolean; handlers: HookStudioHandler[] | null;
  unknownKeys?: string[]; malformed?: string; malformedCode?: string;
}
export interface HookStudioLoadError {
  code: string; scope: string; file: string; pluginId?: string; line?: number; col?: number;
  message: string; detail?: string;
}
export interface HookStudioHookSet {
  scope: string; file: string; exists: boolean; readOnly: boolean; hash: string;
  pluginId?: string; pluginRoot?: string; pluginVersion?: string; description?: string;
  events: Record<string, HookStudioMatcherGroup[]>; eventOrder: string[] | null;
  disableAllHooks?: boolean; allowManagedHooksOnly?: boolean; allowedHttpHookUrls?: string[];
  hasHttpAllowlist?: boolean; httpHookAllowedEnvVars?: string[]; hasHttpEnvAllowlist?: boolean;
  parseError?: HookStudioLoadError;
}
export interface HookStudioIssue {
  code: string; severity: "error" | "warn" | "info"; message: string; fix?: string;
  params?: Record<string, string>; scope?: string; file?: string; pluginId?: string; event?: string;
  matcherIndex: number; handlerIndex: number;
}
export interface HookStudioPolicy {
  disableAllHooks: boolean; disabledBy?: string; allowManagedHooksOnly: boolean;
  allowedHttpHookUrls?: string[]; hasHttpAllowlist: boolean; httpHookAllowedEnvVars?: string[];
  hasHttpEnvAllowlist: boolean;
}
export interface HookStudioSnapshot {
  projectDir: string; sets: HookStudioHookSet[]; errors: HookStudioLoadError[]; issues: HookStudioIssue[];
  policy: HookStudioPolicy; platform: string; exePath?: string; bridgeInstalled: boolean;
  gitBash?: string; powerShell?: string; loadedAt: string;
})";
}

std::string TsRecord<hookstudio::RecipesResult>::Declaration() {
  return R"(export interface HookStudioRecipeRequirement {
  id: string; label: string; names: string[]; probe?: string; platforms?: string[];
  installZh: string; installEn: string; installUrl?: string; found?: boolean; path?: string;
}
export interface HookStudioHandlerTemplate {
  type: string; command: string; args?: string[]; shell?: string; timeout?: number; async?: boolean;
  statusMessage?: string;
}
export interface HookStudioRecipeView {
  id: string; category: string; title: string; titleEn: string; desc: string; descEn: string; event: string;
  matcher?: string; windows: HookStudioHandlerTemplate; posix: HookStudioHandlerTemplate;
  requires?: HookStudioRecipeRequirement[]; risk: string; riskEn: string; requiresBridge?: boolean;
  docUrl: string; platform: string; handler: HookStudioHandler; requirements: HookStudioRecipeRequirement[];
  missing: number; installable: boolean; blockedCode?: string; blockedMsg?: string;
}
export interface HookStudioRecipes {
  categories: { id: string; label: string; labelEn: string }[]; recipes: HookStudioRecipeView[];
  bridgeInstalled: boolean;
})";
}

std::string TsRecord<hookstudio::TestRequest>::Declaration() {
  return R"(export interface HookStudioTestRequest {
  scope: string; pluginId?: string; file?: string; event: string; matcherIndex: number; handlerIndex: number;
  handler?: HookStudioHandler; matcher?: string; payload?: string; projectDir?: string; confirmed: boolean;
  sampleOnly?: boolean;
})";
}

std::string TsRecord<hookstudio::TestResult>::Declaration() {
  return R"(export interface HookStudioExplain {
  code: string; tone: "ok" | "info" | "warn" | "err"; message: string; params?: Record<string, string>;
}
export interface HookStudioTestResult {
  success: boolean; code?: string; message?: string; fix?: string; params?: Record<string, string>;
  payload: string; ran: boolean; runnable: boolean; kind?: string; runner?: string; display?: string;
  workDir?: string; exitCode: number; httpStatus?: number; stdout: string; stderr: string;
  stdoutTruncated?: boolean; stderrTruncated?: boolean; durationMs: number; timedOut?: boolean;
  timeoutSec: number; envFile?: string; explain: HookStudioExplain[]; outcome?: string;
})";
}

}  // namespace deck::bind

namespace deck::app {

namespace {

std::mutex& studioMu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<hookstudio::Studio>& studioSlot() {
  static std::shared_ptr<hookstudio::Studio> slot;
  return slot;
}

}  // namespace

std::shared_ptr<hookstudio::Studio> NewHookStudio() {
  auto st = std::make_shared<hookstudio::Studio>();
  std::string exe;
  if (auto resolved = updater::ResolveExecutable()) exe = *resolved;
  auto home = HomeDir();
  st->Env = hookstudio::MachineEnv(exe, home ? *home : std::string());
  st->UserSettingsPath = hookbridge::claudeSettingsPath();
  // Project and local files live in the folder of the agent whose user file
  // was chosen; the other agent's folder is never read for this one.
  auto claudeFile = appfiles::ClaudeSettingsPath();
  st->ProjectConfigDir =
      (!st->UserSettingsPath.empty() && claudeFile && *claudeFile == st->UserSettingsPath) ? ".claude" : ".quarn";
  // Tests point the managed file elsewhere so that they never read /etc.
  auto managed = Getenv("KAVRA_HOOKS_MANAGED_SETTINGS");
  st->ManagedSettingsPath =
      managed && !managed->empty() ? *managed : hookstudio::ManagedSettingsPathFor(st->Env.GOOS);
  st->BackupDir = JoinPath(datadir::AppDataBaseDir(), "hooks-backup");
  // Tests move the studio's clock (plan expiry, backup stamps) by writing a
  // duration such as "31m" into this file; it is read on every tick.
  if (auto shift = Getenv("KAVRA_HOOKSTUDIO_CLOCK_SHIFT_FILE"); shift && !shift->empty()) {
    st->Now = [path = *shift] {
      Time t = Now();
      if (auto text = ReadFile(path)) {
        if (auto d = ParseDuration(orderedjson::trimSpace(*text))) t += *d;
      }
      return t;
    };
  }
  return st;
}

std::shared_ptr<hookstudio::Studio> HookStudio() {
  std::lock_guard lock(studioMu());
  auto& slot = studioSlot();
  if (!slot) slot = NewHookStudio();
  return slot;
}

void ResetHookStudioForTest(std::shared_ptr<hookstudio::Studio> studio) {
  std::lock_guard lock(studioMu());
  studioSlot() = std::move(studio);
}

Result<hookstudio::Snapshot> HookStudioLoad(const std::string& projectDir) {
  auto st = HookStudio();
  if (st->UserSettingsPath.empty()) return Fail("no-home: 找不到用户目录,无法确定设置文件位置");
  return st->Load(projectDir);
}

hookstudio::RecipesResult HookStudioRecipes() {
  auto st = HookStudio();
  const hookstudio::Snapshot snap = st->Load("");
  return hookstudio::RecipeList(&snap, st->Env);
}

hookstudio::TestResult HookStudioTest(const hookstudio::TestRequest& req) {
  auto st = HookStudio();
  return st->Test(ActiveAppContext(), req);
}

Result<void> HookStudioReveal(const std::string& path, const hookstudio::Starter& start) {
  auto st = HookStudio();
  const std::string p = st->cleanDir(path);
  if (p.empty()) return Fail("路径为空");
  const std::string backups = st->cleanDir(st->BackupDir);
  bool allowed = !backups.empty() && (p == backups || p.starts_with(backups + "/"));
  if (!allowed) {
    const hookstudio::Snapshot snap = st->Load(hookstudio::projectDirOf(p).value_or(""));
    auto same = [&](const std::string& file) { return !file.empty() && st->cleanDir(file) == p; };
    for (const auto& set : snap.Sets) allowed = allowed || same(set.File);
    for (const auto& err : snap.Errors) allowed = allowed || same(err.File);
  }
  if (!allowed) return Fail("只能打开 hooks 设置文件或备份所在的目录");
  return hookstudio::OpenDir(st->Env.GOOS, p, start);
}

Result<void> RegisterHooksBindings(bind::BindingTable& table) {
  // Fixed tables: no file, no lock, no failure.
  if (auto r = table.Register("HookStudioSpec", [] { return hookstudio::BuildSpec(); }); !r) return r;
  if (auto r = table.Register("HookStudioLoad", [](std::string projectDir) { return HookStudioLoad(projectDir); },
                              {"projectDir"});
      !r)
    return r;
  if (auto r = table.Register("HookStudioRecipes", [] { return HookStudioRecipes(); }); !r) return r;
  // A test run takes no lock: it writes nothing the studio owns.
  if (auto r = table.Register("HookStudioTest", [](hookstudio::TestRequest req) { return HookStudioTest(req); },
                              {"req"});
      !r)
    return r;
  if (auto r = table.Register("HookStudioReveal", [](std::string path) { return HookStudioReveal(path); }, {"path"});
      !r)
    return r;
  return RegisterHookStudioEditBindings(table);
}

}  // namespace deck::app
