// The typed configuration documents of seven coding tools, as the editor page
// edits them and the named store keeps them. JSON objects carry the record's
// keys in declaration order; a nested record is always written (as {} when
// every field inside is empty), while fields marked kOmitEmpty are left out
// when empty. A list or map that was never set stays apart from an empty one,
// so a decoded document writes back what it was given.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "config/record.h"

namespace deck::config {

// ---- Claude Code

struct MCPServer {
  // Claude's servers carry no name of their own: the key in ClaudeConfig's MCPServers map
  // identifies them. Command is written even when empty, Args and Env only when they hold entries.
  std::string Command;
  List Args;
  Map Env;
};

// Each field is left out when empty, so in a new record an absent key stands for false or an unset
// list. The defaults write {"allowBash":true,"allowRead":true,"allowWrite":true}, while a record
// with nothing set writes {}.
struct ClaudePermissions {
  bool AllowBash = false;
  bool AllowRead = false;
  bool AllowWrite = false;
  bool AllowWebFetch = false;
  List TrustedDirectories;
  List AllowedBashCommands;
  List DeniedBashCommands;
};

// One entry of ClaudeSandbox's Mounts. Both paths are written even when empty; ReadOnly appears
// only when true, so a mount without the key reads as false.
struct SandboxMount {
  std::string Source;
  std::string Destination;
  bool ReadOnly = false;
};

// Enabled and Type are independent here: the defaults set Type to "none" and leave Enabled false,
// which is written as {"type":"none"}.
struct ClaudeSandbox {
  bool Enabled = false;
  std::string Type;  // "docker", "wsl" or "none" when enabled
  std::string DockerImage;
  ListOf<SandboxMount> Mounts;
};

// Fields left empty vanish from the JSON, and the default record comes out as {"timeout":300}.
struct ClaudeAdvanced {
  bool Verbose = false;
  bool DisableTelemetry = false;
  std::string APIEndpoint;
  int64_t Timeout = 0;  // seconds; 0 is not set
  bool ExperimentalFeatures = false;
};

// A nested record member cannot be unset: it is part of the value and shows up in the JSON even
// when blank, unlike the map of servers, which disappears when it has no entries.
struct ClaudeConfig {
  std::string Model;
  std::string CustomInstructions;
  // The kSecret mark in the field description does not change what ToJSON writes: a set key goes
  // out as it is.
  std::string APIKey;
  // 0 drops the key from the JSON, so a limit of 0 and no limit look the same there. Only whole
  // numbers are read: 8192 fits, 8192.0 is refused.
  int64_t MaxTokens = 0;
  ClaudePermissions Permissions;
  MapOf<MCPServer> MCPServers;
  ClaudeSandbox Sandbox;
  ClaudeAdvanced Advanced;
};

// ---- Codex CLI

struct CodexProvider {
  // Written even when empty, while the other three fields appear only when set, so a plain
  // provider gives {"type":"openai"}.
  std::string Type;  // "openai", "azure", "openrouter" or "custom"
  std::string BaseURL;
  std::string AzureDeployment;
  std::string AzureAPIVersion;
};

struct CodexFileAccess {
  List AllowedDirs;
  List DeniedPatterns;  // glob patterns
  List ReadOnlyDirs;
};

// Enabled is always written, unlike in ClaudeSandbox, so a false stays visible and can overwrite a
// true when read into a filled document.
struct CodexCommandExecution {
  bool Enabled = false;
  List AllowedCommands;
  List DeniedCommands;
};

struct CodexSecurity {
  std::string NetworkAccess;  // "off", "local" or "full"
  CodexFileAccess FileAccess;
  CodexCommandExecution CommandExecution;
};

// Unlike MCPServer this one names itself, since the servers sit in a list; the codec compares no
// names, so keeping them distinct is up to the caller.
struct CodexMCPServer {
  std::string Name;
  std::string Command;
  List Args;
  Map Env;
};

struct CodexMCP {
  bool Enabled = false;
  ListOf<CodexMCPServer> Servers;
};

// Both fields are always written, so the defaults give {"enabled":true,"type":"none"}.
struct CodexSandbox {
  bool Enabled = false;
  std::string Type;
};

struct CodexHistory {
  bool Enabled = false;
  std::string FilePath;
  int64_t MaxEntries = 0;
};

// Each member has a TOML key as well as a JSON key, and the two differ where the JSON one is camel
// case: ApprovalMode is approvalMode in JSON and approval_mode in TOML.
struct CodexConfig {
  std::string Model;
  std::string APIKey;
  std::string ApprovalMode;  // "suggest", "auto-edit" or "full-auto"
  CodexProvider Provider;
  CodexSecurity Security;
  CodexMCP MCP;
  CodexSandbox Sandbox;
  CodexHistory History;
};

// ---- Gemini CLI

struct GeminiAuth {
  // The method chosen here does not steer the codec: the client ID and account path are kept and
  // written as long as they are non-empty, whichever method is set.
  std::string Type;  // "api_key", "oauth" or "adc"
  std::string OAuthClientID;
  std::string ServiceAccountPath;
};

// The two switches are always written, the size limit and the lists only when they hold something;
// the defaults give {"sandbox":false,"yoloMode":false,"maxFileSize":10485760}, the last being 10 *
// 1024 * 1024.
struct GeminiBehavior {
  bool Sandbox = false;
  List AutoApprove;
  bool YoloMode = false;
  int64_t MaxFileSize = 0;  // bytes
  List AllowedExtensions;
};

// Feeds two outputs, the JSON document and the Markdown text. In both an empty field disappears,
// in the Markdown together with its heading.
struct GeminiInstructions {
  std::string ProjectDescription;
  std::string TechStack;
  std::string CodeStyle;
  // Rendered as one bullet per entry under the heading Rules, between Code Style and File
  // Structure.
  List CustomRules;
  std::string FileStructure;
  std::string TestingGuidelines;
};

struct GeminiDisplay {
  std::string Theme;  // "dark", "light" or "auto"
  bool SyntaxHighlight = false;
  bool MarkdownRender = false;
};

struct GeminiAdvanced {
  std::string APIEndpoint;
};

struct GeminiConfig {
  std::string Model;
  std::string APIKey;
  std::string ProjectID;
  GeminiAuth Auth;
  GeminiBehavior Behavior;
  GeminiInstructions Instructions;
  GeminiDisplay Display;
  GeminiAdvanced Advanced;

