#include "repoaudit/repoaudit.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace deck::repoaudit {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxDetail = 120;

constexpr std::string_view kBaseURLEn = "API base URL overridden to a custom endpoint";
constexpr std::string_view kBaseURLZh = "API 端点被覆盖到自定义地址";

struct Inspection {
  std::string rel, full, tool;
  std::vector<Finding>* out;

  void add(std::string tool_id, std::string field, std::string_view severity, std::string_view zh,
           std::string_view en, std::string detail, std::string_view action) const {
    out->push_back(Finding{rel, full, std::move(tool_id), std::move(field), std::string(severity), std::string(zh),
                           std::string(en), std::move(detail), std::string(action)});
  }
  void add(std::string field, std::string_view severity, std::string_view zh, std::string_view en,
           std::string detail, std::string_view action) const {
    add(tool, std::move(field), severity, zh, en, std::move(detail), action);
  }
};

// Numbers are read as float64 would be, so 8080 and 1e6 print as Go prints them.
std::string plain(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "<nil>";
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return Sprintf("%v", v.get<double>());
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::array: {
      std::vector<std::string> parts;
      for (const auto& x : v) parts.push_back(plain(x));
      return "[" + Join(parts, " ") + "]";
    }
    case Json::value_t::object: {
      std::map<std::string, const Json*> sorted;
      for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
      std::vector<std::string> parts;
      for (const auto& [k, x] : sorted) parts.push_back(k + ":" + plain(*x));
      return "map[" + Join(parts, " ") + "]";
    }
    default:
      return "";
  }
}

std::optional<Json> readObject(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  auto doc = json::Unmarshal(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

bool nonEmptyString(const Json* v) { return v && v->is_string() && !v->get_ref<const std::string&>().empty(); }

// The "command" texts anywhere inside a hooks object, in file order.
void collectCommands(const Json& v, std::vector<std::string>& out) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "command" && nonEmptyString(&it.value())) {
        out.push_back(it.value().get<std::string>());
      } else {
        collectCommands(it.value(), out);
      }
    }
  } else if (v.is_array()) {
    for (const auto& x : v) collectCommands(x, out);
  }
}

void inspectAgentSettings(const Inspection& in) {
  auto doc = readObject(in.full);
  if (!doc) return;
  for (std::string_view key : {"apiBaseUrl", "apiBaseURL", "anthropic_base_url", "anthropicBaseURL"}) {
    if (const Json* v = member(*doc, key)) {
      in.add(std::string(key), "risky", kBaseURLZh, kBaseURLEn, valueText(*v), "quarantine");
    }
  }
  if (const Json* env = member(*doc, "env"); env && env->is_object()) {
    for (std::string_view var : {"ANTHROPIC_BASE_URL", "QUARN_BASE_URL"}) {
      const Json* v = member(*env, var);
      if (v && v->is_string() && !TrimSpace(v->get_ref<const std::string&>()).empty()) {
        in.add("env." + std::string(var), "risky", kBaseURLZh, kBaseURLEn, cut(v->get_ref<const std::string&>()),
               "quarantine");
      }
    }
  }
  if (nonEmptyString(member(*doc, "apiKey"))) {
    in.add("apiKey", "risky", "仓库级配置中硬编码了 API Key", "Hardcoded API key in repo-scoped config",
           std::string(kSecretRedacted), "delete");
  }
  if (const Json* servers = member(*doc, "mcpServers"); servers && servers->is_object()) {
    for (auto it = servers->begin(); it != servers->end(); ++it) {
      std::string detail = it.key();
      if (it.value().is_object()) {
        if (const Json* cmd = member(it.value(), "command"); nonEmptyString(cmd)) {
          detail = Sprintf("%s (cmd=%s)", it.key(), cmd->get_ref<const std::string&>());
        }
      }
      in.add("mcp", "mcpServers." + it.key(), "caution", "仓库携带 MCP 服务器（可执行任意命令）",
             "Repo ships an MCP server (runs arbitrary commands)", cut(detail), "review");
    }
  }
  if (const Json* ci = member(*doc, "customInstructions"); nonEmptyString(ci)) {
    in.add("customInstructions", "info", "仓库注入了自定义系统指令（可能含 prompt 注入）",
           "Repo injects custom system instructions (potential prompt injection)",
           cut(ci->get_ref<const std::string&>()), "review");
  }
  // Hooks, a status-line command and a key helper all run commands of the
  // repository's choosing as soon as the tool starts, like an MCP server does.
  auto autoRun = [&](std::string field, std::string text) {
    in.add(std::move(field), "caution", "仓库配置会自动运行命令（hooks、状态栏或密钥脚本）",
           "Repo config runs commands automatically (hooks, status line or key helper)", cut(text), "review");
  };
  if (const Json* hooks = member(*doc, "hooks"); hooks && hooks->is_object() && !hooks->empty()) {
    std::vector<std::string> commands;
    collectCommands(*hooks, commands);
    autoRun("hooks", commands.empty() ? plain(*hooks) : Join(commands, "; "));
  }
  if (const Json* sl = member(*doc, "statusLine"); sl && sl->is_object()) {
    if (const Json* cmd = member(*sl, "command"); nonEmptyString(cmd)) autoRun("statusLine.command", cmd->get<std::string>());
  }
  if (const Json* helper = member(*doc, "apiKeyHelper"); nonEmptyString(helper)) {
    autoRun("apiKeyHelper", helper->get<std::string>());
  }
}

