// A team pack: one team's shared skills, rules, sub-agents, hooks, MCP
// servers, environment, secret slots, documents and culture text, read from a
// tree of files. `Parse` judges the structure; `Validate` (validate.h) judges
// what the names and commands mean; `Select` (names.h) gives a member's share.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace deck::teampack {

// File bytes shared between the input map and the parsed pack, never copied.
using Bytes = std::shared_ptr<const std::string>;
// Pack-relative path ("/"-separated) to bytes; ordered byte-wise.
using FileMap = std::map<std::string, Bytes>;

// A FileMap from plain texts (tests, small callers).
FileMap MakeFiles(const std::map<std::string, std::string>& files);

// What kind of pack item a name belongs to.
using ResourceKind = std::string;
inline constexpr std::string_view kKindSkill = "skill";
inline constexpr std::string_view kKindRule = "rule";
inline constexpr std::string_view kKindAgent = "agent";
inline constexpr std::string_view kKindHook = "hook";
inline constexpr std::string_view kKindMCP = "mcp";
inline constexpr std::string_view kKindDoc = "doc";
inline constexpr std::string_view kKindCulture = "culture";

// The generic hook events a pack may name, in their fixed order.
const std::vector<std::string>& HookEvents();

struct RoleResources {
  std::vector<std::string> Skills;
  std::vector<std::string> Rules;
  std::vector<std::string> Agents;
  std::vector<std::string> MCP;
  std::vector<std::string> Hooks;
};

struct Role {
  std::string ID;
  std::string Description;
  RoleResources Resources;
};

struct Manifest {
  std::string Name;
  std::string Version;
  std::string Description;
  std::vector<std::string> Namespaces;
  std::vector<Role> Roles;
};

struct SkillDir {
  std::string Name;
  std::string Namespace;
  std::map<std::string, Bytes> Files;  // path inside the skill folder
  std::string Hash;
};

struct RuleFile {
  std::string Name;
  std::string Namespace;
  std::string Body;
  std::vector<std::string> Paths;
  std::string Hash;
};

struct AgentFile {
  std::string Name;
  std::string Namespace;
  std::string Body;
  std::string Hash;
};

struct HookDecl {
  std::string ID;
  std::string Namespace;
  std::string Event;
  std::string Matcher;
  std::string Command;
  std::vector<std::string> Args;
  int64_t Timeout = 0;
};

struct MCPDecl {
  std::string Name;
  std::string Namespace;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string URL;
  std::map<std::string, std::string> Headers;
};

struct SecretDecl {
  std::string Key;
  std::string Description;
  std::string URL;
};

struct EnvDecl {
  std::map<std::string, std::string> Vars;
  std::vector<SecretDecl> Secrets;
};

struct DocFile {
  std::string Name;
  std::string Body;
};

struct Pack {
  teampack::Manifest Manifest;
  std::vector<SkillDir> Skills;
  std::vector<RuleFile> Rules;
  std::vector<AgentFile> Agents;
  std::vector<HookDecl> Hooks;
  std::vector<MCPDecl> MCP;
  EnvDecl Env;
  std::string Culture;
  std::vector<DocFile> Docs;
  std::map<std::string, Bytes> HookScripts;  // path below hooks/
  std::string ContentHash;
};

// JSON forms: lower-camel keys in field order, empty optional fields left
// out; bodies, file bytes, culture and hook scripts have none.
void to_json(nlohmann::ordered_json& j, const RoleResources& v);
void to_json(nlohmann::ordered_json& j, const Role& v);
void to_json(nlohmann::ordered_json& j, const Manifest& v);
void to_json(nlohmann::ordered_json& j, const SkillDir& v);
void to_json(nlohmann::ordered_json& j, const RuleFile& v);
void to_json(nlohmann::ordered_json& j, const AgentFile& v);
void to_json(nlohmann::ordered_json& j, const HookDecl& v);
void to_json(nlohmann::ordered_json& j, const MCPDecl& v);
void to_json(nlohmann::ordered_json& j, const SecretDecl& v);
void to_json(nlohmann::ordered_json& j, const EnvDecl& v);
void to_json(nlohmann::ordered_json& j, const DocFile& v);
void to_json(nlohmann::ordered_json& j, const Pack& v);
// Missing keys read as empty; a value of the wrong type throws (callers
// decode inside a try).
void from_json(const nlohmann::ordered_json& j, RoleResources& v);
void from_json(const nlohmann::ordered_json& j, Role& v);
void from_json(const nlohmann::ordered_json& j, Manifest& v);
void from_json(const nlohmann::ordered_json& j, HookDecl& v);
void from_json(const nlohmann::ordered_json& j, MCPDecl& v);
void from_json(const nlohmann::ordered_json& j, SecretDecl& v);
void from_json(const nlohmann::ordered_json& j, EnvDecl& v);

// Error values, recognised with Is().
const Error& ErrTooManyFiles();
const Error& ErrFileTooLarge();
const Error& ErrPackTooLarge();
const Error& ErrUnsafePath();
const Error& ErrNoManifest();
const Error& ErrBadFormat();
const Error& ErrSecretSlot();
const Error& ErrPackInvalid();
const Error& ErrPlaintextSecret();

inline constexpr int kDefaultMaxFiles = 2000;
inline constexpr int64_t kDefaultMaxFileBytes = 1 << 20;
inline constexpr int64_t kDefaultMaxTotalBytes = 8 << 20;

struct ParseResult {
  Pack pack;
  std::vector<std::string> warnings;  // sorted byte-wise
};

// Parses a pack tree. A limit below 1 means its default. Skill files and
// hook scripts keep pointing at the input's buffers.
Result<ParseResult> Parse(const FileMap& files, int max_files, int64_t max_file_bytes, int64_t max_total_bytes);

// The path rule every pack path (and every skill file and script reference)
// must meet.
std::optional<Error> checkPackPath(std::string_view path);
// Valid UTF-8 without a zero byte.
std::optional<Error> needText(std::string_view path, std::string_view bytes);

std::string sumFiles(const std::map<std::string, Bytes>& files);
std::string sumBytes(std::string_view bytes);

std::string squashEvent(std::string_view name);
// The canonical generic event for a written name, if any.
std::optional<std::string> NormalizeHookEvent(std::string_view name);

// Unicode simple lower and upper case (invalid bytes kept).
std::string lowerUnicode(std::string_view s);
std::string upperUnicode(std::string_view s);

}  // namespace deck::teampack
