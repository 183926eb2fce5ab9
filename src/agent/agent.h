// Agent profiles: named, reusable set-ups of a coding agent (tool, model,
// system prompt, MCP servers, permissions, work folder, tags, budget), kept
// in the `agents` table of deck.db. The store holds no state of its own:
// every call goes to the database, reads on the shared pool and writes
// through its serialised write transaction.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"
#include "db/db.h"

namespace deck::agent {

// Which coding tool a profile runs on; one of kToolTypes.
using ToolType = std::string;
inline constexpr std::array<std::string_view, 8> kToolTypes = {
    "quarn", "claude", "codex", "gemini", "openclaw", "zeroclaw", "picoclaw", "nullclaw"};
// Exact, case-sensitive membership in kToolTypes.
bool IsValid(std::string_view tool_type);

inline constexpr std::string_view kDefaultIcon = "🤖";
inline constexpr std::string_view kStatusCreated = "created";

// The period and policy with their defaults filled in and earlier policy
// names translated; the period is checked first.
Result<std::pair<std::string, std::string>> NormalizeBudget(std::string_view period, std::string_view policy);

struct Permissions {
  bool allowShell = false;
  bool allowFiles = false;
  bool allowNetwork = false;

  // The agent's tool names that what is not allowed rules out, in a fixed order.
  std::vector<std::string> DisallowedTools() const;
};

struct Profile {
  std::string ID;
  std::string Name;
  std::string Icon;
  std::vector<std::string> Tags;
  ToolType Type;
  std::string ModelID;
  std::string SystemPrompt;
  std::vector<std::string> MCPServers;
  agent::Permissions Permissions;
  std::string ProjectID;
  std::string Status;
  std::string ConfigDir;
  std::string WorkDir;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<int64_t> BudgetLimitTokens;
  std::optional<double> BudgetLimitCurrency;
  std::string BudgetPeriod;
  std::string BudgetPolicy;
};

struct CreateParams {
  std::string Name;
  std::string Icon;
  std::vector<std::string> Tags;
  ToolType Type;
  std::string ModelID;
  std::string SystemPrompt;
  std::vector<std::string> MCPServers;
  agent::Permissions Permissions;
  std::string ProjectID;
  std::string WorkDir;
  std::optional<int64_t> BudgetLimitTokens;
  std::optional<double> BudgetLimitCurrency;
  std::string BudgetPeriod;
  std::string BudgetPolicy;
};

// Only the fields that are present change; the tool type never does.
struct UpdateParams {
  std::optional<std::string> Name;
  std::optional<std::string> Icon;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::string> ModelID;
  std::optional<std::string> SystemPrompt;
  std::optional<std::vector<std::string>> MCPServers;
  std::optional<agent::Permissions> Permissions;
  std::optional<std::string> ProjectID;
  std::optional<std::string> WorkDir;
  std::optional<std::string> Status;
  std::optional<int64_t> BudgetLimitTokens;
  std::optional<double> BudgetLimitCurrency;
  std::optional<std::string> BudgetPeriod;
  std::optional<std::string> BudgetPolicy;
};

struct ListFilter {
  std::optional<std::string> Status;
  std::optional<std::string> Type;
  std::optional<std::string> ProjectID;
  std::optional<std::string> Tag;
};

// The front-end's JSON forms. Decoding follows the page's conventions: keys
// match exactly first, then ignoring ASCII case; null counts as absent; a
// value of the wrong type throws nlohmann's type error.
void to_json(nlohmann::ordered_json& j, const Permissions& p);
void from_json(const nlohmann::ordered_json& j, Permissions& p);
void to_json(nlohmann::ordered_json& j, const Profile& p);
void from_json(const nlohmann::ordered_json& j, CreateParams& p);
void from_json(const nlohmann::ordered_json& j, UpdateParams& p);
void from_json(const nlohmann::ordered_json& j, ListFilter& f);

class Store {
 public:
  explicit Store(std::shared_ptr<db::DB> database, const Clock& clock = SystemClock());

  Result<Profile> Create(const CreateParams& p);
  Result<Profile> Get(const std::string& id);
  // Newest created first.
  Result<std::vector<Profile>> List(const std::optional<ListFilter>& filter = std::nullopt);
  Result<Profile> Update(const std::string& id, const UpdateParams& p);
  Result<void> SetStatus(const std::string& id, const std::string& status);
  Result<void> SetConfigDir(const std::string& id, const std::string& dir);
  Result<void> Delete(const std::string& id);
  Result<int64_t> Count();
  Result<std::map<std::string, int64_t>> CountByStatus();

 private:
  Result<Profile> updateFields(const std::string& id, const UpdateParams& p);
  std::string now() const;

  std::shared_ptr<db::DB> db_;
  const Clock* clock_;
};

// Internal, exposed for tests.
Result<void> validateWorkDir(const std::string& dir);
// The row a query stands on as a Profile: scanProfile for a one-row read,
// scanProfileRows for the current row of a list.
Result<Profile> scanProfile(Result<db::Rows> row);
Result<Profile> scanProfileRows(const db::Rows& rows);

}  // namespace deck::agent
