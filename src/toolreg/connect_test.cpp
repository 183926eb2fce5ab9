/*
 * Checks the connection plans built from real catalogue records, then the helpers for addresses,
 * masking and model names on their own. Failures are examined both through ErrorOf, for the kind,
 * message and hint, and through the joined message text. Because names, order and entry counts
 * come from the catalogue, a changed record shows up here as a failed plan. The last test pins the
 * JSON form in which an assignment is encoded.
 */
#include "toolreg/connect.h"

#include <gtest/gtest.h>

namespace deck::toolreg {
namespace {

const std::string kKey40 = "kd-0123456789abcdefghijklmnopqrstuvwxyzA";  // the app-token length

// Returns a copy, so a test can change the record without affecting the catalogue or other tests.
// The id must exist, as the lookup result is unwrapped unchecked.
Tool Get(std::string_view id) { return Lookup(id).value(); }

TEST(Connect, ClaudePlan) {
  ASSERT_EQ(kKey40.size(), 40u);
  // The address carries both a /v1 and a trailing slash, and the plan must bring it back to the
  // bare origin. The empty model adds no entry, hence two assignments.
  auto plan = Plan(Get("claude"), "http://127.0.0.1:19090/v1/", kKey40, "");
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->size(), 2u);
  const auto& base = (*plan)[0];
  EXPECT_EQ(base.name, "ANTHROPIC_BASE_URL");
  EXPECT_EQ(base.value, "http://127.0.0.1:19090");
  EXPECT_EQ(base.masked, base.value);
  EXPECT_EQ(base.role, "base-url");
  EXPECT_TRUE(base.shared);
  EXPECT_FALSE(base.secret);
  const auto& key = (*plan)[1];
  EXPECT_EQ(key.name, "ANTHROPIC_AUTH_TOKEN");
  EXPECT_EQ(key.value, kKey40);
  EXPECT_EQ(key.masked, "kd-0123456…xyzA");
  EXPECT_EQ(key.role, "key");
  EXPECT_TRUE(key.secret);
  EXPECT_TRUE(key.shared);
  // Plan leaves these three at their defaults; they only gain meaning once the plan is compared
  // with a live environment.
  for (const auto& a : *plan) {
    EXPECT_EQ(a.current, "");
    EXPECT_FALSE(a.unchanged);
    EXPECT_TRUE(a.used_by.empty());
  }
  // The secret never appears in what is shown.
  EXPECT_EQ(key.masked.find(kKey40.substr(10, 20)), std::string::npos);
}

TEST(Connect, PlansOfOtherTools) {
  // The same gateway address gains a /v1 here, where Claude's plan has none. A one-character key
  // is masked to four dots, which do not reveal its length.
  auto qwen = Plan(Get("qwen-code"), "http://127.0.0.1:19090", "k", "qwen3-coder");
  ASSERT_TRUE(qwen);
  ASSERT_EQ(qwen->size(), 3u);
  EXPECT_EQ((*qwen)[0].value, "http://127.0.0.1:19090/v1");
  EXPECT_EQ((*qwen)[1].masked, "••••");
  EXPECT_EQ((*qwen)[2].name, "OPENAI_MODEL");
  EXPECT_EQ((*qwen)[2].role, "model");

  // The model "m" appears nowhere in this plan: the third entry is a fixed pair from the record.
  // The address loses its /v1.
  auto goose = Plan(Get("goose"), "http://127.0.0.1:19090/v1", "k", "m");
  ASSERT_TRUE(goose);
  ASSERT_EQ(goose->size(), 3u);  // Goose has no model variable
  EXPECT_EQ((*goose)[0].name, "OPENAI_HOST");
  EXPECT_EQ((*goose)[0].value, "http://127.0.0.1:19090");
  EXPECT_EQ((*goose)[2].name, "GOOSE_PROVIDER");
  EXPECT_EQ((*goose)[2].value, "openai");
  EXPECT_EQ((*goose)[2].role, "fixed");
  EXPECT_FALSE((*goose)[2].shared);

  // The prefix is added once. A name that already carries it stays as it is, and surrounding
  // blanks go before the comparison.
  for (const auto& [model, want] : std::vector<std::pair<std::string, std::string>>{
           {"gpt-5", "openai/gpt-5"}, {"openai/gpt-5", "openai/gpt-5"}, {"  gpt-5 ", "openai/gpt-5"}}) {
    auto oh = Plan(Get("openhands"), "https://gw.example:8443/", "k", model);
    ASSERT_TRUE(oh);
    ASSERT_EQ(oh->size(), 3u);
    EXPECT_EQ((*oh)[2].name, "LLM_MODEL");
    EXPECT_EQ((*oh)[2].value, want) << model;
    EXPECT_TRUE((*oh)[2].shared);
  }
  auto oh = Plan(Get("openhands"), "https://gw.example:8443/", "k", "   ");
  EXPECT_EQ(oh->size(), 2u);  // a blank model sets nothing

  // An empty key still takes its place in the plan, so the entries after it keep their positions.
  auto kimi = Plan(Get("kimi-code"), "http://127.0.0.1:19090", "", "m");
  ASSERT_TRUE(kimi);
  ASSERT_EQ(kimi->size(), 3u);
  EXPECT_EQ((*kimi)[0].value, "http://127.0.0.1:19090");
  EXPECT_EQ((*kimi)[1].value, "");  // an empty key is still assigned
  EXPECT_EQ((*kimi)[1].masked, "");
  EXPECT_FALSE((*kimi)[0].shared);
  EXPECT_EQ((*kimi)[2].name, "KIMI_MODEL_PROVIDER_TYPE");

  // Every supported tool plans at least its address first.
  for (const auto& t : Catalog()) {
    // Unsupported tools are skipped because Plan refuses them. For the others the first entry must
    // be the address, whatever else the record asks for.
    if (!t.connect.supported) continue;
    auto p = Plan(t, "http://127.0.0.1:19090", kKey40, "m");
    ASSERT_TRUE(p) << t.id;
    EXPECT_EQ((*p)[0].role, "base-url") << t.id;
  }
}

TEST(Connect, Unsupported) {
  struct Case {
    const char* id;
    std::string hint;
  };
  // The expected hints are read from the records, so rewording one does not break the test. Being
  // non-empty, they also show that the record's hint is preferred to the default; the bare copy
  // further down covers the default.
  const Case cases[] = {
      {"codex", Get("codex").connect.config_hint},
      {"codebuddy", Get("codebuddy").connect.config_hint},
      {"antigravity", Get("antigravity").connect.config_hint},
  };
  for (const auto& c : cases) {
    auto p = Plan(Get(c.id), "http://127.0.0.1:19090", "k", "");
    ASSERT_FALSE(p) << c.id;
    const Error* e = ErrorOf(p.error());
    // Stops the test here, since the pointer is dereferenced right after.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, "connect-unsupported");
    EXPECT_EQ(e->msg, Get(c.id).name + " 不能用环境变量直接接入网关");
    EXPECT_EQ(e->hint, c.hint);
    EXPECT_FALSE(c.hint.empty());
  }
  Tool bare = Get("codex");
  bare.connect.config_hint.clear();
  auto p = Plan(bare, "http://127.0.0.1:19090", "k", "");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(),
            "connect-unsupported: Codex CLI 不能用环境变量直接接入网关(不支持自定义端点,只能使用官方托管模型)");
  // Supported but speaking nothing the gateway speaks, or without an address variable.
  Tool odd = Get("claude");
  odd.connect.protocol = "custom";
  EXPECT_EQ(ErrorOf(Plan(odd, "http://x", "k", "").error())->kind, "connect-unsupported");
  odd = Get("claude");
  odd.connect.base_url_env.clear();
  EXPECT_EQ(ErrorOf(Plan(odd, "http://x", "k", "").error())->kind, "connect-unsupported");
}

