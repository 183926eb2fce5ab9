// The organisation directory as the chargeback report reads it: departments
// with their cost centres and the employees' names. The directory belongs to
// the hub console; until it is installed the report carries no names.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace deck::app::orgdir {

struct Department {
  std::string ID;
  std::string Name;
  std::string CostCenter;
};

struct Employee {
  std::string ID;
  std::string Email;
  std::string DisplayName;
};

class Directory {
 public:
  virtual ~Directory() = default;
  // Sorted by name.
  virtual std::vector<Department> ListDepartments() = 0;
  // Sorted by display name; an empty filter and false give every employee.
  virtual std::vector<Employee> ListEmployees(const std::string& department_id, bool active_only) = 0;
};

// Opens the directory on first use (the opener keeps it); its error when it
// cannot be opened. Unset while there is no directory in this build.
using Opener = std::function<Result<Directory*>()>;
Opener& Store();

}  // namespace deck::app::orgdir
