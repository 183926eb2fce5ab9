// The repository audit: a fixed list of configuration files that coding
// tools load on their own when started inside a project, inspected for
// settings that redirect the model API, carry keys, run commands or inject
// instructions. It only reads; the one change it makes is to quarantine a
// single file by renaming it so no tool picks it up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace deck::repoaudit {

// "risky", "caution" or "info".
using Severity = std::string;
// "risky", "caution" or "safe".
using Verdict = std::string;

inline constexpr std::string_view kQuarantineSuffix = ".quarantined-by-kavra-deck.";
inline constexpr std::string_view kSecretRedacted = "(redacted — secret never echoed)";

struct Finding {
  std::string File;
  std::string FullPath;
  std::string Tool;
  std::string Field;
  std::string Severity;
  std::string IssueZh;
  std::string IssueEn;
  std::string DetailValue;
  std::string SuggestedAction;  // "quarantine", "delete" or "review"
};

struct AuditReport {
  std::string Path;
  Time ScannedAt;
  std::vector<Finding> Findings;     // written as null when empty
  std::vector<std::string> FilesFound;  // written as null when empty
  std::string Verdict;
};

void to_json(nlohmann::ordered_json& j, const Finding& f);
void to_json(nlohmann::ordered_json& j, const AuditReport& r);
void from_json(const nlohmann::ordered_json& j, Finding& f);
void from_json(const nlohmann::ordered_json& j, AuditReport& r);

// One row of the file table: what is inspected, for which tool, and how.
enum class Inspector { kAgentSettings, kCodexTOML, kGemini, kGenericJSON, kContextFile };
struct FileRow {
  std::string_view Rel;
  std::string_view Tool;
  Inspector Kind;
};
// The ten rows, in the order they are inspected.
const std::vector<FileRow>& FileTable();

Result<AuditReport> Audit(std::string_view path);
// Renames the file in place to "<path>.quarantined-by-kavra-deck.<YYYYMMDD-HHMMSS>"
// (local time) and returns the new absolute path.
Result<std::string> Quarantine(std::string_view path);

// A value as plain text the way the findings show it (8080, 0.5, 1e+06,
// true, <nil>, [a b], map[k:v]), cut at 120 bytes with "…".
std::string valueText(const nlohmann::ordered_json& v);
// Cuts a text longer than 120 bytes at a character boundary and appends "…".
std::string cut(std::string_view s);

}  // namespace deck::repoaudit
