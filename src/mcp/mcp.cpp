#include "mcp/mcp.h"

#include <errno.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "secretbox/secretbox.h"

namespace deck::mcp {
namespace {

using OJ = nlohmann::ordered_json;

void requireObject(const OJ& j) {
  if (!j.is_object()) {
    throw OJ::type_error::create(302, "want object, got " + std::string(j.type_name()), &j);
  }
}

// The checks an id gets before it names a file: nothing that leaves the folder.
Result<void> checkID(std::string_view id) {
  if (Contains(id, "/") || Contains(id, "\\") || Contains(id, "..")) return Fail(Errorf("invalid preset ID: %q", id));
  return {};
}

std::string presetPath(const std::string& dir, std::string_view id) { return dir + "/" + std::string(id) + ".json"; }

// Values stored before sealing (plain text) are taken as they are.
void openEnv(std::map<std::string, std::string>& env) {
  for (auto& [name, value] : env) {
    if (!secretbox::IsSealed(value)) continue;
    auto opened = secretbox::Open(value);
    value = opened ? *opened : std::string();
  }
}

Result<void> sealEnv(std::map<std::string, std::string>& env) {
  for (auto& [name, value] : env) {
    if (value.empty() || secretbox::IsSealed(value)) continue;
    auto sealed = secretbox::Seal(value);
    if (!sealed) return Fail(Errorf("seal %s: %w", name, sealed.error()));
    value = std::move(*sealed);
  }
  return {};
}

std::string selfPath() {
  auto exe = ResolveLinks("/proc/self/exe");
  return exe && !exe->empty() ? *exe : std::string("kavra-deck");
}

}  // namespace

void from_json(const OJ& j, MCPServer& s) {
  requireObject(j);
  s = MCPServer{};
  if (auto* v = json::MemberValue(j, "name")) s.Name = v->get<std::string>();
  if (auto* v = json::MemberValue(j, "command")) s.Command = v->get<std::string>();
  if (auto* v = json::MemberValue(j, "args")) s.Args = v->get<std::vector<std::string>>();
  if (auto* v = json::MemberValue(j, "env")) s.Env = v->get<std::map<std::string, std::string>>();
  if (auto* v = json::MemberValue(j, "url")) s.URL = v->get<std::string>();
  if (auto* v = json::MemberValue(j, "type")) s.Type = v->get<std::string>();
}

void from_json(const OJ& j, MCPPreset& p) {
  requireObject(j);
  p = MCPPreset{};
  if (auto* v = json::MemberValue(j, "id")) p.ID = v->get<std::string>();
  if (auto* v = json::MemberValue(j, "name")) p.Name = v->get<std::string>();
  if (auto* v = json::MemberValue(j, "description")) p.Description = v->get<std::string>();
  if (auto* v = json::MemberValue(j, "server")) p.Server = v->get<MCPServer>();
  if (auto* v = json::MemberValue(j, "tags")) p.Tags = v->get<std::vector<std::string>>();
}

void to_json(OJ& j, const MCPServer& s) {
  j = OJ::object();
  j["name"] = s.Name;
  if (!s.Command.empty()) j["command"] = s.Command;
  if (!s.Args.empty()) j["args"] = s.Args;
  if (!s.Env.empty()) {
    OJ env = OJ::object();
    for (const auto& [k, v] : s.Env) env[k] = v;
    j["env"] = std::move(env);
  }
  if (!s.URL.empty()) j["url"] = s.URL;
  j["type"] = s.Type;
}

void to_json(OJ& j, const MCPPreset& p) {
  j = OJ::object();
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["description"] = p.Description;
  j["server"] = p.Server;
  j["tags"] = p.Tags.empty() ? OJ(nullptr) : OJ(p.Tags);
}

Result<std::vector<MCPPreset>> Store::ListPresets() const {
  auto entries = ListDir(dir_);
  if (!entries) {
    if (entries.error().Is(ErrNotExist())) return std::vector<MCPPreset>{};
    return Fail(Errorf("failed to read mcp presets directory: %w", entries.error()));
  }
  std::vector<MCPPreset> out;
  for (const auto& e : *entries) {  // ListDir gives name order
    if (e.is_dir || !HasSuffix(e.name, ".json")) continue;
    auto data = ReadFile(JoinPath(dir_, e.name));
    if (!data) continue;
    // One damaged file must not hide the others.
    auto parsed = json::Unmarshal(*data);
    if (!parsed) continue;
    try {
      out.push_back(parsed->get<MCPPreset>());
    } catch (const std::exception&) {
      continue;
    }
    openEnv(out.back().Server.Env);
  }
  return out;
}

Result<std::string> Store::SavePreset(MCPPreset preset) const {
  if (preset.ID.empty()) {
    auto random = RandomBytes(8);
    if (!random) return Fail(Errorf("failed to generate preset ID: %w", random.error()));
    preset.ID = "user-" + HexEncode(*random);
  }
  if (auto ok = checkID(preset.ID); !ok) return Fail(ok.error());
  if (auto sealed = sealEnv(preset.Server.Env); !sealed) {
    return Fail(Errorf("failed to marshal preset: %w", sealed.error()));
  }
  const std::string text = json::Marshal(OJ(preset));
  if (auto w = atomicfile::WriteFile(presetPath(dir_, preset.ID), text, 0600); !w) {
    return Fail(Errorf("failed to write preset: %w", w.error()));
  }
  return preset.ID;
}

Result<void> Store::DeletePreset(std::string_view id) const {
  if (auto ok = checkID(id); !ok) return ok;
  const std::string path = presetPath(dir_, id);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return Fail(Errorf("preset not found: %s", id));
    return Fail(Errorf("failed to delete preset: %w", ErrnoError("remove " + path, errno)));
  }
  return {};
}

