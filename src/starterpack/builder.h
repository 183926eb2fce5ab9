// Turning one starter pack and one target tool into a plan: a line per
// component saying what will happen to it, and a change plan of whole-file
// changes. The builder only reads the user's files and only ever adds: the
// rules live between the pack's own markers, settings receive what is
// missing, an existing server or skill stays the user's, and a file that
// cannot be read safely is left alone while its item is skipped.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/rawjson.h"
#include "configapply/plan.h"
#include "configapply/revert.h"
#include "starterpack/catalog.h"
#include "starterpack/env.h"

namespace deck::starterpack {

// Component kinds, in display order.
inline constexpr std::string_view kKindTool = "tool";
inline constexpr std::string_view kKindRules = "rules";
inline constexpr std::string_view kKindSkill = "skill";
inline constexpr std::string_view kKindMCP = "mcp";
inline constexpr std::string_view kKindGuard = "guard";
inline constexpr std::string_view kKindPreset = "preset";

inline constexpr std::string_view kStatusAdd = "add";
inline constexpr std::string_view kStatusKeep = "keep";
inline constexpr std::string_view kStatusSkip = "skip";

struct PlanItem {
  std::string Kind;
  std::string ID;
  std::string Title;
  std::string Status;
  std::string Reason;
  bool Retry = false;
  std::string Source;
  std::vector<std::string> Paths;
};
void to_json(nlohmann::ordered_json& j, const PlanItem& v);

struct Plan {
  std::string PackID;
  std::string Tool;
  std::vector<PlanItem> Items;
  configapply::ChangePlan Change;
  std::vector<std::string> CreatedDirs;
  std::vector<std::string> Warnings;
  bool NeedsTool = false;
  std::vector<std::string> PreferredTools;

  bool HasChanges() const { return !Change.Changes.empty(); }
};

// Key patches by file: the JSON keys a plan writes into the user-scope MCP file.
using patchSet = std::map<std::string, std::vector<configapply::KeyPatch>>;

struct built {
  Plan plan;
  patchSet Patches;
};

// An error only for a failed tool choice or a context that ended while skills were fetched.
Result<built> buildFull(const Context& ctx, const std::string& tool, const std::string& lang, const Env& env,
                        const StarterPack& pack);

struct textFile {
  std::string text;
  bool existed = false;
  uint32_t mode = 0644;
};
// A missing file is an empty text; a file that is not text gives "not a text file".
Result<textFile> readText(const std::string& path);

struct upserted {
  std::string text;
  bool changed = false;
};
upserted upsertRulesBlock(std::string_view text, std::string_view pack_id, std::string_view body);

// Strict JSON (no comments, no trailing commas), numbers kept as written.
Result<json::Value> parseJSONObject(std::string_view text);
// Two-space indentation, keys sorted at every level, <>& as they are.
Result<std::string> marshalJSONObject(const json::Value& obj, bool trailing_newline);
json::Value deepCopy(const json::Value& v);
struct merged {
  std::vector<std::string> added;
  std::vector<std::string> kept;
};
// Adds what dst lacks of src; the user's conflicting values stay and are listed as kept.
merged mergeInto(json::Value& dst, const json::Value& src, const std::string& prefix);
bool isText(std::string_view s);
// The folders a new file needs made, from its own folder upward.
std::vector<std::string> missingAncestors(const std::string& path);
std::string patchSnippet(const std::vector<configapply::KeyPatch>& patches);

// The skill step's pieces, visible to tests.
Result<FetchResult> fetchSkills(const Context& ctx, const SkillFetcher& fetcher, const std::string& repo,
                                const std::string& ref, const std::vector<std::string>& subdirs);
// The cleaned path, or nullopt for an unsafe one.
std::optional<std::string> cleanSkillRel(std::string_view path);

}  // namespace deck::starterpack