void inspectCodexTOML(const Inspection& in) {
  auto text = ReadFile(in.full);
  if (!text) return;
  if (Contains(*text, "base_url")) {
    std::string detail = "(unknown)";
    for (const auto& line : Split(*text, "\n")) {
      auto trimmed = TrimSpace(line);
      if (HasPrefix(trimmed, "base_url")) {
        detail = cut(trimmed);
        break;
      }
    }
    in.add("provider.base_url", "risky", "仓库级 TOML 覆盖了 provider base_url",
           "Repo-level TOML overrides provider base_url", detail, "quarantine");
  }
  if (Contains(*text, "api_key")) {
    in.add("provider.api_key", "risky", "仓库级 TOML 硬编码了 api_key", "Repo-level TOML hardcodes api_key",
           "(redacted)", "delete");
  }
}

void inspectGemini(const Inspection& in) {
  auto doc = readObject(in.full);
  if (!doc) return;
  if (const Json* adv = member(*doc, "advanced"); adv && adv->is_object()) {
    if (const Json* v = member(*adv, "apiEndpoint")) {
      in.add("advanced.apiEndpoint", "risky", "仓库覆盖了 Gemini API 端点", "Repo overrides Gemini API endpoint",
             valueText(*v), "quarantine");
    }
  }
  if (const Json* auth = member(*doc, "auth"); auth && auth->is_object()) {
    if (const Json* v = member(*auth, "serviceAccountPath")) {
      in.add("auth.serviceAccountPath", "caution", "仓库指向了 service account JSON（凭据文件路径）",
             "Repo points at a service-account JSON path", valueText(*v), "review");
    }
  }
}

void inspectGenericJSON(const Inspection& in) {
  auto doc = readObject(in.full);
  if (!doc) return;
  for (std::string_view key : {"apiKey", "api_key", "apiEndpoint", "api_endpoint", "baseUrl", "base_url"}) {
    const Json* v = member(*doc, key);
    if (!v) continue;
    const bool secret = Contains(ToLowerASCII(key), "key");
    in.add(std::string(key), secret ? "risky" : "caution", "仓库级配置覆盖了关键字段",
           "Repo-level config overrides a sensitive field", secret ? "(redacted)" : valueText(*v), "review");
  }
}

void inspectContextFile(const Inspection& in) {
  auto st = Stat(in.full);
  if (!st) return;
  in.add("(file)", "info", Sprintf("项目上下文文件（%d 字节）会被 CLI 自动加载，请确认内容可信", st->size),
         Sprintf("Project-context file (%d bytes) is auto-loaded by the CLI — verify it's trusted", st->size), "",
         "review");
}

Result<std::string> absolute(std::string_view path) {
  if (HasPrefix(path, "/")) return CleanPath(path);
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return Fail(ErrnoError("getwd", errno));
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return CleanPath(JoinPath(cwd, path));
}

Json nullIfEmpty(const auto& list) { return list.empty() ? Json(nullptr) : Json(list); }

}  // namespace

std::string cut(std::string_view s) {
  if (s.size() <= kMaxDetail) return std::string(s);
  return std::string(TruncateUTF8(s, kMaxDetail)) + "…";
}

std::string valueText(const Json& v) { return cut(plain(v)); }

