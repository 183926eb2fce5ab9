#include "app/memory/memory_mcp.h"

#include <mutex>

#include "app/memory/memory_prefs.h"
#include "app/memory/memory_service.h"
#include "appfiles/appfiles.h"
#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "codexenv/codexenv.h"
#include "configapply/applier.h"
#include "datadir/datadir.h"
#include "memory/mcpconfig.h"
#include "toolreg/catalog.h"

namespace deck::app {

using J = nlohmann::ordered_json;

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

std::string_view SkipBOM(std::string_view t) { return t.starts_with(kBOM) ? t.substr(kBOM.size()) : t; }

const appfiles::JKV* Member(const std::vector<appfiles::JKV>& members, std::string_view key) {
  for (const auto& m : members) {
    if (m.Key == key) return &m;
  }
  return nullptr;
}

std::string ArgsJSON() { return "[" + appfiles::jsonString(kMemoryMcpArg) + "]"; }

bool OnlyBridgeArg(const J& args) {
  return args.is_array() && args.size() == 1 && args[0].is_string() && args[0].get<std::string>() == kMemoryMcpArg;
}

EnvLookup ProcessEnv() {
  return [](std::string_view name) { return Getenv(name); };
}

appfiles::McpSection geminiSection(std::string_view home) {
  if (auto s = appfiles::McpSectionEnv(home, ProcessEnv(), "gemini")) return *s;
  appfiles::McpSection s;
  s.ServersKey = "mcpServers";
  return s;
}

Result<std::string> BackupMemoryMcpConfig(const memoryMCPEnv& env, std::string_view tool, bool attach,
                                          const std::string& config, std::string_view old_text) {
  const std::string dir =
      memory::mcpBackupDirIn(env.DataDir, Sprintf("memory-mcp-%s-%s", attach ? "attach" : "detach", tool));
  if (dir.empty()) return Fail(Error("没有可用的备份目录"));
  if (auto r = MkdirAll(dir, 0700); !r) return Fail(r.error());
  const std::string path = JoinPath(dir, std::string(tool) + "-" + pathBase(config));
  if (auto r = atomicfile::WriteFile(path, old_text, 0600); !r) return Fail(r.error());
  return path;
}

// The edit itself; the caller holds the settings writers' lock.
Result<MemoryMcpResult> EditLocked(const memoryMCPEnv& env, std::string_view tool, bool attach) {
  auto p = paths(env, tool);
  if (!p) return Fail(p.error());
  MemoryMcpResult out{std::string(tool), p->Config, "", false};
  auto text = configapply::ReadFileOrEmpty(p->Config);
  if (!text) return Fail(Errorf("读取 %s 失败:%w", p->Config, text.error()));
  if (attach && text->empty()) {
    auto info = Stat(p->ToolDir);
    if (!info || !info->IsDir()) {
      return Fail(newMemoryError("mcp_tool_missing", "没有找到这个工具的配置目录(" + p->ToolDir + "),请先安装并运行一次"));
    }
  }
  const mcpEntryState st = inspectMcpEntry(tool, *text);
  if (st.Unreadable) {
    return Fail(newMemoryError(
        "mcp_unreadable", "这个工具的配置文件不是标准格式(可能含注释或已损坏),Deck 不会擅自改写它:" + p->Config));
  }
  if (st.Present && !st.Ours) {
    return Fail(newMemoryError("mcp_foreign",
                               "配置里已有同名条目「kavra-recallo」,但不是 Deck 的记忆桥接,为避免覆盖或误删没有改动"));
  }
  Result<std::string> next = std::string();
  if (attach) {
    next = withMemoryBridge(tool, env, *text);
  } else if (!st.Present) {
    return out;
  } else {
    next = withoutMemoryBridge(tool, *text);
  }
  if (!next) return Fail(next.error());
  if (*next == *text) return out;
  if (!text->empty()) {
    auto b = BackupMemoryMcpConfig(env, tool, attach, p->Config, *text);
    if (!b) return Fail(Errorf("写入前备份失败,为安全起见没有改动 %s:%w", p->Config, b.error()));
    out.BackupPath = *b;
  }
  uint32_t mode = 0600;
  if (auto info = Stat(p->Config); info && (info->mode & 0777) != 0) mode = info->mode & 0777;
  if (auto r = configapply::WriteAtomic(p->Config, *next, mode); !r) {
    return Fail(Errorf("写入 %s 失败:%w", p->Config, r.error()));
  }
  out.Changed = true;
  return out;
}

}  // namespace

