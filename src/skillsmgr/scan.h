// The scan: every skill, agent and command the catalogued tools would load,
// for the user and for the project folders given, with health findings.
// It only reads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "skillsmgr/skillsmgr.h"

namespace deck::skillsmgr {

struct Issue {
  std::string Code;
  std::string Severity;  // Severity
  std::string Message;
  std::string Fix;  // left out when empty
};

struct Item {
  std::string ID;
  std::string Kind;  // Kind
  std::string ToolID;
  std::string ToolName;
  std::string Scope;  // Scope
  std::string ProjectDir;
  std::string Name;
  std::string Description;
  std::string Path;
  std::string Dir;
  std::string Format;
  std::optional<nlohmann::ordered_json> Frontmatter;  // keys in byte order
  std::vector<std::string> Files;
  int64_t Bytes = 0;
  Time ModifiedAt;
  std::vector<Issue> Issues;
  bool Broken = false;
  std::string Provenance;
  std::string ProvenanceLabel;

  bool HasProblem() const;
};

struct Report {
  Time ScannedAt;
  std::vector<Item> Items;  // null in JSON when empty
  std::vector<std::string> Errors;
};

struct Options {
  std::function<Time()> Now;  // the system clock when empty
};

// Stops before the next tool once ctx is done, with the context's error.
Result<Report> Scan(const Context& ctx, const std::vector<std::string>& project_dirs, const Options& opts = {});

void to_json(nlohmann::ordered_json& j, const Issue& v);
void to_json(nlohmann::ordered_json& j, const Item& v);
void to_json(nlohmann::ordered_json& j, const Report& v);
void from_json(const nlohmann::ordered_json& j, Report& v);

}  // namespace deck::skillsmgr
