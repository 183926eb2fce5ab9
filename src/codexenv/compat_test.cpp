#include <gtest/gtest.h>

#include "codexenv/codexenv.h"

namespace deck::codexenv {
namespace {

struct FixCase {
  std::string name;
  std::string in;
  bool wire, names, rename, profile;
  std::string out;  // empty: unchanged
  std::vector<std::string> changes, notes;
};

TEST(PlanCompatFix, BeforeAfter) {
  const std::string local =
      "# mine\n[model_providers.local]\nbase_url = \"http://127.0.0.1:19090/v1\" # gw\nwire_api = \"chat\"\n";
  const std::vector<FixCase> cases = {
      {"no flags", local, false, false, false, false, "", {}, {}},
      {"loopback provider gets both fixes and one note", local, true, true, false, false,
       "# mine\n[model_providers.local]\nbase_url = \"http://127.0.0.1:19090/v1\" # gw\nwire_api = \"responses\"\n"
       "name = \"Kavra Deck\"\n",
       {"wire-api:local", "provider-name:local"},
       {"deck-legacy:local"}},
      {"remote provider named by its id", "[model_providers.up]\nbase_url = \"https://up.invalid/v1\"\nwire_api = \"chat\"\n",
       true, true, false, false,
       "[model_providers.up]\nbase_url = \"https://up.invalid/v1\"\nwire_api = \"responses\"\nname = \"up\"\n",
       {"wire-api:up", "provider-name:up"},
       {"upstream-responses:up"}},
      {"reserved id renamed with its sub-table and followers",
       "model_provider = \"openai\"\n\n[model_providers.openai] # old\nname = \"O\"\n\n[model_providers.openai.http_headers]\n"
       "X = \"1\"\n\n[profiles.p]\nmodel_provider = \"openai\"\n",
       false, false, true, false,
       "model_provider = \"openai-custom\"\n\n[model_providers.openai-custom]\nname = \"O\"\n\n"
       "[model_providers.openai-custom.http_headers]\nX = \"1\"\n\n[profiles.p]\nmodel_provider = \"openai-custom\"\n",
       {"rename-provider:openai=>openai-custom", "repoint:model_provider", "repoint-profile:p"},
       {}},
      {"taken new id gets a number",
       "[model_providers.ollama]\nname = \"a\"\n[model_providers.ollama-custom]\nname = \"b\"\n", false, false, true, false,
       "[model_providers.ollama-custom-2]\nname = \"a\"\n[model_providers.ollama-custom]\nname = \"b\"\n",
       {"rename-provider:ollama=>ollama-custom-2"},
       {}},
      {"top-level profile removed", "profile = \"fast\"\nmodel = \"m\"\n", false, false, false, true, "model = \"m\"\n",
       {"remove:profile"}, {"profile-flag:fast"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fix = PlanCompatFix(c.in, c.wire, c.names, c.rename, c.profile);
    ASSERT_TRUE(fix) << fix.error().message();
    EXPECT_EQ(fix->Out, c.out.empty() ? c.in : c.out);
    EXPECT_EQ(fix->Changes, c.changes);
    EXPECT_EQ(fix->Notes, c.notes);
  }
}

TEST(PlanCompatFix, Refusals) {
  auto dotted = PlanCompatFix("model_providers.openai.name = \"x\"\n", false, false, true, false);
  ASSERT_FALSE(dotted);
  EXPECT_NE(dotted.error().message().find("provider \"openai\" is not a plain table"), std::string::npos);
  auto bad = PlanCompatFix("[a\n", true, true, true, true);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrInvalidConfig()));
}

TEST(MCPServer, SetLookupRemove) {
  const std::string base = "# top\nmodel = \"m\"\n";
  auto added = SetMCPServer(base, "mem", "kavra-deck", {"--memory-mcp"});
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, base + "\n[mcp_servers.mem]\ncommand = \"kavra-deck\"\nargs = [\"--memory-mcp\"]\n");
  auto same = SetMCPServer(*added, "mem", "kavra-deck", {"--memory-mcp"});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *added);

  const std::string with_env =
      "[mcp_servers.mem]\ncommand = \"old\"\nargs = [\"a\", 1]\nenv = { A = \"1\" }\n\n[mcp_servers.mem.tools]\nx = 1\n";
  auto look = LookupMCPServer(with_env, "mem");
  ASSERT_TRUE(look);
  EXPECT_TRUE(look->Found);
  EXPECT_EQ(look->Args, (std::vector<std::string>{"a"}));
  auto no_args = SetMCPServer(with_env, "mem", "new", {});
  ASSERT_TRUE(no_args) << no_args.error().message();
  EXPECT_EQ(*no_args, "[mcp_servers.mem]\ncommand = \"new\"\nenv = { A = \"1\" }\n\n[mcp_servers.mem.tools]\nx = 1\n");

  auto quoted = SetMCPServer("", "my server", "c", {});
  ASSERT_TRUE(quoted);
  EXPECT_EQ(*quoted, "[mcp_servers.\"my server\"]\ncommand = \"c\"\n");

  auto removed = RemoveMCPServer(base + "\n" + with_env, "mem");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(removed->second);
  EXPECT_EQ(removed->first, base);
  auto absent = RemoveMCPServer(base, "mem");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->second);
  EXPECT_EQ(absent->first, base);

  auto inline_entry = RemoveMCPServer("mcp_servers = { mem = { command = \"c\" } }\n", "mem");
  ASSERT_FALSE(inline_entry);
  EXPECT_NE(inline_entry.error().message().find("cannot remove the entry automatically"), std::string::npos);
  auto inline_set = SetMCPServer("mcp_servers.mem.command = \"c\"\n", "mem", "d", {});
  ASSERT_FALSE(inline_set);

  auto no_command = LookupMCPServer("[mcp_servers.x]\nargs = []\n", "x");
  ASSERT_TRUE(no_command);
  EXPECT_TRUE(no_command->Found);
  EXPECT_EQ(no_command->Command, "");
}

}  // namespace
}  // namespace deck::codexenv
