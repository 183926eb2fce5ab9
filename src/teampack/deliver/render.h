// Where a team pack goes on this machine: Render turns a member's share of a
// pack into delivery slots of the installed tools' own files (skill and agent
// files, marked instruction blocks, MCP server entries in JSON or TOML, and
// command hooks with their scripts), each with the exact content it must hold
// and a hash of that content. It reads and writes no file; what cannot be
// delivered becomes a skipped slot with its reason in the user's language.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "teampack/pack.h"
#include "toolreg/assets.h"

namespace deck::teampack::deliver {

// The state of a slot: rendering gives "add" or "skip"; the planner adds the
// others.
using Status = std::string;
inline constexpr std::string_view kStatusAdd = "add";
inline constexpr std::string_view kStatusSkip = "skip";
inline constexpr std::string_view kStatusUpdate = "update";
inline constexpr std::string_view kStatusKeep = "keep";
inline constexpr std::string_view kStatusModified = "modified";
inline constexpr std::string_view kStatusConflict = "conflict";
inline constexpr std::string_view kStatusRemove = "remove";

inline constexpr std::string_view kModeFile = "file";
inline constexpr std::string_view kModeBlock = "block";
inline constexpr std::string_view kModeJSONKey = "json-key";
inline constexpr std::string_view kModeTOMLTable = "toml-table";

// What the caller says about the machine.
struct RenderEnv {
  std::string Home;
  EnvLookup Getenv;                                   // absent: nothing set
  std::function<bool(const std::string&)> Installed;  // absent: every tool counts as installed
  std::vector<std::string> Tools;                     // non-empty: only these tools receive anything
  std::map<std::string, std::string> Vars;            // ${NAME} values: plain variables and resolved secrets
  std::vector<std::string> MissingSecrets;            // names without a value even when Vars holds one
  std::string PackCacheDir;                           // the source's cache folder; hook scripts go below it
  std::string Lang;                                   // exactly "en": English; anything else: Chinese

  std::string t(std::string_view zh, std::string_view en) const { return std::string(Lang == "en" ? en : zh); }
};

// One delivery slot: one place in one file of one tool.
struct Item {
  ResourceKind Kind{};
  std::string Name{};
  std::string Namespace{};
  std::string Tool{};
  std::string Path{};
  toolreg::AssetMode Mode{};
  std::string Locator{};
  std::string After{};
  Bytes AfterBytes{};  // the same content; a skill file's or script's points at the pack's buffer
  std::string Hash{};
  std::string Reason{};
  deliver::Status Status{};
  std::string SourceID{};
  uint32_t Perm = 0;   // for a file delivery creates; 0: the planner's default
  std::string Root{};  // file slots: the folder delivery never removes
  std::string Event{};
  std::string Matcher{};
  std::string Command{};
  std::vector<std::string> Args{};
  int64_t Timeout = 0;
  std::vector<std::string> Missing{};  // placeholder names without a value, sorted
};

struct Rendered {
  std::vector<Item> items;
  std::vector<std::string> warnings;  // each once, in the order first given
};

// The pack is a Select result. Never fails.
Rendered Render(const Pack& pack, const RenderEnv& env);

// Instruction block ids: they depend only on the pack's and the resource's
// names, so they stay the same from one pack version to the next.
std::string BlockID(std::string_view pack_name, std::string_view rule_name);
std::string CultureBlockID(std::string_view pack_name);
std::string idSeg(std::string_view text);
std::string blockID(std::string_view kind, std::string_view pack_name, std::string_view base, std::string_view name);

// Lexical: the target is the base or below it.
bool within(std::string_view base, std::string_view target);
// A pack-relative path whose every "/"-separated part is a safe segment.
bool safeRel(std::string_view rel);
std::string hashStr(std::string_view text);
// Sorted keys, no HTML escaping, no white space; numbers as a JSON reader
// reads them back (1, not 1.0).
std::string canonJSON(const nlohmann::ordered_json& value);

// The slot hashes; the probe of a file uses the same ones.
std::string hashFileText(std::string_view text);
std::string hashBlock(std::string_view text);
std::string hashJSONText(std::string_view text);
std::string hashTOMLText(std::string_view text);
std::string hookCanon(std::string_view event, std::string_view matcher, std::string_view command,
                      const std::vector<std::string>& args, int64_t timeout);
bool hasPlaceholder(std::string_view text);

std::string tomlHeader(const std::vector<std::string>& parts);
std::string tomlServerText(const std::vector<std::string>& table, std::string_view name, std::string_view command,
                           const std::map<std::string, std::string>& env, const std::vector<std::string>& args);

// The agents that run hooks, with their settings file and event names.
struct hookTarget {
  std::string tool;
  std::string settingsPath;                   // a user path template
  std::map<std::string, std::string> events;  // pack event -> the tool's event
  std::string docURL;

  toolreg::AssetLocation settingsRow() const;
};
std::vector<std::string> HookTools();
std::optional<hookTarget> lookupHookTarget(std::string_view tool);

}  // namespace deck::teampack::deliver
