// The budget guard's front-end methods and the chargeback report by cost
// centre and employee.
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "app/gateway/register.h"
#include "app/gateway/orgdir.h"
#include "app/services.h"
#include "base/time.h"
#include "budget/budget.h"
#include "capability/capability.h"
#include "metering/metering.h"
#include "subusage/subusage.h"

namespace deck::app {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kUnattributed = "(unattributed)";

// Names from the organisation directory; empty maps when it cannot be opened.
struct Names {
  std::map<std::string, orgdir::Department> byCostCenter;
  std::map<std::string, orgdir::Employee> byEmployee;
};

// A missing opener, a failed open or a null directory all give empty maps, so the report still
// comes out, with codes and IDs in place of names.
Names directoryNames() {
  Names n;
  if (!orgdir::Store()) return n;
  auto dir = orgdir::Store()();
  if (!dir || !*dir) return n;
  for (auto& d : (*dir)->ListDepartments()) {
    // Departments without a cost centre are skipped; otherwise the empty key would claim the usage
    // that has no cost centre.
    if (!d.CostCenter.empty()) n.byCostCenter[d.CostCenter] = d;  // a later one (in name order) wins
  }
  for (auto& e : (*dir)->ListEmployees("", false)) n.byEmployee[e.ID] = e;
  return n;
}

}  // namespace

namespace orgdir {
// Returns a reference to a static created on first use, so assigning to Store() installs the
// opener. Until then it is empty, which directoryNames tests before calling it.
Opener& Store() {
  static Opener opener;
  return opener;
}
}  // namespace orgdir

Result<Json> GetChargebackReport(int64_t from_ms, int64_t to_ms) {
  metering::Store* meter = Core().meterStore.get();
  if (!meter) return Fail(Error("metering store unavailable"));
  // Zero means "until now", and the report's toMs carries the resolved time. So 0 and 0 covers the
  // epoch up to now, while 1000 and 1000 is refused as an empty range.
  if (to_ms == 0) to_ms = Now().UnixMilli();
  Time from = Time::FromUnixMilli(from_ms);
  Time to = Time::FromUnixMilli(to_ms);
  if (!(from < to)) return Fail(Error("invalid range: from must be before to"));

  const Names names = directoryNames();
  Json report;
  report["fromMs"] = from_ms;
  report["toMs"] = to_ms;
  // A null JSON value turns into an array on the first push_back; with no summaries the report
  // carries null, not an empty list.
  Json depts = nullptr;
  for (const auto& s : meter->CostCenterSummaries(from, to)) {
    Json row;
    row["kind"] = "department";
    // A cost centre known to the directory gets the department's ID and name. An unknown one such
    // as "CC-7" shows its code as the name, and an empty one shows the unattributed label.
    if (auto d = names.byCostCenter.find(s.CostCenter); d != names.byCostCenter.end()) {
      if (!d->second.ID.empty()) row["deptId"] = d->second.ID;
      if (!d->second.Name.empty()) row["deptName"] = d->second.Name;
    } else {
      row["deptName"] = s.CostCenter.empty() ? std::string(kUnattributed) : s.CostCenter;
    }
    if (!s.CostCenter.empty()) row["costCenter"] = s.CostCenter;
    row["totalCalls"] = s.TotalCalls;
    row["tokensIn"] = s.TokensIn;
    row["tokensOut"] = s.TokensOut;
    // Empty texts and a zero employee count are left out of the row, while the call and token
    // totals are written even when zero.
    if (s.UniqueEmps != 0) row["uniqueEmployees"] = s.UniqueEmps;
    depts.push_back(std::move(row));
  }
  Json emps = nullptr;
  for (const auto& s : meter->EmployeeSummaries(from, to)) {
    Json row;
    row["kind"] = "employee";
    // Unlike the department rows, an unknown cost centre gets no substitute name here; it still
    // appears under costCenter.
    if (auto d = names.byCostCenter.find(s.CostCenter); d != names.byCostCenter.end()) {
      if (!d->second.ID.empty()) row["deptId"] = d->second.ID;
      if (!d->second.Name.empty()) row["deptName"] = d->second.Name;
    }
    if (!s.EmployeeID.empty()) row["employeeId"] = s.EmployeeID;
    // An ID the directory does not know keeps its employeeId but has no email or displayName, so
    // the reader has to fall back to the ID.
    if (auto e = names.byEmployee.find(s.EmployeeID); !s.EmployeeID.empty() && e != names.byEmployee.end()) {
      if (!e->second.Email.empty()) row["email"] = e->second.Email;
      if (!e->second.DisplayName.empty()) row["displayName"] = e->second.DisplayName;
    }
    if (s.EmployeeID.empty()) row["displayName"] = kUnattributed;
    if (!s.CostCenter.empty()) row["costCenter"] = s.CostCenter;
    row["totalCalls"] = s.TotalCalls;
    row["tokensIn"] = s.TokensIn;
    row["tokensOut"] = s.TokensOut;
    emps.push_back(std::move(row));
  }
  report["byDepartment"] = std::move(depts);
  report["byEmployee"] = std::move(emps);
  return report;
}

