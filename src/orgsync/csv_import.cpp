// Employees from pasted CSV text: each row creates an employee or updates the
// one with the same address; rows that cannot be applied are reported with
// their record number and the others go on.
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/strings.h"
#include "orgsync/csv.h"
#include "orgsync/orgsync.h"

namespace deck::orgsync {

namespace {

using OJ = nlohmann::ordered_json;

constexpr std::string_view kBareQuote = "bare \" in non-quoted-field";
constexpr std::string_view kStrayQuote = "extraneous or missing \" in quoted-field";

Error parseError(int start_line, int line, size_t column, std::string_view what) {
  if (start_line != line) {
    return Errorf("record on line %d; parse error on line %d, column %d: %s", start_line, line, column, what);
  }
  return Errorf("parse error on line %d, column %d: %s", line, column, what);
}

// Leading white space of a field, the line end included (a line of blanks is
// then one empty field).
size_t skipSpace(std::string_view line, size_t i) {
  while (i < line.size()) {
    DecodedRune r = DecodeRune(line, i);
    if (!IsSpace(r.rune)) break;
    i += r.size;
  }
  return i;
}

bool lineEnd(std::string_view line, size_t i) { return i >= line.size() || line[i] == '\n'; }

const std::vector<std::string> kDefaultColumns = {"email", "display_name", "department", "role"};

bool rowLooksLikeHeader(const std::vector<std::string>& record) {
  for (const auto& cell : record) {
    if (EqualFold(TrimSpace(cell), "email")) return true;
  }
  return false;
}

std::map<std::string, std::string> mapRow(const std::vector<std::string>& columns,
                                          const std::vector<std::string>& record) {
  std::map<std::string, std::string> row;
  for (size_t i = 0; i < columns.size(); ++i) row[columns[i]] = i < record.size() ? record[i] : "";
  return row;
}

std::string firstNonEmpty(std::string_view a, std::string_view b) { return std::string(a.empty() ? b : a); }

}  // namespace

std::string CSVReader::nextLine() {
  if (pos_ >= text_.size()) return "";
  size_t nl = text_.find('\n', pos_);
  std::string line(text_.substr(pos_, nl == std::string_view::npos ? std::string_view::npos : nl + 1 - pos_));
  pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
  if (line.size() >= 2 && line.ends_with("\r\n")) {
    line.erase(line.size() - 2);
    line += '\n';
  } else if (nl == std::string_view::npos && line.ends_with('\r')) {
    line.pop_back();  // a carriage return just before the end of the text
  }
  ++line_;
  return line;
}

Result<std::optional<std::vector<std::string>>> CSVReader::Read() {
  std::string line;
  do {
    line = nextLine();
    if (line.empty()) return std::optional<std::vector<std::string>>();
  } while (line == "\n");
  const int start = line_;

  std::vector<std::string> record;
  size_t i = 0;
  while (true) {
    i = skipSpace(line, i);
    std::string field;
    if (i >= line.size() || line[i] != '"') {
      size_t end = i;
      while (!lineEnd(line, end) && line[end] != ',') ++end;
      std::string_view cell = std::string_view(line).substr(i, end - i);
      if (size_t q = cell.find('"'); q != std::string_view::npos) {
        return Fail(parseError(start, line_, i + q + 1, kBareQuote));
      }
      record.emplace_back(cell);
      if (end < line.size() && line[end] == ',') {
        i = end + 1;
        continue;
      }
      return std::optional(std::move(record));
    }
    // A quoted field, possibly over several lines.
    ++i;
    while (true) {
      size_t q = line.find('"', i);
      if (q == std::string::npos) {
        field.append(line, i, std::string::npos);
        std::string more = nextLine();
        if (more.empty()) {
          size_t len = line.ends_with('\n') ? line.size() - 1 : line.size();
          return Fail(parseError(start, line_, len + 1, kStrayQuote));
        }
        line = std::move(more);
        i = 0;
        continue;
      }
      field.append(line, i, q - i);
      if (q + 1 < line.size() && line[q + 1] == '"') {
        field += '"';
        i = q + 2;
        continue;
      }
      if (q + 1 < line.size() && line[q + 1] == ',') {
        record.push_back(std::move(field));
        i = q + 2;
        break;
      }
      if (lineEnd(line, q + 1)) {
        record.push_back(std::move(field));
        return std::optional(std::move(record));
      }
      return Fail(parseError(start, line_, q + 1, kStrayQuote));
    }
  }
}

void to_json(OJ& j, const CSVImportError& e) {
  j = OJ{{"lineNumber", e.LineNumber}, {"email", e.Email}, {"reason", e.Reason}};
}

void to_json(OJ& j, const CSVImportResult& r) {
  j = OJ{{"created", r.Created}, {"updated", r.Updated}, {"skipped", r.Skipped}, {"errorRows", OJ::array()}};
  for (const auto& e : r.ErrorRows) j["errorRows"].push_back(e);
}

Result<std::string> Store::resolveDept(const std::string& cell, const std::string& default_dept) const {
  std::shared_lock lock(mu_);
  if (!cell.empty()) {
    if (departments_.contains(cell)) return cell;
    for (const auto& [id, d] : departments_) {
      if (EqualFold(d.Name, cell)) return id;
    }
    return Fail(Errorf("department %q not found", cell));
  }
  if (!default_dept.empty()) {
    if (departments_.contains(default_dept)) return default_dept;
    return Fail(Errorf("default department %q not found", default_dept));
  }
  return Fail(Error("department required (and no default set)"));
}

Result<CSVImportResult> Store::ImportEmployeesCSV(std::string_view text, const std::string& default_dept) {
  CSVImportResult result;
  CSVReader reader(text);
  std::vector<std::string> columns;
  int position = 0;
  while (true) {
    auto next = reader.Read();
    if (!next) return Fail(Errorf("csv parse: %w", next.error()));
    if (!*next) break;
    const std::vector<std::string>& record = **next;
    if (position == 0 && rowLooksLikeHeader(record)) {
      for (const auto& cell : record) columns.push_back(ToLower(TrimSpace(cell)));
      ++position;
      continue;
    }
    ++position;
    if (columns.empty()) columns = kDefaultColumns;
    auto row = mapRow(columns, record);
    std::string email(TrimSpace(row["email"]));
    auto fail = [&](std::string reason) { result.ErrorRows.push_back({position, email, std::move(reason)}); };
    if (email.empty()) {
      fail("missing email");
      continue;
    }
    std::string name = firstNonEmpty(TrimSpace(row["display_name"]), TrimSpace(row["name"]));
    std::string deptCell(TrimSpace(row["department"]));
    std::string role(TrimSpace(ToLower(row["role"])));
    auto dept = resolveDept(deptCell, default_dept);
    if (!dept) {
      fail(dept.error().message());
      continue;
    }
    if (role.empty()) role = kRoleEmployee;
    if (!isKnownRole(role)) {
      fail(Sprintf("unknown role %q", role));
      continue;
    }

    if (auto found = FindEmployeeByEmail(email)) {
      if (!found->Active) {
        if (auto r = ReactivateEmployee(found->ID); !r) {
          fail(r.error().message());
          continue;
        }
      }
      Employee change;
      change.ID = found->ID;
      change.DisplayName = name;
      change.DepartmentID = *dept;
      change.Role = role;
      if (auto r = UpdateEmployee(change); !r) {
        fail(r.error().message());
        continue;
      }
      ++result.Updated;
      continue;
    }
    Employee fresh;
    fresh.Email = email;
    fresh.DisplayName = name;
    fresh.DepartmentID = *dept;
    fresh.Role = role;
    if (auto r = CreateEmployee(fresh); !r) {
      fail(r.error().message());
      continue;
    }
    ++result.Created;
  }
  if (result.Created == 0 && result.Updated == 0 && result.ErrorRows.empty()) result.Skipped = 1;
  return result;
}

}  // namespace deck::orgsync