std::vector<MemoryTool> memoryTools() {
  std::vector<MemoryTool> out;
  for (std::string_view id : {"gemini", "codex"}) {
    std::string name(id);
    if (auto t = toolreg::Lookup(id); t && !t->name.empty()) name = t->name;
    out.push_back({std::string(id), name});
  }
  return out;
}

Result<mcpPaths> paths(const memoryMCPEnv& env, std::string_view tool) {
  if (tool == "gemini") {
    const std::string dir = JoinPath(env.Home, ".gemini");
    return mcpPaths{JoinPath(dir, "settings.json"), dir};
  }
  if (tool == "codex") {
    const std::string home = codexenv::Home(env.Home, ProcessEnv());
    return mcpPaths{JoinPath(home, "config.toml"), home};
  }
  return Fail(Errorf("不支持的工具 %q:只能是 gemini 或 codex", tool));
}

J ToJSON(const MemoryTool& t) { return J{{"id", t.ID}, {"name", t.Name}}; }

J ToJSON(const MemoryMcpTool& t) {
  return J{{"id", t.ID},           {"config_path", t.ConfigPath}, {"tool_found", t.ToolFound},
           {"attached", t.Attached}, {"stale", t.Stale},           {"foreign", t.Foreign},
           {"unreadable", t.Unreadable}};
}

J ToJSON(const MemoryMcpResult& r) {
  return J{{"tool", r.Tool}, {"config_path", r.ConfigPath}, {"backup_path", r.BackupPath}, {"changed", r.Changed}};
}

