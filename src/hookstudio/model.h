// The hook studio's picture of the agent's `hooks` settings and the codec
// between it and the settings files' JSON. An edit must never lose what the
// studio does not understand: each handler keeps its raw object, unknown keys
// and values of the wrong kind are listed and carried through, the last of a
// repeated key counts, and re-encoding rewrites only the keys whose values
// really changed, keeping key order and the text of the rest.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace deck::hookstudio {

using Json = nlohmann::ordered_json;

// "user", "project", "local", "managed" or "plugin".
using Scope = std::string;
inline constexpr std::string_view kScopeUser = "user";
inline constexpr std::string_view kScopeProject = "project";
inline constexpr std::string_view kScopeLocal = "local";
inline constexpr std::string_view kScopeManaged = "managed";
inline constexpr std::string_view kScopePlugin = "plugin";
// The three scopes the studio may write.
bool Writable(std::string_view scope);

struct Handler {
  std::string Type;
  std::string Command;
  std::optional<std::vector<std::string>> Args;  // absent, empty and filled differ
  std::optional<double> Timeout;
  std::string If;
  bool Async = false;
  bool AsyncRewake = false;
  bool Once = false;
  std::string StatusMessage;
  std::string Shell;
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::vector<std::string> AllowedEnvVars;
  std::string Server;
  std::string Tool;
  std::string Input;  // raw JSON of any kind
  std::string Prompt;
  std::string Model;
  bool ContinueOnBlock = false;
  // Read from the file, never encoded back.
  std::string Raw;
  std::string Form;  // command handlers: "exec" with args, else "shell"
  std::string ManagedBy;
  std::string ManagedKind;
  std::vector<std::string> UnknownKeys;
  std::string Malformed;
  std::string MalformedCode;
  std::vector<std::string> TypeErrors;
};

struct MatcherGroup {
  std::string Matcher;
  bool HasMatcher = false;
  // Null only in the stand-in group of an event whose value is not an array.
  std::optional<std::vector<Handler>> Handlers = std::vector<Handler>{};
  std::vector<std::string> UnknownKeys;
  std::string Malformed;
  std::string MalformedCode;
};

using EventMap = std::map<std::string, std::vector<MatcherGroup>>;

struct LoadError {
  std::string Code;
  std::string Scope;
  std::string File;
  std::string PluginID;
  int64_t Line = 0;
  int64_t Col = 0;
  std::string Message;
  std::string Detail;
};

struct HookSet {
  std::string Scope;
  std::string File;
  bool Exists = false;
  bool ReadOnly = false;
  std::string Hash;
  std::string PluginID;
  std::string PluginRoot;
  std::string PluginVersion;
  std::string Description;
  EventMap Events;
  // File order, each name once; null when the hooks value has no members.
  std::optional<std::vector<std::string>> EventOrder = std::vector<std::string>{};
  std::optional<bool> DisableAllHooks;
  std::optional<bool> AllowManagedHooksOnly;
  std::vector<std::string> AllowedHTTPHookURLs;
  bool HasHTTPAllowlist = false;
  std::vector<std::string> HTTPHookAllowedEnvVars;
  bool HasHTTPEnvAllowlist = false;
  std::optional<LoadError> ParseError;

  int HandlerCount() const;
};

struct Policy {
  bool DisableAllHooks = false;
  std::string DisabledBy;
  bool AllowManagedHooksOnly = false;
  std::vector<std::string> AllowedHTTPHookURLs;
  bool HasHTTPAllowlist = false;
  std::vector<std::string> HTTPHookAllowedEnvVars;
  bool HasHTTPEnvAllowlist = false;
};

struct Snapshot {
  std::string ProjectDir;
  std::vector<HookSet> Sets;
  std::vector<LoadError> Errors;
  std::vector<Json> Issues;  // health findings, as the checks report them
  hookstudio::Policy Policy;
  std::string Platform;
  std::string ExePath;
  bool BridgeInstalled = false;
  std::string GitBash;
  std::string PowerShell;
  std::string LoadedAt;  // RFC 3339 with fractional seconds and local offset

  const HookSet* Set(std::string_view scope) const;
};

// The 19 handler keys the studio understands, in the order new keys are appended.
const std::vector<std::string>& handlerKeys();
// The JSON kind each known key must have ("args" has none: it is checked while decoding).
const std::map<std::string, std::string, std::less<>>& handlerFieldKinds();

struct DecodedHooks {
  EventMap events;
  std::optional<std::vector<std::string>> order;
};

// The value of a file's "hooks" key; fails only when it is not an object.
Result<DecodedHooks> decodeHooks(std::string_view raw);
// Never fail: faults are recorded on the result.
MatcherGroup decodeGroup(std::string_view raw);
Handler decodeHandler(std::string_view raw);

bool keyTypeOK(std::string_view key, std::string_view raw);
bool rawHasKind(std::string_view raw, std::string_view kind);
std::optional<std::string> handlerFieldValue(const Handler& h, std::string_view key);
bool isDefaultRaw(std::string_view key, std::string_view raw);
bool sameJSON(std::string_view a, std::string_view b);
// The handler's object, rewritten from `base` (the object in the file, empty
// for a new handler) only where the handler's values differ.
std::string encodeHandler(std::string_view base, const Handler& h);
// The key that finds duplicate handlers: the value re-encoded with sorted keys.
std::string canonicalHandler(std::string_view raw);

// The front-end's JSON of each record.
Json ToJson(const Handler& h);
Json ToJson(const MatcherGroup& g);
Json ToJson(const LoadError& e);
Json ToJson(const HookSet& s);
Json ToJson(const Policy& p);
Json ToJson(const Snapshot& s);
// A handler sent back by the front-end (fields from `raw` on are ignored by
// encodeHandler); a missing or null "args" means absent.
Handler HandlerFromJson(const Json& j);

}  // namespace deck::hookstudio