Result<Store> NewStore(const std::string& data_dir) {
  std::string dir = JoinPath(data_dir, kPresetDirName);
  if (auto r = MkdirAll(dir, 0755); !r) return Fail(Errorf("failed to create mcp presets directory: %w", r.error()));
  return Store(std::move(dir));
}

std::vector<MCPPreset> BuiltinPresets() {
  auto npx = [](std::string name, std::vector<std::string> args) {
    return MCPServer{std::move(name), "npx", std::move(args), {}, "", "stdio"};
  };
  std::vector<MCPPreset> out;
  out.push_back({"builtin-filesystem", "Filesystem", "Read and write files on the local filesystem",
                 npx("filesystem", {"-y", "@modelcontextprotocol/server-filesystem", "/tmp"}),
                 {"files", "builtin"}});
  MCPServer github = npx("github", {"-y", "@modelcontextprotocol/server-github"});
  github.Env["GITHUB_PERSONAL_ACCESS_TOKEN"] = "";
  out.push_back({"builtin-github", "GitHub", "Access GitHub repositories, PRs, and issues", std::move(github),
                 {"github", "vcs", "builtin"}});
  out.push_back({"builtin-memory", "Memory", "Persistent key-value memory store for the AI",
                 npx("memory", {"-y", "@modelcontextprotocol/server-memory"}), {"memory", "persistence", "builtin"}});
  out.push_back({"builtin-sequential-thinking", "Sequential Thinking", "Structured step-by-step reasoning support",
                 npx("sequential-thinking", {"-y", "@modelcontextprotocol/server-sequential-thinking"}),
                 {"reasoning", "builtin"}});
  out.push_back({"builtin-postgres", "PostgreSQL", "Read-only access to a PostgreSQL database",
                 npx("postgres", {"-y", "@modelcontextprotocol/server-postgres", "postgresql://localhost:5432/mydb"}),
                 {"database", "sql", "builtin"}});
  out.push_back({"builtin-kavra-recallo", "Kavra Recallo",
                 "Search past chats and view personal memory via Deck's local Recallo sidecar; suggested "
                 "remember/forget only go to a confirmation queue in Deck",
                 MCPServer{"kavra-recallo", selfPath(), {"--memory-mcp"}, {}, "", "stdio"},
                 {"memory", "kavra", "builtin"}});
  out.push_back({"builtin-kavra-brenn", "Kavra Brenn", "Brenn agent and knowledge base as MCP tools",
                 MCPServer{"kavra-brenn", "brenn", {"mcp-server"}, {}, "", "stdio"},
                 {"knowledge", "agent", "kavra", "builtin"}});
  out.push_back({"builtin-kavra-orvek", "Orvek", "Durable, crash-recoverable task queues for agents",
                 MCPServer{"kavra-orvek", "orvek-mcp", {}, {}, "", "stdio"}, {"agent", "durable", "kavra", "builtin"}});
  return out;
}

}  // namespace deck::mcp
