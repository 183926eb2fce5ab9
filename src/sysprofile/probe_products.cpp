// The products probe: the MCP server commands each of the four main coding
// tools has configured, and for each local product of the maker the ways it
// can be used from this machine and whether each is ready now.
#include <set>

#include <toml++/toml.h>

#include "base/json.h"
#include "base/strings.h"
#include "sysprofile/probes.h"
#include "toolreg/confighome.h"
#include "toolreg/mcpcommand.h"

namespace deck::sysprofile {

namespace {

using CommandSet = std::set<std::string>;

constexpr std::string_view kTools[] = {"quarn", "claude", "codex", "gemini"};

// The environment view as the tool catalogue reads variables.
EnvLookup Lookup(const probeCtx& pc) {
  return [env = pc.env](std::string_view name) -> std::optional<std::string> {
    if (!env.has(name)) return std::nullopt;
    return env.get(name);
  };
}

std::optional<std::string> Read(probeCtx& pc, const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto t = pc.deps.FS->ReadFile(path);
  if (!t) return std::nullopt;
  return *t;
}

// Every server of a JSON document's "mcpServers" into the set.
void ServersOf(const Json& doc, CommandSet& set) {
  if (!doc.is_object()) return;
  auto servers = doc.find("mcpServers");
  if (servers == doc.end() || !servers->is_object()) return;
  for (const auto& [name, srv] : servers->items()) {
    if (!srv.is_object()) continue;
    auto cmd = srv.find("command");
    if (cmd == srv.end() || !cmd->is_string()) continue;
    std::vector<std::string> args;
    if (auto a = srv.find("args"); a != srv.end() && a->is_array()) {
      for (const auto& v : *a) {
        if (v.is_string()) args.push_back(v.get<std::string>());
      }
    }
    mcpCmdSet(set, cmd->get<std::string>(), args);
  }
}

IntegrationForm Form(std::string kind) {
  IntegrationForm f;
  f.Kind = std::move(kind);
  return f;
}

}  // namespace

std::string normalizeCmd(std::string_view command) { return toolreg::normalizeCmd(command); }

void mcpCmdSet(std::set<std::string>& set, std::string_view command, const std::vector<std::string>& args) {
  if (command.empty()) return;
  set.insert(normalizeCmd(command));
  for (const auto& a : args) {
    if (a == "--memory-mcp") {
      set.insert("recallo-server");
      break;
    }
  }
  for (std::size_t i = 0; i < args.size() && i < 3; ++i) {
    if (HasPrefix(args[i], "-") || HasPrefix(args[i], "/")) continue;
    set.insert(normalizeCmd(args[i]));
  }
}

std::vector<std::string> setToSorted(const std::set<std::string>& set) {
  std::vector<std::string> out;
  for (const auto& s : set) {
    if (!s.empty() && s != ".") out.push_back(s);
  }
  return out;  // a std::set is already in byte order
}

std::vector<std::string> mcpCommandsFromFiles(probeCtx& pc, const std::vector<std::string>& paths) {
  CommandSet set;
  for (const auto& p : paths) {
    auto text = Read(pc, p);
    if (!text) continue;
    auto doc = json::Unmarshal(*text);  // comments are not accepted in these files
    if (doc) ServersOf(*doc, set);
  }
  return setToSorted(set);
}

std::vector<std::string> quarnMCPCommands(probeCtx& pc) {
  const std::string home = homeDir(pc);
  if (home.empty()) return {};
  return mcpCommandsFromFiles(pc, {toolreg::QuarnGlobalFileIn(home, Lookup(pc)), toolreg::QuarnSettingsPathIn(home, Lookup(pc))});
}

std::vector<std::string> claudeMCPCommands(probeCtx& pc) {
  const std::string home = homeDir(pc);
  if (home.empty()) return {};
  return mcpCommandsFromFiles(pc, {toolreg::ClaudeGlobalFileIn(home, Lookup(pc)), toolreg::ClaudeSettingsPathIn(home, Lookup(pc))});
}

std::vector<std::string> codexMCPCommands(probeCtx& pc) {
  std::string dir = toolreg::ConfigHomeSource("codex", Lookup(pc)).dir;
  if (dir.empty()) dir = under(pc, homeDir(pc), {".codex"});
  auto text = Read(pc, dir.empty() ? std::string() : platformJoin(pc, dir, {"config.toml"}));
  if (!text) return {};
  CommandSet set;
  try {
    toml::table doc = toml::parse(*text);
    if (const toml::table* servers = doc["mcp_servers"].as_table()) {
      for (const auto& [name, node] : *servers) {
        const toml::table* srv = node.as_table();
        if (!srv) continue;
        const std::string cmd = (*srv)["command"].value_or(std::string());
        std::vector<std::string> args;
        if (const toml::array* a = (*srv)["args"].as_array()) {
          for (const auto& v : *a) {
            if (auto s = v.value<std::string>()) args.push_back(*s);
          }
        }
        mcpCmdSet(set, cmd, args);
      }
    }
  } catch (const toml::parse_error&) {
    return {};
  }
  return setToSorted(set);
}

std::vector<std::string> geminiMCPCommands(probeCtx& pc) {
  auto text = Read(pc, under(pc, homeDir(pc), {".gemini", "settings.json"}));
  if (!text) return {};
  auto doc = json::Unmarshal(stripJSONC(*text));
  if (!doc) return {};
  CommandSet set;
  ServersOf(*doc, set);
  return setToSorted(set);
}

ProductIntegration integrationFor(probeCtx& pc, const std::map<std::string, std::vector<std::string>>& sets,
                                  const ProductNode& node) {
  ProductIntegration pi;
  pi.ID = node.Product;
  pi.Name = node.Name;
  pi.Status = node.Status;
  pi.Source = node.Source;
  pi.Version = node.Version;
  pi.InstallURL = node.InstallURL;
  std::string surface;
  if (node.Info) {
    pi.Connection = node.Info->Connection;
    surface = node.Info->Surface;
  }
  const auto& mcp = node.Endpoints.MCP;

  IntegrationForm m = Form("mcp");
  if (mcp) {
    m.Supported = true;
    m.Detail = std::string(TrimSpace(mcp->Cmd + " " + Join(mcp->Args, " ")));
    const std::string want = normalizeCmd(mcp->Cmd);
    for (auto tool : kTools) {
      auto it = sets.find(std::string(tool));
      if (it == sets.end()) continue;
      for (const auto& c : it->second) {
        if (EqualFold(c, want)) {
          m.MountedIn.emplace_back(tool);
          break;
        }
      }
    }
    m.Ready = !m.MountedIn.empty();
  }

  IntegrationForm cli = Form("cli");
  if (mcp && !mcp->Cmd.empty()) {
    cli.Supported = true;
    if (const std::string found = pc.path.first(mcp->Cmd); !found.empty()) {
      cli.Ready = true;
      cli.Detail = found;
    }
  }

  IntegrationForm rest = Form("rest");
  if (!node.Endpoints.REST.empty()) {
    rest.Supported = true;
    rest.Ready = node.Status == "online";
    rest.Detail = node.Endpoints.REST;
  }

  IntegrationForm link = Form("deeplink");
  if (!node.Deeplink.empty()) {
    link.Supported = link.Ready = true;
    link.Detail = node.Deeplink;
  }

  IntegrationForm desktop = Form("desktop");
  if (surface == "desktop" || pi.Connection == "launch") {
    desktop.Supported = true;
    std::vector<std::string> names = {node.Name};
    if (node.Info && !node.Info->NameEn.empty()) names.push_back(node.Info->NameEn);
    for (const auto& n : names) {
      if (n.empty()) continue;
      if (auto e = pc.findUninstall(n)) {
        desktop.Ready = true;
        desktop.Detail = std::string(TrimSpace(e->DisplayName + " " + e->DisplayVersion));
        break;
      }
    }
  }

  IntegrationForm gw = Form("gateway");
  for (const auto& r : node.Requires) {
    if (r.Cap != "llm.gateway") continue;
    gw.Supported = true;
    gw.Detail = r.Optional ? "consumes llm.gateway (optional)" : "consumes llm.gateway";
  }
  for (const auto& p : node.Provides) {
    if (p != "llm.gateway") continue;
    gw.Supported = true;
    gw.Detail = "provides llm.gateway";
  }
  gw.Ready = gw.Supported;

  pi.Forms = {m, cli, rest, link, desktop, gw};
  return pi;
}

ProbeResult probeProducts(const Context& ctx, probeCtx& pc) {
  Products out;
  out.MCPServers["quarn"] = quarnMCPCommands(pc);
  out.MCPServers["claude"] = claudeMCPCommands(pc);
  out.MCPServers["codex"] = codexMCPCommands(pc);
  out.MCPServers["gemini"] = geminiMCPCommands(pc);
  if (pc.deps.Hooks.Products) {
    for (const auto& node : pc.deps.Hooks.Products(ctx)) out.Items.push_back(integrationFor(pc, out.MCPServers, node));
  }
  return {[out = std::move(out)](Profile& p) { p.Products = out; }, std::nullopt};
}

}  // namespace deck::sysprofile
