// Calibration of the agent's model tiers, its undo and where the agent's
// settings file is.
#include <chrono>

#include "app/claudetier/register.h"
#include "app/neighbours.h"
#include "app/services.h"
#include "appfiles/claude_settings.h"
#include "base/files.h"
#include "base/fmt.h"
#include "capability/capability.h"

namespace deck::bind {

std::string TsRecord<app::calibration::ClaudeCalibration>::Declaration() {
  return "export interface ClaudeTierProbe {\n  model: string\n  status: string\n  http: number\n  detail?: string\n"
         "  latencyMs: number\n}\n"
         "export interface ClaudeTiers {\n  main: string\n  sonnet: string\n  opus: string\n  haiku: string\n"
         "  subagent: string\n  fable: string\n}\n"
         "export interface ClaudeCalibration {\n  success: boolean\n  reason: string\n  message: string\n"
         "  baseUrl: string\n  tiers: ClaudeTiers\n  probes: ClaudeTierProbe[]\n  claudeAvailable: boolean\n"
         "  changed: boolean\n  compat: string[]\n  shell?: string\n}\n";
}

}  // namespace deck::bind

namespace deck::app::calibration {

namespace {

using Json = bind::Json;
using claudetier::Probe;

constexpr auto kCalibrationDeadline = std::chrono::seconds(120);
constexpr auto kProbeTimeout = std::chrono::seconds(30);
constexpr std::string_view kBetasKey = "CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS";
constexpr std::string_view kGitBashKey = "CLAUDE_CODE_GIT_BASH_PATH";
constexpr std::string_view kSmallFastKey = "ANTHROPIC_SMALL_FAST_MODEL";

// A compatibility toggle: the key, the value written, and when.
struct Toggle {
  std::string_view key;
  std::string_view value;
  bool (*holds)(bool claudeReachable, bool betaRejected);
};
constexpr Toggle kToggles[] = {
    {kBetasKey, "1", [](bool, bool betaRejected) { return betaRejected; }},
};

const claudetier::Client& sharedClient() {
  static const claudetier::Client client{platform::http::Client(), kProbeTimeout};
  return client;
}

ClaudeCalibration failed(ClaudeCalibration c, std::string reason, std::string message) {
  c.Success = false;
  c.Reason = std::move(reason);
  c.Message = std::move(message);
  return c;
}

}  // namespace

std::function<installer::GitBash()> detectGitBash = [] { return installer::DetectGitBash(); };
std::function<claudetier::Client()> probeClient = [] { return sharedClient(); };

void to_json(Json& j, const ClaudeCalibration& c) {
  j = Json::object();
  j["success"] = c.Success;
  j["reason"] = c.Reason;
  j["message"] = c.Message;
  j["baseUrl"] = c.BaseURL;
  j["tiers"] = c.Tiers;
  j["probes"] = c.Probes;
  j["claudeAvailable"] = c.ClaudeAvailable;
  j["changed"] = c.Changed;
  j["compat"] = c.Compat;
  if (!c.Shell.empty()) j["shell"] = c.Shell;
}

std::vector<std::string> applyCompatToggles(const TierMap& old, TierMap& next, bool claudeReachable,
                                            bool betaRejected) {
  std::vector<std::string> out;
  for (const auto& t : kToggles) {
    const std::string key(t.key);
    if (t.holds(claudeReachable, betaRejected)) {
      next[key] = std::string(t.value);
    } else if (auto it = old.find(key); it != old.end()) {
      // A toggle once set stays: a gateway that accepts the header today may
      // refuse it again after its next change.
      next[key] = it->second;
    } else {
      continue;
    }
    out.push_back(key + "=" + next[key]);
  }
  return out;
}

std::string applyGitBash(const TierMap& old, TierMap& next, std::string_view detected, bool gitOnPath,
                         const installer::FileTestFn& isFile) {
  const std::string key(kGitBashKey);
  auto configured = old.find(key);
  auto setting = installer::GitBashPathSetting(detected, gitOnPath,
                                               configured == old.end() ? std::string_view{} : configured->second, isFile);
  if (setting.set) {
    next[key] = setting.value;
  } else {
    next.erase(key);
  }
  return detected.empty() ? "powershell" : "git-bash";
}

std::pair<std::string, std::string> explainUnroutable(const std::vector<Probe>& probes) {
  if (probes.empty()) return {"no_routable", "网关没有可探测的模型"};
  size_t auth = 0, quota = 0, errors = 0;
  for (const auto& p : probes) {
    if (p.Status == claudetier::kStatusAuth) ++auth;
    if (p.Status == claudetier::kStatusQuota) ++quota;
    if (p.Status == claudetier::kStatusError) ++errors;
  }
  if (auth > 0) return {"auth", "网关拒绝了当前密钥(401),请重新登录或重新填写密钥"};
  if (quota > 0) return {"quota", "额度不足或被限流,请充值/开通套餐后重试"};
  if (errors == probes.size()) return {"no_routable", "网关无法连接:" + probes.back().Detail};
  return {"no_routable", "网关当前没有任何可用模型线路,请联系服务方或稍后重试"};
}

bool sameStringMap(const TierMap& a, const TierMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || it->second != v) return false;
  }
  return true;
}

bool throughGateway(const appfiles::GatewayEnv& conn) {
  return !appfiles::IsOfficialAnthropicURL(conn.baseURL) && !(conn.apiKey.empty() && conn.authToken.empty());
}