// Stops at the first registration that fails and returns its error. The names are what the front
// end calls, and the lists in braces name the parameters in the order of the lambda's arguments.
Result<void> RegisterBudgetBindings(bind::BindingTable& table) {
  // Looks the guard up on each call instead of capturing the pointer, so a guard created or
  // replaced after registration is still found.
  auto guard = [] { return Core().budgetGuard.get(); };
  if (auto r = table.Register("BudgetGetConfig",
                              [guard]() -> Json { return budget::ToJSON(guard() ? guard()->GetConfig() : budget::Config{}); });
      !r) {
    return r;
  }
  if (auto r = table.Register("BudgetSetConfig",
                              [guard](Json cfg) -> Result<void> {
                                // Reading without a guard answers with defaults, but a change
                                // would be lost, so it is reported as an error.
                                if (!guard()) return Fail(Error("budget guard not initialised — gateway disabled?"));
                                // Turned back into text because the budget parser takes a string;
                                // its error is returned before the guard's configuration is
                                // touched.
                                auto c = budget::ConfigFromJSON(cfg.dump());
                                if (!c) return Fail(c.error());
                                return guard()->SetConfig(*c);
                              },
                              {"cfg"});
      !r) {
    return r;
  }
  if (auto r = table.Register("BudgetGetStatus",
                              [guard]() -> Json { return budget::ToJSON(guard() ? guard()->Status() : budget::Status{}); });
      !r) {
    return r;
  }
  if (auto r = table.Register("BudgetResetSession", [guard]() {
        // Without a guard there is no session to reset, and the call does nothing.
        if (guard()) guard()->ResetSession();
      });
      !r) {
    return r;
  }
  if (auto r = table.Register("GetSubscriptionUsage",
                              [](int64_t limit) -> Json { return subusage::ToJSON(subusage::Generate(limit)); },
                              {"manualLimitTokens"});
      !r) {
    return r;
  }
  if (auto r = table.Register("SetAppOwnership",
                              [](std::string id, std::string owner, std::string cost_center) -> Result<Json> {
                                // The permission is checked before the registry is looked up, so a
                                // refused caller changes nothing.
                                if (auto p = capability::RequireCurrent("user.modify"); !p) return Fail(p.error());
                                appreg::Registry* reg = Core().appRegistry.get();
                                if (!reg) return Fail(Error("app registry unavailable"));
                                auto app = reg->SetOwnership(id, owner, cost_center);
                                if (!app) return Fail(app.error());
                                return Json(*app);
                              },
                              {"appId", "ownerEmployeeId", "costCenter"});
      !r) {
    return r;
  }
  return table.Register("GetChargebackReport",
                        [](int64_t from, int64_t to) { return GetChargebackReport(from, to); }, {"fromMs", "toMs"});
}

}  // namespace deck::app
