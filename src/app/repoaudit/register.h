// The repository audit in the application: audit a typed or picked project
// folder and quarantine one flagged file.
#pragma once

#include <optional>
#include <string>

#include "app/bindings.h"
#include "bind/bind.h"
#include "repoaudit/repoaudit.h"

namespace deck::bind {
template <>
struct TsRecord<repoaudit::AuditReport> {
  static constexpr std::string_view kName = "RepoAuditReport";
  static std::string Declaration();
};
}  // namespace deck::bind

namespace deck::app {

Result<repoaudit::AuditReport> AuditRepo(const std::string& path);
// No report (null) and no error when the user cancels the folder dialog.
Result<std::optional<repoaudit::AuditReport>> PickRepoAndAudit();
Result<std::string> QuarantineFile(const std::string& path);

Result<void> RegisterRepoAuditBindings(bind::BindingTable& table);

}  // namespace deck::app
