#include <exception>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/downloads/app_audit_dl.h"
#include "app/downloads/nmh.h"
#include "app/downloads/register.h"

namespace deck::dlnmh {
void to_json(nlohmann::ordered_json& j, const Status& s) { j = s.ToJSON(); }
void to_json(nlohmann::ordered_json& j, const Plan& p) { j = p.ToJSON(); }
void to_json(nlohmann::ordered_json& j, const Outcome& o) { j = o.ToJSON(); }
}  // namespace deck::dlnmh

namespace deck::bind {
std::string TsRecord<dlnmh::Status>::Declaration() {
  return R"(export interface DlNmhTarget {
  browser: string
  label: string
  keyPath: string
  state: 'missing' | 'ours' | 'broken' | 'otherInstall' | string
  reason: string
  value: string
  manifestPath: string
}
export interface DlNmhSignal {
  kind: 'installDir' | 'process' | 'registry' | string
  detail: string
}
export interface DlNmhPolicyIssue {
  browser: string
  code: 'user-hosts-disabled' | 'blocklisted' | string
}
export interface DlNmhStatus {
  supported: boolean
  state: 'missing' | 'ours' | 'broken' | 'otherInstall' | string
  enabled: boolean
  hasBackup: boolean
  canEnable: boolean
  blockCode: '' | 'unsupported' | 'ravozizu-installed' | 'unbundled' | string
  blockMessage: string
  ravozizuInstalled: boolean
  signals: DlNmhSignal[]
  conflict: boolean
  targets: DlNmhTarget[]
  policy: DlNmhPolicyIssue[] | null
  pipe: string
  relayPath: string
  bundled: boolean
  engineRunning: boolean
  engineNeedsRestart: boolean
}
)";
}
std::string TsRecord<dlnmh::Plan>::Declaration() {
  return R"(export interface DlNmhKeyChange {
  browser: string
  label: string
  keyPath: string
  beforeExists: boolean
  before: string
  after: string
}
export interface DlNmhFileChange {
  path: string
  role: 'manifest-chromium' | 'manifest-firefox' | 'sidecar' | string
  beforeExists: boolean
  before: string
  after: string
}
export interface DlNmhPlan {
  planId: string
  refused: boolean
  code: string
  message: string
  relay: string
  pipe: string
  deckExe: string
  keys: DlNmhKeyChange[]
  files: DlNmhFileChange[]
  policy: DlNmhPolicyIssue[] | null
  expiresAt: string
  engineRestartRequired: boolean
}
)";
}
std::string TsRecord<dlnmh::Outcome>::Declaration() {
  return R"(export interface DlNmhResult {
  success: boolean
  code: string
  message: string
  state: 'missing' | 'ours' | 'broken' | 'otherInstall' | string
  engineRestartRequired: boolean
  changed: string[]
  skipped: string[]
}
)";
}
}  // namespace deck::bind

namespace deck::app {

Result<std::shared_ptr<dlnmh::Service>> defaultDlNmhService() {
  static std::once_flag once;
  static Result<std::shared_ptr<dlnmh::Service>> built = Fail(Error("dlnmh: not built"));
  std::call_once(once, [] { built = dlnmh::DefaultService(dlManager()); });
  return built;
}

std::function<Result<std::shared_ptr<dlnmh::Service>>()>& dlNmhProvider() {
  static std::function<Result<std::shared_ptr<dlnmh::Service>>()> provider = defaultDlNmhService;
  return provider;
}

namespace {
Result<std::shared_ptr<dlnmh::Service>> nmhService() {
  if (dlLocked()) return Fail(dlLockError());
  return dlNmhProvider()();
}
}  // namespace

Result<dlnmh::Status> DlNmhStatus() {
  auto s = nmhService();
  if (!s) return Fail(s.error());
  return (*s)->Status();
}

nlohmann::ordered_json nmhAuditDetail(const dlnmh::Outcome* o) {
  nlohmann::ordered_json d = nlohmann::ordered_json::object();
  if (o == nullptr) return d;
  d["code"] = o->Code;
  d["state"] = o->State;
  d["changed"] = !o->Changed.empty();
  d["changedTargets"] = o->Changed;
  d["skipped"] = o->Skipped;
  return d;
}

Result<dlnmh::Plan> DlNmhPlan() {
  auto s = nmhService();
  if (!s) return Fail(s.error());
  return (*s)->Plan();
}

Result<dlnmh::Outcome> DlNmhApply(const std::string& planId) {
  auto s = nmhService();
  if (!s) return Fail(s.error());
  auto r = (*s)->Apply(planId);
  const dlnmh::Outcome* o = r ? &*r : nullptr;
  recordDlNmhApply(ActiveApp(), planId, nmhAuditDetail(o), o != nullptr && o->Success, o ? o->Message : "",
                   r ? std::nullopt : std::optional<Error>(r.error()));
  return r;
}

Result<dlnmh::Outcome> DlNmhRestore() {
  auto s = nmhService();
  if (!s) return Fail(s.error());
  auto r = (*s)->Restore();
  if (r && r->Success && r->Changed.empty() && r->Skipped.empty()) return r;
  const dlnmh::Outcome* o = r ? &*r : nullptr;
  recordDlNmhRestore(ActiveApp(), "user", nmhAuditDetail(o), o != nullptr && o->Success, o ? o->Message : "",
                     r ? std::nullopt : std::optional<Error>(r.error()));
  return r;
}

void dlNmhHeal(App* app) {
  if (dlLocked()) return;
  auto s = dlNmhProvider()();
  if (!s) return;
  auto r = (*s)->Heal();
  if (r && !r->has_value()) return;
  const dlnmh::Outcome* o = r ? &**r : nullptr;
  recordDlNmhApply(app, "heal", nmhAuditDetail(o), o != nullptr && o->Success, o ? o->Message : "",
                   r ? std::nullopt : std::optional<Error>(r.error()));
}

int runDlNmhRestoreCLI(std::FILE* out, std::FILE* err) {
  constexpr const char* kPrefix = "[kavra-dl-nmh-restore]";
  try {
    auto s = dlNmhProvider()();
    if (!s) {
      std::fprintf(err, "%s init: %s\n", kPrefix, s.error().message().c_str());
      return 2;
    }
    auto r = (*s)->Restore();
    if (!r) {
      std::fprintf(err, "%s %s\n", kPrefix, r.error().message().c_str());
      return 2;
    }
    std::fprintf(r->Success ? out : err, "%s %s\n", kPrefix, r->Message.c_str());
    return r->Success ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(err, "%s panic: %s\n", kPrefix, e.what());
    return 2;
  } catch (...) {
    std::fprintf(err, "%s panic: unknown\n", kPrefix);
    return 2;
  }
}

Result<void> RegisterDownloadNmhBindings(bind::BindingTable& table) {
  if (auto r = table.Register("DlNmhStatus", [] { return DlNmhStatus(); }); !r) return r;
  if (auto r = table.Register("DlNmhPlan", [] { return DlNmhPlan(); }); !r) return r;
  if (auto r = table.Register("DlNmhApply", [](std::string planId) { return DlNmhApply(planId); }, {"planId"}); !r)
    return r;
  return table.Register("DlNmhRestore", [] { return DlNmhRestore(); });
}

}  // namespace deck::app
