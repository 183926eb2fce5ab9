// The end of life of the Gemini CLI settings this program manages, and the
// move of their provider values into Antigravity, the successor tool: a plan
// read from ~/.gemini/settings.json for the user to review, and the writer of
// Antigravity's config.json. The Gemini file is only ever read.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "bind/bind.h"

namespace deck::toolconfig {

// 2026-06-18 00:00 UTC.
Time GeminiEOLDate();
inline constexpr std::string_view kGeminiSuccessorTool = "antigravity";
// A proxy value longer than this is probably a PAC script or a compound
// setting Antigravity may not take, so the user is asked to check it.
inline constexpr size_t kProxyReviewBytes = 256;

struct GeminiDeprecationStatus {
  bool isDeprecated = true;
  std::string eolDate{};    // "2026-06-18"
  int64_t daysRemaining = 0;  // from the start of today's UTC day; 0 on the date, negative after
  std::string successorTool{};

  static constexpr std::string_view kTsName = "GeminiDeprecationStatus";
  static constexpr auto Fields() {
    using P = GeminiDeprecationStatus;
    return std::tuple{bind::Field("isDeprecated", &P::isDeprecated), bind::Field("eolDate", &P::eolDate),
                      bind::Field("daysRemaining", &P::daysRemaining),
                      bind::Field("successorTool", &P::successorTool)};
  }
};
GeminiDeprecationStatus GeminiDeprecationStatusAt(const Time& now);

struct AntigravityModelConfig {
  std::string name{};
};
struct AntigravityGeneralConfig {
  std::string defaultApprovalMode{};
};
// Written in this member order; empty texts are left out, the two nested
// objects are always there.
struct AntigravityConfig {
  std::string apiKey{};
  std::string apiEndpoint{};
  AntigravityModelConfig model{};
  AntigravityGeneralConfig general{};
  std::string proxy{};
};
void to_json(nlohmann::ordered_json& j, const AntigravityConfig& c);
void from_json(const nlohmann::ordered_json& j, AntigravityConfig& c);

struct FieldMigration {
  std::string geminiField{};       // dotted key in the Gemini CLI file
  std::string antigravityField{};  // dotted key in the Antigravity file
  std::string value{};
  bool needsManualReview = false;
  std::string note{};  // left out when empty
};
void to_json(nlohmann::ordered_json& j, const FieldMigration& f);
void from_json(const nlohmann::ordered_json& j, FieldMigration& f);

struct MigrationPlan {
  std::string sourcePath{};  // ~/.gemini/settings.json
  std::string targetPath{};  // the Antigravity file applying the plan writes
  std::vector<FieldMigration> fields{};  // null in JSON when empty
  AntigravityConfig proposed{};
  std::vector<std::string> warnings{};  // left out when empty
};
void to_json(nlohmann::ordered_json& j, const MigrationPlan& p);
void from_json(const nlohmann::ordered_json& j, MigrationPlan& p);

// The plan from the Gemini CLI file as it is now. A missing file is an empty
// plan with one warning; a file that is not plain JSON (comments, a
// byte-order mark, a member of the wrong type) is an error. The context is
// not consulted: the work is one local read.
Result<MigrationPlan> BuildMigrationPlan(const Context& ctx);

// Replaces the Antigravity file (resolved as the plan's targetPath) with cfg:
// two-space JSON without a final line break, mode 0600 for a new file.
Result<void> WriteAntigravityConfig(const AntigravityConfig* cfg);

}  // namespace deck::toolconfig

namespace deck::bind {
template <class T>
struct TsRecord;
// The plan's declaration carries those of its field and proposal records.
template <>
struct TsRecord<toolconfig::MigrationPlan> {
  static constexpr std::string_view kName = "MigrationPlan";
  static std::string Declaration();
};
}  // namespace deck::bind