  // The instruction sections as one Markdown text (GEMINI.md without fences).
  std::string GenerateMarkdown() const;
};

// ---- PicoClaw and NullClaw (one shape, two names)

struct PicoClawModel {
  // Labels the entry itself; ModelName names the model and is what the agent defaults point to.
  std::string Name;  // unique in the list
  std::string APIBase;
  std::string APIKey;
  std::string ModelName;
};
// Refers to a list entry by text, not by pointer or index; changing a ModelName in the list means
// changing it here too, as nothing in the codec compares them.
struct PicoClawAgentDefaults {
  std::string ModelName;  // the model_name of one list entry
};
// Exists for the nesting: the model sits at agents.defaults.model_name in the JSON.
struct PicoClawAgentSettings {
  PicoClawAgentDefaults Defaults;
};
// ModelList has no kOmitEmpty, so unset gives null and empty gives []. The default holds one entry
// named "default", whose ModelName matches Agents.Defaults.
struct PicoClawConfig {
  ListOf<PicoClawModel> ModelList;
  PicoClawAgentSettings Agents;
};

// A type apart from PicoClawModel, so that each agent has its own Record name, which error texts
// show. The member names must stay the same in both, because ClawModelRecord and ClawDefault are
// templates over them.
struct NullClawModel {
  std::string Name;
  std::string APIBase;
  std::string APIKey;
  std::string ModelName;
};
struct NullClawAgentDefaults {
  std::string ModelName;
};
struct NullClawAgentSettings {
  NullClawAgentDefaults Defaults;
};
// Differs from PicoClawConfig only in its types and in the default entry's Name, which is
// kGatewayModelEntry.
struct NullClawConfig {
  ListOf<NullClawModel> ModelList;
  NullClawAgentSettings Agents;
};

// ---- ZeroClaw

struct ZeroClawProvider {
  // JSON and TOML keys are the same for this provider, both in snake case, and none of the four
  // fields is dropped when empty.
  std::string Type;
  std::string APIKey;
  std::string Model;
  std::string BaseURL;
};
// All three keys are written every time, so an unset Port goes out as 0 and an unset Host as an
// empty text.
struct ZeroClawGateway {
  std::string Host;
  int64_t Port = 0;  // 0 is not set
  std::string AuthToken;
};
struct ZeroClawMemory {
  std::string Backend;
  std::string Path;
};
struct ZeroClawSecurity {
  bool Sandbox = false;
  bool AuditLog = false;
};
// No field in or below this record carries kOmitEmpty, so the JSON has the same set of keys for
// every document.
struct ZeroClawConfig {
  ZeroClawProvider Provider;
  ZeroClawGateway Gateway;
  ZeroClawMemory Memory;
  ZeroClawSecurity Security;
};

// ---- OpenClaw

struct OpenClawGateway {
  // Unlike ZeroClawGateway there is no host, only the port and the token; a port of 0 is written
  // rather than dropped.
  int64_t Port = 0;
  std::string AuthToken;
};
struct OpenClawProvider {
  std::string Type;  // "anthropic", "openai", "custom" or empty
  std::string APIKey;
  std::string Model;
};
struct OpenClawChannels {
  std::string DMPolicy;
};
struct OpenClawSkills {
  // Unset and empty differ in the JSON, null against []; the default document uses the empty list.
  List Enabled;
};
struct OpenClawConfig {
  OpenClawGateway Gateway;
  OpenClawProvider Provider;
  OpenClawChannels Channels;
  OpenClawSkills Skills;
};

// The instruction sections as Markdown; the GEMINI.md file fences the file
// structure as a code block, the editor's text does not.
std::string InstructionsMarkdown(const GeminiInstructions& in, bool fence_file_structure);

// The identifier of NullClaw's default model entry, also the mark of the
// entry that points the claw-family agents at the local gateway.
inline constexpr std::string_view kGatewayModelEntry = "code-deck";

// What the editor shows before the user has loaded anything: a new document
// on every call.
ClaudeConfig DefaultClaudeConfig();
CodexConfig DefaultCodexConfig();
GeminiConfig DefaultGeminiConfig();
PicoClawConfig DefaultPicoClawConfig();
NullClawConfig DefaultNullClawConfig();
ZeroClawConfig DefaultZeroClawConfig();
OpenClawConfig DefaultOpenClawConfig();

// The document as a JSON value with the keys in declaration order.
nlohmann::ordered_json ToJSON(const ClaudeConfig& c);
// The overloads have to match the documents the codec macro is expanded for in the source file;
// one declared here without a line there fails at link time once it is used.
nlohmann::ordered_json ToJSON(const CodexConfig& c);
nlohmann::ordered_json ToJSON(const GeminiConfig& c);
nlohmann::ordered_json ToJSON(const PicoClawConfig& c);
nlohmann::ordered_json ToJSON(const NullClawConfig& c);
nlohmann::ordered_json ToJSON(const ZeroClawConfig& c);
nlohmann::ordered_json ToJSON(const OpenClawConfig& c);

// Reads a JSON value into out: unknown keys are ignored, missing keys and
// null leave a field as it is, a key matches exactly first and then ignoring
// case; a value of the wrong kind fails with "json: cannot unmarshal ...".
Result<void> FromJSON(const nlohmann::ordered_json& j, ClaudeConfig& out);
// Reading into a filled document merges nested records field by field, while a list or map that is
// present replaces the old one as a whole. After a failure out may already hold part of the new
// values.
Result<void> FromJSON(const nlohmann::ordered_json& j, CodexConfig& out);
Result<void> FromJSON(const nlohmann::ordered_json& j, GeminiConfig& out);
Result<void> FromJSON(const nlohmann::ordered_json& j, PicoClawConfig& out);
Result<void> FromJSON(const nlohmann::ordered_json& j, NullClawConfig& out);
Result<void> FromJSON(const nlohmann::ordered_json& j, ZeroClawConfig& out);
Result<void> FromJSON(const nlohmann::ordered_json& j, OpenClawConfig& out);

// nlohmann's hooks, for the front-end's argument and answer codec; from_json
// throws std::runtime_error with FromJSON's text.
void to_json(nlohmann::ordered_json& j, const ClaudeConfig& c);
void to_json(nlohmann::ordered_json& j, const CodexConfig& c);
void to_json(nlohmann::ordered_json& j, const GeminiConfig& c);
void to_json(nlohmann::ordered_json& j, const PicoClawConfig& c);
void to_json(nlohmann::ordered_json& j, const NullClawConfig& c);
void to_json(nlohmann::ordered_json& j, const ZeroClawConfig& c);
void to_json(nlohmann::ordered_json& j, const OpenClawConfig& c);
// Unlike FromJSON these reset the target first, to the blank record rather than to the editor's
// defaults.
void from_json(const nlohmann::ordered_json& j, ClaudeConfig& c);
void from_json(const nlohmann::ordered_json& j, CodexConfig& c);
void from_json(const nlohmann::ordered_json& j, GeminiConfig& c);
void from_json(const nlohmann::ordered_json& j, PicoClawConfig& c);
void from_json(const nlohmann::ordered_json& j, NullClawConfig& c);
void from_json(const nlohmann::ordered_json& j, ZeroClawConfig& c);
void from_json(const nlohmann::ordered_json& j, OpenClawConfig& c);

// ---- Field descriptions (JSON key, TOML key, flags), in written order.

template <>
struct Record<MCPServer> {
  // Error texts call the type by this name: a number in place of a server is reported as "of type
  // MCPServer".
  static constexpr std::string_view kName = "MCPServer";
  // The tuple built here drives both directions, so a member missing from it is neither written
  // nor read, with no compile error to show it.
  static constexpr auto Fields() {
    using T = MCPServer;
    return std::tuple{DocField("command", "", &T::Command), DocField("args", "", &T::Args, kOmitEmpty),
                      DocField("env", "", &T::Env, kOmitEmpty)};
  }
};
template <>
struct Record<ClaudePermissions> {
  static constexpr std::string_view kName = "ClaudePermissions";
  static constexpr auto Fields() {
    using T = ClaudePermissions;
    // Moving an entry moves its key in the written JSON. Renaming a key cuts off values in stored
    // documents, as the old key is then unknown and ignored on reading.
    return std::tuple{DocField("allowBash", "", &T::AllowBash, kOmitEmpty),
                      DocField("allowRead", "", &T::AllowRead, kOmitEmpty),
                      DocField("allowWrite", "", &T::AllowWrite, kOmitEmpty),
                      DocField("allowWebFetch", "", &T::AllowWebFetch, kOmitEmpty),
                      DocField("trustedDirectories", "", &T::TrustedDirectories, kOmitEmpty),
                      DocField("allowedBashCommands", "", &T::AllowedBashCommands, kOmitEmpty),
                      DocField("deniedBashCommands", "", &T::DeniedBashCommands, kOmitEmpty)};
  }
};
template <>
struct Record<SandboxMount> {
  static constexpr std::string_view kName = "SandboxMount";
  static constexpr auto Fields() {
    using T = SandboxMount;
    return std::tuple{DocField("source", "", &T::Source), DocField("destination", "", &T::Destination),
                      DocField("readOnly", "", &T::ReadOnly, kOmitEmpty)};
  }
};
template <>
struct Record<ClaudeSandbox> {
  static constexpr std::string_view kName = "ClaudeSandbox";
  static constexpr auto Fields() {
    using T = ClaudeSandbox;
    return std::tuple{DocField("enabled", "", &T::Enabled, kOmitEmpty), DocField("type", "", &T::Type, kOmitEmpty),
                      DocField("dockerImage", "", &T::DockerImage, kOmitEmpty),
                      DocField("mounts", "", &T::Mounts, kOmitEmpty)};
  }
};
template <>
struct Record<ClaudeAdvanced> {
  static constexpr std::string_view kName = "ClaudeAdvanced";
  static constexpr auto Fields() {
    using T = ClaudeAdvanced;
    return std::tuple{DocField("verbose", "", &T::Verbose, kOmitEmpty),
                      DocField("disableTelemetry", "", &T::DisableTelemetry, kOmitEmpty),
                      DocField("apiEndpoint", "", &T::APIEndpoint, kOmitEmpty),
                      DocField("timeout", "", &T::Timeout, kOmitEmpty),
                      DocField("experimentalFeatures", "", &T::ExperimentalFeatures, kOmitEmpty)};
  }
};
template <>
struct Record<ClaudeConfig> {
  static constexpr std::string_view kName = "ClaudeConfig";
  static constexpr auto Fields() {
    using T = ClaudeConfig;
    // The kOmitEmpty on permissions, sandbox and advanced changes nothing, because IsEmpty answers
    // false for a record. On mcpServers, a map, it does drop the key.
    return std::tuple{DocField("model", "", &T::Model, kOmitEmpty),
                      DocField("customInstructions", "", &T::CustomInstructions, kOmitEmpty),
                      DocField("apiKey", "", &T::APIKey, kOmitEmpty | kSecret),
                      DocField("maxTokens", "", &T::MaxTokens, kOmitEmpty),
                      DocField("permissions", "", &T::Permissions, kOmitEmpty),
                      DocField("mcpServers", "", &T::MCPServers, kOmitEmpty),
                      DocField("sandbox", "", &T::Sandbox, kOmitEmpty),
                      DocField("advanced", "", &T::Advanced, kOmitEmpty)};
  }
};

template <>
struct Record<CodexProvider> {
  static constexpr std::string_view kName = "CodexProvider";
  static constexpr auto Fields() {
    using T = CodexProvider;
    // JSON has baseUrl where TOML has base_url. Ignoring case does not bridge the underscore, so
    // base_url in a JSON document is an unknown key.
    return std::tuple{DocField("type", "type", &T::Type), DocField("baseUrl", "base_url", &T::BaseURL, kOmitEmpty),
                      DocField("azureDeployment", "azure_deployment", &T::AzureDeployment, kOmitEmpty),
                      DocField("azureApiVersion", "azure_api_version", &T::AzureAPIVersion, kOmitEmpty)};
  }
};
template <>
struct Record<CodexFileAccess> {
  static constexpr std::string_view kName = "CodexFileAccess";
  static constexpr auto Fields() {
    using T = CodexFileAccess;
    return std::tuple{DocField("allowedDirs", "allowed_dirs", &T::AllowedDirs, kOmitEmpty),
                      DocField("deniedPatterns", "denied_patterns", &T::DeniedPatterns, kOmitEmpty),
                      DocField("readOnlyDirs", "read_only_dirs", &T::ReadOnlyDirs, kOmitEmpty)};
  }
};
template <>
struct Record<CodexCommandExecution> {
  static constexpr std::string_view kName = "CodexCommandExecution";
  static constexpr auto Fields() {
    using T = CodexCommandExecution;
    return std::tuple{DocField("enabled", "enabled", &T::Enabled),
                      DocField("allowedCommands", "allowed_commands", &T::AllowedCommands, kOmitEmpty),
                      DocField("deniedCommands", "denied_commands", &T::DeniedCommands, kOmitEmpty)};
  }
};
template <>
struct Record<CodexSecurity> {
  static constexpr std::string_view kName = "CodexSecurity";
  static constexpr auto Fields() {
    using T = CodexSecurity;
    // Nested names join with dots in an error: a number inside the allowed list is reported at
    // CodexConfig.security.fileAccess.allowedDirs, with the JSON spelling.
    return std::tuple{DocField("networkAccess", "network_access", &T::NetworkAccess),
                      DocField("fileAccess", "file_access", &T::FileAccess),
                      DocField("commandExecution", "command_execution", &T::CommandExecution)};
  }
};
template <>
struct Record<CodexMCPServer> {
  static constexpr std::string_view kName = "CodexMCPServer";
  static constexpr auto Fields() {
    using T = CodexMCPServer;
    return std::tuple{DocField("name", "name", &T::Name), DocField("command", "command", &T::Command),
                      DocField("args", "args", &T::Args, kOmitEmpty), DocField("env", "env", &T::Env, kOmitEmpty)};
  }
};
template <>
struct Record<CodexMCP> {
  static constexpr std::string_view kName = "CodexMCP";
  static constexpr auto Fields() {
    using T = CodexMCP;
    // An unset server list is dropped rather than written as null, so this record with nothing set
    // is {"enabled":false}.
    return std::tuple{DocField("enabled", "enabled", &T::Enabled),
                      DocField("servers", "servers", &T::Servers, kOmitEmpty)};
  }
};
template <>
struct Record<CodexSandbox> {
  static constexpr std::string_view kName = "CodexSandbox";
  static constexpr auto Fields() {
    using T = CodexSandbox;
    return std::tuple{DocField("enabled", "enabled", &T::Enabled), DocField("type", "type", &T::Type)};
  }
};
template <>
struct Record<CodexHistory> {
  static constexpr std::string_view kName = "CodexHistory";
  static constexpr auto Fields() {
    using T = CodexHistory;
    return std::tuple{DocField("enabled", "enabled", &T::Enabled),
                      DocField("filePath", "file_path", &T::FilePath, kOmitEmpty),
                      DocField("maxEntries", "max_entries", &T::MaxEntries, kOmitEmpty)};
  }
};
template <>
struct Record<CodexConfig> {
  static constexpr std::string_view kName = "CodexConfig";
  static constexpr auto Fields() {
    using T = CodexConfig;
    // apiKey carries kSecret alone, so an unset key still appears as an empty text, where
    // ClaudeConfig, which adds kOmitEmpty, leaves it out.
    return std::tuple{DocField("model", "model", &T::Model),
                      DocField("apiKey", "api_key", &T::APIKey, kSecret),
                      DocField("approvalMode", "approval_mode", &T::ApprovalMode),
                      DocField("provider", "provider", &T::Provider),
                      DocField("security", "security", &T::Security),
                      DocField("mcp", "mcp", &T::MCP),
                      DocField("sandbox", "sandbox", &T::Sandbox),
                      DocField("history", "history", &T::History)};
  }
};

template <>
struct Record<GeminiAuth> {
  static constexpr std::string_view kName = "GeminiAuth";
  static constexpr auto Fields() {
    using T = GeminiAuth;
    // Reading ignores case, so oauthClientID is accepted as well; writing gives the spelling used
    // here.
    return std::tuple{DocField("type", "", &T::Type), DocField("oauthClientId", "", &T::OAuthClientID, kOmitEmpty),
                      DocField("serviceAccountPath", "", &T::ServiceAccountPath, kOmitEmpty)};
  }
};
template <>
struct Record<GeminiBehavior> {
  static constexpr std::string_view kName = "GeminiBehavior";
  static constexpr auto Fields() {
    using T = GeminiBehavior;
    return std::tuple{DocField("sandbox", "", &T::Sandbox), DocField("autoApprove", "", &T::AutoApprove, kOmitEmpty),
                      DocField("yoloMode", "", &T::YoloMode),
                      DocField("maxFileSize", "", &T::MaxFileSize, kOmitEmpty),
                      DocField("allowedExtensions", "", &T::AllowedExtensions, kOmitEmpty)};
  }
};
template <>
struct Record<GeminiInstructions> {
  static constexpr std::string_view kName = "GeminiInstructions";
  static constexpr auto Fields() {
    using T = GeminiInstructions;
    // The Markdown sections follow this same order, but the two are kept separately:
    // InstructionsMarkdown lists its sections by hand.
    return std::tuple{DocField("projectDescription", "", &T::ProjectDescription, kOmitEmpty),
                      DocField("techStack", "", &T::TechStack, kOmitEmpty),
                      DocField("codeStyle", "", &T::CodeStyle, kOmitEmpty),
                      DocField("customRules", "", &T::CustomRules, kOmitEmpty),
                      DocField("fileStructure", "", &T::FileStructure, kOmitEmpty),
                      DocField("testingGuidelines", "", &T::TestingGuidelines, kOmitEmpty)};
  }
};
template <>
struct Record<GeminiDisplay> {
  static constexpr std::string_view kName = "GeminiDisplay";
  static constexpr auto Fields() {
    using T = GeminiDisplay;
    return std::tuple{DocField("theme", "", &T::Theme), DocField("syntaxHighlight", "", &T::SyntaxHighlight),
                      DocField("markdownRender", "", &T::MarkdownRender)};
  }
};
template <>
struct Record<GeminiAdvanced> {
  static constexpr std::string_view kName = "GeminiAdvanced";
  static constexpr auto Fields() {
    return std::tuple{DocField("apiEndpoint", "", &GeminiAdvanced::APIEndpoint, kOmitEmpty)};
  }
};
template <>
struct Record<GeminiConfig> {
  static constexpr std::string_view kName = "GeminiConfig";
  static constexpr auto Fields() {
    using T = GeminiConfig;
    return std::tuple{DocField("model", "", &T::Model),
                      DocField("apiKey", "", &T::APIKey, kSecret),
                      DocField("projectId", "", &T::ProjectID, kOmitEmpty),
                      DocField("auth", "", &T::Auth),
                      DocField("behavior", "", &T::Behavior),
                      DocField("instructions", "", &T::Instructions),
                      DocField("display", "", &T::Display),
                      DocField("advanced", "", &T::Advanced)};
  }
};

// The two claw agents with one shape share their descriptions.
template <class Model>
struct ClawModelRecord {
  // Works for any Model with these four member names; the specializations inherit it and add only
  // kName. The keys are snake case, so apiBase is not recognised.
  static constexpr auto Fields() {
    return std::tuple{DocField("name", "", &Model::Name), DocField("api_base", "", &Model::APIBase),
                      DocField("api_key", "", &Model::APIKey, kSecret),
                      DocField("model_name", "", &Model::ModelName)};
  }
};
template <>
struct Record<PicoClawModel> : ClawModelRecord<PicoClawModel> {
  // Stated per type because the shared base cannot supply it: the decoder takes kName from the
  // Record of the type at hand.
  static constexpr std::string_view kName = "PicoClawModel";
};
template <>
struct Record<NullClawModel> : ClawModelRecord<NullClawModel> {
  static constexpr std::string_view kName = "NullClawModel";
};
template <>
struct Record<PicoClawAgentDefaults> {
  static constexpr std::string_view kName = "PicoClawAgentDefaults";
  static constexpr auto Fields() { return std::tuple{DocField("model_name", "", &PicoClawAgentDefaults::ModelName)}; }
};
template <>
struct Record<NullClawAgentDefaults> {
  static constexpr std::string_view kName = "NullClawAgentDefaults";
  static constexpr auto Fields() { return std::tuple{DocField("model_name", "", &NullClawAgentDefaults::ModelName)}; }
};
template <>
struct Record<PicoClawAgentSettings> {
  static constexpr std::string_view kName = "PicoClawAgentSettings";
  static constexpr auto Fields() { return std::tuple{DocField("defaults", "", &PicoClawAgentSettings::Defaults)}; }
};
template <>
struct Record<NullClawAgentSettings> {
  static constexpr std::string_view kName = "NullClawAgentSettings";
  static constexpr auto Fields() { return std::tuple{DocField("defaults", "", &NullClawAgentSettings::Defaults)}; }
};
template <>
struct Record<PicoClawConfig> {
  static constexpr std::string_view kName = "PicoClawConfig";
  static constexpr auto Fields() {
    // Spelled out rather than shared through a template as the model entries are, so a change here
    // has to be repeated for NullClawConfig if both are to stay alike.
    return std::tuple{DocField("model_list", "", &PicoClawConfig::ModelList),
                      DocField("agents", "", &PicoClawConfig::Agents)};
  }
};
template <>
struct Record<NullClawConfig> {
  static constexpr std::string_view kName = "NullClawConfig";
  static constexpr auto Fields() {
    return std::tuple{DocField("model_list", "", &NullClawConfig::ModelList),
                      DocField("agents", "", &NullClawConfig::Agents)};
  }
};

template <>
struct Record<ZeroClawProvider> {
  static constexpr std::string_view kName = "ZeroClawProvider";
  static constexpr auto Fields() {
    using T = ZeroClawProvider;
    return std::tuple{DocField("type", "type", &T::Type), DocField("api_key", "api_key", &T::APIKey, kSecret),
                      DocField("model", "model", &T::Model), DocField("base_url", "base_url", &T::BaseURL)};
  }
};
template <>
struct Record<ZeroClawGateway> {
  static constexpr std::string_view kName = "ZeroClawGateway";
  static constexpr auto Fields() {
    using T = ZeroClawGateway;
    // port must be a JSON number: the text "8765" fails with "cannot unmarshal string into field
    // ZeroClawConfig.gateway.port of type int64".
    return std::tuple{DocField("host", "host", &T::Host), DocField("port", "port", &T::Port),
                      DocField("auth_token", "auth_token", &T::AuthToken, kSecret)};
  }
};
template <>
struct Record<ZeroClawMemory> {
  static constexpr std::string_view kName = "ZeroClawMemory";
  static constexpr auto Fields() {
    return std::tuple{DocField("backend", "backend", &ZeroClawMemory::Backend),
                      DocField("path", "path", &ZeroClawMemory::Path)};
  }
};
template <>
struct Record<ZeroClawSecurity> {
  static constexpr std::string_view kName = "ZeroClawSecurity";
  static constexpr auto Fields() {
    // A false is written too, so reading the document over a filled one can turn a switch off.
    return std::tuple{DocField("sandbox", "sandbox", &ZeroClawSecurity::Sandbox),
                      DocField("audit_log", "audit_log", &ZeroClawSecurity::AuditLog)};
  }
};
template <>
struct Record<ZeroClawConfig> {
  static constexpr std::string_view kName = "ZeroClawConfig";
  static constexpr auto Fields() {
    using T = ZeroClawConfig;
    return std::tuple{DocField("provider", "provider", &T::Provider), DocField("gateway", "gateway", &T::Gateway),
                      DocField("memory", "memory", &T::Memory), DocField("security", "security", &T::Security)};
  }
};

template <>
struct Record<OpenClawGateway> {
  static constexpr std::string_view kName = "OpenClawGateway";
  static constexpr auto Fields() {
    return std::tuple{DocField("port", "", &OpenClawGateway::Port),
                      DocField("auth_token", "", &OpenClawGateway::AuthToken, kSecret)};
  }
};
template <>
struct Record<OpenClawProvider> {
  static constexpr std::string_view kName = "OpenClawProvider";
  static constexpr auto Fields() {
    using T = OpenClawProvider;
    return std::tuple{DocField("type", "", &T::Type), DocField("api_key", "", &T::APIKey, kSecret),
                      DocField("model", "", &T::Model)};
  }
};
template <>
struct Record<OpenClawChannels> {
  static constexpr std::string_view kName = "OpenClawChannels";
  static constexpr auto Fields() { return std::tuple{DocField("dm_policy", "", &OpenClawChannels::DMPolicy)}; }
};
template <>
struct Record<OpenClawSkills> {
  static constexpr std::string_view kName = "OpenClawSkills";
  // An explicit null makes the list unset, even over a filled one, while a missing key leaves it
  // as it was.
  static constexpr auto Fields() { return std::tuple{DocField("enabled", "", &OpenClawSkills::Enabled)}; }
};
template <>
struct Record<OpenClawConfig> {
  static constexpr std::string_view kName = "OpenClawConfig";
  static constexpr auto Fields() {
    using T = OpenClawConfig;
    // A JSON document with further keys still decodes, but those keys are gone on the next write.
    return std::tuple{DocField("gateway", "", &T::Gateway), DocField("provider", "", &T::Provider),
                      DocField("channels", "", &T::Channels), DocField("skills", "", &T::Skills)};
  }
};

}  // namespace deck::config
