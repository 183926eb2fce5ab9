// The browsers' native-messaging takeover as the download centre shows it.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "bind/bind.h"
#include "dlnmh/dlnmh.h"

namespace deck::dlnmh {
void to_json(nlohmann::ordered_json& j, const Status& s);
void to_json(nlohmann::ordered_json& j, const Plan& p);
void to_json(nlohmann::ordered_json& j, const Outcome& o);
}  // namespace deck::dlnmh

namespace deck::bind {
template <>
struct TsRecord<dlnmh::Status> {
  static constexpr std::string_view kName = "DlNmhStatus";
  static std::string Declaration();
};
template <>
struct TsRecord<dlnmh::Plan> {
  static constexpr std::string_view kName = "DlNmhPlan";
  static std::string Declaration();
};
template <>
struct TsRecord<dlnmh::Outcome> {
  static constexpr std::string_view kName = "DlNmhResult";
  static std::string Declaration();
};
}  // namespace deck::bind

namespace deck::app {

class App;

// The process-wide service, built once; a failed first build is kept and
// answered every time.
Result<std::shared_ptr<dlnmh::Service>> defaultDlNmhService();
// How the methods reach the service; tests put their own in.
std::function<Result<std::shared_ptr<dlnmh::Service>>()>& dlNmhProvider();

Result<dlnmh::Status> DlNmhStatus();
Result<dlnmh::Plan> DlNmhPlan();
// Always handed to the audit journal, which keeps changes and failures.
Result<dlnmh::Outcome> DlNmhApply(const std::string& planId);
// Audited unless it succeeded with nothing changed or skipped.
Result<dlnmh::Outcome> DlNmhRestore();
// After the engine is ready at start-up while the takeover is in force: a
// drifted registration is mended (nothing in the end-user mode).
void dlNmhHeal(App* app);
// The audit detail of an outcome; an empty object without one.
nlohmann::ordered_json nmhAuditDetail(const dlnmh::Outcome* o);
// --dl-nmh-restore: gives the browsers back without a window; 0, 1 or 2.
int runDlNmhRestoreCLI(std::FILE* out, std::FILE* err);

Result<void> RegisterDownloadNmhBindings(bind::BindingTable& table);

}  // namespace deck::app
