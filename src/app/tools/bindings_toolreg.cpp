#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/configs/change_audit.h"
#include "app/tools/register.h"
#include "app/tools/launch.h"
#include "app/neighbours.h"
#include "app/services.h"
#include "app/tools/toolreg_front.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "platform/userenv/userenv.h"
#include "toolreg/scripts.h"
#include "uiruntime/uiruntime.h"

namespace deck::app {

using toolreg::Tool;
using History = std::vector<sysenv::RollbackEntry>;

std::function<std::vector<Tool>()> toolregCatalog = [] { return toolreg::Catalog(); };
std::function<Time()> toolregNow = [] { return Now(); };
std::function<Result<std::string>(std::string_view)> toolregLookPath = [](std::string_view name) {
  return toolreg::NewSystemRunner()->LookPath(name);
};
std::function<Result<void>(std::string_view, std::string_view)> toolregSpawn =
    [](std::string_view cmd, std::string_view cwd) { return spawnToolTerminal(cmd, cwd); };
std::function<Result<void>(std::string_view, std::string_view)> toolregSetEnv =
    [](std::string_view n, std::string_view v) { return sysenv::SetEnvVar(n, v); };
std::function<Result<History>()> toolregListRollbacks = [] { return sysenv::ListRollbacks(); };
std::function<Result<void>(std::string_view)> toolregApplyRollback = [](std::string_view id) {
  return sysenv::ApplyRollback(id);
};
std::function<Result<std::string>(std::string_view)> toolregGetEnv = [](std::string_view n) {
  return sysenv::GetEnvVar(n);
};
std::function<std::string(std::string_view)> toolregToolModel = [](std::string_view tool_id) -> std::string {
  auto n = GetNeighbours();
  if (!n.endpointSettings) return {};
  EndpointSettingsView s = n.endpointSettings();
  if (auto it = s.ToolModels.find(std::string(tool_id)); it != s.ToolModels.end() && !it->second.empty()) {
    return it->second;
  }
  return s.Model;
};
std::function<std::pair<std::string, bool>()> toolregGatewayAddress = []() -> std::pair<std::string, bool> {
  auto n = GetNeighbours();
  if (n.gatewayStatus) {
    GatewayStatusView st = n.gatewayStatus();
    if (st.running && !st.url.empty()) return {st.url, true};
    return {"", false};
  }
  // No gateway in this build yet: tools are pointed where it will listen.
  const int port = n.gatewayConfiguredPort ? n.gatewayConfiguredPort() : 0;
  return {Sprintf("http://localhost:%d", port > 0 ? port : 19090), true};
};
std::function<toolreg::Detector&()> toolregDetector = []() -> toolreg::Detector& { return toolreg::SharedDetector(); };
std::function<std::shared_ptr<const toolreg::Runner>()> toolregBinaryRunner = [] {
  return std::shared_ptr<const toolreg::Runner>(toolreg::NewSystemRunner());
};
std::string toolregPlatform = std::string(toolreg::RuntimeOS());

namespace {

constexpr std::string_view kPowerShellPrefix = "powershell.exe -NoProfile -ExecutionPolicy Bypass -EncodedCommand ";
constexpr std::string_view kNotReady = "服务尚未初始化,稍后再试";
constexpr std::string_view kAppDescPrefix = "工具目录接入 · toolreg:";
constexpr std::string_view kSharedID = "_shared";
constexpr std::string_view kSharedName = "工具目录 · 通用变量";

Error RegErr(std::string kind, std::string msg, std::string hint = {}) {
  return toolreg::Error{std::move(kind), std::move(msg), std::move(hint)}.ToError();
}

Error CoreErr(const Tool& tool, std::string_view what) {
  return RegErr("core", Sprintf("%s 由 Deck 深度支持,请到工具页%s", tool.name, what));
}

bool GatewayProtocol(std::string_view p) {
  return p == "anthropic" || p == "openai-chat" || p == "openai-responses" || p == "gemini";
}

bool SharedName(std::string_view name) {
  for (std::string_view p : {"OPENAI_", "ANTHROPIC_", "GEMINI_", "GOOGLE_", "LLM_"}) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

bool CanConnect(const Tool& t) { return !t.IsCore() && t.connect.supported && GatewayProtocol(t.connect.protocol); }

appreg::Registry* Registry() { return Core().appRegistry.get(); }

std::string Joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// The variables a connected tool reads, in plan order.
std::vector<std::string> ToolVars(const Tool& t) {
  std::vector<std::string> out;
  for (const auto* v : {&t.connect.base_url_env, &t.connect.key_env, &t.connect.model_env}) {
    if (!v->empty()) out.push_back(*v);
  }
  for (const auto& p : t.connect.fixed_env) out.push_back(p.name);
  return out;
}

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

ToolRegistryView toolregBuildView(const std::vector<Tool>& catalog, const toolreg::DetectMap& results,
                                  const Time& checked_at, std::string_view platform, const Time& now) {
  ToolRegistryView view;
  view.checked_at = FormatRFC3339Nano(checked_at);
  view.platform = std::string(platform);
  for (const auto& tool : catalog) {
    ToolRegistryItem item;
    item.tool = tool;
    if (auto it = results.find(tool.id); it != results.end()) item.detect = it->second;
    item.install_command = tool.install.For(platform);
    item.is_new = toolreg::IsNew(now, tool);
    item.is_core = tool.IsCore();
    item.can_install = !item.is_core && !item.install_command.empty();
    item.can_connect = CanConnect(tool);
    if (item.detect.installed) {
      ++view.counts.installed;
    } else if (!tool.Retired() && (item.is_core || !item.install_command.empty())) {
      ++view.counts.available;
    }
    if (item.is_new) ++view.counts.new_;
    if (tool.Retired()) ++view.counts.eol;
    view.tools.push_back(std::move(item));
  }
  std::stable_sort(view.tools.begin(), view.tools.end(), [](const ToolRegistryItem& a, const ToolRegistryItem& b) {
    if (a.detect.installed != b.detect.installed) return a.detect.installed;
    if (a.is_new != b.is_new) return a.is_new;
    if (a.tool.stars_k != b.tool.stars_k) return a.tool.stars_k > b.tool.stars_k;
    return ToLower(a.tool.name) < ToLower(b.tool.name);
  });
  return view;
}

ToolRegistryView ToolRegistryList(bool force) {
  App* app = ActiveApp();
  toolreg::Context ctx;
  if (app) ctx.stop = app->StopToken();
  ctx = ctx.WithTimeout(std::chrono::seconds(45));
  const auto catalog = toolregCatalog();
  auto snap = toolregDetector().Get(ctx, catalog, force);
  ToolRegistryView view = toolregBuildView(catalog, snap.results, snap.at, toolregPlatform, toolregNow());
  if (snap.ran && app) uiruntime::EventsEmit(app->Context(), "toolreg:updated", bind::detail::Encode(view.counts));
  return view;
}

Result<Tool> toolregLookup(std::string_view id) {
  const std::string want = ToLower(TrimSpace(id));
  for (auto& t : toolregCatalog()) {
    if (t.id == want) return std::move(t);
  }
  return Fail(RegErr("unknown-tool", Sprintf("目录里没有 %q 这个工具", id)));
}

Error toolregNoCommand(const Tool& tool) {
  return RegErr("unsupported-install", Sprintf("%s 在当前系统上没有可以一键执行的官方安装命令", tool.name),
                "请到官网按说明安装:" + (tool.homepage.empty() ? tool.docs : tool.homepage));
}

Result<std::string> ToolRegistryInstallCommand(std::string_view id) {
  auto tool = toolregLookup(id);
  if (!tool) return Fail(tool.error());
  std::string cmd = tool->install.For(toolregPlatform);
  if (cmd.empty()) return Fail(toolregNoCommand(*tool));
  return cmd;
}

Result<void> ToolRegistryInstall(std::string_view id) {
  auto tool = toolregLookup(id);
  if (!tool) return Fail(tool.error());
  if (tool->IsCore()) return Fail(CoreErr(*tool, "安装"));
  const std::string cmd = tool->install.For(toolregPlatform);
  if (cmd.empty()) return Fail(toolregNoCommand(*tool));
  const std::string line =
      toolregPlatform == "windows"
          ? std::string(kPowerShellPrefix) + toolreg::EncodePowerShell(toolreg::WindowsInstallScript(tool->name, cmd))
          : toolreg::PosixInstallCommand(cmd);
  if (auto r = toolregSpawn(line, ""); !r) return r;
  toolregDetector().Invalidate();
  return {};
}

bool toolregSamePath(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  std::string ca = CleanPath(a), cb = CleanPath(b);
  if (toolregPlatform == "windows") return ToLower(ca) == ToLower(cb);
  return ca == cb;
}

Result<ResolvedBinary> toolregResolveBinary(const Tool& tool) {
  auto runner = toolregBinaryRunner();
  if (tool.NeedsIdentity()) {
    toolreg::Context ctx;
    if (App* app = ActiveApp()) ctx.stop = app->StopToken();
    ctx = ctx.WithTimeout(std::chrono::seconds(6));
    toolreg::DetectResult r = toolreg::detectOne(ctx, *runner, toolregNow(), tool);
    if (r.installed && !r.path.empty()) return ResolvedBinary{r.binary, r.path};
    return Fail(RegErr("not-found", r.error.empty() ? Sprintf("没有在本机找到 %s,请先安装", tool.name) : r.error));
  }
  for (const auto& name : tool.binaries) {
    auto p = runner->LookPath(name);
    if (p && !p->empty()) return ResolvedBinary{name, *p};
  }
  return Fail(RegErr("not-found", Sprintf("没有在本机找到 %s,请先安装", tool.name)));
}

Result<void> ToolRegistryLaunch(std::string_view id, std::string_view folder) {
  auto tool = toolregLookup(id);
  if (!tool) return Fail(tool.error());
  if (tool->IsCore()) return LaunchToolInTerminalAt(tool->id, folder);
  if (!folder.empty()) {
    if (auto r = validateLaunchCwd(toolregPlatform, folder); !r) return r;
  }
  auto bin = toolregResolveBinary(*tool);
  if (!bin) return Fail(bin.error());
  std::string line;
  if (toolregPlatform == "windows") {
    std::vector<std::string> env = tool->connect.supported ? ToolVars(*tool) : std::vector<std::string>{};
    line = std::string(kPowerShellPrefix) +
           toolreg::EncodePowerShell(toolreg::WindowsLaunchScript(tool->name, bin->path, tool->launch_args, env));
  } else {
    auto found = toolregLookPath(bin->name);
    const bool prefer = found && toolregSamePath(*found, bin->path);
    line = toolreg::PosixLaunchCommand(bin->name, bin->path, prefer, tool->launch_args);
  }
  return toolregSpawn(line, folder);
}

Result<std::pair<std::string, Tool>> toolregConnectable(std::string_view id) {
  auto tool = toolregLookup(id);
  if (!tool) return Fail(tool.error());
  if (tool->IsCore()) return Fail(CoreErr(*tool, "接入网关(会自动备份原配置)"));
  if (tool->connect.supported && GatewayProtocol(tool->connect.protocol)) {
    auto [addr, ok] = toolregGatewayAddress();
    if (ok) return std::pair{addr, std::move(*tool)};
    return Fail(RegErr("gateway-off", "本机网关没有在运行,先启动网关再接入"));
  }
  auto plan = toolreg::Plan(*tool, "http://127.0.0.1:19090", "", "");
  if (!plan) return Fail(plan.error());
  return Fail(RegErr("connect-unsupported", tool->name + " 不能用环境变量直接接入网关"));
}

// ---- connect apply and revert ----

std::string toolregEnvKey(const sysenv::RollbackEntry& entry) {
  const auto eq = entry.NewValue.find('=');
  return eq == std::string::npos ? entry.NewValue : entry.NewValue.substr(0, eq);
}

std::optional<sysenv::RollbackEntry> toolregLatestWrite(std::string_view name, const History& history) {
  for (const auto& e : history) {
    if ((e.Action == "env_set" || e.Action == "env_delete") && toolregEnvKey(e) == name) return e;
  }
  return std::nullopt;
}

Result<std::string> toolregEffective(std::string_view name, const History& history) {
  if (toolregPlatform != "windows") {
    if (auto w = toolregLatestWrite(name, history)) {
      if (w->Action == "env_delete") return std::string();
      return w->NewValue.substr(std::min(w->NewValue.size(), name.size() + 1));
    }
  }
  return toolregGetEnv(name);
}

bool toolregIsConnected(const History& history, const Tool& tool) {
  const std::string& name = tool.connect.base_url_env;
  if (name.empty()) return false;
  auto w = toolregLatestWrite(name, history);
  if (!w || w->Action != "env_set") return false;
  auto v = toolregEffective(name, history);
  if (!v || v->empty()) return false;
  return w->NewValue == name + "=" + *v;
}

std::vector<std::string> toolregDependents(std::string_view name, const History& history, const Tool& tool) {
  std::vector<std::string> out;
  for (const auto& other : toolregCatalog()) {
    if (other.id == tool.id || other.IsCore() || !other.connect.supported) continue;
    if (!Contains(ToolVars(other), name)) continue;
    if (toolregIsConnected(history, other)) out.push_back(other.name);
  }
  return out;
}

std::optional<appreg::App> toolregFindApp(std::string_view id) {
  auto* reg = Registry();
  if (!reg) return std::nullopt;
  if (auto app = reg->Get(id)) return app;
  const std::string suffix = "toolreg:" + std::string(id);
  for (auto& app : reg->List()) {
    if (app.kind == appreg::kKindUser && HasSuffix(app.description, suffix)) return app;
  }
  return std::nullopt;
}

Result<std::optional<appreg::App>> toolregApp(std::string_view id, std::string_view name, std::string_view icon,
                                              bool create) {
  auto* reg = Registry();
  if (!reg) return Fail(Error(std::string(kNotReady)));
  if (auto app = toolregFindApp(id)) return app;
  if (!create) return std::optional<appreg::App>{};
  auto app = reg->Register(name, icon, std::string(kAppDescPrefix) + std::string(id));
  if (!app) return Fail(Errorf("为 %s 生成令牌失败:%w", name, app.error()));
  return std::optional<appreg::App>(std::move(*app));
}

Result<std::optional<appreg::App>> toolregKeyApp(bool create, const Tool& tool) {
  if (tool.connect.key_env.empty()) {
    if (!Registry()) return Fail(Error(std::string(kNotReady)));
    return std::optional<appreg::App>{};
  }
  if (SharedName(tool.connect.key_env)) return toolregApp(kSharedID, kSharedName, "", create);
  return toolregApp(tool.id, tool.name, tool.id, create);
}

Result<std::string> toolregModel(std::string_view requested, const Tool& tool) {
  if (tool.connect.model_env.empty()) return std::string();
  std::string model(TrimSpace(requested));
  if (model.empty()) model = std::string(TrimSpace(toolregToolModel(tool.id)));
  static const RE2 kModel("^[A-Za-z0-9][A-Za-z0-9._:/@+-]{0,199}$");
  if (!model.empty() && !RE2::FullMatch(model, kModel)) {
    return Fail(Errorf("模型名 %q 不合法:只能包含字母、数字与 . _ : / @ + -", model));
  }
  return model;
}

std::string toolregFindRollback(const std::vector<std::string>& claimed, std::string_view name,
                                std::string_view value) {
  auto history = toolregListRollbacks();
  if (!history) return {};
  const std::string want = std::string(name) + "=" + std::string(value);
  for (const auto& e : *history) {
    if (Contains(claimed, e.ID)) continue;
    if (e.Action == "env_set" && e.NewValue == want) return e.ID;
  }
  return {};
}

std::optional<Error> toolregRevertIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> failures;
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    if (auto r = toolregApplyRollback(*it); !r) failures.push_back(r.error().message());
  }
  if (failures.empty()) return std::nullopt;
  return Error(Joined(failures, "\n"));
}

Result<ToolConnectPlan> ToolRegistryConnectPlan(std::string_view id) {
  auto conn = toolregConnectable(id);
  if (!conn) return Fail(conn.error());
  auto& [gateway, tool] = *conn;
  auto app = toolregKeyApp(false, tool);
  if (!app) return Fail(app.error());
  const std::string token = *app ? (*app)->token : std::string();
  auto model = toolregModel("", tool);
  const std::string m = model ? *model : std::string();
  auto assignments = toolreg::Plan(tool, gateway, token, m);
  if (!assignments) return Fail(assignments.error());
  auto history_r = toolregListRollbacks();
  const History history = history_r ? *history_r : History{};
  for (auto& a : *assignments) {
    if (auto cur = toolregEffective(a.name, history); cur && !cur->empty()) {
      a.unchanged = !a.value.empty() && a.value == *cur;
      a.current = a.secret ? toolreg::Mask(*cur) : *cur;
    }
    a.used_by = toolregDependents(a.name, history, tool);
    if (a.secret) a.value.clear();
  }
  ToolConnectPlan plan;
  plan.tool_id = tool.id;
  plan.tool_name = tool.name;
  plan.assignments = std::move(*assignments);
  plan.protocol = tool.connect.protocol;
  plan.gateway_url = gateway;
  plan.hint = tool.connect.config_hint;
  plan.token_pending = !tool.connect.key_env.empty() && token.empty();
  plan.shared_token = SharedName(tool.connect.key_env);
  plan.needs_terminal_restart = true;
  plan.model_env = tool.connect.model_env;
  plan.default_model = toolreg::ModelValue(tool.connect, m);
  plan.model_prefix = tool.connect.model_prefix;
  return plan;
}

std::string toolregConnectHint() {
  if (toolregPlatform == "windows") {
    return "已写入用户环境变量:已经打开的终端读不到新值,请关掉重开;从 Deck 里启动的会自动读取最新值";
  }
  // Here the variables reach other programs through env.sh and the session
  // file only: say which programs see them and when.
  std::string script = platform::userenv::ScriptPath();
  if (auto home = HomeDir(); home && !home->empty() && HasPrefix(script, *home + "/")) {
    script = "~" + script.substr(home->size());
  }
  return Sprintf(
      "已写入用户环境变量(%s,由 ~/.profile 和 ~/.bashrc 读取):新开的终端会读到新值,已经打开的终端请关掉重开;"
      "图形界面里启动的程序要重新登录后才读得到;从 Deck 里启动的会自动读取最新值",
      script);
}

Result<ToolConnectResult> ToolRegistryConnectApply(std::string_view id, std::string_view requested_model) {
  auto conn = toolregConnectable(id);
  if (!conn) return Fail(conn.error());
  auto& [gateway, tool] = *conn;
  auto model = toolregModel(requested_model, tool);
  if (!model) return Fail(model.error());
  auto* reg = Registry();
  if (!reg) return Fail(Error(std::string(kNotReady)));
  auto history = toolregListRollbacks();
  if (!history) return Fail(Errorf("读取回滚记录失败,为了能撤销,这次不写入:%w", history.error()));
  auto app = toolregKeyApp(true, tool);
  if (!app) return Fail(app.error());
  const std::string token = *app ? (*app)->token : std::string();
  auto assignments = toolreg::Plan(tool, gateway, token, *model);
  if (!assignments) return Fail(assignments.error());

  std::vector<std::string> claimed;
  for (const auto& e : *history) claimed.push_back(e.ID);
  ToolConnectResult result;
  result.tool_id = tool.id;
  result.hint = toolregConnectHint();
  for (const auto& a : *assignments) {
    if (auto cur = toolregEffective(a.name, *history); cur && !cur->empty() && *cur == a.value) {
      result.unchanged.push_back(a.name);
      continue;
    }
    if (auto w = toolregSetEnv(a.name, a.value); !w) {
      if (auto undo = toolregRevertIDs(result.rollback_ids)) {
        return Fail(Errorf("写入 %s 失败:%w;撤销已写入的变量时也出错:%v", a.name, w.error(), *undo));
      }
      return Fail(Errorf("写入 %s 失败,已撤销本次写入的其他变量:%w", a.name, w.error()));
    }
    result.applied.push_back(a.name);
    if (std::string rid = toolregFindRollback(claimed, a.name, a.value); !rid.empty()) {
      result.rollback_ids.push_back(rid);
      claimed.push_back(rid);
    }
  }
  if (result.rollback_ids.size() < result.applied.size()) {
    result.hint += ";部分变量没有找到回滚记录,可以到设置 → 系统环境 的变更历史里手动撤销";
  }
  if (!tool.connect.model_env.empty() && toolreg::ModelValue(tool.connect, *model).empty()) {
    result.incomplete = true;
    result.missing = {tool.connect.model_env};
    result.hint = Sprintf(
        "已写入地址与密钥,但还需要设置 %s(模型名):不设置的话 %s "
        "启动时会报模型错误。在接入预览里填上模型名后再应用一次即可",
        tool.connect.model_env, tool.name);
  }
  if (*app) (void)reg->SetConnected((*app)->id, true);
  return result;
}

Result<int> toolregReleaseShared(std::string_view key_name, const std::vector<std::string>& requested,
                                 const Tool& tool) {
  auto shared = toolregFindApp(kSharedID);
  if (!shared || shared->token.empty()) return 0;
  auto history = toolregListRollbacks();
  if (!history) return Fail(history.error());
  if (!toolregDependents(key_name, *history, tool).empty()) return 0;
  auto cur = toolregEffective(key_name, *history);
  if (!cur || *cur != shared->token) return 0;
  const std::string want = std::string(key_name) + "=" + shared->token;
  int applied = 0;
  for (const auto& e : *history) {
    if (Contains(requested, e.ID) || e.Action != "env_set" || e.NewValue != want) continue;
    if (auto r = toolregApplyRollback(e.ID); !r) return Fail(r.error());
    ++applied;
  }
  return applied;
}

Result<ToolConnectRevertResult> ToolRegistryConnectRevert(std::string_view id, const std::vector<std::string>& ids) {
  static const RE2 kID("^[A-Za-z0-9-]{1,64}$");
  for (const auto& rid : ids) {
    if (!RE2::FullMatch(rid, kID)) return Fail(Errorf("回滚记录编号 %q 不合法", rid));
  }
  auto tool_r = toolregLookup(id);
  if (!tool_r) return Fail(tool_r.error());
  const Tool& tool = *tool_r;
  if (tool.IsCore()) return Fail(CoreErr(tool, "撤销接入(会自动还原原配置)"));
  auto history = toolregListRollbacks();
  if (!history) return Fail(Errorf("读取回滚记录失败:%w", history.error()));
  std::map<std::string, const sysenv::RollbackEntry*> by_id;
  for (const auto& e : *history) by_id.emplace(e.ID, &e);

  ToolConnectRevertResult result;
  result.tool_id = tool.id;
  std::vector<std::string> failures;
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    auto found = by_id.find(*it);
    if (found == by_id.end()) {
      failures.push_back(Sprintf("回滚记录 %s 不存在(可能已经撤销过)", *it));
      continue;
    }
    const std::string name = toolregEnvKey(*found->second);
    auto users = toolregDependents(name, *history, tool);
    if (!users.empty()) {
      result.kept.push_back({name, std::move(users)});
      continue;
    }
    if (auto r = toolregApplyRollback(*it); !r) {
      failures.push_back(r.error().message());
      continue;
    }
    result.reverted.push_back(name);
  }
  const std::string& key = tool.connect.key_env;
  auto kept_name = [&](std::string_view n) {
    return std::any_of(result.kept.begin(), result.kept.end(), [&](const ToolRevertKept& k) { return k.name == n; });
  };
  if (SharedName(key) && !Contains(result.reverted, key) && !kept_name(key)) {
    auto released = toolregReleaseShared(key, ids, tool);
    if (!released) {
      failures.push_back(released.error().message());
    } else if (*released > 0) {
      // The shared key goes back with the last tool that used it.
      result.reverted.push_back(key);
    }
  }
  if (!failures.empty()) {
    if (result.reverted.empty() && result.kept.empty()) return Fail(Error(Joined(failures, "\n")));
    result.hint = "部分记录没能撤销:" + Joined(failures, "\n") + ";可以到设置 → 系统环境 的变更历史里手动处理";
  }
  if (!result.kept.empty()) {
    std::vector<std::string> parts;
    for (const auto& k : result.kept) parts.push_back(k.name + "(仍被 " + Joined(k.used_by, "、") + " 使用)");
    const std::string text = "保留了 " + Joined(parts, "、") + ":撤销那些工具的接入时会一并还原";
    result.hint = result.hint.empty() ? text : result.hint + ";" + text;
  }
  if (failures.empty()) {
    auto own = toolregFindApp(tool.id);
    if (own && !SharedName(key) && own->kind == appreg::kKindUser) {
      if (auto* reg = Registry()) (void)reg->SetConnected(own->id, false);
    }
  }
  return result;
}