// The tier map with the file it belongs to, as the audit keeps it.
audit::JsonPtr auditValue(const TierMap& tiers, const std::string& path) {
  Json j = Json::object();
  for (const auto& [k, v] : tiers) j[k] = v;
  j[std::string(kSettingsPathMember)] = path;
  return audit::Value(j);
}

ClaudeCalibration CalibrateClaudeCode() {
  ClaudeCalibration out;
  const std::string path = claudeSettingsPath();
  const appfiles::ClaudeSettings settings{path};
  auto conn = settings.ReadGatewayEnv();
  if (!conn) return failed(std::move(out), "config_error", conn.error().message());
  out.BaseURL = conn->baseURL;
  if (!throughGateway(*conn))
    return failed(std::move(out), "no_gateway", "Quarn 未接入网关(使用官方账号或尚未配置),无需校准");

  const Context ctx = AppContext(kCalibrationDeadline);
  const claudetier::Client client = probeClient();
  const claudetier::Gateway gw{conn->baseURL, conn->apiKey, conn->authToken};
  out.Probes = claudetier::Run(ctx, client, gw).probes;
  out.ClaudeAvailable = claudetier::ClaudeRoutable(out.Probes);
  auto [tiers, planned] = claudetier::Plan(out.Probes);
  if (!planned) {
    auto [reason, message] = explainUnroutable(out.Probes);
    return failed(std::move(out), std::move(reason), std::move(message));
  }
  out.Tiers = tiers;
  const bool betaRejected = claudetier::ProbeBetaRejected(ctx, client, gw, tiers.Main).first;
  const installer::GitBash gitBash = detectGitBash();

  auto written = writeTiersAudited(path, [&](const appfiles::ClaudeSettings::TierState& now)
                                               -> Result<std::optional<TierMap>> {
    const TierMap& old = now.tiers;
    TierMap next{{"model", tiers.Main},
                 {"ANTHROPIC_DEFAULT_SONNET_MODEL", tiers.Sonnet},
                 {"ANTHROPIC_DEFAULT_OPUS_MODEL", tiers.Opus},
                 {"ANTHROPIC_DEFAULT_HAIKU_MODEL", tiers.Haiku},
                 {"ANTHROPIC_DEFAULT_FABLE_MODEL", tiers.Fable},
                 {"CLAUDE_CODE_SUBAGENT_MODEL", tiers.Subagent}};
    if (old.contains(std::string(kSmallFastKey))) next[std::string(kSmallFastKey)] = tiers.Haiku;
    out.Compat = applyCompatToggles(old, next, out.ClaudeAvailable, betaRejected);
    out.Shell = applyGitBash(old, next, gitBash.BashPath, gitBash.OnPath);
    // Values of another kind are the user's and stay as they are, so they
    // are no part of the new state either.
    for (const auto& key : now.foreign) next.erase(key);
    std::erase_if(out.Compat, [&](const std::string& kv) { return now.foreign.contains(kv.substr(0, kv.find('='))); });
    out.Changed = !sameStringMap(old, next);
    if (!out.Changed) return std::optional<TierMap>{};
    return std::optional<TierMap>(std::move(next));
  });
  if (!written) return failed(std::move(out), "config_error", written.error().message());
  out.Success = true;
  out.Reason = "ok";
  out.Message = out.ClaudeAvailable
                    ? Sprintf("已实测可用:Quarn 主模型 %s", tiers.Main)
                    : Sprintf("首选模型线路暂不可用,已切到实测可用的 %s;开通后重新校准即可切回", tiers.Main);
  return out;
}

Result<bool> writeTiersAudited(const std::string& path, const TierPlan& plan) {
  audit::Journal* journal = Core().auditJournal.get();
  TierMap old, next;
  bool attempted = false;
  auto written = appfiles::ClaudeSettings{path}.UpdateModelTiers(
      [&](const appfiles::ClaudeSettings::TierState& now) -> Result<std::optional<TierMap>> {
        auto planned = plan(now);
        if (!planned || !*planned) return planned;
        old = now.tiers;
        next = **planned;
        if (auto r = audit::RequireAndAudit(journal, capability::kPricingWrite, kCalibrateOp, kCalibrateTarget,
                                            auditValue(next, path));
            !r) {
          return Fail(r.error());
        }
        attempted = true;
        return planned;
      });
  if (attempted) {
    audit::RecordOutcomeFull(journal, kCalibrateOp, kCalibrateTarget, auditValue(old, path), auditValue(next, path),
                             written ? std::nullopt : std::optional<Error>(written.error()));
  }
  return written;
}

void registerClaudeCalibrateUndo(audit::Journal* journal) {
  if (journal == nullptr) return;
  journal->Register(std::string(kCalibrateOp), [](const audit::Entry& e) -> Result<void> {
    auto before = decodeMap(e.before);
    if (!before) return Fail(Error("undo claude.calibrate: missing Before snapshot"));
    TierMap tiers;
    for (const auto& [k, v] : before->items()) {
      if (v.is_string()) tiers[k] = v.get<std::string>();
    }
    // The file the entry was written to, so a changed override cannot send
    // the undo elsewhere; older entries without it use today's choice.
    std::string path = claudeSettingsPath();
    if (auto it = tiers.find(std::string(kSettingsPathMember)); it != tiers.end()) {
      if (!it->second.empty()) path = it->second;
      tiers.erase(it);
    }
    auto r = appfiles::ClaudeSettings{path}.UpdateModelTiers(
        [&](const appfiles::ClaudeSettings::TierState&) -> Result<std::optional<TierMap>> {
          return std::optional<TierMap>(tiers);
        });
    if (!r) return Fail(r.error());
    return {};
  });
}

}  // namespace deck::app::calibration
