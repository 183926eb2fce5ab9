#include "toolreg/assets.h"

#include <algorithm>
#include <array>

#include "base/fmt.h"
#include "base/strings.h"
#include "toolreg/catalog.h"
#include "toolreg/catalog_internal.h"
#include "toolreg/confighome.h"

namespace deck::toolreg {

namespace {

constexpr const char* kQuarnDocs = "https://kavra.dev/quarn/docs";
constexpr const char* kClaudeSkills = "https://docs.anthropic.com/en/docs/claude-code/skills";
constexpr const char* kClaudeAgents = "https://docs.anthropic.com/en/docs/claude-code/sub-agents";
constexpr const char* kClaudeCommands = "https://docs.anthropic.com/en/docs/claude-code/slash-commands";
constexpr const char* kClaudeMemory = "https://docs.anthropic.com/en/docs/claude-code/memory";
constexpr const char* kClaudeMcp = "https://docs.anthropic.com/en/docs/claude-code/mcp";
constexpr const char* kCodexSkills = "https://developers.openai.com/codex/skills";
constexpr const char* kCodexAgentsMd = "https://developers.openai.com/codex/guides/agents-md";
constexpr const char* kCodexMcp = "https://developers.openai.com/codex/mcp";
constexpr const char* kGeminiSkills = "https://geminicli.com/docs/cli/skills/";
constexpr const char* kGeminiCommands = "https://geminicli.com/docs/cli/custom-commands/";
constexpr const char* kGeminiContext = "https://geminicli.com/docs/cli/gemini-md/";
constexpr const char* kGeminiMcp = "https://geminicli.com/docs/tools/mcp-server/";
constexpr const char* kCursorSkills = "https://cursor.com/docs/context/skills";
constexpr const char* kCursorMcp = "https://cursor.com/docs/context/mcp";
constexpr const char* kOpencodeSkills = "https://opencode.ai/docs/skills/";
constexpr const char* kOpencodeAgents = "https://opencode.ai/docs/agents/";
constexpr const char* kOpencodeCommands = "https://opencode.ai/docs/commands/";
constexpr const char* kAmpSkills = "https://ampcode.com/manual#agent-skills";
constexpr const char* kOpenclawSkills = "https://docs.openclaw.ai/tools/skills";
constexpr const char* kFactorySkills = "https://docs.factory.ai/cli/configuration/skills";
constexpr const char* kRooSkills = "https://docs.roocode.com/features/skills";
constexpr const char* kKiroSkills = "https://kiro.dev/docs/cli/skills/";
constexpr const char* kPicoclawDocs = "https://github.com/sipeed/picoclaw";
constexpr const char* kNullclawDocs = "https://github.com/nullclaw/nullclaw";
constexpr const char* kAntigravityMcp = "https://antigravity.google/docs/mcp";

AssetLocation Row(const char* tool, const char* kind, const char* scope, const char* path, const char* mode,
                  const char* format, const char* key, const char* doc, bool verified) {
  return AssetLocation{tool, kind, scope, path, mode, format, key, doc, verified};
}

// The location table, in lookup order: the first matching row wins.
const std::vector<AssetLocation>& Table() {
  static const std::vector<AssetLocation> rows{
      Row("quarn", "skills", "user", "~/.quarn/skills", "dir", "md", "", kQuarnDocs, true),
      Row("quarn", "skills", "project", ".quarn/skills", "dir", "md", "", kQuarnDocs, true),
      Row("quarn", "agents", "user", "~/.quarn/agents", "dir", "md", "", kQuarnDocs, true),
      Row("quarn", "agents", "project", ".quarn/agents", "dir", "md", "", kQuarnDocs, true),
      Row("quarn", "commands", "user", "~/.quarn/commands", "dir", "md", "", kQuarnDocs, true),
      Row("quarn", "commands", "project", ".quarn/commands", "dir", "md", "", kQuarnDocs, true),
      Row("quarn", "rules", "user", "~/.quarn/rules", "dir", "md", "", kQuarnDocs, true),
      Row("quarn", "rules", "project", ".quarn/rules", "dir", "md", "", kQuarnDocs, true),
      Row("quarn", "hooks", "user", "~/.quarn/settings.json", "json-key", "json", "hooks", kQuarnDocs, true),
      Row("quarn", "hooks", "project", ".quarn/scheduled_tasks.json", "file", "json", "", kQuarnDocs, true),
      Row("quarn", "instructions", "user", "~/.quarn/QUARN.md", "block", "md", "", kQuarnDocs, true),
      Row("quarn", "instructions", "project", "QUARN.md", "block", "md", "", kQuarnDocs, true),
      Row("quarn", "mcp", "user", "~/.quarn.json", "json-key", "json", "mcpServers", kQuarnDocs, true),
      Row("quarn", "mcp", "project", ".mcp.json", "json-key", "json", "mcpServers", kQuarnDocs, true),
      Row("claude", "skills", "user", "~/.claude/skills", "dir", "md", "", kClaudeSkills, true),
      Row("claude", "skills", "project", ".claude/skills", "dir", "md", "", kClaudeSkills, true),
      Row("claude", "agents", "user", "~/.claude/agents", "dir", "md", "", kClaudeAgents, true),
      Row("claude", "agents", "project", ".claude/agents", "dir", "md", "", kClaudeAgents, true),
      Row("claude", "commands", "user", "~/.claude/commands", "dir", "md", "", kClaudeCommands, false),
      Row("claude", "commands", "project", ".claude/commands", "dir", "md", "", kClaudeCommands, true),
      Row("codex", "skills", "user", "~/.agents/skills", "dir", "md", "", kCodexSkills, true),
      Row("codex", "skills", "project", ".agents/skills", "dir", "md", "", kCodexSkills, true),
      Row("gemini", "skills", "user", "~/.gemini/skills", "dir", "md", "", kGeminiSkills, true),
      Row("gemini", "skills", "project", ".gemini/skills", "dir", "md", "", kGeminiSkills, true),
      Row("gemini", "commands", "user", "~/.gemini/commands", "dir", "toml", "", kGeminiCommands, true),
      Row("gemini", "commands", "project", ".gemini/commands", "dir", "toml", "", kGeminiCommands, true),
      Row("cursor", "skills", "user", "~/.cursor/skills", "dir", "md", "", kCursorSkills, true),
      Row("cursor", "skills", "project", ".cursor/skills", "dir", "md", "", kCursorSkills, true),
      Row("opencode", "skills", "user", "~/.config/opencode/skills", "dir", "md", "", kOpencodeSkills, true),
      Row("opencode", "skills", "project", ".opencode/skills", "dir", "md", "", kOpencodeSkills, true),
      Row("opencode", "agents", "user", "~/.config/opencode/agents", "dir", "md", "", kOpencodeAgents, true),
      Row("opencode", "agents", "project", ".opencode/agents", "dir", "md", "", kOpencodeAgents, true),
      Row("opencode", "commands", "user", "~/.config/opencode/commands", "dir", "md", "", kOpencodeCommands, true),
      Row("opencode", "commands", "project", ".opencode/commands", "dir", "md", "", kOpencodeCommands, true),
      Row("amp", "skills", "user", "~/.config/agents/skills", "dir", "md", "", kAmpSkills, true),
      Row("amp", "skills", "project", ".agents/skills", "dir", "md", "", kAmpSkills, true),
      Row("openclaw", "skills", "user", "~/.agents/skills", "dir", "md", "", kOpenclawSkills, true),
      Row("openclaw", "skills", "project", ".agents/skills", "dir", "md", "", kOpenclawSkills, true),
      Row("factory-droid", "skills", "user", "~/.factory/skills", "dir", "md", "", kFactorySkills, true),
      Row("factory-droid", "skills", "project", ".factory/skills", "dir", "md", "", kFactorySkills, true),
      Row("roo-cli", "skills", "user", "~/.roo/skills", "dir", "md", "", kRooSkills, true),
      Row("roo-cli", "skills", "project", ".roo/skills", "dir", "md", "", kRooSkills, true),
      Row("kiro-cli", "skills", "user", "~/.kiro/skills", "dir", "md", "", kKiroSkills, true),
      Row("kiro-cli", "skills", "project", ".kiro/skills", "dir", "md", "", kKiroSkills, true),
      Row("claude", "instructions", "user", "~/.claude/CLAUDE.md", "block", "md", "", kClaudeMemory, true),
      Row("claude", "instructions", "project", "CLAUDE.md", "block", "md", "", kClaudeMemory, true),
      Row("codex", "instructions", "user", "~/.codex/AGENTS.md", "block", "md", "", kCodexAgentsMd, true),
      Row("gemini", "instructions", "user", "~/.gemini/GEMINI.md", "block", "md", "", kGeminiContext, true),
      Row("gemini", "instructions", "project", ".gemini/GEMINI.md", "block", "md", "", kGeminiContext, true),
      Row("picoclaw", "instructions", "user", "~/.picoclaw/SYSTEM.md", "block", "md", "", kPicoclawDocs, false),
      Row("nullclaw", "instructions", "user", "~/.nullclaw/SYSTEM.md", "block", "md", "", kNullclawDocs, false),
      // Claude Code keeps user MCP servers in its global file, not in settings.json.
      Row("claude", "mcp", "user", "~/.claude.json", "json-key", "json", "mcpServers", kClaudeMcp, true),
      Row("claude", "mcp", "project", ".mcp.json", "json-key", "json", "mcpServers", kClaudeMcp, true),
      Row("codex", "mcp", "user", "~/.codex/config.toml", "toml-table", "toml", "mcp_servers", kCodexMcp, true),
      Row("gemini", "mcp", "user", "~/.gemini/settings.json", "json-key", "json", "mcpServers", kGeminiMcp, true),
      Row("cursor", "mcp", "user", "~/.cursor/mcp.json", "json-key", "json", "mcpServers", kCursorMcp, true),
      Row("antigravity", "mcp", "user", "$LOCALAPPDATA/Antigravity/config.json", "json-key", "json", "mcpServers",
          kAntigravityMcp, false),
  };
  return rows;
}

// Folders that stand in for a template variable that is unset or not
// absolute: first another variable (the XDG folder this system uses in place
// of the Windows one), then a folder under home.
struct EnvFallback {
  std::string_view var;
  std::string_view via;  // checked first; may be empty
  std::string_view under_home;
};
constexpr std::array kEnvFallbacks{
    EnvFallback{"LOCALAPPDATA", "XDG_DATA_HOME", ".local/share"},
    EnvFallback{"APPDATA", "XDG_CONFIG_HOME", ".config"},
    EnvFallback{"XDG_CONFIG_HOME", "", ".config"},
    EnvFallback{"XDG_DATA_HOME", "", ".local/share"},
};

// The configuration folder under home that a tool's override relocates.
struct ConfigFolder {
  std::string_view tool;
  std::string_view folder;
};
constexpr std::array kConfigFolders{
    ConfigFolder{"quarn", ".quarn"},
    ConfigFolder{"claude", ".claude"},
    ConfigFolder{"codex", ".codex"},
};

std::string Absolute(const EnvLookup& lookup, std::string_view var) {
  if (!lookup || var.empty()) return "";
  auto v = lookup(var);
  if (!v) return "";
  std::string_view t = TrimSpace(*v);
  return t.starts_with('/') ? std::string(t) : "";
}

const deck::Error& HomeUnknown() {
  static const deck::Error err("toolreg: home directory unknown");
  return err;
}

Result<std::string> ResolveProject(const std::string& path, std::string_view root) {
  if (root.empty()) return Fail("toolreg: project root required for project-scope asset");
  if (path.starts_with('/') || path.starts_with('~') || path.starts_with('$')) {
    return Fail(Errorf("toolreg: project asset path %q must be relative", path));
  }
  return JoinPath(root, path);
}

Result<std::string> ResolveUser(const std::string& tool, const std::string& path, std::string_view home,
                                const EnvLookup& lookup) {
  if (path == "~" || path.starts_with("~/")) {
    const std::string rel(TrimLeft(std::string_view(path).substr(1), "/"));
    if ((tool == "quarn" && rel == ".quarn.json") || (tool == "claude" && rel == ".claude.json")) {
      // Without an override the global file sits directly in home, so an
      // unknown home must not turn it into a path relative to the working
      // folder.
      if (ConfigHomeSource(tool, lookup).dir.empty() && home.empty()) return Fail(HomeUnknown());
      return tool == "quarn" ? QuarnGlobalFileIn(home, lookup) : ClaudeGlobalFileIn(home, lookup);
    }
    for (const auto& cf : kConfigFolders) {
      if (cf.tool != tool) continue;
      if (rel != cf.folder && !rel.starts_with(std::string(cf.folder) + "/")) break;
      if (auto src = ConfigHomeSource(tool, lookup); !src.dir.empty()) {
        return JoinPath(src.dir, std::string_view(rel).substr(cf.folder.size()));
      }
      break;
    }
    if (home.empty()) return Fail(HomeUnknown());
    return JoinPath(home, rel);
  }
  if (path.starts_with('$')) {
    auto tmpl = SplitEnvTemplate(path);
    if (!tmpl) return Fail(tmpl.error());
    std::string base = Absolute(lookup, tmpl->name);
    if (base.empty()) {
      const EnvFallback* fb = nullptr;
      for (const auto& f : kEnvFallbacks) {
        if (f.var == tmpl->name) fb = &f;
      }
      if (fb == nullptr) {
        return Fail(Errorf("toolreg: environment variable %s is not set to an absolute path", tmpl->name));
      }
      base = Absolute(lookup, fb->via);
      if (base.empty()) {
        if (home.empty()) return Fail(HomeUnknown());
        base = JoinPath(home, fb->under_home);
      }
    }
    return JoinPath(base, tmpl->rest);
  }
  return Fail(Errorf("toolreg: user asset path %q must start with ~/ or $ENV/", path));
}

}  // namespace

std::vector<AssetLocation> AssetLocations() { return Table(); }

std::optional<AssetLocation> LookupAsset(std::string_view tool_id, std::string_view kind, std::string_view scope,
                                         bool require_verified) {
  const std::string tool = CanonicalToolID(tool_id);
  for (const auto& row : Table()) {
    if (row.tool != tool || row.kind != kind || row.scope != scope) continue;
    if (require_verified && !row.verified) continue;
    return row;
  }
  return std::nullopt;
}

std::optional<AssetLocation> LookupAnyAssetTarget(std::string_view tool_id, std::string_view kind,
                                                  std::string_view scope) {
  return LookupAsset(tool_id, kind, scope, false);
}

std::vector<std::string> AssetToolIDs(std::string_view kind, std::string_view scope) {
  std::vector<std::string> ids;
  for (const auto& row : Table()) {
    if (row.kind != kind || row.scope != scope || !row.verified) continue;
    if (std::find(ids.begin(), ids.end(), row.tool) == ids.end()) ids.push_back(row.tool);
  }
  return ids;
}

std::vector<std::string> AssetToolIDs(std::string_view kind) { return AssetToolIDs(kind, "user"); }

std::optional<AssetLocation> LookupAssetTarget(std::string_view tool_id, std::string_view kind) {
  return LookupAsset(tool_id, kind, "user", true);
}

Result<EnvTemplate> SplitEnvTemplate(std::string_view path) {
  std::string_view after = path.substr(path.starts_with('$') ? 1 : 0);
  std::string_view name;
  std::string_view rest;
  if (after.starts_with('{')) {
    const auto close = after.find('}');
    if (close == std::string_view::npos) return Fail(Errorf("toolreg: bad env template %q", path));
    name = after.substr(1, close - 1);
    rest = after.substr(close + 1);
  } else {
    const auto slash = after.find('/');
    name = after.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : after.substr(slash);
  }
  if (!internal::ValidEnvName(name)) return Fail(Errorf("toolreg: bad env name in template %q", path));
  if (!rest.empty() && !rest.starts_with('/')) return Fail(Errorf("toolreg: bad env template %q", path));
  return EnvTemplate{std::string(name), std::string(TrimLeft(rest, "/"))};
}

Result<std::string> ResolveAssetPath(const AssetLocation& row, std::string_view home, std::string_view project_root,
                                     const EnvLookup& lookup) {
  const std::string path = ReplaceAll(TrimSpace(row.path), "\\", "/");
  if (path.empty()) return Fail("toolreg: asset path is empty");
  for (const auto& seg : Split(path, "/")) {
    if (seg == "..")
      return Fail(Errorf("toolreg: asset path %q must not contain a parent-directory segment", row.path));
  }
  if (row.scope == "user") return ResolveUser(CanonicalToolID(row.tool), path, home, lookup);
  if (row.scope == "project") return ResolveProject(path, project_root);
  return Fail(Errorf("toolreg: unknown asset scope %q", row.scope));
}

}  // namespace deck::toolreg