Result<void> RegisterToolRegistryBindings(bind::BindingTable& table) {
  if (auto r = table.Register("ToolRegistryList", [](bool force) { return ToolRegistryList(force); }, {"force"}); !r) {
    return r;
  }
  if (auto r = table.Register("ToolRegistryInstallCommand",
                              [](std::string id) { return ToolRegistryInstallCommand(id); }, {"toolId"});
      !r) {
    return r;
  }
  if (auto r =
          table.Register("ToolRegistryInstall", [](std::string id) { return ToolRegistryInstall(id); }, {"toolId"});
      !r) {
    return r;
  }
  if (auto r = table.Register("ToolRegistryLaunch",
                              [](std::string id, std::string cwd) { return ToolRegistryLaunch(id, cwd); },
                              {"toolId", "cwd"});
      !r) {
    return r;
  }
  if (auto r = table.Register("ToolRegistryConnectPlan", [](std::string id) { return ToolRegistryConnectPlan(id); },
                              {"toolId"});
      !r) {
    return r;
  }
  // Connects and reverts are journalled by the variables' names, never their values (one is the token).
  if (auto r = table.Register("ToolRegistryConnectApply",
                              [](std::string id, std::string model) {
                                auto r = ToolRegistryConnectApply(id, model);
                                nlohmann::ordered_json detail = nlohmann::ordered_json::object();
                                if (r) {
                                  detail = {{"applied", r->applied}, {"unchanged", r->unchanged},
                                            {"rollbackIds", r->rollback_ids}};
                                }
                                RecordToolChange(kToolConnectOp, r ? r->tool_id : id, detail,
                                                 r ? std::nullopt : std::optional<Error>(r.error()));
                                return r;
                              },
                              {"toolId", "model"});
      !r) {
    return r;
  }
  return table.Register("ToolRegistryConnectRevert",
                        [](std::string id, std::vector<std::string> ids) {
                          auto r = ToolRegistryConnectRevert(id, ids);
                          nlohmann::ordered_json detail = nlohmann::ordered_json::object();
                          if (r) {
                            std::vector<std::string> kept;
                            for (const auto& k : r->kept) kept.push_back(k.name);
                            detail = {{"reverted", r->reverted}, {"kept", kept}};
                          }
                          RecordToolChange(kToolDisconnectOp, r ? r->tool_id : id, detail,
                                           r ? std::nullopt : std::optional<Error>(r.error()));
                          return r;
                        },
                        {"toolId", "rollbackIds"});
}

}  // namespace deck::app
