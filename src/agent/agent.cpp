/*
 * Validates agent profiles, turns them into rows of the agents table and JSON for the page, and
 * reads them back. A write first checks its input, then encodes lists and permissions as JSON text
 * and runs one statement; creating and updating end by reading the row again, so the caller gets
 * what was stored. Reads of profiles share one select list and one row scanner, which tolerates
 * damaged columns and translates old policy names. The decoders for page input fill plain or
 * optional fields through the same helper, and in an update an absent field means "leave alone".
 */
#include "agent/agent.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace deck::agent {
namespace {

using OJ = nlohmann::ordered_json;

constexpr std::array<std::string_view, 4> kPeriods = {"daily", "weekly", "monthly", "total"};
// Current names only: older ones must go through translatePolicy before they are checked against
// this list.
constexpr std::array<std::string_view, 3> kPolicies = {"pause", "notify_only", "degrade"};

// Policy names of earlier versions, still found in old rows and old pages.
const std::unordered_map<std::string_view, std::string_view>& legacyPolicies() {
  static const std::unordered_map<std::string_view, std::string_view> table = {
      {"soft_warn", "notify_only"}, {"hard_stop", "pause"}, {"approval", "pause"}};
  return table;
}

// A name not in the table comes back unchanged, so the caller still has to check it: "soft_warn"
// gives "notify_only", "bogus" stays "bogus".
std::string translatePolicy(std::string_view policy) {
  auto it = legacyPolicies().find(policy);
  return std::string(it == legacyPolicies().end() ? policy : it->second);
}

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Every read uses this select list, in this order (see scanProfileRows).
constexpr std::string_view kSelect =
    "SELECT id, name, icon, tags, tool_type, model_id, system_prompt, mcp_servers, permissions, "
    "budget_limit_tokens, budget_limit_currency, budget_period, budget_policy, project_id, status, "
    "config_dir, work_dir, created_at, updated_at FROM agents";

std::string listJSON(const std::vector<std::string>& v) {
  // Starting from an array value makes an empty list "[]"; a default-constructed value would be
  // written as null.
  OJ arr = OJ::array();
  for (const auto& s : v) arr.push_back(s);
  return json::Marshal(arr, {.indent = ""});
}

std::string permissionsJSON(const Permissions& p) {
  OJ j;
  to_json(j, p);
  return json::Marshal(j, {.indent = ""});
}

std::vector<std::string> decodeList(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  // With exceptions off, bad text parses to a discarded value, which is not an array and so falls
  // out at the next check.
  OJ j = OJ::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& v : j) {
    // Elements of other types are skipped and the rest kept: ["a",1,"b"] reads as a, b.
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Used for columns where "not set" is stored as NULL instead of an empty string.
std::optional<std::string> nullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Text that is not RFC 3339 gives the zero Time, so a bad timestamp does not make the whole row
// unreadable.
Time parseTime(const std::string& text) {
  auto t = ParseRFC3339(text);
  return t ? *t : Time();
}

template <class T>
void take(const OJ& j, std::string_view key, T& out) {
  // When there is no value, out keeps what it had, which is why the decoders reset their target
  // first.
  if (const OJ* v = json::MemberValue(j, key)) out = v->get<T>();
}

template <class T>
void take(const OJ& j, std::string_view key, std::optional<T>& out) {
  // Overload resolution prefers this more specialised form for optional fields. It reads a plain
  // T, so the optional stays empty unless the page sent a value; updates rely on that to tell
  // "absent" from "empty".
  if (const OJ* v = json::MemberValue(j, key)) out = v->get<T>();
}

void requireObject(const OJ& j) {
  // A null document passes, while an array, string or number throws the same kind of error as a
  // member of the wrong type.
  if (!j.is_object() && !j.is_null()) {
    throw nlohmann::ordered_json::type_error::create(302, "want object, got " + std::string(j.type_name()), &j);
  }
}

}  // namespace

bool IsValid(std::string_view tool_type) { return oneOf(kToolTypes, tool_type); }

// Since an empty argument takes its default, a caller can check one half alone by passing "" for
// the other. For example ("", "hard_stop") gives {"monthly", "pause"}.
Result<std::pair<std::string, std::string>> NormalizeBudget(std::string_view period, std::string_view policy) {
  std::string p = period.empty() ? "monthly" : std::string(period);
  if (!oneOf(kPeriods, p)) return Fail(Errorf("invalid budget period: %q", p));
  std::string pol = policy.empty() ? "pause" : translatePolicy(policy);
  if (!oneOf(kPolicies, pol)) return Fail(Errorf("invalid budget policy: %q", pol));
  return std::pair{std::move(p), std::move(pol)};
}

// Maps each denied permission to the tool names it covers; the default, with nothing allowed,
// lists all seven.
std::vector<std::string> Permissions::DisallowedTools() const {
  std::vector<std::string> out;
  if (!allowShell) out.push_back("Bash");
  if (!allowFiles) {
    for (const char* t : {"Edit", "MultiEdit", "Write", "NotebookEdit"}) out.push_back(t);
  }
  if (!allowNetwork) {
    for (const char* t : {"WebFetch", "WebSearch"}) out.push_back(t);
  }
  return out;
}

void to_json(OJ& j, const Permissions& p) {
  // The insertion order here is also the key order of the text stored in the permissions column.
  j = OJ::object();
  j["allowShell"] = p.allowShell;
  j["allowFiles"] = p.allowFiles;
  j["allowNetwork"] = p.allowNetwork;
}

void from_json(const OJ& j, Permissions& p) {
  requireObject(j);
  // Resets first, so a key left out means "not allowed" even when p held something before.
  p = Permissions{};
  take(j, "allowShell", p.allowShell);
  take(j, "allowFiles", p.allowFiles);
  take(j, "allowNetwork", p.allowNetwork);
}

void to_json(OJ& j, const Profile& p) {
  j = OJ::object();
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["icon"] = p.Icon;
  j["tags"] = p.Tags;
  j["toolType"] = p.Type;
  j["modelId"] = p.ModelID;
  j["systemPrompt"] = p.SystemPrompt;
  j["mcpServers"] = p.MCPServers;
  to_json(j["permissions"], p.Permissions);
  if (!p.ProjectID.empty()) j["projectId"] = p.ProjectID;
  j["status"] = p.Status;
  if (!p.ConfigDir.empty()) j["configDir"] = p.ConfigDir;
  if (!p.WorkDir.empty()) j["workDir"] = p.WorkDir;
  j["createdAt"] = FormatRFC3339Nano(p.CreatedAt);
  j["updatedAt"] = FormatRFC3339Nano(p.UpdatedAt);
  // Tests presence, not value: a limit of 0 is still sent, and only an unset one is left out.
  if (p.BudgetLimitTokens) j["budgetLimitTokens"] = *p.BudgetLimitTokens;
  if (p.BudgetLimitCurrency) j["budgetLimitCurrency"] = *p.BudgetLimitCurrency;
  j["budgetPeriod"] = p.BudgetPeriod;
  j["budgetPolicy"] = p.BudgetPolicy;
}

// The members creating and updating share; take() fills plain fields and
// optional ones alike.
template <class P>
void takeShared(const OJ& j, P& p) {
  take(j, "name", p.Name);
  take(j, "icon", p.Icon);
  take(j, "tags", p.Tags);
  take(j, "modelId", p.ModelID);
  take(j, "systemPrompt", p.SystemPrompt);
  take(j, "mcpServers", p.MCPServers);
  take(j, "permissions", p.Permissions);
  take(j, "projectId", p.ProjectID);
  take(j, "workDir", p.WorkDir);
  take(j, "budgetLimitTokens", p.BudgetLimitTokens);
  take(j, "budgetLimitCurrency", p.BudgetLimitCurrency);
  take(j, "budgetPeriod", p.BudgetPeriod);
  take(j, "budgetPolicy", p.BudgetPolicy);
}

void from_json(const OJ& j, CreateParams& p) {
  requireObject(j);
  // A status in the input is not read; Create gives new rows their status itself.
  p = CreateParams{};
  takeShared(j, p);
  take(j, "toolType", p.Type);
}

void from_json(const OJ& j, UpdateParams& p) {
  requireObject(j);
  // A toolType in the input is ignored, which keeps the tool type fixed after creation.
  p = UpdateParams{};
  takeShared(j, p);
  take(j, "status", p.Status);
}

void from_json(const OJ& j, ListFilter& f) {
  requireObject(j);
  f = ListFilter{};
  take(j, "status", f.Status);
  take(j, "toolType", f.Type);
  take(j, "projectId", f.ProjectID);
  take(j, "tag", f.Tag);
}

Result<void> validateWorkDir(const std::string& dir) {
  // An empty path means no work folder and is accepted, which lets an update clear the field.
  if (dir.empty()) return {};
  struct stat st {};
  // c_str() ends at the first NUL, so stat would look at a shorter path than the one given and
  // could accept it. Such a path is reported as EINVAL.
  if (dir.find('\0') != std::string::npos) {
    return Fail(Errorf("workDir %q: %w", dir, ErrnoError("stat " + dir, EINVAL)));
  }
  if (::stat(dir.c_str(), &st) != 0) {
    return Fail(Errorf("workDir %q: %w", dir, ErrnoError("stat " + dir, errno)));
  }
  // stat follows symbolic links, so a link to a directory passes.
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("workDir %q is not a directory", dir));
  return {};
}

