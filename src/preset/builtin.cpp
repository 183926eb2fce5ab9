// The twelve built-in documents. Each builder starts from an empty document so
// that only the fields a preset is about are set, and every call returns a
// fresh one the caller may change.
#include "base/fmt.h"
#include "preset/preset.h"

namespace deck::preset {

namespace {

using config::ClaudeConfig;
using config::CodexConfig;
using config::GeminiConfig;

constexpr std::string_view kQuickStart = "quick-start";
constexpr std::string_view kSecurity = "security";
constexpr std::string_view kPerformance = "performance";
constexpr std::string_view kBudget = "budget";

std::vector<Preset> Entries(std::string_view quick, std::string_view security, std::string_view performance,
                            std::string_view budget) {
  return {
      {std::string(kQuickStart), "Quick Start", std::string(quick)},
      {std::string(kSecurity), "Security", std::string(security)},
      {std::string(kPerformance), "Performance", std::string(performance)},
      {std::string(kBudget), "Budget", std::string(budget)},
  };
}

Error unknownPreset(std::string_view id, std::string_view tool) {
  return Errorf("unknown preset %q for tool %q", id, tool);
}

// ---- Claude Code

struct ClaudeRow {
  const char* model;
  int64_t maxTokens;
  bool bash, read, write, webFetch, sandbox;
  const char* sandboxType;
  bool noTelemetry;
};

ClaudeConfig claudeFrom(const ClaudeRow& r) {
  ClaudeConfig c;
  c.Model = r.model;
  c.MaxTokens = r.maxTokens;
  c.Permissions.AllowBash = r.bash;
  c.Permissions.AllowRead = r.read;
  c.Permissions.AllowWrite = r.write;
  c.Permissions.AllowWebFetch = r.webFetch;
  c.Sandbox.Enabled = r.sandbox;
  c.Sandbox.Type = r.sandboxType;
  c.Advanced.Verbose = false;
  c.Advanced.Timeout = 300;
  c.Advanced.DisableTelemetry = r.noTelemetry;
  return c;
}

ClaudeConfig claudeQuickStart() {
  return claudeFrom({"claude-sonnet-4-20250514", 8192, true, true, true, true, false, "none", false});
}
ClaudeConfig claudeSecurity() {
  return claudeFrom({"claude-sonnet-4-20250514", 8192, false, true, false, false, true, "docker", true});
}
ClaudeConfig claudePerformance() {
  return claudeFrom({"claude-haiku-4-20250514", 4096, true, true, true, false, false, "none", true});
}
ClaudeConfig claudeBudget() {
  return claudeFrom({"claude-haiku-4-20250514", 2048, true, true, true, false, false, "none", true});
}

// ---- Codex

struct CodexRow {
  const char* approval;
  const char* network;
  bool commands, mcp;
  const char* sandboxType;
  int64_t maxEntries;
};

CodexConfig codexFrom(const CodexRow& r) {
  CodexConfig c;
  c.Model = "o4-mini";
  c.ApprovalMode = r.approval;
  c.Provider.Type = "openai";
  c.Security.NetworkAccess = r.network;
  c.Security.FileAccess.AllowedDirs = std::vector<std::string>{"."};
  c.Security.FileAccess.DeniedPatterns = std::vector<std::string>{"**/.env", "**/*.key", "**/secrets/**"};
  c.Security.CommandExecution.Enabled = r.commands;
  c.MCP.Enabled = r.mcp;
  c.Sandbox.Enabled = true;
  c.Sandbox.Type = r.sandboxType;
  c.History.Enabled = true;
  c.History.MaxEntries = r.maxEntries;
  return c;
}

CodexConfig codexQuickStart() { return codexFrom({"suggest", "local", true, false, "none", 1000}); }
CodexConfig codexSecurity() { return codexFrom({"suggest", "off", false, false, "seatbelt", 1000}); }
CodexConfig codexPerformance() { return codexFrom({"full-auto", "full", true, true, "none", 5000}); }
CodexConfig codexBudget() { return codexFrom({"suggest", "off", true, false, "none", 100}); }

// ---- Gemini CLI

GeminiConfig geminiFrom(bool sandbox, bool yolo, int64_t max_file_size, config::List extensions) {
  GeminiConfig c;
  c.Model = "gemini-2.0-flash";
  c.Auth.Type = "api_key";
  c.Display.Theme = "auto";
  c.Display.SyntaxHighlight = true;
  c.Display.MarkdownRender = true;
  c.Behavior.Sandbox = sandbox;
  c.Behavior.YoloMode = yolo;
  c.Behavior.MaxFileSize = max_file_size;
  c.Behavior.AllowedExtensions = std::move(extensions);
  return c;
}

constexpr int64_t kMiB = 1024 * 1024;

GeminiConfig geminiQuickStart() { return geminiFrom(false, false, 10 * kMiB, std::nullopt); }
GeminiConfig geminiSecurity() {
  return geminiFrom(true, false, 10 * kMiB, std::vector<std::string>{".go", ".ts", ".tsx", ".js", ".py", ".md"});
}
GeminiConfig geminiPerformance() { return geminiFrom(false, true, 50 * kMiB, std::nullopt); }
GeminiConfig geminiBudget() {
  return geminiFrom(false, false, 1 * kMiB, std::vector<std::string>{".go", ".ts", ".js", ".py"});
}

template <class D>
struct Builders {
  D (*quick)();
  D (*security)();
  D (*performance)();
  D (*budget)();
};

template <class D>
Result<D> Apply(const Builders<D>& b, std::string_view id, std::string_view tool) {
  if (id == kQuickStart) return b.quick();
  if (id == kSecurity) return b.security();
  if (id == kPerformance) return b.performance();
  if (id == kBudget) return b.budget();
  return Fail(unknownPreset(id, tool));
}

}  // namespace

std::vector<Preset> ClaudePresets() {
  return Entries("Out-of-the-box defaults — all permissions on, no sandbox",
                 "Locked-down mode — bash and web fetch disabled, sandbox on",
                 "Speed-optimized — Haiku model, capped tokens, telemetry off",
                 "Cost-efficient — Haiku model, minimal tokens, web fetch off");
}

std::vector<Preset> CodexPresets() {
  return Entries("Suggest mode, local network, command execution on", "Full-auto off, network disabled, sandbox on",
                 "Full-auto mode, full network, MCP on", "Suggest mode, network off, minimal history");
}

std::vector<Preset> GeminiPresets() {
  return Entries("Flash model, API key auth, markdown and syntax highlight on",
                 "Sandbox on, yolo off, no auto-approve actions", "Flash model, yolo mode, large file support",
                 "Flash model, 1 MB file cap, minimal extensions");
}

Result<ClaudeConfig> ApplyClaudePreset(std::string_view id) {
  return Apply<ClaudeConfig>({claudeQuickStart, claudeSecurity, claudePerformance, claudeBudget}, id, "claude");
}

Result<CodexConfig> ApplyCodexPreset(std::string_view id) {
  return Apply<CodexConfig>({codexQuickStart, codexSecurity, codexPerformance, codexBudget}, id, "codex");
}

Result<GeminiConfig> ApplyGeminiPreset(std::string_view id) {
  return Apply<GeminiConfig>({geminiQuickStart, geminiSecurity, geminiPerformance, geminiBudget}, id, "gemini");
}

void to_json(nlohmann::ordered_json& j, const Preset& p) {
  j = nlohmann::ordered_json{{"id", p.ID}, {"name", p.Name}, {"description", p.Description}};
}

void from_json(const nlohmann::ordered_json& j, Preset& p) {
  p.ID = j.value("id", std::string());
  p.Name = j.value("name", std::string());
  p.Description = j.value("description", std::string());
}

}  // namespace deck::preset
