// Activation: one change plan per tool, run by the shared applier, and the
// tool's ledger written after the write so the write can be taken back. A
// problem with one tool becomes that tool's outcome; the others go on.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <nlohmann/json.hpp>

#include "appfiles/appfiles.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "cfgedit/dotenv.h"
#include "cfgedit/jsonedit.h"
#include "cfgedit/toolfile.h"
#include "configapply/diff.h"
#include "profiles/manager.h"
#include "toolreg/connect.h"

namespace deck::profiles {

namespace {

namespace cfa = configapply;

constexpr std::string_view kWriteFailed = "写入失败,配置文件已保持原样;检查文件是否只读或被占用后重试";
constexpr std::string_view kNoToken = "拿不到这个工具的网关令牌,请先在网关页确认已登录并重试";

ToolOutcome Outcome(std::string_view tool, std::string_view status, std::string reason, std::string path = "") {
  ToolOutcome o;
  o.Tool = std::string(tool);
  o.Status = std::string(status);
  o.Reason = std::move(reason);
  o.FilePath = std::move(path);
  return o;
}

std::vector<std::string> SplitPath(std::string_view dotted_path) {
  if (dotted_path.empty()) return {};
  return Split(dotted_path, ".");
}

std::string Str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> Strings(const Json& j, const char* key) {
  std::vector<std::string> out;
  if (auto it = j.find(key); it != j.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  }
  return out;
}

std::vector<ToolOutcome> Outcomes(const Json& j) {
  std::vector<ToolOutcome> out;
  if (auto it = j.find("outcomes"); it != j.end() && it->is_array()) {
    for (const auto& v : *it) out.push_back(v.get<ToolOutcome>());
  }
  return out;
}

}  // namespace

void to_json(Json& j, const Kept& k) { j = Json{{"path", k.Path}, {"key", k.Key}, {"reason", k.Reason}}; }

void from_json(const Json& j, Kept& k) {
  k.Path = Str(j, "path");
  k.Key = Str(j, "key");
  k.Reason = Str(j, "reason");
}

void to_json(Json& j, const ToolOutcome& o) {
  j = Json::object();
  j["tool"] = o.Tool;
  j["status"] = o.Status;
  if (!o.Reason.empty()) j["reason"] = o.Reason;
  if (!o.FilePath.empty()) j["filePath"] = o.FilePath;
  if (!o.Keys.empty()) j["keys"] = o.Keys;
  if (!o.Kept.empty()) {
    Json kept = Json::array();
    for (const auto& k : o.Kept) kept.push_back(k);
    j["kept"] = std::move(kept);
  }
}

void from_json(const Json& j, ToolOutcome& o) {
  o.Tool = Str(j, "tool");
  o.Status = Str(j, "status");
  o.Reason = Str(j, "reason");
  o.FilePath = Str(j, "filePath");
  o.Keys = Strings(j, "keys");
  o.Kept.clear();
  if (auto it = j.find("kept"); it != j.end() && it->is_array()) {
    for (const auto& v : *it) o.Kept.push_back(v.get<Kept>());
  }
}

void to_json(Json& j, const ActivateResult& r) {
  Json list = Json::array();
  for (const auto& o : r.Outcomes) list.push_back(o);
  j = Json{{"profileId", r.ProfileID}, {"busy", r.Busy}, {"outcomes", std::move(list)}};
}

void from_json(const Json& j, ActivateResult& r) {
  r.ProfileID = Str(j, "profileId");
  auto busy = j.find("busy");
  r.Busy = busy != j.end() && busy->is_boolean() && busy->get<bool>();
  r.Outcomes = Outcomes(j);
}

void to_json(Json& j, const RestoreResult& r) {
  Json list = Json::array();
  for (const auto& o : r.Outcomes) list.push_back(o);
  j = Json{{"outcomes", std::move(list)}};
}

void from_json(const Json& j, RestoreResult& r) { r.Outcomes = Outcomes(j); }

bool usesAgentSettingsLock(std::string_view tool) { return tool == "quarn" || tool == "claude"; }

std::vector<keyTarget> buildTargets(std::string_view gateway, std::string_view token, std::string_view model,
                                    const toolreg::Tool& tool, const toolreg::ProfileTarget& target) {
  const std::vector<std::string> prefix = SplitPath(target.env_path);
  auto at = [&](std::string_view name) {
    std::vector<std::string> path = prefix;
    path.emplace_back(name);
    return path;
  };
  const toolreg::ConnectSpec& c = tool.connect;
  std::vector<keyTarget> out;
  out.push_back({at(c.base_url_env), toolreg::EndpointFor(c.protocol, c.base_url_mode, gateway)});
  if (!c.key_env.empty()) out.push_back({at(c.key_env), std::string(token)});
  for (const auto& pair : c.fixed_env) out.push_back({at(pair.name), pair.value});
  const std::string value = toolreg::ModelValue(c, model);
  if (!value.empty()) {
    if (!target.model_path.empty()) {
      out.push_back({SplitPath(target.model_path), value});
    } else if (!c.model_env.empty()) {
      out.push_back({at(c.model_env), value});
    }
  }
  return out;
}

std::string geminiAPIKeyAuthGate(std::string_view dir) {
  auto file = cfgedit::ReadOptional(JoinPath(dir, "settings.json"));
  if (!file) return "读不到 Gemini settings.json:" + file.error().message();
  if (!file->exists) return "还没有 Gemini 的 settings.json;请先在工具页用 API Key 接入一次,再切换档案";
  const std::string_view text = TrimPrefix(file->text, "\xEF\xBB\xBF");
  auto raw = cfgedit::GetJSON(text, {"security", "auth", "selectedType"});
  if (raw) {
    auto v = json::ParseValue(*raw);
    if (v && v->is_string() && v->text() == "gemini-api-key") return "";
  }
  return "Gemini 当前不是 API Key 认证;请先在工具页接入网关后再切换档案";
}

std::vector<std::string> missingDirs(std::string_view dir) {
  std::vector<std::string> out;
  std::string cur = CleanPath(dir);
  while (!cur.empty()) {
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0 || errno != ENOENT) break;
    out.push_back(cur);
    std::string up = ParentDir(cur);
    if (up == cur) break;
    cur = std::move(up);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Result<ActivateResult> Manager::ActivateWith(std::string_view id, const PersistFunc& persist) {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return ActivateResult{.ProfileID = std::string(id), .Busy = true};
  auto p = store_.Get(id);
  if (!p) return Fail(p.error());
  const std::string gateway(TrimSpace(deps_.GatewayBaseURL ? deps_.GatewayBaseURL() : std::string()));
  if (gateway.empty()) return Fail(Error("网关地址为空,先启动网关再切换档案"));
  if (persist) {
    Profile copy = *p;
    for (const auto& tool : danglingTools(copy.Mapping)) copy.Mapping.erase(tool);
    if (auto r = persist(copy); !r) return Fail(r.error());
  }
  std::set<std::string> tools;
  for (const auto& [tool, _] : p->Mapping) tools.insert(tool);
  for (const auto& [tool, _] : p->Models) tools.insert(tool);
  ActivateResult out{.ProfileID = p->ID};
  for (const auto& tool : tools) out.Outcomes.push_back(activateOne(tool, gateway, *p));
  return out;
}

ToolOutcome Manager::activateOne(std::string_view tool_id, std::string_view gateway, const Profile& p) {
  auto tool = lookup(tool_id);
  if (!tool) return Outcome(tool_id, kStatusUnsupported, "工具目录里没有这个工具,档案不会写它;请从档案里移除它");
  auto target = this->target(tool_id);
  if (!target || (target->format != "json" && target->format != "env")) {
    std::string reason = target && !target->reason.empty() ? target->reason + ";请在工具自己的页面里配置"
                                                           : "这个工具的配置格式档案暂不托管,请在工具自己的页面里配置";
    return Outcome(tool_id, kStatusUnsupported, std::move(reason));
  }
  if (tool->connect.base_url_env.empty()) {
    return Outcome(tool_id, kStatusUnsupported, "这个工具没有可写的网关地址变量,档案不会写它");
  }
  if (!deps_.Installed || !deps_.Installed(tool_id)) {
    return Outcome(tool_id, kStatusNotInstalled, "工具还没安装,档案不会替它创建配置;安装后再切换一次");
  }
  auto channel = p.Mapping.find(std::string(tool_id));
  if (channel == p.Mapping.end() || channel->second.empty()) {
    return Outcome(tool_id, kStatusSkipped, "档案没有给这个工具选渠道,已跳过;在档案里为它选一个渠道后再切换");
  }
  if (deps_.RelayExists && !deps_.RelayExists(channel->second)) {
    return Outcome(tool_id, kStatusSkipped, "档案里为这个工具选的渠道已不存在,已跳过;编辑档案重新选择渠道后再切换");
  }
  const std::string dir = deps_.ConfigHome ? deps_.ConfigHome(tool_id) : std::string();
  if (dir.empty()) {
    return Outcome(tool_id, kStatusSkipped, "找不到这个工具的配置目录,已跳过;确认工具已初始化过一次后重试");
  }
  if (tool_id == "gemini") {
    if (std::string why = geminiAPIKeyAuthGate(dir); !why.empty()) return Outcome(tool_id, kStatusSkipped, why);
  }

  const std::string path = JoinPath(dir, target->config_file);
  auto fail = [&](std::string reason) { return Outcome(tool_id, kStatusFailed, std::move(reason), path); };

  auto state = store_.LoadState(tool_id);
  if (!state) return fail(state.error().message());
  cfa::RevertSpec prev_spec;
  std::optional<cfa::RevertFile> prev;
  if (*state) {
    const ToolState& s = **state;
    if (!samePath(s.FilePath, path)) {
      return Outcome(tool_id, kStatusSkipped,
                     "配置目录和上次切换时不一样(" + s.FilePath +
                         "),为避免写乱,已跳过;先还原或在档案页丢弃该工具的账本",
                     path);
    }
    auto spec = decodeSpec(s);
    if (!spec) return fail(spec.error().message());
    prev_spec = std::move(*spec);
    for (const auto& f : prev_spec.Files) {
      if (samePath(f.Path, path)) prev = f;
    }
    if (!prev) return fail("账本里没有这个文件的还原记录,请在档案页「丢弃账本」后重新切换");
  }

  std::string token;
  if (!tool->connect.key_env.empty()) {
    if (!deps_.TokenFor) return fail(std::string(kNoToken));
    auto t = deps_.TokenFor(tool_id);
    if (!t) return fail(std::string(kNoToken) + ":" + t.error().message());
    if (TrimSpace(*t).empty()) return fail(std::string(kNoToken));
    token = *t;
  }
  auto model = p.Models.find(std::string(tool_id));
  const auto targets =
      buildTargets(gateway, token, model == p.Models.end() ? std::string_view() : model->second, *tool, *target);

  // The agents' settings files have other writers in this process (hooks,
  // status line, MCP entries); none may land between our read and write.
  std::unique_lock<std::mutex> settings_lock;
  if (usesAgentSettingsLock(tool_id)) settings_lock = std::unique_lock(appfiles::ClaudeSettingsMu());

  const bool existed = Exists(path);
  auto before = cfgedit::Read(path);
  if (!before) return fail("读取配置文件失败,请确认文件没被占用后重试:" + before.error().message());

  std::string after;
  std::vector<std::string> keys;
  std::vector<cfa::KeyPatch> patches;
  auto unchanged = [&]() -> ToolOutcome {
    if (*state && (*state)->ProfileID != p.ID) {
      ToolState relabelled = **state;
      relabelled.ProfileID = p.ID;
      if (auto r = store_.SaveState(relabelled); !r) return fail(r.error().message());
    }
    return Outcome(tool_id, kStatusUnchanged, "", path);
  };
  if (target->format == "env") {
    DotEnvPlan plan = planDotEnvPatches(*before, targets);
    if (plan.empty()) return unchanged();
    after = cfgedit::SetDotEnv(*before, plan.sets, {});
    keys = std::move(plan.keys);
  } else {
    JSONPlan plan = planPatches(*before, targets, indexPatches(prev ? &*prev : nullptr));
    if (plan.empty()) return unchanged();
    std::vector<cfgedit::KV> sets;
    for (const auto& s : plan.sets) sets.push_back({s.path, cfgedit::Encodable(s.value)});
    auto patched = cfgedit::PatchJSON(*before, sets);
    Result<std::string> unwound = patched ? unwindKeys(*patched, plan.unwinds) : Fail(patched.error());
    if (!unwound) return fail("配置文件不是有效的 JSON,先修好或还原它再切换:" + unwound.error().message());
    after = std::move(*unwound);
    keys = std::move(plan.keys);
    patches = std::move(plan.patches);
  }

  const std::vector<std::string> created_dirs = missingDirs(ParentDir(path));
  auto plan_id = NewID();
  if (!plan_id) return fail(plan_id.error().message());
  cfa::ChangePlan plan;
  plan.ID = "profiles-" + *plan_id;
  plan.Intent = "profiles.activate";
  plan.Description = "切换模型档案「" + p.Name + "」:" + std::string(tool_id);
  plan.CreatedAt = FormatRFC3339(now().UTC());
  cfa::FileChange change;
  change.Path = path;
  change.Kind = std::string(existed ? cfa::kKindUpdate : cfa::kKindCreate);
  change.Before = *before;
  change.After = after;
  change.Mode = 0600;
  change.DiffSummary = cfa::DiffSummary(*before, after);
  change.UnifiedDiff = cfa::UnifiedDiff(*before, after, 3);
  plan.Changes.push_back(std::move(change));

  if (!deps_.Applier) return fail(std::string(kWriteFailed));
  const cfa::ApplyResult applied = deps_.Applier->Apply(plan);
  if (!applied.Success) {
    if (!applied.WhatHappened.empty()) return fail(applied.WhatHappened + ";配置文件已保持原样,处理后重试");
    if (!applied.RawError.empty()) return fail(std::string(kWriteFailed) + "(" + applied.RawError + ")");
    return fail(std::string(kWriteFailed));
  }

  auto spec = buildSpec(applied.TxID, path, created_dirs, prev ? &*prev : nullptr, patches, prev_spec, *before);
  if (!spec) return fail("已写入但没能记账,无法一键还原;请到工具页用快照还原:" + spec.error().message());
  std::string spec_json;
  try {
    spec_json = Json(*spec).dump();
  } catch (const std::exception& e) {
    deps_.Applier->Revert(*spec, true);
    return fail("序列化账本失败,已撤回本次写入:" + std::string(e.what()));
  }
  ToolState record;
  record.Tool = std::string(tool_id);
  record.ProfileID = p.ID;
  record.FilePath = path;
  record.TxID = applied.TxID;
  record.AppliedAt = now().UTC();
  record.SpecJSON = std::move(spec_json);
  if (auto r = store_.SaveState(record); !r) {
    deps_.Applier->Revert(*spec, true);
    return fail("写账本失败,已撤回本次写入:" + r.error().message());
  }
  ToolOutcome o = Outcome(tool_id, kStatusWritten, "", path);
  o.Keys = std::move(keys);
  return o;
}

}  // namespace deck::profiles