// The indexes 0 to 18 are positions in kSelect. A column inserted in the middle there shifts all
// that follow it here; one added at the end takes 19.
Result<Profile> scanProfileRows(const db::Rows& r) {
  Profile p;
  p.ID = r.Text(0);
  p.Name = r.Text(1);
  p.Icon = r.Text(2);
  // Damaged JSON in a column reads as its empty value rather than hiding the profile.
  p.Tags = decodeList(r.Text(3));
  p.Type = r.Text(4);
  p.ModelID = r.Text(5);
  p.SystemPrompt = r.Text(6);
  p.MCPServers = decodeList(r.Text(7));
  if (std::string perms = r.Text(8); !perms.empty()) {
    OJ j = OJ::parse(perms, nullptr, false);
    // Empty, unparsable or non-object text leaves the default, in which nothing is allowed.
    if (j.is_object()) {
      try {
        from_json(j, p.Permissions);
      } catch (const std::exception&) {
        // The decoder may have set some members before it threw. With
        // {"allowShell":true,"allowFiles":"x"} the shell flag is already true, so the whole struct
        // is reset to avoid granting half of a damaged value.
        p.Permissions = Permissions{};
      }
    }
  }
  p.BudgetLimitTokens = r.NullInt(9);
  p.BudgetLimitCurrency = r.NullFloat(10);
  p.BudgetPeriod = r.Text(11);
  // Old names are translated on reading, so rows that still hold them need no rewriting.
  p.BudgetPolicy = translatePolicy(r.Text(12));
  p.ProjectID = r.Text(13);
  p.Status = r.Text(14);
  p.ConfigDir = r.Text(15);
  p.WorkDir = r.Text(16);
  p.CreatedAt = parseTime(r.Text(17));
  p.UpdatedAt = parseTime(r.Text(18));
  return p;
}