mcpEntryState inspectGeminiEntry(std::string_view text) {
  mcpEntryState st;
  text = SkipBOM(text);
  if (TrimSpace(text).empty()) return st;
  auto top = appfiles::parseObject(text);
  if (!top) {
    st.Unreadable = true;
    return st;
  }
  const appfiles::JKV* servers = Member(*top, "mcpServers");
  if (servers == nullptr || TrimSpace(servers->Val) == "null") return st;
  auto inner = appfiles::parseObject(servers->Val);
  if (!inner) {
    st.Unreadable = true;
    return st;
  }
  const appfiles::JKV* entry = Member(*inner, kMemoryMcpName);
  if (entry == nullptr) return st;
  st.Present = true;
  J e = J::parse(entry->Val, nullptr, false);
  if (e.is_discarded() || !e.is_object()) return st;
  auto str = [&](const char* key, std::string& out) {
    auto it = e.find(key);
    if (it == e.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::string command, url, http_url, type;
  if (!str("command", command) || !str("url", url) || !str("httpUrl", http_url) || !str("type", type)) return st;
  J args = e.contains("args") ? e["args"] : J(nullptr);
  if (!args.is_null() && !args.is_array()) return st;
  if (args.is_array()) {
    for (const auto& a : args) {
      if (!a.is_string()) return st;
    }
  }
  st.Command = command;
  st.Ours = url.empty() && http_url.empty() && (type.empty() || type == "stdio") && OnlyBridgeArg(args);
  return st;
}

mcpEntryState inspectMcpEntry(std::string_view tool, std::string_view text) {
  if (tool != "codex") return inspectGeminiEntry(text);
  mcpEntryState st;
  auto e = codexenv::LookupMCPServer(text, kMemoryMcpName);
  if (!e) {
    st.Unreadable = true;
    return st;
  }
  st.Present = e->Found;
  st.Command = e->Command;
  st.Ours = e->Found && e->Args.size() == 1 && e->Args[0] == kMemoryMcpArg;
  return st;
}

std::vector<appfiles::JKV> bridgeEntryItems(std::string_view text) {
  auto top = appfiles::parseObject(SkipBOM(text));
  if (!top) return {};
  const appfiles::JKV* servers = Member(*top, "mcpServers");
  if (servers == nullptr) return {};
  auto inner = appfiles::parseObject(servers->Val);
  if (!inner) return {};
  const appfiles::JKV* entry = Member(*inner, kMemoryMcpName);
  if (entry == nullptr) return {};
  auto members = appfiles::parseObject(entry->Val);
  return members ? *members : std::vector<appfiles::JKV>{};
}

Result<std::string> withMemoryBridge(std::string_view tool, const memoryMCPEnv& env, std::string_view text) {
  if (tool == "codex") return codexenv::SetMCPServer(text, kMemoryMcpName, env.Exe, {std::string(kMemoryMcpArg)});
  std::vector<appfiles::JKV> members = bridgeEntryItems(text);
  auto set = [&](std::string_view key, std::string val) {
    for (auto& m : members) {
      if (m.Key == key) {
        m.Val = std::move(val);
        return;
      }
    }
    members.push_back({std::string(key), std::move(val)});
  };
  set("command", appfiles::jsonString(env.Exe));
  set("args", ArgsJSON());
  auto edit = appfiles::editMCPServerEntry(text, kMemoryMcpName, members, geminiSection(env.Home));
  if (!edit) return Fail(edit.error());
  return edit->Text;
}

Result<std::string> withoutMemoryBridge(std::string_view tool, std::string_view text) {
  if (tool == "codex") {
    auto r = codexenv::RemoveMCPServer(text, kMemoryMcpName);
    if (!r) return Fail(r.error());
    return r->first;
  }
  auto edit = appfiles::editMCPServerEntry(text, kMemoryMcpName, std::nullopt, geminiSection(""));
  if (!edit) return Fail(edit.error());
  return edit->Text;
}

bool samePathFold(std::string_view a, std::string_view b) {
  return ReplaceAll(CleanPath(ReplaceAll(a, "\\", "/")), "\\", "/") ==
         ReplaceAll(CleanPath(ReplaceAll(b, "\\", "/")), "\\", "/");
}

std::string pathBase(std::string_view p) { return memory::baseName(p); }

Result<memoryMCPEnv> mcpEnv(memoryService& svc) {
  auto home = HomeDir();
  if (!home || home->empty()) {
    return Fail(Errorf("找不到用户主目录:%v", home ? std::string() : home.error().message()));
  }
  auto exe = svc.executable();
  if (!exe || exe->empty()) {
    return Fail(Errorf("找不到 Deck 自己的可执行文件:%v", exe ? std::string() : exe.error().message()));
  }
  return memoryMCPEnv{*home, *exe, datadir::AppDataBaseDir()};
}

std::vector<MemoryMcpTool> memoryMcpStatus(const memoryMCPEnv& env) {
  std::vector<MemoryMcpTool> out;
  for (const auto& tool : memoryTools()) {
    MemoryMcpTool t;
    t.ID = tool.ID;
    auto p = paths(env, tool.ID);
    if (!p) continue;
    t.ConfigPath = p->Config;
    auto info = Stat(p->ToolDir);
    t.ToolFound = info && info->IsDir();
    auto text = configapply::ReadFileOrEmpty(p->Config);
    if (!text) {
      t.Unreadable = true;
      out.push_back(t);
      continue;
    }
    const mcpEntryState st = inspectMcpEntry(tool.ID, *text);
    t.Unreadable = st.Unreadable;
    t.Foreign = st.Present && !st.Ours;
    if (st.Present && st.Ours) {
      t.Attached = samePathFold(st.Command, env.Exe);
      t.Stale = !t.Attached;
    }
    out.push_back(t);
  }
  return out;
}

Result<MemoryMcpResult> memoryMcpEdit(const memoryMCPEnv& env, std::string_view tool, bool attach) {
  // From the read to the write, so a hook or MCP section write of the
  // program in between is not lost. Nothing under it takes the lock again.
  std::lock_guard lock(appfiles::ClaudeSettingsMu());
  return EditLocked(env, tool, attach);
}

Result<bool> healMemoryMcpCodex(const memoryMCPEnv& env) {
  if (memory::DevBuild()) return Fail(memory::ErrDevBuild());
  std::lock_guard lock(appfiles::ClaudeSettingsMu());
  auto p = paths(env, "codex");
  if (!p) return Fail(p.error());
  auto text = configapply::ReadFileOrEmpty(p->Config);
  if (!text) return Fail(text.error());
  const mcpEntryState st = inspectMcpEntry("codex", *text);
  if (!st.Present || !st.Ours || samePathFold(st.Command, env.Exe)) return false;
  if (pathBase(st.Command) != pathBase(env.Exe)) return false;
  auto r = EditLocked(env, "codex", true);
  if (!r) return Fail(r.error());
  return r->Changed;
}

}  // namespace deck::app
