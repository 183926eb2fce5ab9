/*
 * Works out which folder and files hold a tool's configuration. ConfigHomeSource picks the tool's
 * override variable and AbsoluteValue decides whether its value counts; the folder, settings and
 * global file functions build on that result and fall back to the given home folder. ConfigHomeDir
 * and ConfigCandidates take a narrower path and look only at the variable in the record. A
 * separate table, searched by canonical id, says which file and format a provider profile uses.
 */
#include "toolreg/confighome.h"

#include <algorithm>
#include <array>

#include "base/strings.h"

namespace deck::toolreg {

namespace {

// Both members are views, so rows must point at text that lives as long as the program, as the
// string literals below do.
struct FixedOverride {
  std::string_view id;
  std::string_view var;
};
// Tools whose folder variable is known here rather than in their record.
constexpr std::array kFixedOverrides{
    FixedOverride{"quarn", "QUARN_CONFIG_DIR"},
    FixedOverride{"claude", "CLAUDE_CONFIG_DIR"},
    FixedOverride{"codex", "CODEX_HOME"},
};

// Built on first use and then shared, so callers outside this source file are given copies. A json
// or env row names a config_file. An unsupported row has none and carries a reason to show
// instead.
const std::vector<ProfileTarget>& TargetTable() {
  static const std::vector<ProfileTarget> rows{
      {.tool = "quarn",
       .config_file = "settings.json",
       .format = "json",
       .env_path = "env",
       .source_url = "https://kavra.dev/quarn/docs/settings"},
      {.tool = "claude",
       .config_file = "settings.json",
       .format = "json",
       .env_path = "env",
       .source_url = "https://docs.anthropic.com/en/docs/claude-code/settings"},
      {.tool = "gemini",
       .config_file = ".env",
       .format = "env",
       .source_url = "https://geminicli.com/docs/get-started/authentication/"},
      {.tool = "qwen-code",
       .config_file = ".env",
       .format = "env",
       .source_url = "https://qwenlm.github.io/qwen-code-docs/en/users/configuration/settings/"},
      {.tool = "kimi-code",
       .format = "unsupported",
       .source_url = "https://moonshotai.github.io/kimi-cli/en/configuration/config-files.html",
       .reason = "该工具的持久配置是 TOML 文件,档案暂不托管"},
      {.tool = "copilot-cli",
       .format = "unsupported",
       .source_url = "https://docs.github.com/copilot/how-tos/use-copilot-agents/use-copilot-cli",
       .reason = "官方文档没有说明配置文件里能放网关变量,档案暂不托管"},
      {.tool = "goose",
       .format = "unsupported",
       .source_url = "https://block.github.io/goose/docs/guides/config-file",
       .reason = "该工具的配置是 YAML 文件,档案暂不托管"},
      {.tool = "aider",
       .format = "unsupported",
       .source_url = "https://aider.chat/docs/config/aider_conf.html",
       .reason = "该工具的配置是 YAML 文件,档案暂不托管"},
      {.tool = "openhands",
       .format = "unsupported",
       .source_url = "https://docs.all-hands.dev/usage/how-to/cli-mode",
       .reason = "该工具的配置是目录型,不是单个 JSON 文件,档案暂不托管"},
      {.tool = "forgecode",
       .format = "unsupported",
       .source_url = "https://forgecode.dev/docs/environment-configuration/",
       .reason = "该工具的变量放在 .env 文件里,档案暂不托管"},
  };
  return rows;
}

// The trimmed value of var when it is a non-empty absolute path, cleaned;
// empty otherwise. A relative value would depend on whichever folder the
// program happens to run in, so it is not honoured.
std::string AbsoluteValue(const EnvLookup& lookup, std::string_view var) {
  // The lookup may be null and the name may be empty, as it is when ConfigHomeDir passes on a
  // record without a variable. Both are settled before the lookup is called.
  if (!lookup || var.empty()) return "";
  const auto value = lookup(var);
  if (!value) return "";
  const std::string_view dir = TrimSpace(*value);
  // Runs on the trimmed text, so " /srv/conf " is accepted. Only a leading slash counts as
  // absolute: "~/conf" and "conf" are both ignored.
  if (!dir.starts_with('/')) return "";
  return CleanPath(dir);
}

// Accepts both kinds of slash. "~/.claude/settings.json" gives "settings.json", a path without a
// separator comes back whole, and one ending in a separator gives an empty name, which
// ConfigFileNames skips.
std::string_view BaseName(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// An empty var in the result tells the caller that the default folder under home was used.
ConfigHome DirIn(std::string_view tool_id, std::string_view folder, std::string_view home, const EnvLookup& lookup) {
  if (auto src = ConfigHomeSource(tool_id, lookup); !src.dir.empty()) return src;
  return ConfigHome{JoinPath(home, folder), ""};
}

std::string GlobalFileIn(std::string_view tool_id, std::string_view file, std::string_view home,
                         const EnvLookup& lookup) {
  // With an override of /srv/c the file sits inside that folder. Otherwise it goes straight into
  // home, not into the tool's default folder.
  if (auto src = ConfigHomeSource(tool_id, lookup); !src.dir.empty()) return JoinPath(src.dir, file);
  return JoinPath(home, file);
}

}  // namespace

ConfigHome ConfigHomeSource(std::string_view tool_id, const EnvLookup& lookup) {
  if (!lookup) return {};
  std::string var;
  // Lookup normalises the id but the fixed table compares it as given. "CLAUDE" finds the record,
  // whose variable is empty, then matches no fixed row and gets no override. Pass ids in their
  // stored form.
  if (auto tool = Lookup(tool_id); tool && !tool->config_home_env.empty()) {
    var = tool->config_home_env;
  } else {
    for (const auto& row : kFixedOverrides) {
      if (row.id == tool_id) var = std::string(row.var);
    }
  }
  if (var.empty()) return {};
  std::string dir = AbsoluteValue(lookup, var);
  // Drops the variable name along with the rejected value, so dir and var are either both set or
  // both empty.
  if (dir.empty()) return {};
  return ConfigHome{std::move(dir), std::move(var)};
}

ConfigHome ClaudeConfigDirIn(std::string_view home, const EnvLookup& lookup) {
  return DirIn("claude", ".claude", home, lookup);
}

std::string ClaudeSettingsPathIn(std::string_view home, const EnvLookup& lookup) {
  return JoinPath(ClaudeConfigDirIn(home, lookup).dir, "settings.json");
}

std::string ClaudeGlobalFileIn(std::string_view home, const EnvLookup& lookup) {
  return GlobalFileIn("claude", ".claude.json", home, lookup);
}

ConfigHome QuarnConfigDirIn(std::string_view home, const EnvLookup& lookup) {
  return DirIn("quarn", ".quarn", home, lookup);
}

std::string QuarnSettingsPathIn(std::string_view home, const EnvLookup& lookup) {
  return JoinPath(QuarnConfigDirIn(home, lookup).dir, "settings.json");
}

std::string QuarnGlobalFileIn(std::string_view home, const EnvLookup& lookup) {
  return GlobalFileIn("quarn", ".quarn.json", home, lookup);
}

// Does not consult the fixed table, so a tool listed only there gets an empty result even while
// its variable is set.
std::string ConfigHomeDir(const Tool& tool, const EnvLookup& lookup) {
  return AbsoluteValue(lookup, tool.config_home_env);
}

std::vector<std::string> ConfigFileNames(const Tool& tool) {
  std::vector<std::string> names;
  for (const auto& path : tool.config_paths) {
    const std::string_view name = BaseName(path);
    if (name.empty()) continue;
    // A linear search keeps the first occurrence and the record's order. Two paths such as
    // ~/.a/settings.json and ~/.b/settings.json yield one name.
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.emplace_back(name);
  }
  return names;
}

std::vector<std::string> ConfigCandidates(const Tool& tool, const EnvLookup& lookup) {
  const std::string dir = ConfigHomeDir(tool, lookup);
  if (dir.empty()) return {};
  std::vector<std::string> out;
  for (const auto& name : ConfigFileNames(tool)) out.push_back(JoinPath(dir, name));
  return out;
}

std::optional<std::string> ExpandHome(std::string_view path) {
  if (!path.starts_with('~')) return std::nullopt;
  auto home = HomeDir();
  if (!home || home->empty()) return std::nullopt;
  // Leading separators go first so that the rest is relative, then backslashes are turned round:
  // "~\.codex\config.toml" becomes ".codex/config.toml" before it is joined.
  std::string rest = ReplaceAll(TrimLeft(path.substr(1), "/\\"), "\\", "/");
  if (rest.empty()) return CleanPath(*home);
  return JoinPath(*home, rest);
}

// Aliases work here, so "claude-code" finds the claude row. A result does not mean the tool can be
// managed: callers must still check for the unsupported format.
std::optional<ProfileTarget> LookupProfileTarget(std::string_view tool_id) {
  const std::string id = CanonicalToolID(tool_id);
  for (const auto& row : TargetTable()) {
    if (row.tool == id) return row;
  }
  return std::nullopt;
}

std::vector<ProfileTarget> ProfileTargets() { return TargetTable(); }

std::string ProfileConfigDir(const Tool& tool, std::string_view config_file, std::string_view home,
                             const EnvLookup& lookup) {
  // Comes before the check for an empty home, because an override is absolute and needs no home
  // folder.
  if (auto src = ConfigHomeSource(tool.id, lookup); !src.dir.empty()) return src.dir;
  if (home.empty()) return "";
  for (const auto& entry : tool.config_paths) {
    const std::string path = ReplaceAll(entry, "\\", "/");
    if (!path.starts_with("~/")) continue;
    if (BaseName(path) != config_file) continue;
    const std::string rel = path.substr(2);
    const auto cut = rel.find_last_of('/');
    // For "~/.gemini/.env" the part after "~/" is cut at its last slash and leaves ".gemini". For
    // "~/.env" there is no slash, so the folder is home itself.
    return JoinPath(home, cut == std::string::npos ? "" : rel.substr(0, cut));
  }
  return "";
}

}  // namespace deck::toolreg