Result<Profile> scanProfile(Result<db::Rows> row) {
  if (!row) {
    // Separates "no such row" from a failed query; the latter keeps its cause in the message.
    if (row.error().Is(db::ErrNoRows())) return Fail("agent not found");
    return Fail(Errorf("scan agent: %w", row.error()));
  }
  return scanProfileRows(*row);
}

// The clock is kept as a pointer, so it must outlive the store.
Store::Store(std::shared_ptr<db::DB> database, const Clock& clock) : db_(std::move(database)), clock_(&clock) {}

// Whole seconds in UTC: the texts then sort in time order, which List relies on when it orders by
// created_at.
std::string Store::now() const { return FormatRFC3339(clock_->Now().UTC()); }

// All checks come before the insert, so refused input leaves no row. When several things are
// wrong, the order of the checks decides which message the caller sees.
Result<Profile> Store::Create(const CreateParams& p) {
  if (p.Name.empty()) return Fail("agent name is required");
  if (!IsValid(p.Type)) return Fail(Errorf("invalid tool type: %q", p.Type));
  if (p.ModelID.empty()) return Fail("model ID is required");
  std::string id = NewUUIDv4();
  auto budget = NormalizeBudget(p.BudgetPeriod, p.BudgetPolicy);
  if (!budget) return Fail(budget.error());
  if (auto r = validateWorkDir(p.WorkDir); !r) return Fail(r.error());

  std::string icon = p.Icon.empty() ? std::string(kDefaultIcon) : p.Icon;
  std::string tags = listJSON(p.Tags);
  std::string mcp = listJSON(p.MCPServers);
  std::string perms = permissionsJSON(p.Permissions);
  // Taken once, so created_at and updated_at of a new row are equal.
  std::string at = now();
  // The values follow this statement's own column order, which has work_dir before status, unlike
  // kSelect. config_dir is left out and is filled later through SetConfigDir.
  auto ins = db_->ExecWrite(
      "INSERT INTO agents (id, name, icon, tags, tool_type, model_id, system_prompt, mcp_servers, permissions, "
      "budget_limit_tokens, budget_limit_currency, budget_period, budget_policy, project_id, work_dir, status, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      id, p.Name, icon, tags, p.Type, p.ModelID, p.SystemPrompt, mcp, perms, p.BudgetLimitTokens,
      p.BudgetLimitCurrency, budget->first, budget->second, nullIfEmpty(p.ProjectID), nullIfEmpty(p.WorkDir),
      kStatusCreated, at, at);
  if (!ins) return Fail(Errorf("insert agent: %w", ins.error()));
  return Get(id);
}

