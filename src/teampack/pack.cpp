// JSON forms of the pack records.
#include <nlohmann/json.hpp>

#include "teampack/pack.h"

namespace deck::teampack {

using nlohmann::ordered_json;

namespace {

template <class T>
void putNonEmpty(ordered_json& j, const char* key, const T& v) {
  if (!v.empty()) j[key] = v;
}

template <class T>
void readKey(const ordered_json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

void to_json(ordered_json& j, const RoleResources& v) {
  j = ordered_json::object();
  putNonEmpty(j, "skills", v.Skills);
  putNonEmpty(j, "rules", v.Rules);
  putNonEmpty(j, "agents", v.Agents);
  putNonEmpty(j, "mcp", v.MCP);
  putNonEmpty(j, "hooks", v.Hooks);
}

void to_json(ordered_json& j, const Role& v) {
  j = ordered_json{{"id", v.ID}};
  putNonEmpty(j, "description", v.Description);
  j["resources"] = v.Resources;
}

void to_json(ordered_json& j, const Manifest& v) {
  j = ordered_json{{"name", v.Name}, {"version", v.Version}};
  putNonEmpty(j, "description", v.Description);
  putNonEmpty(j, "namespaces", v.Namespaces);
  putNonEmpty(j, "roles", v.Roles);
}

void to_json(ordered_json& j, const SkillDir& v) {
  j = ordered_json{{"name", v.Name}};
  putNonEmpty(j, "namespace", v.Namespace);
  j["hash"] = v.Hash;
}

void to_json(ordered_json& j, const RuleFile& v) {
  j = ordered_json{{"name", v.Name}};
  putNonEmpty(j, "namespace", v.Namespace);
  putNonEmpty(j, "paths", v.Paths);
  j["hash"] = v.Hash;
}

void to_json(ordered_json& j, const AgentFile& v) {
  j = ordered_json{{"name", v.Name}};
  putNonEmpty(j, "namespace", v.Namespace);
  j["hash"] = v.Hash;
}

void to_json(ordered_json& j, const HookDecl& v) {
  j = ordered_json{{"id", v.ID}};
  putNonEmpty(j, "namespace", v.Namespace);
  j["event"] = v.Event;
  putNonEmpty(j, "matcher", v.Matcher);
  j["command"] = v.Command;
  putNonEmpty(j, "args", v.Args);
  if (v.Timeout != 0) j["timeout"] = v.Timeout;
}

void to_json(ordered_json& j, const MCPDecl& v) {
  j = ordered_json{{"name", v.Name}};
  putNonEmpty(j, "namespace", v.Namespace);
  putNonEmpty(j, "command", v.Command);
  putNonEmpty(j, "args", v.Args);
  putNonEmpty(j, "env", v.Env);
  putNonEmpty(j, "url", v.URL);
  putNonEmpty(j, "headers", v.Headers);
}

void to_json(ordered_json& j, const SecretDecl& v) {
  j = ordered_json{{"key", v.Key}};
  putNonEmpty(j, "description", v.Description);
  putNonEmpty(j, "url", v.URL);
}

void to_json(ordered_json& j, const EnvDecl& v) {
  j = ordered_json::object();
  putNonEmpty(j, "vars", v.Vars);
  putNonEmpty(j, "secrets", v.Secrets);
}

void to_json(ordered_json& j, const DocFile& v) { j = ordered_json{{"name", v.Name}}; }

void to_json(ordered_json& j, const Pack& v) {
  j = ordered_json{{"manifest", v.Manifest}};
  putNonEmpty(j, "skills", v.Skills);
  putNonEmpty(j, "rules", v.Rules);
  putNonEmpty(j, "agents", v.Agents);
  putNonEmpty(j, "hooks", v.Hooks);
  putNonEmpty(j, "mcp", v.MCP);
  j["env"] = v.Env;
  putNonEmpty(j, "docs", v.Docs);
  j["contentHash"] = v.ContentHash;
}

void from_json(const ordered_json& j, RoleResources& v) {
  readKey(j, "skills", v.Skills);
  readKey(j, "rules", v.Rules);
  readKey(j, "agents", v.Agents);
  readKey(j, "mcp", v.MCP);
  readKey(j, "hooks", v.Hooks);
}

void from_json(const ordered_json& j, Role& v) {
  readKey(j, "id", v.ID);
  readKey(j, "description", v.Description);
  readKey(j, "resources", v.Resources);
}

void from_json(const ordered_json& j, Manifest& v) {
  readKey(j, "name", v.Name);
  readKey(j, "version", v.Version);
  readKey(j, "description", v.Description);
  readKey(j, "namespaces", v.Namespaces);
  readKey(j, "roles", v.Roles);
}

void from_json(const ordered_json& j, HookDecl& v) {
  readKey(j, "id", v.ID);
  readKey(j, "namespace", v.Namespace);
  readKey(j, "event", v.Event);
  readKey(j, "matcher", v.Matcher);
  readKey(j, "command", v.Command);
  readKey(j, "args", v.Args);
  readKey(j, "timeout", v.Timeout);
}

void from_json(const ordered_json& j, MCPDecl& v) {
  readKey(j, "name", v.Name);
  readKey(j, "namespace", v.Namespace);
  readKey(j, "command", v.Command);
  readKey(j, "args", v.Args);
  readKey(j, "env", v.Env);
  readKey(j, "url", v.URL);
  readKey(j, "headers", v.Headers);
}

void from_json(const ordered_json& j, SecretDecl& v) {
  readKey(j, "key", v.Key);
  readKey(j, "description", v.Description);
  readKey(j, "url", v.URL);
}

void from_json(const ordered_json& j, EnvDecl& v) {
  readKey(j, "vars", v.Vars);
  readKey(j, "secrets", v.Secrets);
}

}  // namespace deck::teampack
