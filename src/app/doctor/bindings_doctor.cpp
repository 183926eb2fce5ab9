#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "app/app.h"
#include "app/doctor/optimizer_front.h"
#include "app/doctor/register.h"
#include "app/downloads/register.h"
#include "app/services.h"
#include "audit/audit.h"
#include "capability/capability.h"
#include "dlengine/manager.h"
#include "uiruntime/uiruntime.h"

namespace deck::bind {

template <>
struct TsRecord<doctor::Report> {
  static constexpr std::string_view kName = "DoctorReport";
  static std::string Declaration() {
    return "export interface DoctorFinding {\n  id: string\n  severity: 'critical' | 'warn' | 'info'\n  domain: string\n"
           "  title: string\n  detail: string\n  fixId: string\n  fixLabel: string\n  reversible: boolean\n}\n\n"
           "export interface DoctorReport {\n  ranAt: string\n  durationMs: number\n  findings: DoctorFinding[] | null\n}\n";
  }
};
template <>
struct TsRecord<doctor::FixPreview> {
  static constexpr std::string_view kName = "DoctorFixPreview";
  static std::string Declaration() {
    return "export interface DoctorFixChange {\n  target: string\n  before: string\n  after: string\n}\n\n"
           "export interface DoctorFixPreview {\n  fixId: string\n  title: string\n  steps: string[]\n"
           "  changes: DoctorFixChange[] | null\n  backup: string\n  undo: string\n  needsAdmin: boolean\n"
           "  warning?: string\n}\n";
  }
};
template <>
struct TsRecord<doctor::FixResult> {
  static constexpr std::string_view kName = "DoctorFixResult";
  static std::string Declaration() {
    return "export interface DoctorFixResult {\n  fixId: string\n  success: boolean\n  message: string\n"
           "  rollbackId: string\n}\n";
  }
};
template <>
struct TsRecord<doctor::FixBackup> {
  static constexpr std::string_view kName = "DoctorFixBackup";
  static std::string Declaration() {
    return "export interface DoctorFixBackup {\n  id: string\n  fixId: string\n  summary: string\n  createdAt: string\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

namespace {

// The one fix that may run in the whole process; the mutex guards the slot
// only, never the fix, so a cancel answers at once.
struct runningFix {
  std::mutex mu;
  std::shared_ptr<std::stop_source> cancel;
};
runningFix& fixSlot() {
  static runningFix slot;
  return slot;
}

audit::JsonPtr resultValue(const Result<doctor::FixResult>& r) {
  if (!r) return nullptr;
  nlohmann::ordered_json j = *r;
  return audit::Value(j);
}

std::optional<Error> errorOf(const Result<doctor::FixResult>& r) {
  return r ? std::nullopt : std::optional<Error>(r.error());
}

doctor::DlStatus doctorStatus(const dlengine::Status& st) {
  doctor::DlStatus out;
  out.State = st.state;
  out.RestartCount = st.restartCount;
  out.DaemonConnected = st.daemonConnected;
  out.Degraded = st.degraded;
  if (st.lastError) out.LastError = doctor::DlErrorInfo{st.lastError->Kind, st.lastError->Message, st.lastError->PortOwner};
  return out;
}

// The doctor's engine check and restart fix reach the program's one engine
// manager, looked up at each call: it is set once the program starts.
void wireDoctorEngine() {
  auto& o = doctor::ops();
  o.dlStatus = []() -> std::optional<doctor::DlStatus> {
    dlengine::Manager* m = dlManager();
    if (!m) return std::nullopt;
    return doctorStatus(m->GetStatus());
  };
  o.dlRestart = [](const Context& ctx) -> Result<doctor::DlStatus> {
    dlengine::Manager* m = dlManager();
    if (!m) return std::unexpected(dlengine::MakeError(dlengine::kKindUnbundled, "此构建未包含下载引擎"));
    auto st = m->Restart(ctx);
    if (!st) return std::unexpected(st.error());
    return doctorStatus(*st);
  };
  o.dlPaths = []() -> Result<doctor::DlPaths> {
    if (dlengine::Manager* m = dlManager()) {
      const auto& p = m->GetPaths();
      return doctor::DlPaths{p.DataDir, p.StateFile, p.BinRoot};
    }
    auto p = dlengine::DefaultPaths();
    if (!p) return std::unexpected(p.error());
    return doctor::DlPaths{p->DataDir, p->StateFile, p->BinRoot};
  };
  // The agent's and then the daemon's program, as the carried manifest names them.
  o.dlExpectedFiles = [] {
    doctor::DlExpected out;
    if (!DoctorEngineManifest()) return out;
    auto m = DoctorEngineManifest()();
    if (!m) return out;
    out.Version = m->EngineVersion;
    for (std::string_view role : {"agent", "daemon"}) {
      if (const auto* f = m->FileByRole(role)) out.Files.push_back({f->Name, f->Size});
    }
    return out;
  };
}

}  // namespace

std::function<Result<dlengine::Manifest>()>& DoctorEngineManifest() {
  static std::function<Result<dlengine::Manifest>()> source;
  return source;
}

DoctorStageFn& DoctorStageEmitter() {
  static DoctorStageFn emit = [](const std::string& fixID, const std::string& stage) {
    if (App* app = ActiveApp()) {
      uiruntime::EventsEmit(app->Context(), "doctor:fix-stage", nlohmann::json{{"fixId", fixID}, {"stage", stage}});
    }
  };
  return emit;
}

Result<doctor::Report> RunDoctor() { return doctor::Run(ActiveAppContext()); }

Result<doctor::FixPreview> PreviewDoctorFix(const std::string& fixID) {
  if (fixID.empty()) return std::unexpected(Error("fix id must not be empty"));
  return doctor::PreviewFix(ActiveAppContext(), fixID);
}

Result<doctor::FixResult> ApplyDoctorFix(const std::string& fixID) {
  if (fixID.empty()) return std::unexpected(Error("fix id must not be empty"));
  audit::Journal* journal = Core().auditJournal.get();
  if (auto ok = audit::RequireAndAudit(journal, capability::kWildcard, "doctor.fix", fixID, nullptr); !ok) {
    return std::unexpected(ok.error());
  }
  auto finish = [&](Result<doctor::FixResult> r) {
    audit::RecordOutcome(journal, "doctor.fix", fixID, resultValue(r), errorOf(r));
    return r;
  };
  auto& slot = fixSlot();
  auto stop = std::make_shared<std::stop_source>();
  {
    std::lock_guard lock(slot.mu);
    if (slot.cancel) return finish(doctor::FixResult{fixID, false, std::string(kDoctorFixBusy), ""});
    slot.cancel = stop;
  }
  // The fix ends on a cancel or when the program stops.
  std::optional<std::stop_callback<std::function<void()>>> onAppStop;
  if (App* app = ActiveApp()) onAppStop.emplace(app->StopToken(), std::function<void()>([stop] { stop->request_stop(); }));
  Context ctx = doctor::withStageReporter(Context(stop->get_token()), [fixID](const std::string& stage) {
    if (const auto& emit = DoctorStageEmitter()) emit(fixID, stage);
  });
  auto r = doctor::ApplyFix(ctx, fixID);
  onAppStop.reset();
  {
    std::lock_guard lock(slot.mu);
    slot.cancel.reset();
  }
  stop->request_stop();  // ends anything still bound to the fix
  return finish(std::move(r));
}

bool CancelDoctorFix() {
  auto& slot = fixSlot();
  std::lock_guard lock(slot.mu);
  if (!slot.cancel) return false;
  slot.cancel->request_stop();
  return true;
}

Result<std::vector<doctor::FixBackup>> ListDoctorFixBackups() { return doctor::ListFixBackups(); }

Result<doctor::FixResult> RestoreDoctorFix(const std::string& backupID) {
  if (backupID.empty()) return std::unexpected(Error("backup id must not be empty"));
  audit::Journal* journal = Core().auditJournal.get();
  if (auto ok = audit::RequireAndAudit(journal, capability::kWildcard, "doctor.restore", backupID, nullptr); !ok) {
    return std::unexpected(ok.error());
  }
  auto r = doctor::RestoreFix(ActiveAppContext(), backupID);
  audit::RecordOutcome(journal, "doctor.restore", backupID, resultValue(r), errorOf(r));
  return r;
}

Result<void> RegisterDoctorBindings(bind::BindingTable& table) {
  wireDoctorEngine();
  if (auto r = table.Register("RunDoctor", [] { return RunDoctor(); }); !r) return r;
  if (auto r = table.Register("PreviewDoctorFix", [](const std::string& id) { return PreviewDoctorFix(id); }); !r) {
    return r;
  }
  if (auto r = table.Register("ApplyDoctorFix", [](const std::string& id) { return ApplyDoctorFix(id); }); !r) return r;
  if (auto r = table.Register("CancelDoctorFix", [] { return CancelDoctorFix(); }); !r) return r;
  if (auto r = table.Register("ListDoctorFixBackups", [] { return ListDoctorFixBackups(); }); !r) return r;
  if (auto r = table.Register("RestoreDoctorFix", [](const std::string& id) { return RestoreDoctorFix(id); }); !r) {
    return r;
  }
  return RegisterOptimizerBindings(table);
}

}  // namespace deck::app
