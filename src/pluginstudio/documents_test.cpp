#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "pluginstudio/internal.h"

namespace deck::pluginstudio {
namespace {

const std::string kData = DECK_PLUGINSTUDIO_TESTDATA;

Spec specFrom(const std::string& text) { return Json::parse(text).get<Spec>(); }

std::optional<std::string> readData(const std::string& name) {
  auto text = ReadFile(kData + "/" + name);
  if (!text) return std::nullopt;
  return *text;
}

// Compares a generated document with its golden file; PLUGINSTUDIO_UPDATE=1
// rewrites the goldens (and removes those of documents no longer made).
void expectGolden(const std::string& name, const std::optional<std::string>& got) {
  const std::string path = kData + "/" + name;
  if (std::getenv("PLUGINSTUDIO_UPDATE") != nullptr) {
    if (got) {
      std::ofstream(path, std::ios::binary) << *got;
    } else {
      std::remove(path.c_str());
    }
  }
  EXPECT_EQ(readData(name), got) << name;
}

// Before and after: each input file in testdata against the documents it
// gives, byte for byte.
TEST(Documents, GoldenPairs) {
  for (const std::string c : {"full", "minimal"}) {
    SCOPED_TRACE(c);
    auto text = readData(c + ".input.json");
    ASSERT_TRUE(text);
    Spec spec = specFrom(*text);
    issueBag bag;
    std::string name(TrimSpace(spec.Name));
    expectGolden(c + ".plugin.json", buildManifestJSON(bag, spec));
    std::optional<std::string> market;
    if (spec.IncludeMarketplace) market = buildMarketplaceJSON(buildMarketplaceEntry(name, spec), bag, spec);
    expectGolden(c + ".marketplace.json", market);
    auto hooks = buildHooksObject(spec.Hooks, spec.HooksExtraFields, bag);
    expectGolden(c + ".hooks.json", hooks ? std::optional(encodeHooksFile(*hooks)) : std::nullopt);
    expectGolden(c + ".mcp.json",
                 spec.MCPServers.empty() ? std::nullopt : std::optional(encodeMCPFile(spec.MCPServers)));
    expectGolden(c + ".README.md", renderReadme(name, spec));
  }
}

TEST(Documents, ManifestFormRules) {
  Spec s;
  s.Name = "x";
  issueBag bag;
  std::string text = buildManifestJSON(bag, s);
  // defaultEnabled is always written; empty lists and texts are not.
  EXPECT_EQ(text, "{\n  \"name\": \"x\",\n  \"defaultEnabled\": false\n}");
  s.Keywords = {};
  s.Description = "a<b>&c";
  text = buildManifestJSON(bag, s);
  EXPECT_NE(text.find(R"("description": "a\u003cb\u003e\u0026c")"), std::string::npos) << text;
  EXPECT_EQ(text.find("keywords"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
}

TEST(Documents, BrandRules) {
  struct Case {
    std::optional<std::string> brand;
    std::string display, authorName, wantDisplay, wantAuthor;
  };
  const std::vector<Case> cases = {
      {"Acme", "Reviewer", "", "Acme Reviewer", "Acme"},
      {" Acme ", "", "   ", "Acme", "Acme"},
      {std::nullopt, " Reviewer ", "Ann", " Reviewer ", "Ann"},
      {"  ", "Reviewer", "", "Reviewer", ""},
      {"Acme", "Reviewer", " Ann ", "Acme Reviewer", " Ann "},
  };
  for (const auto& c : cases) {
    Spec s;
    if (c.brand) s.Brand = BrandSpec{*c.brand};
    s.DisplayName = c.display;
    s.Author = Author{c.authorName, "ann@example.com", "https://example.com"};
    EXPECT_EQ(effectiveDisplayName(s), c.wantDisplay);
    Author a = effectiveAuthor(s);
    EXPECT_EQ(a.Name, c.wantAuthor);
    EXPECT_EQ(a.Email, "ann@example.com");
    EXPECT_EQ(a.URL, "https://example.com");
  }
}

TEST(Documents, NoAuthorNoBrandWithMarketplace) {
  Spec s;
  s.Name = "demo";
  s.IncludeMarketplace = true;
  s.MarketplaceName = "m";
  issueBag bag;
  EXPECT_EQ(buildManifestJSON(bag, s).find("author"), std::string::npos);
  std::string market = buildMarketplaceJSON(buildMarketplaceEntry("demo", s), bag, s);
  EXPECT_NE(market.find("\"owner\": {\n    \"name\": \"\"\n  }"), std::string::npos) << market;
  EXPECT_TRUE(bag.blocked);
  EXPECT_EQ(bag.items.back().Code, "marketplace-owner-missing");
}

TEST(Documents, HookGrouping) {
  std::vector<hooksmgr::Entry> entries = {
      {.Event = "PreToolUse", .Matcher = "Bash", .Command = "a"},
      {.Event = "PreToolUse", .Matcher = "", .Command = "b"},
      {.Event = " PreToolUse", .Matcher = "Bash", .Command = "c", .Timeout = 5},
      {.Event = "PreToolUse", .Matcher = "Bash ", .Command = "d"},
      {.Event = "Notification", .Command = "e"},
  };
  issueBag bag;
  auto hooks = buildHooksObject(entries, {}, bag);
  ASSERT_TRUE(hooks);
  ASSERT_EQ(hooks->size(), 2u);
  const auto& pre = hooks->at("PreToolUse");
  ASSERT_EQ(pre.size(), 3u);
  EXPECT_EQ(pre[0].Matcher, "Bash");
  ASSERT_EQ(pre[0].Hooks.size(), 2u);
  EXPECT_EQ(pre[0].Hooks[1].Command, "c");
  EXPECT_EQ(pre[0].Hooks[1].Timeout, 5);
  EXPECT_EQ(pre[1].Matcher, "");
  EXPECT_EQ(pre[2].Matcher, "Bash ");
  EXPECT_TRUE(bag.items.empty());
  std::string text = encodeHooksFile(*hooks);
  // Events in byte order; the block without a matcher has no matcher key.
  EXPECT_LT(text.find("Notification"), text.find("PreToolUse"));
  EXPECT_NE(text.find("{\n        \"hooks\": [\n          {\n            \"type\": \"command\",\n            \"command\": \"b\"\n"),
            std::string::npos)
      << text;

  std::vector<hooksmgr::Entry> skipped = {{.Event = "Stop", .Command = "x", .Managed = true},
                                          {.Event = " ", .Command = "x"},
                                          {.Event = "Stop", .Command = " "}};
  EXPECT_FALSE(buildHooksObject(skipped, {}, bag));
  EXPECT_TRUE(bag.items.empty());
}

TEST(Documents, HookChecks) {
  struct Case {
    hooksmgr::Entry entry;
    std::vector<std::string> codes;
  };
  const std::vector<HookRawKey> extra = {{"PreToolUse", " Bash", "run.sh"}};
  const std::vector<Case> cases = {
      {{.Event = "PreToolUse", .Command = "ok.sh"}, {}},
      {{.Event = "pretooluse", .Command = "ok.sh"}, {"hook-event-unknown"}},
      {{.Event = "Stop", .Command = "bash ${CLAUDE_PROJECT_DIR}/x.sh"}, {"hook-local-path"}},
      {{.Event = "Stop", .Command = "${CLAUDE_PLUGIN_ROOT}/x.sh --token=${user_config.t}"}, {}},
      {{.Event = "Stop", .Command = "curl -H 'Authorization: Bearer abcdefgh1234' x"}, {"hook-literal-secret"}},
      {{.Event = "Nope", .Command = "'/home/ann/x.sh' --api-key=abcdef123"},
       {"hook-event-unknown", "hook-local-path", "hook-literal-secret"}},
      // The matcher compares untrimmed, event and command trimmed.
      {{.Event = " PreToolUse ", .Matcher = " Bash", .Command = " run.sh "}, {"hook-fields-dropped"}},
      {{.Event = "PreToolUse", .Matcher = "Bash", .Command = "run.sh"}, {}},
  };
  for (const auto& c : cases) {
    issueBag bag;
    buildHooksObject({c.entry}, extra, bag);
    std::vector<std::string> codes;
    for (const auto& i : bag.items) {
      codes.push_back(i.Code);
      EXPECT_EQ(i.Severity, "warn");
    }
    EXPECT_EQ(codes, c.codes) << c.entry.Command;
    EXPECT_FALSE(bag.blocked);
  }
  issueBag bag;
  buildHooksObject({{.Event = "Nope ", .Command = " x "}}, {}, bag);
  ASSERT_EQ(bag.items.size(), 1u);
  EXPECT_EQ(bag.items[0].Message, "没见过这个 hook 事件名,打包后可能不会被识别: Nope");
}

TEST(Documents, ScanHookExtraFields) {
  testutil::TempDir tmp;
  auto write = [&](const std::string& text) {
    std::string path = tmp.path() + "/settings.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  };
  struct Case {
    std::string text;
    std::vector<HookRawKey> want;
  };
  const std::vector<Case> cases = {
      {R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"a","timeout":5,"_kavra":"kavra-bashguard"}]}]}})", {}},
      {R"({"hooks":{"Stop":[{"matcher":"m","hooks":[{"type":"command","command":"a","async":true,"shell":"bash"}]}]}})",
       {{"Stop", "m", "a"}}},
      {R"({"hooks":{"Stop":[{"hooks":[{"type":"http","url":"u","x":1},{"type":"command","command":"","x":1},"text",{"type":"command","command":"b","args":[]}]}],
          "PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"c","if":"x"}]}]}})",
       {{"PreToolUse", "Bash", "c"}, {"Stop", "", "b"}}},
      {"// comment\n{\"hooks\":{\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"a\",\"x\":1}]}]}}", {}},
      {R"({"hooks":{"Stop":[{"matcher":7,"hooks":[{"type":"command","command":"a","x":1}]}]}})", {}},
      {R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"a","x":1}]}],"Bad":{}}})", {}},
      {R"({"other":1})", {}},
      {R"([1])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ScanHookExtraFields(write(c.text)), c.want) << c.text;
  EXPECT_TRUE(ScanHookExtraFields("").empty());
  EXPECT_TRUE(ScanHookExtraFields(tmp.path() + "/missing.json").empty());
}

