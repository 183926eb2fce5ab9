#include "bundle/assess.h"

#include <gtest/gtest.h>

namespace deck::bundle {
namespace {

Item server(std::string type, std::string command, std::vector<std::string> args, std::string url = "") {
  return Item{.Type = "mcp", .Name = "m", .Server = MCPServer{std::move(type), std::move(command), std::move(args), std::move(url), {}}};
}
Item preset(std::string config) { return Item{.Type = "config-preset", .Name = "c", .Tool = "codex", .Config = std::move(config)}; }
Item allow(std::vector<std::string> rules, std::vector<std::string> deny = {}) {
  return Item{.Type = "permissions", .Name = "p", .Allow = std::move(rules), .Deny = std::move(deny)};
}

TEST(Assess, Table) {
  using Codes = std::vector<std::string>;
  struct Case {
    const char* what;
    Item item;
    std::string level;
    Codes codes;
  };
  const Case cases[] = {
      {"mcp without server", Item{.Type = "mcp"}, "low", {}},
      {"plain command", server("stdio", "node", {"srv.js"}), "medium", {"runs-command"}},
      {"empty transport is stdio", server("", "node", {}), "medium", {"runs-command"}},
      {"windows bash", server("stdio", "C:\\Program Files\\Git\\bin\\BASH.EXE", {"-c", "x"}), "high", {"runs-command", "shell-command"}},
      {"npx", server("stdio", "npx", {"-y", "@scope/server"}), "medium", {"runs-command", "downloads-package"}},
      {"npx.exe path", server("stdio", "C:\\node\\npx.exe", {}), "medium", {"runs-command", "downloads-package"}},
      {"npx with &&", server("stdio", "npx", {"a", "&&", "b"}), "high", {"runs-command", "shell-command", "downloads-package"}},
      {"iex inside a word", server("stdio", "node", {"--skiexpert"}), "high", {"runs-command", "shell-command"}},
      {"curl with a space", server("stdio", "CURL", {"https://x"}), "high", {"runs-command", "shell-command"}},
      {"http localhost", server("http", "", {}, "http://localhost:3000/mcp"), "low", {"network"}},
      {"http 127.0.0.1", server("sse", "", {}, "http://127.0.0.1/s"), "low", {"network"}},
      {"http [::1]", server("http", "", {}, "http://[::1]:8080/"), "low", {"network"}},
      {"http LAN", server("http", "", {}, "http://192.168.1.5:8080/mcp"), "medium", {"network", "plain-http"}},
      {"https", server("http", "", {}, "https://mcp.example.com/"), "low", {"network"}},
      {"skill", Item{.Type = "skill", .Content = "# x"}, "medium", {"agent-instructions"}},
      {"deny only", allow({}, {"Bash"}), "low", {}},
      {"narrow allow", allow({"Bash(git status)"}), "medium", {"grants-permission"}},
      {"broad Bash with spaces", allow({"Read", "  Bash "}), "high", {"grants-permission", "broad-permission"}},
      {"mcp wildcard", allow({"mcp__github"}), "high", {"grants-permission", "broad-permission"}},
      {"json hooks", preset("{\n  \"HOOKS\": {}\n}"), "high", {"executable-config"}},
      {"toml hooks table", preset("model = \"x\"\n  [hooks.pre]\n"), "high", {"executable-config"}},
      {"yaml hooks", preset("hooks:\n  - x\n"), "high", {"executable-config"}},
      {"notify", preset("model = \"x\"\n  notify = [\"say\"]\n"), "high", {"executable-config"}},
      {"comment is not a line start", preset("x = 1 # notify = no\n"), "low", {}},
      {"hooks and endpoint", preset("{\"hooks\": {}, \"env\": {\"ANTHROPIC_BASE_URL\": \"x\"}}"), "high", {"executable-config", "changes-endpoint"}},
      {"endpoint only", preset("model_provider = \"openai\"\n"), "medium", {"changes-endpoint"}},
      {"credential helper", preset("{\"apiKeyHelper\": \"/bin/k\"}"), "high", {"executable-config"}},
      {"json mcp servers", preset("{\"mcpServers\": {\"x\": {\"command\": \"y\"}}}"), "high", {"executable-config"}},
      {"toml mcp servers", preset("[mcp_servers.x]\ncommand = \"y\"\n"), "high", {"executable-config"}},
      {"yaml mcp servers", preset("mcp_servers:\n  x: {}\n"), "high", {"executable-config"}},
      {"plain preset", preset("{\"model\": \"x\"}"), "low", {}},
      {"prompt", Item{.Type = "prompt", .Config = "\"hooks\": {}"}, "low", {}},
  };
  for (const auto& c : cases) {
    auto r = Assess(c.item);
    EXPECT_EQ(r.Level, c.level) << c.what;
    EXPECT_EQ(r.Codes, c.codes) << c.what;
  }
}

TEST(CommandBase, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."}, {"  ", "."}, {"///", "/"}, {"/usr/bin/npx/", "npx"}, {"C:\\Tools\\PWSH.EXE", "pwsh"},
      {".exe", ""}, {"exe", "exe"}, {"x.exe", "x"}, {"uvx", "uvx"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(commandBase(in), want) << in;
}

}  // namespace
}  // namespace deck::bundle
