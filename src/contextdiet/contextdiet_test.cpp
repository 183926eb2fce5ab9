#include "contextdiet/contextdiet.h"

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "base/fmt.h"

namespace deck::contextdiet {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const Time kT0 = Time::FromUnix(1'800'000'000);

int64_t len(std::string_view s) { return static_cast<int64_t>(s.size()); }

TEST(Analyze, Shapes) {
  struct Case {
    const char* name;
    std::string body;
    bool request;
    int64_t system = 0, messages = 0, tools = 0;
    int count = 0, deferred = 0;
  };
  const std::string anthropicTools =
      R"([{"name":"Read","input_schema":{}},{"name":"mcp__gh__issue","defer_loading":true}])";
  const std::string chatMsgs = R"([{"role":"system","content":"be brief"},{"role":"user","content":"hi"}])";
  const std::string geminiTools =
      R"([{"functionDeclarations":[{"name":"a"},{"name":"mcp__x__b","description":"d"},{"parameters":{}}]}])";
  const Case cases[] = {
      {"not json", "nope", false},
      {"not an object", R"([1,2])", false},
      {"no message key or tools", R"({"model":"m","tools":[]})", false},
      {"anthropic", R"({"system":"sys","messages":[{"role":"user","content":"x"}],"tools":)" + anthropicTools + "}",
       true, len(R"("sys")"), len(R"([{"role":"user","content":"x"}])"), len(anthropicTools), 2, 1},
      {"null system adds nothing", R"({"system":null,"messages":[]})", true, 0, 2, 0, 0, 0},
      {"chat system message moves to the system size", R"({"messages":)" + chatMsgs + "}", true,
       len(R"("be brief")"), len(chatMsgs) - len(R"("be brief")"), 0, 0, 0},
      {"messages not role objects stay whole", R"({"messages":[1,2]})", true, 0, 5, 0, 0, 0},
      {"gemini declarations", R"({"systemInstruction":{"parts":[]},"contents":[],"tools":)" + geminiTools + "}", true,
       len(R"({"parts":[]})"), 2, len(geminiTools), 3, 0},
      {"responses", R"({"instructions":"do","input":"hello","tools":[{"type":"function","name":"f"}]})", true,
       len(R"("do")"), len(R"("hello")"), len(R"([{"type":"function","name":"f"}])"), 1, 0},
      {"tools only", R"({"tools":[{"function":{"name":"mcp__s__t"}}, 7]})", true, 0, 0,
       len(R"([{"function":{"name":"mcp__s__t"}}, 7])"), 2, 0},
      {"tools not a list", R"({"messages":[],"tools":{"a":1}})", true, 0, 2, 0, 0, 0},
      {"whitespace around values", "{ \"messages\" : [ ] , \"system\" : \"s\" }", true, 3, 3, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Analyze(c.body);
    ASSERT_EQ(s.has_value(), c.request);
    if (!s) continue;
    EXPECT_EQ(s->TotalBytes, len(c.body));
    EXPECT_EQ(s->SystemBytes, c.system);
    EXPECT_EQ(s->MessagesBytes, c.messages);
    EXPECT_EQ(s->ToolsBytes, c.tools);
    EXPECT_EQ(s->ToolCount, c.count);
    EXPECT_EQ(s->DeferredCount, c.deferred);
  }
}

TEST(Analyze, ToolsGroupByServer) {
  const std::string read = R"({"name":"Read"})";
  const std::string gh1 = R"({"name":"mcp__github__create_issue","x":"123456"})";
  const std::string gh2 = R"({"name":"mcp__github__list"})";
  const std::string notes = R"({"name":"mcp__notes"})";
  auto s = Analyze(R"({"messages":[],"tools":[)" + read + "," + gh1 + "," + gh2 + "," + notes + "]}");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Servers.at("github").Tools, 2);
  EXPECT_EQ(s->Servers.at("github").Bytes, len(gh1) + len(gh2));
  EXPECT_EQ(s->Servers.at("notes").Bytes, len(notes));
  EXPECT_EQ(s->Servers.at("").Bytes, len(read));
  EXPECT_EQ(s->ServerNames(), (std::vector<std::string>{"github", "notes", ""}));
}

TEST(ServerOf, Names) {
  struct Case {
    const char *name, *want;
  };
  for (const auto& c : {Case{"mcp__github__create_issue", "github"}, Case{"mcp__notes", "notes"},
                        Case{"mcp__a__b__c", "a"}, Case{"Read", ""}, Case{"mcp_x__y", ""}, Case{"mcp____x", "__x"},
                        Case{"mcp___a__b", "_a"}}) {
    EXPECT_EQ(ServerOf(c.name), c.want) << c.name;
  }
}

TEST(FmtK, Values) {
  EXPECT_EQ(fmtK(999), "999");
  EXPECT_EQ(fmtK(1000), "1.0k");
  EXPECT_EQ(fmtK(15400), "15.4k");
}

Sample sample(int64_t total, int64_t tools, int64_t system, int count, int deferred,
              std::map<std::string, ServerStat> servers) {
  Sample s;
  s.At = kT0;
  s.TotalBytes = total;
  s.ToolsBytes = tools;
  s.SystemBytes = system;
  s.MessagesBytes = total - tools - system;
  s.ToolCount = count;
  s.DeferredCount = deferred;
  s.Servers = std::move(servers);
  return s;
}

std::vector<std::string> kinds(const ToolReport& r) {
  std::vector<std::string> out;
  for (const auto& a : r.advice) out.push_back(a.Kind);
  return out;
}

TEST(Advise, Table) {
  struct Case {
    const char* name;
    Sample s;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // A named server of 5000 tokens, half the request: many_tools is left out.
      {"heavy server", sample(40000, 20000, 0, 5, 0, {{"big", {5, 20000}}, {"", {1, 10}}}), {"heavy_server"}},
      {"unnamed group never heavy", sample(80000, 40000, 0, 5, 0, {{"", {5, 40000}}}), {"many_tools"}},
      {"no deferral", sample(10000, 1000, 0, 40, 10, {{"", {40, 1000}}}), {"no_deferral"}},
      {"deferred enough", sample(10000, 1000, 0, 40, 20, {{"", {40, 1000}}}), {"fine"}},
      {"system heavy beside heavy server", sample(100000, 20000, 32000, 5, 0, {{"s", {5, 20000}}}),
       {"heavy_server", "system_heavy"}},
      {"fine", sample(1000, 100, 100, 1, 0, {{"", {1, 100}}}), {"fine"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kinds(summarize("claude", {c.s})), c.want);
  }
  ToolReport r = summarize("claude", {sample(40000, 20000, 0, 5, 0, {{"big", {5, 20000}}})});
  EXPECT_EQ(r.advice[0].Server, "big");
  EXPECT_EQ(r.advice[0].Text,
            "MCP 服务器「big」的 5 个工具定义每次请求约 5.0k tokens(占 50%)。这次任务用不到它的话,先在项目里停用。");
  r = summarize("claude", {sample(1000, 100, 100, 1, 0, {})});
  EXPECT_EQ(r.advice[0].Text, "上下文开销健康:工具定义只占 10%,系统提示词约 25 tokens。");
}

TEST(Summarize, AveragesSharesAndServerOrder) {
  ToolReport r = summarize("codex", {sample(4000, 2000, 400, 10, 5, {{"a", {4, 800}}, {"b", {6, 1200}}, {"", {0, 0}}}),
                                     sample(8000, 2000, 800, 20, 5, {{"a", {4, 800}}, {"", {16, 400}}})});
  EXPECT_EQ(r.Samples, 2);
  EXPECT_EQ(r.AvgTotalTokens, 6000 / 4);
  EXPECT_EQ(r.AvgToolsTokens, 2000 / 4);
  EXPECT_EQ(r.AvgToolCount, 15);
  EXPECT_DOUBLE_EQ(r.ToolsShare, 4000.0 / 12000);
  EXPECT_DOUBLE_EQ(r.DeferredShare, 10.0 / 30);
  ASSERT_EQ(r.Servers.size(), 3u);
  EXPECT_EQ(r.Servers[0].Name, "a");
  EXPECT_EQ(r.Servers[0].AvgTokens, 1600 / 2 / 4);
  EXPECT_EQ(r.Servers[1].Name, "b");
  EXPECT_EQ(r.Servers[2].Name, "");
  EXPECT_EQ(r.Servers[2].AvgTools, 8);
}

struct Clock {
  Time t = kT0;
  std::function<Time()> fn() {
    return [this] { return t; };
  }
};

TEST(Collector, OneBodyPerToolPerGap) {
  Clock clock;
  Collector c(1s, 200, clock.fn());
  c.Observe("claude", "not json");  // blocks the key although it is no request
  clock.t += 500ms;
  c.Observe("claude", R"({"messages":[]})");
  EXPECT_TRUE(c.Report().Tools.empty());
  clock.t += 600ms;
  c.Observe("claude", R"({"messages":[]})");
  c.Observe("", R"({"messages":[]})");
  c.Observe("gemini", "");
  auto rep = c.Report();
  ASSERT_EQ(rep.Tools.size(), 2u);
  std::set<std::string> tools{rep.Tools[0].Tool, rep.Tools[1].Tool};
  EXPECT_EQ(tools, (std::set<std::string>{"claude", "unknown"}));
}

TEST(Collector, KeepsTheLastSamplesAndOrdersByLatest) {
  Clock clock;
  Collector c(1s, 200, clock.fn());
  for (int i = 0; i < 201; ++i) {
    // The first body is large, the later ones small: it must be the one dropped.
    c.Observe("claude", i == 0 ? R"({"messages":")" + std::string(4000, 'x') + R"("})" : R"({"messages":[]})");
    clock.t += 1s;
  }
  c.Observe("codex", R"({"input":"x"})");
  auto rep = c.Report();
  ASSERT_EQ(rep.Tools.size(), 2u);
  EXPECT_EQ(rep.Tools[0].Tool, "codex");
  EXPECT_EQ(rep.Tools[1].Samples, 200);
  EXPECT_EQ(rep.Tools[1].AvgTotalTokens, len(R"({"messages":[]})") / 4);
  EXPECT_EQ(rep.GeneratedAt, clock.t);
}

TEST(Collector, FortyToolsOfOneServerGiveHeavyServer) {
  Json tools = Json::array();
  for (int i = 0; i < 40; ++i) {
    tools.push_back({{"name", Sprintf("mcp__big__tool_%d", i)},
                     {"description", std::string(600, 'd')},
                     {"input_schema", {{"type", "object"}}}});
  }
  Json body{{"model", "claude-sonnet-4-5"}, {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})},
            {"tools", tools}};
  Collector c(1s, 200);
  c.Observe("claude", body.dump());
  auto j = ToJSON(c.Report());
  ASSERT_EQ(j["tools"].size(), 1u);
  const auto& advice = j["tools"][0]["advice"];
  ASSERT_GE(advice.size(), 1u);
  EXPECT_EQ(advice[0]["kind"], "heavy_server");
  EXPECT_EQ(advice[0]["server"], "big");
  EXPECT_EQ(j["tools"][0]["servers"][0]["avgTools"], 40);
  EXPECT_TRUE(ToJSON(Collector(1s, 1).Report())["tools"].is_array());
}

}  // namespace
}  // namespace deck::contextdiet
