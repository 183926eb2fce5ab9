#include <gtest/gtest.h>

#include "sysprofile/fakes_test_util.h"
#include "sysprofile/probes.h"

namespace deck::sysprofile {
namespace {

using testing::Fixture;
using testing::Sz;
using V = std::vector<std::string>;

TEST(ProductsProbe, ServerNames) {
  struct Case {
    std::string command;
    V args;
    V names;
  };
  for (const auto& c : std::vector<Case>{
           {"C:\\Tools\\Recallo-Server.EXE", {}, {"recallo-server"}},
           {"/usr/bin/npx", {"-y", "@scope/server-x"}, {"npx", "server-x"}},
           {"cmd", {"/c", "npx", "-y", "pkg"}, {"cmd", "npx"}},      // "/c" is an option of cmd; only three arguments count
           {"kavra-deck", {"--memory-mcp"}, {"kavra-deck", "recallo-server"}},
           {"uvx", {"a", "b", "c", "d"}, {"a", "b", "c", "uvx"}},
           {"", {"x"}, {}},
       }) {
    std::set<std::string> set;
    mcpCmdSet(set, c.command, c.args);
    EXPECT_EQ(setToSorted(set), c.names) << c.command;
  }
  EXPECT_EQ(setToSorted({"", ".", "b", "a"}), (V{"a", "b"}));
  EXPECT_EQ(normalizeCmd("D:\\bin\\NPX.cmd"), "npx");
}

// The four tools' files in a home folder, as the probe reads them.
TEST(ProductsProbe, TheToolsMCPCommands) {
  Fixture fx;
  fx.environ = {"HOME=/home/u", "PATH=/bin"};
  fx.tree.Write("/home/u/.claude.json",
                R"({"mcpServers":{"x":{"command":"/usr/bin/npx","args":["-y","@scope/server-x"]},"web":{"url":"http://h"}}})");
  fx.tree.Write("/home/u/.claude/settings.json",
                "{\n  // comments are not accepted here\n  \"mcpServers\": {\"skipped\": {\"command\": \"never\"}}\n}");
  fx.tree.Write("/home/u/.gemini/settings.json",
                "{\n  // the memory bridge\n  \"mcpServers\": {\"mem\": {\"command\": \"kavra-deck\", \"args\": [\"--memory-mcp\"]},},\n}");
  fx.tree.Write("/home/u/.quarn.json", R"({"mcpServers":{"a":{"command":"deno","args":["run","-A","srv.ts"]}}})");
  fx.tree.Write("/home/u/.codex/config.toml",
                "model = \"o3\"\n[mcp_servers.docs]\ncommand = \"C:\\\\node\\\\node.exe\"\nargs = [\"server.js\"]\n"
                "[mcp_servers.broken]\nargs = [\"x\"]\n");
  auto pc = fx.ctx();
  auto r = probeProducts(Context(), *pc);
  ASSERT_TRUE(r.apply);
  EXPECT_FALSE(r.err);
  Profile p;
  r.apply(p);
  EXPECT_EQ(p.Products.MCPServers.at("claude"), (V{"npx", "server-x"}));
  EXPECT_EQ(p.Products.MCPServers.at("gemini"), (V{"kavra-deck", "recallo-server"}));
  EXPECT_EQ(p.Products.MCPServers.at("quarn"), (V{"deno", "run", "srv.ts"}));
  EXPECT_EQ(p.Products.MCPServers.at("codex"), (V{"node", "server.js"}));
  EXPECT_TRUE(p.Products.Items.empty());  // no products hook

  // Relocated configuration folders, and files that do not parse.
  Fixture moved;
  moved.environ = {"HOME=/home/u", "CLAUDE_CONFIG_DIR=/cfg/claude", "CODEX_HOME=/cfg/codex"};
  moved.tree.Write("/cfg/claude/.claude.json", R"({"mcpServers":{"m":{"command":"mem"}}})");
  moved.tree.Write("/home/u/.claude.json", R"({"mcpServers":{"old":{"command":"old"}}})");
  moved.tree.Write("/cfg/codex/config.toml", "[mcp_servers.a\n");
  moved.tree.Write("/home/u/.gemini/settings.json", "not json");
  Profile q;
  probeProducts(Context(), *moved.ctx()).apply(q);
  EXPECT_EQ(q.Products.MCPServers.at("claude"), (V{"mem"}));
  EXPECT_EQ(q.Products.MCPServers.at("codex"), V{});
  EXPECT_EQ(q.Products.MCPServers.at("gemini"), V{});
  EXPECT_EQ(q.Products.MCPServers.at("quarn"), V{});
}

TEST(ProductsProbe, IntegrationForms) {
  Fixture fx;
  fx.environ = {"HOME=/home/u", "PATH=/opt/bin"};
  fx.tree.Write("/opt/bin/recallo-server", "");
  fx.reg->Set(HKLM, std::string(kUninstallRoot) + "\\orvek", "DisplayName", Sz("Orvek Desktop"));
  fx.reg->Set(HKLM, std::string(kUninstallRoot) + "\\orvek", "DisplayVersion", Sz("1.2.0"));
  auto pc = fx.ctx();
  const std::map<std::string, V> sets = {{"quarn", {}}, {"claude", {"npx", "recallo-server"}}, {"codex", {}},
                                         {"gemini", {"Recallo-Server"}}};

  ProductNode memory;
  memory.Product = "recallo";
  memory.Name = "Recallo";
  memory.Status = "probed";
  memory.Endpoints.REST = "http://127.0.0.1:7777";
  memory.Endpoints.MCP = ProductNode::MCPEndpoint{"C:\\bin\\recallo-server.exe", {"--stdio"}};
  memory.Requires = {{"llm.gateway", true}};
  memory.Provides = {"llm.gateway"};
  ProductIntegration pi = integrationFor(*pc, sets, memory);
  ASSERT_EQ(pi.Forms.size(), 6u);
  V kinds;
  for (const auto& f : pi.Forms) kinds.push_back(f.Kind);
  EXPECT_EQ(kinds, (V{"mcp", "cli", "rest", "deeplink", "desktop", "gateway"}));
  EXPECT_TRUE(pi.Forms[0].Ready);
  EXPECT_EQ(pi.Forms[0].MountedIn, (V{"claude", "gemini"}));
  EXPECT_EQ(pi.Forms[0].Detail, "C:\\bin\\recallo-server.exe --stdio");
  EXPECT_FALSE(pi.Forms[1].Ready);  // the Windows path is no program on this search path
  EXPECT_TRUE(pi.Forms[2].Supported);
  EXPECT_FALSE(pi.Forms[2].Ready);  // not "online"
  EXPECT_FALSE(pi.Forms[3].Supported);
  EXPECT_FALSE(pi.Forms[4].Supported);
  EXPECT_EQ(pi.Forms[5].Detail, "provides llm.gateway");

  ProductNode app;
  app.Product = "orvek";
  app.Name = "Orvek";
  app.Status = "online";
  app.Deeplink = "orvek://open";
  app.Endpoints.MCP = ProductNode::MCPEndpoint{"recallo-server", {}};
  app.Endpoints.REST = "http://127.0.0.1:9";
  app.Info.emplace();
  app.Info->NameEn = "Orvek Desktop";
  app.Info->Surface = "web";
  app.Info->Connection = "launch";
  app.Requires = {{"llm.gateway", true}};
  pi = integrationFor(*pc, sets, app);
  EXPECT_EQ(pi.Connection, "launch");
  EXPECT_TRUE(pi.Forms[1].Ready);
  EXPECT_EQ(pi.Forms[1].Detail, "/opt/bin/recallo-server");
  EXPECT_TRUE(pi.Forms[2].Ready);
  EXPECT_TRUE(pi.Forms[3].Ready);
  EXPECT_EQ(pi.Forms[3].Detail, "orvek://open");
  EXPECT_TRUE(pi.Forms[4].Supported);  // a launch connection, though its surface is the web
  EXPECT_TRUE(pi.Forms[4].Ready);      // by its English name
  EXPECT_EQ(pi.Forms[4].Detail, "Orvek Desktop 1.2.0");
  EXPECT_EQ(pi.Forms[5].Detail, "consumes llm.gateway (optional)");
  EXPECT_TRUE(pi.Forms[5].Ready);

  ProductNode bare;
  bare.Product = "x";
  pi = integrationFor(*pc, sets, bare);
  for (const auto& f : pi.Forms) EXPECT_FALSE(f.Supported || f.Ready) << f.Kind;

  pc->deps.Hooks.Products = [memory](const Context&) { return std::vector<ProductNode>{memory}; };
  Profile p;
  probeProducts(Context(), *pc).apply(p);
  ASSERT_EQ(p.Products.Items.size(), 1u);
  EXPECT_EQ(p.Products.Items[0].ID, "recallo");
}

}  // namespace
}  // namespace deck::sysprofile