TEST(Connect, GatewayOff) {
  // The refused forms are: no scheme, a foreign scheme, no host, a port that is not a number, a
  // blank in the host, an unclosed bracket, a missing "//" and a control character.
  for (const char* addr :
       {"127.0.0.1:19090", "localhost:19090", "ftp://127.0.0.1:19090", "http://", "http:///v1", "http://:8080", "",
        "   ", "http://127.0.0.1:port", "http://a b", "http://[::1", "http:127.0.0.1", "http://x\ty"}) {
    auto p = Plan(Get("claude"), addr, "k", "");
    ASSERT_FALSE(p) << addr;
    const Error* e = ErrorOf(p.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, "gateway-off") << addr;
    EXPECT_EQ(e->msg, std::string("网关地址无效:") + addr);
    EXPECT_EQ(e->hint, "");
    // With an empty hint the message ends after the address, without the parentheses that an
    // unsupported tool's message has.
    EXPECT_EQ(p.error().message(), std::string("gateway-off: 网关地址无效:") + addr);
  }
  // Accepted although unusual: surrounding blanks, an upper-case scheme, a bracketed IPv6 host
  // with a port, and user info before the host.
  for (const char* addr :
       {" http://127.0.0.1:19090 ", "HTTPS://GW.example", "http://[::1]:19090/v1", "http://u:p@h/x"}) {
    EXPECT_TRUE(Plan(Get("claude"), addr, "k", "")) << addr;
  }
}

