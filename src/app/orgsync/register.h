// The organisation chart's front-end methods, the one chart store of the
// process (created on first use), and what the sign-in flow and the
// chargeback report take from it.
#pragma once

#include <string>
#include <vector>

#include "app/bindings.h"
#include "orgsync/orgsync.h"

namespace deck::app {

// Registers the methods and points the chargeback report's directory at the chart.
Result<void> RegisterOrgSyncBindings(bind::BindingTable& table);

// The process's one chart over orgsync.json in the data folder, created under
// the container's lock on first use; a failed creation is not remembered, so
// the next call tries again.
Result<orgsync::Store*> orgsyncStore();

// Ties a signed-in subject to the employee with that e-mail address; the
// first subject bound to an employee stays. Nothing to do (no error) without
// a subject, an address or such an employee.
Result<void> bindSignedInEmployee(const std::string& subject, const std::string& email);

namespace orgchart {

// Front-end methods, callable directly by tests.
Result<std::vector<orgsync::Department>> ListDepartments();
Result<std::vector<orgsync::TreeNode>> GetDepartmentTree();
Result<orgsync::Department> CreateDepartment(const orgsync::Department& d);
Result<orgsync::Department> UpdateDepartment(const orgsync::Department& d);
Result<void> DeleteDepartment(const std::string& id);
Result<std::vector<orgsync::Employee>> ListEmployees(const std::string& departmentId, bool activeOnly);
Result<orgsync::Employee> CreateEmployee(const orgsync::Employee& e);
Result<orgsync::Employee> UpdateEmployee(const orgsync::Employee& e);
Result<void> DeactivateEmployee(const std::string& id);
Result<void> ReactivateEmployee(const std::string& id);
Result<orgsync::Employee> FindEmployeeByEmail(const std::string& email);
Result<orgsync::CSVImportResult> ImportEmployeesCSV(const std::string& text, const std::string& defaultDepartmentId);

}  // namespace orgchart

}  // namespace deck::app
