// The checks run on a plugin form: names, sources, hook entries, MCP servers
// and written-out secrets. They only stat paths; every finding is an issue.
#include <re2/re2.h>

#include <set>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "pluginstudio/internal.h"

namespace deck::pluginstudio {

namespace {

// Compiled once; RE2 objects are safe to share between threads.
struct patterns {
  RE2 nameForbidden{R"([\s@:/\\])"};
  RE2 kebab{"^[a-z0-9]+(-[a-z0-9]+)*$"};
  RE2 installable{"^[A-Za-z0-9][A-Za-z0-9._-]*$"};
  RE2 localPath{R"(^[A-Za-z]:[\\/]|^/(home|Users|root)/)"};
  RE2 placeholder{R"(\$\{[^}]*\})"};
  RE2 authValue{R"((?i)authorization[\s:=]+["']?(?:Bearer|Basic)\s+[A-Za-z0-9\-_.+/=]{8,})"};
  RE2 assignment{R"((?i)(?:api[_-]?key|token|secret|password)\b\s*[:=]\s*["']?[A-Za-z0-9\-_.]{6,})"};
  RE2 option{R"((?i)--(?:api[_-]?key|token|secret|password)(?:[=\s]+)["']?[A-Za-z0-9\-_.]{6,})"};
  // OpenAI secret keys, GitHub classic and fine-grained tokens, Slack bot
  // tokens, AWS access key ids.
  RE2 knownPrefix{
      R"(\b(?:sk-[A-Za-z0-9_\-]{10,}|ghp_[A-Za-z0-9]{10,}|github_pat_[A-Za-z0-9_]{10,}|xoxb-[A-Za-z0-9\-]{10,}|AKIA[A-Z0-9]{10,})\b)"};
  RE2 userConfigRef{R"(\$\{user_config\.([A-Za-z_][A-Za-z0-9_]*)\})"};
  RE2 secretKey{"(?i)token|key|secret|password|authorization"};
};

const patterns& re() {
  static const patterns p;
  return p;
}

std::string kindWord(std::string_view kind) {
  if (kind == "skill") return "技能";
  if (kind == "command") return "命令";
  return "子代理";
}

// The last element of a cleaned path, as Go's filepath.Base gives it.
std::string baseName(const std::string& cleaned) {
  if (cleaned == "/") return "/";
  auto cut = cleaned.rfind('/');
  return cut == std::string::npos ? cleaned : cleaned.substr(cut + 1);
}

// The suffix from the file name's last ".", or "".
std::string extension(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

// One source entry that exists: its cleaned path, last element and kind.
struct source {
  std::string path;
  std::string name;
  bool dir = false;
};

// The steps every source entry takes first: trimmed and cleaned (blank and
// "." passed over), then refused when it climbs or cannot be stat'ed.
std::optional<source> statSource(const std::string& entry, issueBag& bag) {
  std::string_view trimmed = TrimSpace(entry);
  std::string cleaned = CleanPath(trimmed);
  if (trimmed.empty() || cleaned == ".") return std::nullopt;
  std::string name = baseName(cleaned);
  if (name == "." || name == "..") {
    bag.err("path-escape", "源路径不合法,已拒绝: " + cleaned);
    return std::nullopt;
  }
  auto st = Stat(cleaned);
  if (!st) {
    bag.err("source-missing", "源路径不存在: " + cleaned);
    return std::nullopt;
  }
  return source{cleaned, name, st->IsDir()};
}

// Plans the copy unless an earlier entry of the list had the same name.
void planCopy(const source& s, std::string_view kind, std::string_view destDir, std::set<std::string>& planned,
              std::vector<copyItem>& out, issueBag& bag) {
  if (!planned.insert(s.name).second) {
    bag.err("duplicate-name", "重名,已有一个同名" + kindWord(kind) + ": " + s.name);
    return;
  }
  out.push_back(copyItem{std::string(kind), s.path, std::string(destDir) + "/" + s.name});
}

}  // namespace

void issueBag::err(std::string code, std::string message) {
  items.push_back(Issue{std::move(code), std::string(kSeverityError), std::move(message)});
  blocked = true;
}

void issueBag::warn(std::string code, std::string message) {
  items.push_back(Issue{std::move(code), std::string(kSeverityWarn), std::move(message)});
}

const std::vector<std::string>& knownHookEvents() {
  static const std::vector<std::string> events = {
      "SessionStart",   "Setup",          "UserPromptSubmit", "UserPromptExpansion", "PreToolUse",
      "PermissionRequest", "PermissionDenied", "PostToolUse", "PostToolUseFailure", "PostToolBatch",
      "Notification",   "MessageDisplay", "SubagentStart",    "SubagentStop",        "TaskCreated",
      "TaskCompleted",  "Stop",           "StopFailure",      "TeammateIdle",        "InstructionsLoaded",
      "ConfigChange",   "CwdChanged",     "DirectoryAdded",   "FileChanged",         "WorktreeCreate",
      "WorktreeRemove", "PreCompact",     "PostCompact",      "PreModelSwitch",      "PostModelSwitch",
      "Elicitation",    "ElicitationResult", "SessionEnd",
  };
  return events;
}

bool hasForbiddenRune(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    char32_t r = d.rune;
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
        (r >= 0x2066 && r <= 0x2069)) {
      return true;
    }
    i += d.size > 0 ? d.size : 1;
  }
  return false;
}

void validateName(std::string_view name, issueBag& bag) {
  if (name.empty()) return bag.err("name-empty", "插件名不能为空");
  if (name == "." || name == "..") return bag.err("name-invalid", R"(插件名不能是 "." 或 "..")");
  if (RE2::PartialMatch(name, re().nameForbidden)) {
    return bag.err("name-invalid", "插件名不能包含空格、@、:、/ 或 \\");
  }
  if (hasForbiddenRune(name)) return bag.err("name-invalid", "插件名不能包含控制字符");
  if (!RE2::FullMatch(name, re().kebab)) {
    bag.warn("name-not-kebab", "建议使用 kebab-case 命名(小写字母、数字、短横线),例如 my-plugin");
  }
}

void validateMarketplaceName(std::string_view name, issueBag& bag) {
  if (name.empty()) return bag.err("marketplace-name-empty", "开启本地市场后,市场名不能为空");
  if (name.find("..") != std::string_view::npos || !RE2::FullMatch(name, re().installable)) {
    bag.err("marketplace-name-invalid", R"(市场名只能用字母、数字、"."、"_"、"-",且必须以字母或数字开头)");
  }
}

void validatePluginNameForMarketplace(std::string_view name, issueBag& bag) {
  if (name.empty() || RE2::FullMatch(name, re().installable)) return;
  bag.err("plugin-name-not-installable",
          std::string(R"(开启本地市场后,插件名只能用字母、数字、"."、"_"、"-",且必须以字母或数字开头,否则官方校验会拒绝安装: )") +
              std::string(name));
}

std::vector<copyItem> validateAssetDirs(const std::vector<std::string>& paths, std::string_view kind,
                                        std::string_view destDir, issueBag& bag) {
  std::vector<copyItem> out;
  std::set<std::string> planned;
  for (const auto& entry : paths) {
    auto s = statSource(entry, bag);
    if (!s) continue;
    if (!s->dir) {
      bag.err("source-invalid", "这应该是一个技能文件夹,但不是目录: " + s->path);
      continue;
    }
    if (!Stat(JoinPath(s->path, "SKILL.md"))) {
      bag.err("skill-missing-manifest", "技能文件夹缺少 SKILL.md,无法打包: " + s->path);
      continue;
    }
    planCopy(*s, kind, destDir, planned, out, bag);
  }
  return out;
}

std::vector<copyItem> validateAssetFiles(const std::vector<std::string>& paths, std::string_view kind,
                                         std::string_view destDir, issueBag& bag) {
  std::vector<copyItem> out;
  std::set<std::string> planned;
  for (const auto& entry : paths) {
    auto s = statSource(entry, bag);
    if (!s) continue;
    if (s->dir) {
      bag.err("source-invalid", "这应该是一个文件,但是目录: " + s->path);
      continue;
    }
    if (!EqualFold(extension(s->name), ".md")) {
      bag.err(std::string(kind) + "-not-md",
              "这个" + kindWord(kind) + "文件不是 .md,插件标准目录只认 Markdown: " + s->path);
      continue;
    }
    planCopy(*s, kind, destDir, planned, out, bag);
  }
  return out;
}

bool hookCommandLooksLocal(std::string_view command) {
  if (command.find("${CLAUDE_PROJECT_DIR}") != std::string_view::npos) return true;
  for (const auto& word : Fields(command)) {
    if (RE2::PartialMatch(Trim(word, "\"'"), re().localPath)) return true;
  }
  return false;
}

bool commandLiteralSecret(std::string_view text) {
  std::string s(text);
  RE2::GlobalReplace(&s, re().placeholder, "");
  const auto& p = re();
  return RE2::PartialMatch(s, p.authValue) || RE2::PartialMatch(s, p.assignment) || RE2::PartialMatch(s, p.option) ||
         RE2::PartialMatch(s, p.knownPrefix);
}

std::vector<std::string> collectUserConfigRefs(std::string_view /*type*/, std::string_view command,
                                               const std::vector<std::string>& args,
                                               const std::map<std::string, std::string>& env, std::string_view url,
                                               const std::map<std::string, std::string>& headers) {
  std::vector<std::string> refs;
  auto scan = [&](std::string_view text) {
    re2::StringPiece input(text.data(), text.size());
    std::string name;
    while (RE2::FindAndConsume(&input, re().userConfigRef, &name)) refs.push_back(name);
  };
  scan(command);
  scan(url);
  for (const auto& a : args) scan(a);
  for (const auto& [k, v] : env) scan(v);
  for (const auto& [k, v] : headers) scan(v);
  return refs;
}

void checkLiteralSecrets(std::string_view server, std::string_view section,
                         const std::map<std::string, std::string>& values, issueBag& bag) {
  for (const auto& [key, value] : values) {
    if (!RE2::PartialMatch(key, re().secretKey)) continue;
    if (value.empty() || Contains(value, "${user_config.") || Contains(value, "${CLAUDE_PLUGIN_ROOT}")) continue;
    bag.err("mcp-literal-secret",
            Sprintf("MCP 服务 %s 的 %s.%s 看起来是一个密钥,但写的是明文值——打包后会随插件原样分发出去,请改成 "
                    "${user_config.<字段>} 占位,启用时再由用户填写",
                    server, section, key));
  }
}

void validateMCPServers(issueBag& bag, const Spec& spec) {
  for (const auto& [name, s] : spec.MCPServers) {
    if (!s.URL.empty() && !Contains(s.URL, "${")) {
      auto u = ParseURL(s.URL);
      if (!u || u->scheme.empty() || u->host.empty()) {
        bag.err("mcp-url-invalid", "MCP 服务 " + name + " 的 url 不是合法的绝对地址: " + s.URL);
      }
    }
    for (const auto& ref : collectUserConfigRefs(s.Type, s.Command, s.Args, s.Env, s.URL, s.Headers)) {
      if (!spec.UserConfig.contains(ref)) {
        bag.err("userconfig-undeclared", "MCP 服务 " + name + " 引用了未声明的 userConfig 字段: " + ref);
      }
    }
    checkLiteralSecrets(name, "env", s.Env, bag);
    checkLiteralSecrets(name, "headers", s.Headers, bag);
    const std::string advice = "里似乎带着明文密钥,打包后会原样分发,建议改成 ${user_config.<字段>} 占位: ";
    if (!s.Command.empty() && commandLiteralSecret(s.Command)) {
      bag.warn("mcp-literal-secret-arg", "MCP 服务 " + name + " 的 command " + advice + s.Command);
    }
    if (!s.URL.empty() && commandLiteralSecret(s.URL)) {
      bag.warn("mcp-literal-secret-arg", "MCP 服务 " + name + " 的 url " + advice + s.URL);
    }
    std::string joined = Join(s.Args, " ");
    if (!joined.empty() && commandLiteralSecret(joined)) {
      bag.warn("mcp-literal-secret-arg", "MCP 服务 " + name + " 的 args " + advice + joined);
    }
  }
}

}  // namespace deck::pluginstudio
