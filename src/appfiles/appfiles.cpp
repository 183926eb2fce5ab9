#include "appfiles/appfiles.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "cfgedit/toolfile.h"
#include "toolreg/confighome.h"

namespace deck::appfiles {

namespace {

std::mutex hook_mu;
OwnWriteHook& Hook() {
  static OwnWriteHook hook;
  return hook;
}

// An MCP server entry: fields in this order, empty ones left out but "type".
json::Value MCPServerRecord(const std::string& name, const std::string& command,
                            const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                            const std::string& url, const std::string& type) {
  json::Value v = json::Value::Object();
  v.Append("name", json::Value::String(name));
  if (!command.empty()) v.Append("command", json::Value::String(command));
  if (!args.empty()) {
    json::Value list = json::Value::Array();
    for (const auto& a : args) list.Push(json::Value::String(a));
    v.Append("args", std::move(list));
  }
  if (!env.empty()) {
    json::Value vars = json::Value::Object();
    for (const auto& [k, val] : env) vars.Append(k, json::Value::String(val));
    v.Append("env", std::move(vars));
  }
  if (!url.empty()) v.Append("url", json::Value::String(url));
  v.Append("type", json::Value::String(type));
  return v;
}

}  // namespace

std::mutex& ClaudeSettingsMu() {
  static std::mutex mu;
  return mu;
}

Result<McpSection> McpSectionEnv(std::string_view home, const EnvLookup& lookup, std::string_view tool) {
  if (tool == "quarn") {
    const std::string file = toolreg::QuarnGlobalFileIn(home, lookup);
    return McpSection{file, "mcpServers", "url", "http", file, true};
  }
  if (tool == "claude") {
    return McpSection{toolreg::ClaudeSettingsPathIn(home, lookup), "mcpServers", "url", "http",
                      toolreg::ClaudeGlobalFileIn(home, lookup), true};
  }
  if (tool == "gemini") {
    const std::string dir = home.empty() ? std::string(".gemini") : CleanPath(std::string(home) + "/.gemini");
    return McpSection{dir + "/settings.json", "mcpServers", "httpUrl", "", "", false};
  }
  return Fail(Errorf("MCP server application not supported for tool: %s", tool));
}

Result<McpSection> McpSectionFor(std::string_view tool) {
  auto home = HomeDir();
  if (!home) return Fail(Errorf("failed to get home directory: %w", home.error()));
  return McpSectionEnv(*home, [](std::string_view name) { return Getenv(name); }, tool);
}

Result<void> ApplyMCPToTool(std::string_view tool, const std::string& name, const std::string& command,
                            const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                            const std::string& url, const std::string& type) {
  auto section = McpSectionFor(tool);
  if (!section) return Fail(section.error());
  if (TrimSpace(name).empty()) return Fail(std::string("MCP 服务器名称不能为空"));
  // Claude Code reads its user servers from ~/.claude.json only; an entry in
  // its settings.json would be written and never mounted.
  const std::string& file = section->ServersFile.empty() ? section->SettingsPath : section->ServersFile;
  return WriteJSONSection(file, {section->ServersKey, name},
                          cfgedit::Encodable(MCPServerRecord(name, command, args, env, url, type)));
}

Result<nlohmann::ordered_json> ReadJSONSection(std::string_view path, std::string_view key) {
  auto data = cfgedit::Read(path);
  if (!data) return Fail(Errorf("failed to read %s: %w", path, data.error()));
  if (!data->empty()) {
    if (auto ok = cfgedit::PatchJSON(*data, {}); !ok) {
      return Fail(Errorf("无法解析配置文件 %s,请先修好其中的 JSON 语法: %w", path, ok.error()));
    }
    if (auto raw = cfgedit::GetJSON(*data, {std::string(key)})) {
      auto v = json::Unmarshal(*raw);
      if (v && v->is_object()) return std::move(*v);
    }
  }
  return nlohmann::ordered_json::object();
}

Result<void> WriteJSONSection(std::string_view path, const cfgedit::KeyPath& key_path,
                              const cfgedit::Encodable& value) {
  std::lock_guard lock(ClaudeSettingsMu());
  auto data = cfgedit::Read(path);
  if (!data) return Fail(Errorf("failed to read %s: %w", path, data.error()));
  auto patched = cfgedit::PatchJSON(*data, {cfgedit::KV{key_path, value}});
  if (!patched) {
    return Fail(Errorf("拒绝改写无法解析的配置文件 %s(原文件未改动,请先修好其中的 JSON 语法再重试): %w", path,
                       patched.error()));
  }
  // The byte-order mark the writer would restore is added here already, so
  // the hook sees exactly the bytes the file now holds.
  const std::string content = cfgedit::KeepBOM(path, *patched);
  if (auto w = cfgedit::WriteAtomic(path, content, 0600); !w) {
    return Fail(Errorf("failed to write %s: %w", path, w.error()));
  }
  NotifyOwnWrite(std::string(path), content);
  return {};
}

void NotifyOwnWrite(const std::string& path, std::string_view content) {
  OwnWriteHook hook;
  {
    std::lock_guard hl(hook_mu);
    hook = Hook();
  }
  if (hook) hook(path, content);
}

void SetOwnWriteHook(OwnWriteHook hook) {
  std::lock_guard lock(hook_mu);
  Hook() = std::move(hook);
}

}  // namespace deck::appfiles