Result<Profile> Store::Get(const std::string& id) {
  return scanProfile(db_->Conn().QueryRow(std::string(kSelect) + " WHERE id = ?", id));
}

Result<std::vector<Profile>> Store::List(const std::optional<ListFilter>& filter) {
  // The always-true condition lets every filter below append its own AND without knowing whether
  // it is the first.
  std::string sql = std::string(kSelect) + " WHERE 1=1";
  std::vector<std::string> values;
  if (filter) {
    if (filter->Status) {
      sql += " AND status = ?";
      values.push_back(*filter->Status);
    }
    if (filter->Type) {
      sql += " AND tool_type = ?";
      values.push_back(*filter->Type);
    }
    if (filter->ProjectID) {
      sql += " AND project_id = ?";
      values.push_back(*filter->ProjectID);
    }
    if (filter->Tag) {
      // The tag in quotes matches one whole element of the stored JSON array.
      sql += " AND tags LIKE ?";
      // Tag web becomes %"web"%, which is found in ["web","x"] but not in ["webapp"].
      values.push_back(Sprintf("%%\"%s\"%%", *filter->Tag));
    }
  }
  // Rows written in the same second keep their insertion order, newest first.
  sql += " ORDER BY created_at DESC, rowid DESC";
  // Built only once values is complete: the arguments view these strings, and a growing vector
  // would move them.
  std::vector<db::Arg> args(values.begin(), values.end());
  auto rows = db_->Conn().QueryArgs(sql, args);
  if (!rows) return Fail(Errorf("query agents: %w", rows.error()));
  std::vector<Profile> out;
  while (true) {
    // Three outcomes: an error, which discards the rows gathered so far, false at the end, or true
    // with a row to scan.
    auto more = rows->Next();
    if (!more) return Fail(more.error());
    if (!*more) break;
    auto p = scanProfileRows(*rows);
    if (!p) return Fail(Errorf("scan agent row: %w", p.error()));
    out.push_back(std::move(*p));
  }
  return out;
}

Result<Profile> Store::Update(const std::string& id, const UpdateParams& p) { return updateFields(id, p); }

