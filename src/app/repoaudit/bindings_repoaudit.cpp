#include "app/app.h"
#include "app/repoaudit/register.h"
#include "uiruntime/uiruntime.h"

namespace deck::bind {

std::string TsRecord<repoaudit::AuditReport>::Declaration() {
  return R"(export interface RepoAuditFinding {
  file: string
  fullPath: string
  tool: string
  field: string
  severity: 'risky' | 'caution' | 'info'
  issueZh: string
  issueEn: string
  detailValue: string
  suggestedAction: 'quarantine' | 'delete' | 'review'
}
export interface RepoAuditReport {
  path: string
  scannedAt: string
  findings: RepoAuditFinding[] | null
  filesFound: string[] | null
  verdict: 'risky' | 'caution' | 'safe'
}
)";
}

}  // namespace deck::bind

namespace deck::app {

Result<repoaudit::AuditReport> AuditRepo(const std::string& path) {
  if (path.empty()) return Fail("path is required");
  return repoaudit::Audit(path);
}

Result<std::optional<repoaudit::AuditReport>> PickRepoAndAudit() {
  App* app = ActiveApp();
  uiruntime::OpenDialogOptions opts;
  opts.title = "Pick a project directory to audit";
  auto dir = uiruntime::OpenDirectoryDialog(app ? app->Context() : uiruntime::Context{}, opts);
  if (!dir) return Fail(dir.error());
  if (dir->empty()) return std::optional<repoaudit::AuditReport>{};
  auto report = repoaudit::Audit(*dir);
  if (!report) return Fail(report.error());
  return std::optional<repoaudit::AuditReport>(std::move(*report));
}

Result<std::string> QuarantineFile(const std::string& path) {
  if (path.empty()) return Fail("path is required");
  return repoaudit::Quarantine(path);
}

Result<void> RegisterRepoAuditBindings(bind::BindingTable& table) {
  if (auto r = table.Register("AuditRepo", [](const std::string& path) { return AuditRepo(path); }, {"path"}); !r) {
    return r;
  }
  if (auto r = table.Register("PickRepoAndAudit", [] { return PickRepoAndAudit(); }); !r) return r;
  return table.Register("QuarantineFile", [](const std::string& path) { return QuarantineFile(path); }, {"path"});
}

}  // namespace deck::app
