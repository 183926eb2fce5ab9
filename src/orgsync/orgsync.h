// The organisation chart: departments as a tree and the employees in them,
// kept for chargeback by cost centre and for tying a signed-in subject to an
// employee. The whole chart lives in memory and every change rewrites
// `orgsync.json` in the data folder; employees can also be imported from
// CSV text (csv_import.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace deck::orgsync {

using Role = std::string;

inline constexpr std::string_view kRoleEmployee = "employee";
inline constexpr std::string_view kRoleTeamLead = "team_lead";
inline constexpr std::string_view kRoleDeptAdmin = "dept_admin";
inline constexpr std::string_view kRoleITAdmin = "it_admin";
inline constexpr std::string_view kRoleCompliance = "compliance";
inline constexpr std::string_view kRoleFinance = "finance";

// The six roles in the order the console offers them.
const std::vector<std::string_view>& KnownRoles();
bool isKnownRole(std::string_view role);

struct Department {
  std::string ID{};          // "dept_<n>", given by the store
  std::string ParentID{};    // empty for a root
  std::string Name{};        // stored as given; need not be unique
  std::string CostCenter{};  // the department's own id when none was given
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct Employee {
  std::string ID{};  // "emp_<n>", given by the store
  std::string SSOSubject{};  // bound once, never replaced or cleared
  std::string Email{};       // unique ignoring case; fixed after creation
  std::string DisplayName{};
  std::string DepartmentID{};
  orgsync::Role Role{};
  std::string ManagerID{};  // kept as given, not checked
  bool Active = false;
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct TreeNode {
  orgsync::Department Department;
  std::vector<TreeNode> Children;  // empty for a leaf, never null
  int EmployeeCount = 0;           // this department's own employees, active or not
};

struct CSVImportError {
  int LineNumber = 0;  // the record's position, from 1, the header included
  std::string Email;
  std::string Reason;
};

struct CSVImportResult {
  int Created = 0;
  int Updated = 0;
  int Skipped = 0;  // 1 when the text applied nothing and reported nothing
  std::vector<CSVImportError> ErrorRows;
};

// The file's and the page's JSON forms. Times are RFC 3339 with the fraction
// trimmed; "ssoSubject" and "managerId" are left out when empty.
void to_json(nlohmann::ordered_json& j, const Department& d);
void from_json(const nlohmann::ordered_json& j, Department& d);
void to_json(nlohmann::ordered_json& j, const Employee& e);
void from_json(const nlohmann::ordered_json& j, Employee& e);
void to_json(nlohmann::ordered_json& j, const TreeNode& n);
void to_json(nlohmann::ordered_json& j, const CSVImportError& e);
void to_json(nlohmann::ordered_json& j, const CSVImportResult& r);

class Store {
 public:
  // Use NewStore.
  Store(std::string path, const Clock* clock);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Result<Department> CreateDepartment(const Department& d);
  Result<Department> UpdateDepartment(const Department& d);
  Result<void> DeleteDepartment(const std::string& id);
  // Sorted by name (byte order).
  std::vector<Department> ListDepartments() const;
  std::vector<TreeNode> Tree() const;
  // The id itself, then everything below it, breadth first.
  std::vector<std::string> DescendantIDs(const std::string& id) const;

  Result<Employee> CreateEmployee(const Employee& e);
  // Merges the given record into the stored one; empty values clear nothing.
  Result<Employee> UpdateEmployee(const Employee& e);
  Result<void> DeactivateEmployee(const std::string& id);
  Result<void> ReactivateEmployee(const std::string& id);
  std::optional<Employee> FindEmployeeBySSO(const std::string& subject) const;
  std::optional<Employee> FindEmployeeByEmail(const std::string& email) const;
  // An empty department id lists every department's; sorted by display name.
  std::vector<Employee> ListEmployees(const std::string& department_id, bool active_only) const;

  // Creates and updates employees from CSV text; rows that cannot be applied
  // are reported and the rest go on. Fails only when the text cannot be read.
  Result<CSVImportResult> ImportEmployeesCSV(std::string_view text, const std::string& default_dept);

  const std::string& path() const { return path_; }

 private:
  friend Result<std::unique_ptr<Store>> NewStore(const std::string& folder, const Clock& clock);
  Result<void> load();
  Result<void> saveLocked();
  std::string nextID(std::string_view prefix);
  Time now() const;
  Result<std::string> resolveDept(const std::string& cell, const std::string& default_dept) const;

  mutable std::shared_mutex mu_;
  std::string path_;
  const Clock* clock_;
  std::map<std::string, Department> departments_;
  std::map<std::string, Employee> employees_;
  uint64_t idCounter_ = 0;
};

// The store over `orgsync.json` in folder, creating the folder.
Result<std::unique_ptr<Store>> NewStore(const std::string& folder, const Clock& clock = SystemClock());

}  // namespace deck::orgsync
