// The organisation chart's front-end methods. Each change first asks for its
// permission and touches nothing when refused; nothing is journalled, as the
// chart is its own record of who changed into what.
#include <mutex>

#include "app/gateway/orgdir.h"
#include "app/orgsync/register.h"
#include "app/services.h"
#include "base/fmt.h"
#include "capability/capability.h"
#include "datadir/datadir.h"

namespace deck::bind {

template <>
struct TsRecord<orgsync::Department> {
  static constexpr std::string_view kName = "OrgDepartment";
  static std::string Declaration() {
    return "export interface OrgDepartment {\n"
           "  id: string\n  parentId: string\n  name: string\n  costCenter: string\n"
           "  createdAt?: string\n  updatedAt?: string\n}\n";
  }
};
template <>
struct TsRecord<orgsync::Employee> {
  static constexpr std::string_view kName = "OrgEmployee";
  static std::string Declaration() {
    return "export interface OrgEmployee {\n"
           "  id: string\n  ssoSubject?: string\n  email: string\n  displayName: string\n  departmentId: string\n"
           "  role: string\n  managerId?: string\n  active: boolean\n  createdAt?: string\n  updatedAt?: string\n}\n";
  }
};
template <>
struct TsRecord<orgsync::TreeNode> {
  static constexpr std::string_view kName = "OrgTreeNode";
  static std::string Declaration() {
    return "export interface OrgTreeNode {\n"
           "  department: OrgDepartment\n  children: OrgTreeNode[]\n  employeeCount: number\n}\n";
  }
};
template <>
struct TsRecord<orgsync::CSVImportResult> {
  static constexpr std::string_view kName = "OrgCSVImportResult";
  static std::string Declaration() {
    return "export interface OrgCSVImportError {\n"
           "  lineNumber: number\n  email: string\n  reason: string\n}\n"
           "export interface OrgCSVImportResult {\n"
           "  created: number\n  updated: number\n  skipped: number\n  errorRows: OrgCSVImportError[]\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

namespace {

// The chart as the chargeback report reads it, looked up on every call so a
// chart that could not be opened before is tried again.
class ChartDirectory final : public orgdir::Directory {
 public:
  std::vector<orgdir::Department> ListDepartments() override {
    std::vector<orgdir::Department> out;
    auto store = orgsyncStore();
    if (!store) return out;
    for (const auto& d : (*store)->ListDepartments()) out.push_back({d.ID, d.Name, d.CostCenter});
    return out;
  }
  std::vector<orgdir::Employee> ListEmployees(const std::string& department_id, bool active_only) override {
    std::vector<orgdir::Employee> out;
    auto store = orgsyncStore();
    if (!store) return out;
    for (const auto& e : (*store)->ListEmployees(department_id, active_only)) {
      out.push_back({e.ID, e.Email, e.DisplayName});
    }
    return out;
  }
};

Result<orgdir::Directory*> openChartDirectory() {
  if (auto store = orgsyncStore(); !store) return Fail(store.error());
  static ChartDirectory dir;
  return &dir;
}

// The permission, then the store, then the call.
template <class F>
auto guarded(std::string_view cap, F&& call) -> decltype(call(std::declval<orgsync::Store&>())) {
  if (!cap.empty()) {
    if (auto r = capability::RequireCurrent(cap); !r) return Fail(r.error());
  }
  auto store = orgsyncStore();
  if (!store) return Fail(store.error());
  return call(**store);
}

}  // namespace

Result<orgsync::Store*> orgsyncStore() {
  Services& s = Core();
  std::lock_guard lock(s.orgsyncMu);
  if (!s.orgsync) {
    auto made = orgsync::NewStore(datadir::AppDataBaseDir());
    if (!made) return Fail(made.error());
    s.orgsync = std::shared_ptr<orgsync::Store>(std::move(*made));
  }
  return s.orgsync.get();
}

Result<void> bindSignedInEmployee(const std::string& subject, const std::string& email) {
  if (subject.empty() || email.empty()) return {};
  auto store = orgsyncStore();
  if (!store) return Fail(store.error());
  auto found = (*store)->FindEmployeeByEmail(email);
  if (!found || found->SSOSubject == subject) return {};
  orgsync::Employee change = *found;
  change.SSOSubject = subject;
  if (auto r = (*store)->UpdateEmployee(change); !r) return Fail(r.error());
  return {};
}

namespace orgchart {

Result<std::vector<orgsync::Department>> ListDepartments() {
  return guarded("", [](orgsync::Store& s) -> Result<std::vector<orgsync::Department>> { return s.ListDepartments(); });
}

Result<std::vector<orgsync::TreeNode>> GetDepartmentTree() {
  return guarded("", [](orgsync::Store& s) -> Result<std::vector<orgsync::TreeNode>> { return s.Tree(); });
}

Result<orgsync::Department> CreateDepartment(const orgsync::Department& d) {
  return guarded(capability::kUserCreate, [&](orgsync::Store& s) { return s.CreateDepartment(d); });
}

Result<orgsync::Department> UpdateDepartment(const orgsync::Department& d) {
  return guarded(capability::kUserModify, [&](orgsync::Store& s) { return s.UpdateDepartment(d); });
}

Result<void> DeleteDepartment(const std::string& id) {
  return guarded(capability::kUserDelete, [&](orgsync::Store& s) { return s.DeleteDepartment(id); });
}

Result<std::vector<orgsync::Employee>> ListEmployees(const std::string& departmentId, bool activeOnly) {
  return guarded("", [&](orgsync::Store& s) -> Result<std::vector<orgsync::Employee>> {
    return s.ListEmployees(departmentId, activeOnly);
  });
}

Result<orgsync::Employee> CreateEmployee(const orgsync::Employee& e) {
  return guarded(capability::kUserCreate, [&](orgsync::Store& s) { return s.CreateEmployee(e); });
}

Result<orgsync::Employee> UpdateEmployee(const orgsync::Employee& e) {
  return guarded(capability::kUserModify, [&](orgsync::Store& s) { return s.UpdateEmployee(e); });
}

Result<void> DeactivateEmployee(const std::string& id) {
  return guarded(capability::kUserFreeze, [&](orgsync::Store& s) { return s.DeactivateEmployee(id); });
}

// Undoes a deactivation from the page; the same permission guards both ways.
Result<void> ReactivateEmployee(const std::string& id) {
  return guarded(capability::kUserFreeze, [&](orgsync::Store& s) { return s.ReactivateEmployee(id); });
}

Result<orgsync::Employee> FindEmployeeByEmail(const std::string& email) {
  return guarded("", [&](orgsync::Store& s) -> Result<orgsync::Employee> {
    auto found = s.FindEmployeeByEmail(email);
    if (!found) return Fail(Errorf("employee with email %q not found", email));
    return *found;
  });
}

Result<orgsync::CSVImportResult> ImportEmployeesCSV(const std::string& text, const std::string& defaultDepartmentId) {
  return guarded(capability::kUserCreate, [&](orgsync::Store& s) { return s.ImportEmployeesCSV(text, defaultDepartmentId); });
}

}  // namespace orgchart

Result<void> RegisterOrgSyncBindings(bind::BindingTable& table) {
  // The chargeback report names its cost centres and employees from the chart.
  orgdir::Store() = openChartDirectory;

  using orgsync::Department;
  using orgsync::Employee;
  if (auto r = table.Register("ListDepartments", [] { return orgchart::ListDepartments(); }); !r) return r;
  if (auto r = table.Register("GetDepartmentTree", [] { return orgchart::GetDepartmentTree(); }); !r) return r;
  if (auto r = table.Register("CreateDepartment", [](Department d) { return orgchart::CreateDepartment(d); }, {"dept"});
      !r) {
    return r;
  }
  if (auto r = table.Register("UpdateDepartment", [](Department d) { return orgchart::UpdateDepartment(d); }, {"dept"});
      !r) {
    return r;
  }
  if (auto r = table.Register("DeleteDepartment", [](std::string id) { return orgchart::DeleteDepartment(id); }, {"id"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "ListEmployees",
          [](std::string dept, bool activeOnly) { return orgchart::ListEmployees(dept, activeOnly); },
          {"departmentId", "activeOnly"});
      !r) {
    return r;
  }
  if (auto r = table.Register("CreateEmployee", [](Employee e) { return orgchart::CreateEmployee(e); }, {"emp"}); !r) {
    return r;
  }
  if (auto r = table.Register("UpdateEmployee", [](Employee e) { return orgchart::UpdateEmployee(e); }, {"emp"}); !r) {
    return r;
  }
  if (auto r = table.Register("DeactivateEmployee", [](std::string id) { return orgchart::DeactivateEmployee(id); },
                              {"id"});
      !r) {
    return r;
  }
  if (auto r = table.Register("ReactivateEmployee", [](std::string id) { return orgchart::ReactivateEmployee(id); },
                              {"id"});
      !r) {
    return r;
  }
  if (auto r = table.Register("FindEmployeeByEmail",
                              [](std::string email) { return orgchart::FindEmployeeByEmail(email); }, {"email"});
      !r) {
    return r;
  }
  return table.Register(
      "ImportEmployeesCSV",
      [](std::string text, std::string defaultDept) { return orgchart::ImportEmployeesCSV(text, defaultDept); },
      {"csvText", "defaultDeptId"});
}

}  // namespace deck::app