TEST(Documents, CustomerAccessTemplate) {
  CustomerAccessTemplate t = CustomerAccessMCPTemplate("  ");
  EXPECT_EQ(t.ServerName, "customer-api");
  EXPECT_EQ(CustomerAccessMCPTemplate(" billing ").ServerName, "billing");
  Json j = t;
  EXPECT_EQ(j["server"].dump(),
            R"({"type":"http","url":"${user_config.api_endpoint}","headers":{"Authorization":"Bearer ${user_config.api_token}"}})");
  EXPECT_EQ(j["userConfig"]["api_token"].dump(),
            R"({"type":"string","title":"访问令牌","description":"客户专属的访问令牌,启用插件时填入,不会明文写进插件文件","required":true,"sensitive":true})");

  // Put into a form, it raises no issue of its own.
  Spec s;
  s.Name = "customer";
  s.Version = "1.0.0";
  s.Description = "Customer access";
  s.Author.Name = "Acme";
  s.OutDir = "/nowhere";
  s.MCPServers[t.ServerName] = t.Server;
  s.UserConfig = t.UserConfig;
  planResult r = buildPlan(s);
  EXPECT_TRUE(r.bag.items.empty()) << r.bag.items[0].Code;
  EXPECT_FALSE(r.bag.blocked);
}

}  // namespace
}  // namespace deck::pluginstudio
