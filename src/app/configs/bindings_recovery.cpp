// Notices about damaged state files, from the front-end.
#include <mutex>
#include <set>
#include <map>

#include <nlohmann/json.hpp>

#include "app/configs/app_recovery.h"
#include "app/configs/register.h"
#include "app/services.h"
#include "appconfig/settings.h"
#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "datadir/datadir.h"

namespace deck::config {

void to_json(nlohmann::ordered_json& j, const RecoveryNotice& n) { j = ToJSON(n); }

}  // namespace deck::config

namespace deck::bind {

template <>
struct TsRecord<config::RecoveryNotice> {
  static constexpr std::string_view kName = "RecoveryNotice";
  static std::string Declaration() {
    return "export interface RecoveryNotice {\n  id: string\n  kind: string\n  file: string\n  reason: string\n"
           "  backup: string\n  saved: string\n  at: string\n  message: string\n  nextStep: string\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

namespace {

constexpr size_t kMaxRemembered = 64;
constexpr std::string_view kEndUserRefusal =
    "该模式下不可用:白标版本的状态文件由经销商统一维护,如遇到连接异常请联系经销商";

std::mutex g_mu;
std::optional<Error> g_registry_err;
Time g_registry_err_at;
std::map<std::string, Time> g_first_seen;
std::set<std::string> g_acked;

bool EndUserMode() {
  auto settings = appconfig::LoadAppSettings();
  return settings && settings->appMode == "enduser";
}

}  // namespace

void setAppRegistryLoadError(std::optional<Error> err) {
  std::lock_guard lock(g_mu);
  g_registry_err = std::move(err);
  g_registry_err_at = g_registry_err ? Now() : Time();
}

std::vector<std::string> recoveryLoadWarnings() {
  std::vector<std::string> out;
  // The channel store's warnings come first once the container carries it.
  if (const auto* custom = Core().customProviderStore.get()) {
    for (auto& w : custom->LoadWarnings()) out.push_back(std::move(w));
  }
  return out;
}

std::pair<Time, bool> recoveryWarningSeen(const std::string& warning) {
  std::lock_guard lock(g_mu);
  if (g_acked.contains(warning)) return {Time(), false};
  if (auto it = g_first_seen.find(warning); it != g_first_seen.end()) return {it->second, true};
  Time now = Now();
  if (g_first_seen.size() >= kMaxRemembered) return {now, true};
  g_first_seen[warning] = now;
  return {now, true};
}

Result<std::vector<config::RecoveryNotice>> GetStateRecoveryNotices() {
  if (EndUserMode()) return Fail(std::string(kEndUserRefusal));
  std::string data_dir = datadir::AppDataBaseDir();
  auto notices = config::DescribeRecovered(atomicfile::Recovered());

  std::optional<Error> reg_err;
  Time reg_at;
  {
    std::lock_guard lock(g_mu);
    reg_err = g_registry_err;
    reg_at = g_registry_err_at;
  }
  if (reg_err) {
    std::string path = JoinPath(data_dir, "app-registry.json");
    std::string reason = reg_err->message();
    if (const auto* ue = As<atomicfile::UnreadableError>(*reg_err)) {
      path = ue->Path;
      reason = ue->Err.message();
    }
    notices.push_back(config::DescribeUnreadable(path, reason, reg_at));
  }
  for (const auto& warning : recoveryLoadWarnings()) {
    auto [at, show] = recoveryWarningSeen(warning);
    if (show) notices.push_back(config::DescribeWarning(data_dir, warning, at));
  }
  return config::SortRecoveryNotices(std::move(notices));
}

Result<void> AckStateRecoveryNotices() {
  if (EndUserMode()) return Fail(std::string(kEndUserRefusal));
  atomicfile::ResetNotes();
  auto warnings = recoveryLoadWarnings();
  std::lock_guard lock(g_mu);
  g_registry_err.reset();
  g_registry_err_at = Time();
  for (const auto& w : warnings) {
    if (g_acked.size() >= kMaxRemembered) break;
    g_acked.insert(w);
  }
  return {};
}

void ResetRecoveryStateForTest() {
  std::lock_guard lock(g_mu);
  g_registry_err.reset();
  g_registry_err_at = Time();
  g_first_seen.clear();
  g_acked.clear();
}

Result<void> RegisterRecoveryBindings(bind::BindingTable& table) {
  if (auto r = table.Register("GetStateRecoveryNotices", [] { return GetStateRecoveryNotices(); }); !r) return r;
  return table.Register("AckStateRecoveryNotices", [] { return AckStateRecoveryNotices(); });
}

}  // namespace deck::app
