#include <algorithm>
#include <charconv>
#include <deque>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "orgsync/orgsync.h"

namespace deck::orgsync {

namespace {

using OJ = nlohmann::ordered_json;

constexpr std::string_view kFileName = "orgsync.json";

bool blank(std::string_view s) { return TrimSpace(s).empty(); }

std::string stringAt(const OJ& j, std::string_view key) {
  const OJ* v = json::MemberValue(j, key);
  if (v == nullptr) return "";
  if (!v->is_string()) throw std::invalid_argument(Sprintf("field %q: not a string", key));
  return v->get<std::string>();
}

Time timeAt(const OJ& j, std::string_view key) {
  std::string text = stringAt(j, key);
  if (text.empty() && json::MemberValue(j, key) == nullptr) return Time();
  auto t = ParseRFC3339(text);
  if (!t) throw std::invalid_argument(Sprintf("field %q: %s", key, t.error().message()));
  return *t;
}

// The number after the last "_" of an id, when it is all digits.
std::optional<uint64_t> idNumber(std::string_view id) {
  auto us = id.rfind('_');
  if (us == std::string_view::npos || us + 1 >= id.size()) return std::nullopt;
  std::string_view digits = id.substr(us + 1);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

const std::vector<std::string_view>& KnownRoles() {
  static const std::vector<std::string_view> roles = {kRoleEmployee,  kRoleTeamLead,   kRoleDeptAdmin,
                                                      kRoleITAdmin, kRoleCompliance, kRoleFinance};
  return roles;
}

bool isKnownRole(std::string_view role) {
  const auto& roles = KnownRoles();
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

void to_json(OJ& j, const Department& d) {
  j = OJ::object();
  j["id"] = d.ID;
  j["parentId"] = d.ParentID;
  j["name"] = d.Name;
  j["costCenter"] = d.CostCenter;
  j["createdAt"] = FormatRFC3339Nano(d.CreatedAt);
  j["updatedAt"] = FormatRFC3339Nano(d.UpdatedAt);
}

void from_json(const OJ& j, Department& d) {
  if (!j.is_object()) throw std::invalid_argument("department: not an object");
  d.ID = stringAt(j, "id");
  d.ParentID = stringAt(j, "parentId");
  d.Name = stringAt(j, "name");
  d.CostCenter = stringAt(j, "costCenter");
  d.CreatedAt = timeAt(j, "createdAt");
  d.UpdatedAt = timeAt(j, "updatedAt");
}

void to_json(OJ& j, const Employee& e) {
  j = OJ::object();
  j["id"] = e.ID;
  if (!e.SSOSubject.empty()) j["ssoSubject"] = e.SSOSubject;
  j["email"] = e.Email;
  j["displayName"] = e.DisplayName;
  j["departmentId"] = e.DepartmentID;
  j["role"] = e.Role;
  if (!e.ManagerID.empty()) j["managerId"] = e.ManagerID;
  j["active"] = e.Active;
  j["createdAt"] = FormatRFC3339Nano(e.CreatedAt);
  j["updatedAt"] = FormatRFC3339Nano(e.UpdatedAt);
}

void from_json(const OJ& j, Employee& e) {
  if (!j.is_object()) throw std::invalid_argument("employee: not an object");
  e.ID = stringAt(j, "id");
  e.SSOSubject = stringAt(j, "ssoSubject");
  e.Email = stringAt(j, "email");
  e.DisplayName = stringAt(j, "displayName");
  e.DepartmentID = stringAt(j, "departmentId");
  e.Role = stringAt(j, "role");
  e.ManagerID = stringAt(j, "managerId");
  if (const OJ* a = json::MemberValue(j, "active")) {
    if (!a->is_boolean()) throw std::invalid_argument("field \"active\": not a boolean");
    e.Active = a->get<bool>();
  }
  e.CreatedAt = timeAt(j, "createdAt");
  e.UpdatedAt = timeAt(j, "updatedAt");
}

void to_json(OJ& j, const TreeNode& n) {
  j = OJ::object();
  j["department"] = n.Department;
  j["children"] = OJ::array();
  for (const auto& c : n.Children) j["children"].push_back(c);
  j["employeeCount"] = n.EmployeeCount;
}

Store::Store(std::string path, const Clock* clock) : path_(std::move(path)), clock_(clock) {}

Time Store::now() const { return clock_->Now().Local(); }

std::string Store::nextID(std::string_view prefix) {
  ++idCounter_;
  return std::string(prefix) + "_" + std::to_string(idCounter_);
}

Result<std::unique_ptr<Store>> NewStore(const std::string& folder, const Clock& clock) {
  if (auto r = MkdirAll(folder, 0755); !r) return Fail(Errorf("orgsync: ensure app dir: %w", r.error()));
  auto store = std::make_unique<Store>(JoinPath(folder, kFileName), &clock);
  if (auto r = store->load(); !r) return Fail(r.error());
  return store;
}

Result<void> Store::load() {
  auto data = ReadFile(path_);
  if (!data) {
    if (data.error().Is(ErrNotExist())) return {};
    return Fail(Errorf("orgsync: read: %w", data.error()));
  }
  auto doc = json::Unmarshal(*data);
  if (!doc) return Fail(Errorf("orgsync: decode: %w", doc.error()));
  std::map<std::string, Department> depts;
  std::map<std::string, Employee> emps;
  uint64_t counter = 0;
  try {
    if (!doc->is_object()) throw std::invalid_argument("not an object");
    if (const OJ* d = json::MemberValue(*doc, "departments")) {
      if (!d->is_object()) throw std::invalid_argument("\"departments\": not an object");
      for (auto it = d->begin(); it != d->end(); ++it) {
        Department rec = it.value().get<Department>();
        if (rec.ID.empty()) rec.ID = it.key();
        depts[it.key()] = std::move(rec);
      }
    }
    if (const OJ* e = json::MemberValue(*doc, "employees")) {
      if (!e->is_object()) throw std::invalid_argument("\"employees\": not an object");
      for (auto it = e->begin(); it != e->end(); ++it) {
        Employee rec = it.value().get<Employee>();
        if (rec.ID.empty()) rec.ID = it.key();
        emps[it.key()] = std::move(rec);
      }
    }
    if (const OJ* c = json::MemberValue(*doc, "counter")) {
      if (!c->is_number_unsigned()) throw std::invalid_argument("\"counter\": not an unsigned integer");
      counter = c->get<uint64_t>();
    }
  } catch (const std::exception& ex) {
    return Fail(Errorf("orgsync: decode: %w", Error(ex.what())));
  }

  // A file edited by hand may link departments in a ring; walking one would
  // never end, so such a file is refused as it stands.
  std::set<std::string> clear;  // departments known to reach a root or a missing parent
  for (const auto& [id, _] : depts) {
    std::set<std::string> path;
    std::string cur = id;
    while (!cur.empty() && !clear.contains(cur)) {
      if (!path.insert(cur).second) return Fail(Errorf("orgsync: parent links form a cycle at %q", cur));
      auto it = depts.find(cur);
      if (it == depts.end()) break;
      cur = it->second.ParentID;
    }
    clear.insert(path.begin(), path.end());
  }

  // Nor may a counter below a number in use hand that number out again.
  auto raise = [&counter](std::string_view id) {
    if (auto n = idNumber(id); n && *n > counter) counter = *n;
  };
  for (const auto& [id, d] : depts) raise(id), raise(d.ID);
  for (const auto& [id, e] : emps) raise(id), raise(e.ID);

  std::unique_lock lock(mu_);
  departments_ = std::move(depts);
  employees_ = std::move(emps);
  idCounter_ = counter;
  return {};
}

Result<void> Store::saveLocked() {
  OJ doc = OJ::object();
  doc["departments"] = OJ::object();
  for (const auto& [id, d] : departments_) doc["departments"][id] = d;
  doc["employees"] = OJ::object();
  for (const auto& [id, e] : employees_) doc["employees"][id] = e;
  doc["counter"] = idCounter_;
  // Replaced in one step, so a crash mid-save leaves the previous chart whole.
  return atomicfile::WriteFile(path_, json::Marshal(doc), 0600);
}

Result<Department> Store::CreateDepartment(const Department& in) {
  if (blank(in.Name)) return Fail(Error("department name required"));
  std::unique_lock lock(mu_);
  if (!in.ParentID.empty() && !departments_.contains(in.ParentID)) {
    return Fail(Errorf("parent department %q not found", in.ParentID));
  }
  Department d;
  d.ID = nextID("dept");
  d.ParentID = in.ParentID;
  d.Name = in.Name;
  d.CostCenter = in.CostCenter.empty() ? d.ID : in.CostCenter;
  d.CreatedAt = d.UpdatedAt = now();
  departments_[d.ID] = d;
  if (auto r = saveLocked(); !r) {
    departments_.erase(d.ID);
    return Fail(r.error());
  }
  return d;
}

Result<Department> Store::UpdateDepartment(const Department& in) {
  std::unique_lock lock(mu_);
  auto it = departments_.find(in.ID);
  if (it == departments_.end()) return Fail(Errorf("department %q not found", in.ID));
  Department& d = it->second;
  if (in.ParentID != d.ParentID && !in.ParentID.empty()) {
    // The links form no ring (checked on load and kept so), so the walk ends.
    std::string cur = in.ParentID;
    while (!cur.empty()) {
      if (cur == in.ID) return Fail(Errorf("cycle detected — cannot reparent %q under itself", in.ID));
      auto up = departments_.find(cur);
      if (up == departments_.end()) return Fail(Errorf("ancestor %q not found", cur));
      cur = up->second.ParentID;
    }
  }
  if (!blank(in.Name)) d.Name = in.Name;
  if (!blank(in.CostCenter)) d.CostCenter = in.CostCenter;
  if (in.ParentID != d.ParentID) d.ParentID = in.ParentID;
  d.UpdatedAt = now();
  if (auto r = saveLocked(); !r) return Fail(r.error());
  return d;
}

Result<void> Store::DeleteDepartment(const std::string& id) {
  std::unique_lock lock(mu_);
  if (!departments_.contains(id)) return Fail(Errorf("department %q not found", id));
  for (const auto& [cid, c] : departments_) {
    if (c.ParentID == id) {
      return Fail(Errorf("department %q has child department %q — reassign or delete children first", id, cid));
    }
  }
  for (const auto& [eid, e] : employees_) {
    if (e.DepartmentID == id) return Fail(Errorf("department %q has employee %q — reassign first", id, eid));
  }
  departments_.erase(id);
  return saveLocked();
}

std::vector<Department> Store::ListDepartments() const {
  std::shared_lock lock(mu_);
  std::vector<Department> out;
  out.reserve(departments_.size());
  for (const auto& [_, d] : departments_) out.push_back(d);
  std::stable_sort(out.begin(), out.end(), [](const Department& a, const Department& b) { return a.Name < b.Name; });
  return out;
}

std::vector<TreeNode> Store::Tree() const {
  std::shared_lock lock(mu_);
  std::map<std::string, std::vector<const Department*>> byParent;
  for (const auto& [_, d] : departments_) byParent[d.ParentID].push_back(&d);
  std::map<std::string, int> counts;
  for (const auto& [_, e] : employees_) ++counts[e.DepartmentID];
  auto build = [&](auto& self, const std::string& parent) -> std::vector<TreeNode> {
    std::vector<TreeNode> nodes;
    auto group = byParent.find(parent);
    if (group == byParent.end()) return nodes;
    std::vector<const Department*> kids = group->second;
    std::stable_sort(kids.begin(), kids.end(), [](const Department* a, const Department* b) { return a->Name < b->Name; });
    for (const Department* d : kids) {
      TreeNode n;
      n.Department = *d;
      n.Children = self(self, d->ID);
      auto c = counts.find(d->ID);
      n.EmployeeCount = c == counts.end() ? 0 : c->second;
      nodes.push_back(std::move(n));
    }
    return nodes;
  };
  return build(build, "");
}

std::vector<std::string> Store::DescendantIDs(const std::string& id) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out{id};
  std::deque<std::string> queue{id};
  std::set<std::string> seen{id};
  while (!queue.empty()) {
    std::string cur = queue.front();
    queue.pop_front();
    for (const auto& [cid, c] : departments_) {
      if (c.ParentID == cur && seen.insert(cid).second) {
        out.push_back(cid);
        queue.push_back(cid);
      }
    }
  }
  return out;
}

Result<Employee> Store::CreateEmployee(const Employee& in) {
  if (blank(in.Email)) return Fail(Error("employee email required"));
  std::unique_lock lock(mu_);
  if (in.DepartmentID.empty()) return Fail(Error("departmentId required"));
  if (!departments_.contains(in.DepartmentID)) return Fail(Errorf("department %q not found", in.DepartmentID));
  for (const auto& [eid, e] : employees_) {
    if (EqualFold(e.Email, in.Email)) return Fail(Errorf("email %q already registered as employee %q", in.Email, eid));
  }
  Employee e;
  e.ID = nextID("emp");
  e.SSOSubject = in.SSOSubject;
  e.Email = in.Email;
  e.DisplayName = in.DisplayName;
  e.DepartmentID = in.DepartmentID;
  e.Role = in.Role.empty() ? std::string(kRoleEmployee) : in.Role;
  e.ManagerID = in.ManagerID;
  e.Active = true;
  e.CreatedAt = e.UpdatedAt = now();
  employees_[e.ID] = e;
  if (auto r = saveLocked(); !r) {
    employees_.erase(e.ID);
    return Fail(r.error());
  }
  return e;
}

Result<Employee> Store::UpdateEmployee(const Employee& in) {
  std::unique_lock lock(mu_);
  auto it = employees_.find(in.ID);
  if (it == employees_.end()) return Fail(Errorf("employee %q not found", in.ID));
  Employee& e = it->second;
  if (!in.DepartmentID.empty()) {
    if (!departments_.contains(in.DepartmentID)) return Fail(Errorf("department %q not found", in.DepartmentID));
    e.DepartmentID = in.DepartmentID;
  }
  if (!blank(in.DisplayName)) e.DisplayName = in.DisplayName;
  if (!in.Role.empty()) e.Role = in.Role;
  if (!in.ManagerID.empty()) e.ManagerID = in.ManagerID;
  if (!in.SSOSubject.empty() && e.SSOSubject.empty()) e.SSOSubject = in.SSOSubject;
  e.UpdatedAt = now();
  if (auto r = saveLocked(); !r) return Fail(r.error());
  return e;
}

Result<void> Store::DeactivateEmployee(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = employees_.find(id);
  if (it == employees_.end()) return Fail(Errorf("employee %q not found", id));
  it->second.Active = false;
  it->second.UpdatedAt = now();
  return saveLocked();
}

Result<void> Store::ReactivateEmployee(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = employees_.find(id);
  if (it == employees_.end()) return Fail(Errorf("employee %q not found", id));
  if (it->second.Active) return {};
  it->second.Active = true;
  it->second.UpdatedAt = now();
  return saveLocked();
}

std::optional<Employee> Store::FindEmployeeBySSO(const std::string& subject) const {
  if (subject.empty()) return std::nullopt;
  std::shared_lock lock(mu_);
  for (const auto& [_, e] : employees_) {
    if (e.SSOSubject == subject) return e;
  }
  return std::nullopt;
}

std::optional<Employee> Store::FindEmployeeByEmail(const std::string& email) const {
  if (email.empty()) return std::nullopt;
  std::shared_lock lock(mu_);
  for (const auto& [_, e] : employees_) {
    if (EqualFold(e.Email, email)) return e;
  }
  return std::nullopt;
}

std::vector<Employee> Store::ListEmployees(const std::string& department_id, bool active_only) const {
  std::shared_lock lock(mu_);
  std::vector<Employee> out;
  for (const auto& [_, e] : employees_) {
    if (active_only && !e.Active) continue;
    if (!department_id.empty() && e.DepartmentID != department_id) continue;
    out.push_back(e);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Employee& a, const Employee& b) { return a.DisplayName < b.DisplayName; });
  return out;
}

}  // namespace deck::orgsync
