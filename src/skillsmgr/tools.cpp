#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/strings.h"
#include "skillsmgr/internal.h"
#include "skillsmgr/skillsmgr.h"
#include "toolreg/assets.h"
#include "toolreg/catalog.h"
#include "toolreg/confighome.h"

namespace deck::skillsmgr {

namespace {

struct NamedTool {
  std::string_view id;
  std::string_view name;
};
constexpr std::array kDisplayNames{
    NamedTool{"quarn", "Quarn"},
    NamedTool{"claude", "Claude Code"},
    NamedTool{"codex", "Codex CLI"},
    NamedTool{"gemini", "Gemini CLI"},
    NamedTool{"cursor", "Cursor"},
    NamedTool{"opencode", "OpenCode"},
    NamedTool{"amp", "Amp"},
    NamedTool{"openclaw", "OpenClaw"},
    NamedTool{"factory-droid", "Factory Droid CLI"},
    NamedTool{"roo-cli", "Roo Code CLI"},
    NamedTool{"kiro-cli", "Kiro"},
};

std::string displayName(const std::string& id) {
  for (const auto& n : kDisplayNames) {
    if (n.id == id) return std::string(n.name);
  }
  if (auto tool = toolreg::Lookup(id)) return tool->name;
  return "";
}

std::string assetPath(const std::string& id, std::string_view kind, std::string_view scope) {
  auto row = toolreg::LookupAnyAssetTarget(id, kind, scope);
  return row ? row->path : "";
}

std::vector<ToolSpec> buildCatalog() {
  std::vector<std::string> ids = toolreg::AssetToolIDs("skills", "user");
  for (auto& id : toolreg::AssetToolIDs("skills", "project")) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  std::vector<ToolSpec> out;
  for (const auto& id : ids) {
    ToolSpec t;
    t.ToolID = id;
    t.DisplayName = displayName(id);
    t.UserSkillsDir = assetPath(id, "skills", "user");
    t.ProjectSkillsDir = assetPath(id, "skills", "project");
    t.UserAgentsDir = assetPath(id, "agents", "user");
    t.ProjectAgentsDir = assetPath(id, "agents", "project");
    t.UserCommandsDir = assetPath(id, "commands", "user");
    t.ProjectCommandsDir = assetPath(id, "commands", "project");
    auto field = [&](std::string_view kind, std::string toolreg::AssetLocation::*member) {
      auto user = toolreg::LookupAnyAssetTarget(id, kind, "user");
      if (user && !((*user).*member).empty()) return (*user).*member;
      auto project = toolreg::LookupAnyAssetTarget(id, kind, "project");
      return project ? (*project).*member : std::string();
    };
    t.CommandFormat = field("commands", &toolreg::AssetLocation::format);
    t.SourceURL = field("skills", &toolreg::AssetLocation::doc_url);
    out.push_back(std::move(t));
  }
  return out;
}

const std::vector<ToolSpec>& catalog() {
  static const std::vector<ToolSpec> tools = buildCatalog();
  return tools;
}

struct ErrorPayload {
  skillsmgr::Error rec;
  std::string Error() const { return rec.Text(); }
};

}  // namespace

std::string Error::Text() const {
  if (Err) return Sprintf("%s: %s: %s", Kind, Message, Err->message());
  return Sprintf("%s: %s", Kind, Message);
}

deck::Error newErr(std::string_view kind, std::string message, std::optional<deck::Error> cause) {
  ErrorPayload p{skillsmgr::Error{std::string(kind), std::move(message), cause}};
  if (cause) return deck::Error::Typed(std::move(p), *cause);
  return deck::Error::Typed(std::move(p));
}

const Error* AsError(const deck::Error& err) {
  const ErrorPayload* p = err.As<ErrorPayload>();
  return p ? &p->rec : nullptr;
}

bool ToolSummary::SupportsKind(std::string_view kind) const {
  if (kind == kKindSkill) return SupportsSkills;
  if (kind == kKindAgent) return SupportsAgents;
  if (kind == kKindCommand) return SupportsCommands;
  return false;
}

std::vector<ToolSpec> Catalog() { return catalog(); }

std::optional<ToolSpec> Lookup(std::string_view tool_id) {
  for (const auto& t : catalog()) {
    if (t.ToolID == tool_id) return t;
  }
  return std::nullopt;
}

std::vector<ToolSummary> Tools() {
  std::vector<ToolSummary> out;
  for (const auto& t : catalog()) {
    ToolSummary s;
    s.ToolID = t.ToolID;
    s.DisplayName = t.DisplayName;
    s.SupportsSkills = !t.UserSkillsDir.empty() || !t.ProjectSkillsDir.empty();
    s.SupportsAgents = !t.UserAgentsDir.empty() || !t.ProjectAgentsDir.empty();
    s.SupportsCommands = !t.UserCommandsDir.empty() || !t.ProjectCommandsDir.empty();
    s.CommandFormat = t.CommandFormat;
    s.SourceURL = t.SourceURL;
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::string> ResolveUserDirIn(std::string_view dir, std::string_view home, const EnvLookup& lookup) {
  const std::string d(TrimSpace(dir));
  if (d.empty() || !d.starts_with('~')) return std::nullopt;
  struct Relocated {
    std::string_view prefix;
    toolreg::ConfigHome (*source)(std::string_view, const EnvLookup&);
  };
  const std::array relocated{Relocated{"~/.quarn/", toolreg::QuarnConfigDirIn},
                             Relocated{"~/.claude/", toolreg::ClaudeConfigDirIn}};
  for (const auto& r : relocated) {
    if (!d.starts_with(r.prefix)) continue;
    const toolreg::ConfigHome src = r.source(home, lookup);
    if (!src.var.empty()) {
      return CleanPath(JoinPath(src.dir, ReplaceAll(std::string_view(d).substr(r.prefix.size()), "\\", "/")));
    }
  }
  if (home.empty()) return std::nullopt;
  const std::string rest = ReplaceAll(TrimLeft(std::string_view(d).substr(1), "/\\"), "\\", "/");
  return CleanPath(JoinPath(home, rest));
}

std::optional<std::string> ResolveUserDir(std::string_view dir) {
  auto home = HomeDir();
  return ResolveUserDirIn(dir, home ? *home : std::string(), [](std::string_view name) { return Getenv(name); });
}

std::optional<std::string> expandUserDir(std::string_view dir) {
  if (TrimSpace(dir).empty()) return std::nullopt;
  return ResolveUserDir(dir);
}

std::optional<std::string> resolveProjectDir(std::string_view root, std::string_view rel) {
  if (TrimSpace(root).empty() || TrimSpace(rel).empty() || !root.starts_with('/')) return std::nullopt;
  return CleanPath(JoinPath(root, ReplaceAll(rel, "\\", "/")));
}

void to_json(nlohmann::ordered_json& j, const ToolSummary& v) {
  j = nlohmann::ordered_json::object();
  j["toolId"] = v.ToolID;
  j["displayName"] = v.DisplayName;
  j["supportsSkills"] = v.SupportsSkills;
  j["supportsAgents"] = v.SupportsAgents;
  j["supportsCommands"] = v.SupportsCommands;
  if (!v.CommandFormat.empty()) j["commandFormat"] = v.CommandFormat;
  j["sourceUrl"] = v.SourceURL;
}

void from_json(const nlohmann::ordered_json& j, ToolSummary& v) {
  v.ToolID = jsonText(j, "toolId");
  v.DisplayName = jsonText(j, "displayName");
  auto flag = [&](const char* key) { return j.is_object() && j.contains(key) && j[key].is_boolean() && j[key].get<bool>(); };
  v.SupportsSkills = flag("supportsSkills");
  v.SupportsAgents = flag("supportsAgents");
  v.SupportsCommands = flag("supportsCommands");
  v.CommandFormat = jsonText(j, "commandFormat");
  v.SourceURL = jsonText(j, "sourceUrl");
}

}  // namespace deck::skillsmgr