// Builds the SET list from the fields that are present. Each placeholder added to sets needs its
// argument added to args in the same step, because they are matched by position.
Result<Profile> Store::updateFields(const std::string& id, const UpdateParams& p) {
  std::vector<std::string> sets;
  std::vector<db::Arg> args;
  // Texts the arguments view; reserved so pointers stay put while filling.
  std::vector<std::string> owned;
  owned.reserve(16);
  // For texts made here; fields of p are passed directly, as p outlives the call. At most six are
  // added (tags, servers, permissions, period, policy, time), well under the 16 reserved.
  auto text = [&](std::string v) -> const std::string& { return owned.emplace_back(std::move(v)); };

  if (p.Name) sets.push_back("name = ?"), args.emplace_back(*p.Name);
  if (p.Icon) sets.push_back("icon = ?"), args.emplace_back(*p.Icon);
  if (p.Tags) sets.push_back("tags = ?"), args.emplace_back(text(listJSON(*p.Tags)));
  if (p.ModelID) sets.push_back("model_id = ?"), args.emplace_back(*p.ModelID);
  if (p.SystemPrompt) sets.push_back("system_prompt = ?"), args.emplace_back(*p.SystemPrompt);
  if (p.MCPServers) sets.push_back("mcp_servers = ?"), args.emplace_back(text(listJSON(*p.MCPServers)));
  if (p.Permissions) sets.push_back("permissions = ?"), args.emplace_back(text(permissionsJSON(*p.Permissions)));
  if (p.ProjectID) {
    sets.push_back("project_id = ?");
    // An empty string clears the column to NULL, whereas an absent field leaves it as it was.
    args.emplace_back(p.ProjectID->empty() ? db::Arg(nullptr) : db::Arg(*p.ProjectID));
  }
  if (p.WorkDir) {
    if (auto r = validateWorkDir(*p.WorkDir); !r) return Fail(r.error());
    sets.push_back("work_dir = ?");
    args.emplace_back(p.WorkDir->empty() ? db::Arg(nullptr) : db::Arg(*p.WorkDir));
  }
  if (p.Status) sets.push_back("status = ?"), args.emplace_back(*p.Status);
  if (p.BudgetLimitTokens) sets.push_back("budget_limit_tokens = ?"), args.emplace_back(*p.BudgetLimitTokens);
  if (p.BudgetLimitCurrency) sets.push_back("budget_limit_currency = ?"), args.emplace_back(*p.BudgetLimitCurrency);
  if (p.BudgetPeriod) {
    // The empty policy takes its default and cannot fail, so only the period is judged. A period
    // that is present but empty becomes "monthly".
    auto b = NormalizeBudget(*p.BudgetPeriod, "");
    if (!b) return Fail(b.error());
    sets.push_back("budget_period = ?");
    args.emplace_back(text(b->first));
  }
  if (p.BudgetPolicy) {
    // Here the period is the half left empty, and only the second result is used.
    auto b = NormalizeBudget("", *p.BudgetPolicy);
    if (!b) return Fail(b.error());
    sets.push_back("budget_policy = ?");
    args.emplace_back(text(b->second));
  }

  // Without fields there is no write and updated_at stays; an unknown id is then reported by Get.
  if (!sets.empty()) {
    sets.push_back("updated_at = ?");
    args.emplace_back(text(now()));
    // The id goes last, since its placeholder stands in the WHERE clause after the SET list.
    args.emplace_back(id);
    std::string sql = "UPDATE agents SET " + Join(sets, ", ") + " WHERE id = ?";
    auto res = db_->ExecWriteArgs(sql, args);
    if (!res) return Fail(Errorf("update agent: %w", res.error()));
    // SQLite counts matched rows even when the values stay the same, so 0 means the id does not
    // exist.
    if (res->RowsAffected == 0) return Fail(Errorf("agent not found: %s", id));
  }
  return Get(id);
}

Result<void> Store::SetStatus(const std::string& id, const std::string& status) {
  // The status text is stored as given, and updated_at moves with it.
  auto r = db_->ExecWrite("UPDATE agents SET status = ?, updated_at = ? WHERE id = ?", status, now(), id);
  if (!r) return Fail(r.error());
  return {};
}

// The one place that fills config_dir: neither CreateParams nor UpdateParams has a field for it.
Result<void> Store::SetConfigDir(const std::string& id, const std::string& dir) {
  auto r = db_->ExecWrite("UPDATE agents SET config_dir = ?, updated_at = ? WHERE id = ?", dir, now(), id);
  if (!r) return Fail(r.error());
  return {};
}

Result<void> Store::Delete(const std::string& id) {
  auto r = db_->ExecWrite("DELETE FROM agents WHERE id = ?", id);
  if (!r) return Fail(Errorf("delete agent: %w", r.error()));
  // A second delete of the same id therefore reports an error.
  if (r->RowsAffected == 0) return Fail(Errorf("agent not found: %s", id));
  return {};
}

Result<int64_t> Store::Count() {
  // An aggregate without GROUP BY yields one row even on an empty table, so the result is then 0,
  // not a missing row.
  auto row = db_->Conn().QueryRow("SELECT COUNT(*) FROM agents");
  if (!row) return Fail(row.error());
  return row->Int(0);
}

Result<std::map<std::string, int64_t>> Store::CountByStatus() {
  auto rows = db_->Conn().Query("SELECT status, COUNT(*) FROM agents GROUP BY status");
  if (!rows) return Fail(rows.error());
  std::map<std::string, int64_t> out;
  while (true) {
    auto more = rows->Next();
    if (!more) return Fail(more.error());
    if (!*more) break;
    // A status no agent has is absent from the map, not present with 0.
    out[rows->Text(0)] = rows->Int(1);
  }
  return out;
}

}  // namespace deck::agent