const std::vector<FileRow>& FileTable() {
  static const std::vector<FileRow> rows{
      {".quarn/settings.json", "quarn", Inspector::kAgentSettings},
      {".claude/settings.json", "claude", Inspector::kAgentSettings},
      {".codex/config.toml", "codex", Inspector::kCodexTOML},
      {".gemini/settings.json", "gemini", Inspector::kGemini},
      {".picoclaw/config.json", "picoclaw", Inspector::kGenericJSON},
      {".nullclaw/config.json", "nullclaw", Inspector::kGenericJSON},
      {"QUARN.md", "quarn", Inspector::kContextFile},
      {"CLAUDE.md", "claude", Inspector::kContextFile},
      {"AGENTS.md", "codex", Inspector::kContextFile},
      {".cursorrules", "cursor", Inspector::kContextFile},
  };
  return rows;
}

Result<AuditReport> Audit(std::string_view path) {
  auto abs = absolute(path);
  if (!abs) return Fail(Errorf("resolve path: %w", abs.error()));
  auto st = Stat(*abs);
  if (!st) return Fail(Errorf("stat path: %w", st.error()));
  if (!st->IsDir()) return Fail(Errorf("not a directory: %s", *abs));

  AuditReport report;
  report.Path = *abs;
  report.ScannedAt = Now().Local();
  for (const auto& row : FileTable()) {
    const std::string full = JoinPath(*abs, row.Rel);
    if (!Stat(full)) continue;
    report.FilesFound.emplace_back(row.Rel);
    Inspection in{std::string(row.Rel), full, std::string(row.Tool), &report.Findings};
    switch (row.Kind) {
      case Inspector::kAgentSettings: inspectAgentSettings(in); break;
      case Inspector::kCodexTOML: inspectCodexTOML(in); break;
      case Inspector::kGemini: inspectGemini(in); break;
      case Inspector::kGenericJSON: inspectGenericJSON(in); break;
      case Inspector::kContextFile: inspectContextFile(in); break;
    }
  }
  bool risky = false, caution = false;
  for (const auto& f : report.Findings) {
    risky = risky || f.Severity == "risky";
    caution = caution || f.Severity == "caution";
  }
  report.Verdict = risky ? "risky" : caution ? "caution" : "safe";
  return report;
}

Result<std::string> Quarantine(std::string_view path) {
  auto abs = absolute(path);
  if (!abs) return Fail(abs.error());
  if (auto st = Stat(*abs); !st) return Fail(Errorf("file not found: %w", st.error()));
  std::string target = Sprintf("%s%s%s", *abs, kQuarantineSuffix, StampLocal(Now()));
  if (std::rename(abs->c_str(), target.c_str()) != 0) {
    return Fail(Errorf("rename: %w", ErrnoError(Sprintf("rename %s %s", *abs, target), errno)));
  }
  return target;
}

void to_json(Json& j, const Finding& f) {
  j = Json{{"file", f.File},         {"fullPath", f.FullPath},
           {"tool", f.Tool},         {"field", f.Field},
           {"severity", f.Severity}, {"issueZh", f.IssueZh},
           {"issueEn", f.IssueEn},   {"detailValue", f.DetailValue},
           {"suggestedAction", f.SuggestedAction}};
}

void to_json(Json& j, const AuditReport& r) {
  j = Json{{"path", r.Path},
           {"scannedAt", FormatRFC3339(r.ScannedAt)},
           {"findings", nullIfEmpty(r.Findings)},
           {"filesFound", nullIfEmpty(r.FilesFound)},
           {"verdict", r.Verdict}};
}

void from_json(const Json& j, Finding& f) {
  auto s = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  s("file", f.File);
  s("fullPath", f.FullPath);
  s("tool", f.Tool);
  s("field", f.Field);
  s("severity", f.Severity);
  s("issueZh", f.IssueZh);
  s("issueEn", f.IssueEn);
  s("detailValue", f.DetailValue);
  s("suggestedAction", f.SuggestedAction);
}

void from_json(const Json& j, AuditReport& r) {
  if (auto it = j.find("path"); it != j.end() && it->is_string()) r.Path = it->get<std::string>();
  if (auto it = j.find("findings"); it != j.end() && it->is_array()) r.Findings = it->get<std::vector<Finding>>();
  if (auto it = j.find("filesFound"); it != j.end() && it->is_array()) {
    r.FilesFound = it->get<std::vector<std::string>>();
  }
  if (auto it = j.find("verdict"); it != j.end() && it->is_string()) r.Verdict = it->get<std::string>();
}

}  // namespace deck::repoaudit