TEST(Connect, EndpointFor) {
  struct Case {
    const char* protocol;
    const char* mode;
    const char* addr;
    const char* want;
  };
  // The mode outranks the protocol in both directions. The last rows show the suffix rule on bare
  // strings: "/v1" is stripped to nothing, while "v1" without its slash stays.
  const Case cases[] = {
      {"anthropic", "", "http://h:1/v1/", "http://h:1"},
      {"gemini", "", "http://h:1///", "http://h:1"},
      {"openai-chat", "", "http://h:1", "http://h:1/v1"},
      {"openai-responses", "", " http://h:1/v1 ", "http://h:1/v1"},
      {"openai-chat", "origin", "http://h:1/v1", "http://h:1"},
      {"anthropic", "v1", "http://h:1", "http://h:1/v1"},
      {"openai-chat", "", "http://h:1/v1/v1", "http://h:1/v1/v1"},  // only one /v1 is removed
      {"openai-chat", "", "/v1", "/v1"},
      {"anthropic", "", "/v1", ""},
      {"anthropic", "", "v1", "v1"},
  };
  for (const auto& c : cases) EXPECT_EQ(EndpointFor(c.protocol, c.mode, c.addr), c.want) << c.addr << " " << c.mode;
}

TEST(Connect, Mask) {
  EXPECT_EQ(Mask(""), "");
  EXPECT_EQ(Mask("a"), "••••");
  // The lengths sit on both sides of each limit: 12 and 13, then 17 and 18.
  EXPECT_EQ(Mask("123456789012"), "••••");
  EXPECT_EQ(Mask("1234567890123"), "1234…0123");
  EXPECT_EQ(Mask("12345678901234567"), "1234…4567");
  EXPECT_EQ(Mask("123456789012345678"), "1234567890…5678");
  // Lengths count characters, not bytes.
  EXPECT_EQ(Mask("密钥密钥密钥密钥密钥密钥"), "••••");
  // Thirteen characters here take 39 bytes. Counting bytes would pick the form for long secrets
  // and show ten characters at the front in place of four.
  EXPECT_EQ(Mask("密钥密钥密钥密钥密钥密钥密"), "密钥密钥…钥密钥密");
}

TEST(Connect, ModelValue) {
  ConnectSpec spec;
  EXPECT_EQ(ModelValue(spec, " m "), "m");
  EXPECT_EQ(ModelValue(spec, ""), "");
  spec.model_prefix = "openai/";
  EXPECT_EQ(ModelValue(spec, ""), "");
  EXPECT_EQ(ModelValue(spec, "gpt-5"), "openai/gpt-5");
  EXPECT_EQ(ModelValue(spec, "openai/gpt-5"), "openai/gpt-5");
}

TEST(Connect, AssignmentJSONKeys) {
  // Compared as text, so the order of the keys counts as well as their names, such as usedBy for
  // used_by.
  auto plan = Plan(Get("claude"), "http://127.0.0.1:19090", kKey40, "");
  const auto json = bind::detail::Encode((*plan)[1]);
  EXPECT_EQ(
      json.dump(),
      R"({"name":"ANTHROPIC_AUTH_TOKEN","value":")" + kKey40 +
          R"(","masked":"kd-0123456…xyzA","role":"key","secret":true,"shared":true,"current":"","unchanged":false,"usedBy":[]})");
}

}  // namespace
}  // namespace deck::toolreg
