#include "connectivity/connectivity.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "platform/http/client_test_util.h"

namespace deck::connectivity {
namespace {

namespace ct = platform::http::clienttest;

ProviderResult Result(std::string id, std::string tier, bool direct, bool tried = false, bool upstream = false) {
  ProviderResult r;
  r.provider = Provider{id, id, "https://" + id + ".test", tier};
  r.DirectOK = direct;
  r.UpstreamTried = tried;
  r.UpstreamOK = upstream;
  return r;
}

std::vector<std::string> Kinds(const std::vector<Suggestion>& s) {
  std::vector<std::string> out;
  for (const auto& x : s) out.push_back(x.Kind + "|" + x.TitleKey);
  return out;
}

const netproxy::Settings kUpstream{true, "socks5://127.0.0.1:1", "", ""};

TEST(BuildSuggestions, Table) {
  const LocalProxy clash{"127.0.0.1", 7890, "http://127.0.0.1:7890", "Clash (mixed)"};
  struct Case {
    std::string name;
    std::vector<ProviderResult> providers;
    std::vector<LocalProxy> locals;
    std::optional<netproxy::Settings> upstream;
    std::vector<std::string> want;
  };
  const std::string allOk = "all-ok|connectivity.suggest.allOk.title";
  const std::string relay = "use-kavra-relay|connectivity.suggest.useRelay.title";
  const std::string autoFill = "auto-fill-proxy|connectivity.suggest.autoFill.title";
  const std::string configure = "use-upstream|connectivity.suggest.configureUpstream.title";
  const std::string working = "all-ok|connectivity.suggest.upstreamWorking.title";
  const std::string notHelping = "use-upstream|connectivity.suggest.upstreamNotHelping.title";
  const std::string route = "deck-model|connectivity.suggest.deckRoute.title";
  const Case cases[] = {
      {"all direct, whatever else", {Result("anthropic", "ai", true), Result("kavra", "kavra", true)}, {clash},
       kUpstream, {allOk}},
      {"only infrastructure fails", {Result("anthropic", "ai", true), Result("npm", "infra", false)}, {}, std::nullopt,
       {allOk}},
      {"anthropic blocked, local proxy", {Result("anthropic", "ai", false), Result("kavra", "kavra", true)}, {clash},
       std::nullopt, {relay, autoFill}},
      {"openai blocked alone: relay only", {Result("openai", "ai", false), Result("kavra", "kavra", true)}, {clash},
       std::nullopt, {relay}},
      {"all blocked, nothing local", {Result("openai", "ai", false), Result("kavra", "kavra", false)}, {},
       std::nullopt, {configure, route}},
      {"upstream rescues two",
       {Result("anthropic", "ai", false, true, true), Result("openai", "ai", false, true, true),
        Result("kavra", "kavra", true, true, true)},
       {}, kUpstream, {relay, working}},
      {"upstream does not help",
       {Result("anthropic", "ai", false, true, false), Result("kavra", "kavra", false, true, false)}, {}, kUpstream,
       {notHelping}},
      {"enabled with a blank URL is off", {Result("openai", "ai", false), Result("kavra", "kavra", false)}, {},
       netproxy::Settings{true, "  ", "", ""}, {configure, route}},
  };
  for (const auto& c : cases) {
    Report r;
    r.Providers = c.providers;
    r.LocalProxies = c.locals;
    EXPECT_EQ(Kinds(buildSuggestions(c.upstream, r)), c.want) << c.name;
  }
}

TEST(BuildSuggestions, BuiltTexts) {
  Report r;
  r.Providers = {Result("anthropic", "ai", false), Result("kavra", "kavra", true)};
  r.LocalProxies = {{"127.0.0.1", 7890, "http://127.0.0.1:7890", "Clash (mixed)"}};
  auto s = buildSuggestions(std::nullopt, r);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].Title, "检测到本机代理 http://127.0.0.1:7890");
  EXPECT_EQ(s[1].Detail, "看起来本机已在运行「Clash (mixed)」。点一下即可启用 Deck 的上游代理并指向它。");
  EXPECT_EQ(s[1].Payload, "http://127.0.0.1:7890");
  EXPECT_EQ(s[1].Params, (std::map<std::string, std::string>{{"name", "Clash (mixed)"}, {"url", "http://127.0.0.1:7890"}}));

  r.LocalProxies[0].GuessedName.clear();
  EXPECT_EQ(buildSuggestions(std::nullopt, r)[1].Params.at("name"), "代理客户端");

  r.Providers = {Result("anthropic", "ai", false, true, true), Result("openai", "ai", false, true, true),
                 Result("kavra", "kavra", true)};
  auto up = buildSuggestions(kUpstream, r);
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(up[1].Detail, "上游代理让 2 个直连失败的服务恢复了连通,请保持启用。");
  EXPECT_EQ(up[1].Params, (std::map<std::string, std::string>{{"count", "2"}}));
}

int RefusedPort() {
  ct::Listener gone([](int) {});
  return gone.port();
}

TEST(Diagnostic, ProbesDirectAndThroughTheUpstream) {
  ct::TestServer origin([](int fd, const ct::Request& req) {
    int status = req.path == "/down" ? 503 : req.path == "/missing" ? 404 : 204;
    std::string_view reason = status == 503 ? "Service Unavailable" : status == 404 ? "Not Found" : "No Content";
    EXPECT_EQ(req.header.Get("User-Agent"), "kavra-deck-doctor/1.0");
    return ct::WriteAll(fd, ct::Response(status, reason, {}, "", /*head_only=*/true));
  });
  ct::Socks5Proxy socks(origin.port());
  const std::string port = std::to_string(origin.port());
  int refused = RefusedPort();
  Probes probes;
  probes.dialAddress = [refused](int) { return "127.0.0.1:" + std::to_string(refused); };
  auto env = SetEnvLookupForTest(EnvFromMap({{"HTTPS_PROXY", " http://10.0.0.9:3128 "}, {"no_proxy", "corp.test"}}));

  std::vector<Provider> providers = {
      {"anthropic", "Anthropic API", origin.Url("/ok"), "ai"},
      {"openai", "OpenAI API", origin.Url("/missing"), "ai"},
      {"gemini", "Google Gemini", origin.Url("/down"), "ai"},
      // Only reachable through the upstream proxy, which resolves the name itself.
      {"kavra", "Kavra Hub", "http://hub.invalid:" + port + "/", "kavra"},
  };
  Report r = connectivity::Run(Context(), providers, netproxy::Settings{true, socks.Url("socks5"), "", ""}, probes);
  ASSERT_EQ(r.Providers.size(), 4u);
  EXPECT_TRUE(r.Providers[0].DNSOK);
  EXPECT_TRUE(r.Providers[0].DirectOK);
  EXPECT_TRUE(r.Providers[1].DirectOK);  // 404 still answers
  EXPECT_FALSE(r.Providers[2].DirectOK);
  EXPECT_EQ(r.Providers[2].DirectError, "HTTP 503 Service Unavailable");
  EXPECT_FALSE(r.Providers[3].DNSOK);
  EXPECT_NE(r.Providers[3].DNSError, "");
  EXPECT_FALSE(r.Providers[3].DirectOK);
  EXPECT_TRUE(r.Providers[3].UpstreamTried);
  EXPECT_TRUE(r.Providers[3].UpstreamOK) << r.Providers[3].UpstreamError;
  for (const auto& p : r.Providers) EXPECT_TRUE(p.UpstreamTried);
  EXPECT_EQ(r.System.HTTPSProxy, "http://10.0.0.9:3128");
  EXPECT_EQ(r.System.NoProxy, "corp.test");
  EXPECT_TRUE(r.LocalProxies.empty());

  nlohmann::ordered_json j = r;
  EXPECT_EQ(j["systemProxy"].dump(), R"({"httpsProxy":"http://10.0.0.9:3128","noProxy":"corp.test"})");
  // A failed upstream probe leaves upstreamOK out; upstreamTried is always there.
  EXPECT_FALSE(j["providers"][2].contains("upstreamOK")) << j["providers"][2].dump();
  EXPECT_EQ(j["providers"][2]["upstreamTried"], true);
  EXPECT_EQ(j["providers"][2]["directError"], "HTTP 503 Service Unavailable");
  EXPECT_EQ(j["providers"][0]["provider"]["id"], "anthropic");

  // Enabled with a blank URL: nothing goes through an upstream.
  Report off = connectivity::Run(Context(), std::vector<Provider>{providers[0]}, netproxy::Settings{true, " ", "", ""}, probes);
  EXPECT_FALSE(off.Providers[0].UpstreamTried);
}

TEST(Diagnostic, LocalProxiesOnly) {
  ct::Listener v2ray([](int) {});
  int refused = RefusedPort();
  Probes probes;
  probes.dialAddress = [&](int port) {
    return "127.0.0.1:" + std::to_string(port == 10808 ? v2ray.port() : refused);
  };
  Report r = connectivity::Run(Context().WithTimeout(std::chrono::seconds(3)), std::vector<Provider>{}, std::nullopt, probes);
  EXPECT_TRUE(r.Providers.empty());
  ASSERT_EQ(r.LocalProxies.size(), 1u);
  EXPECT_EQ(r.LocalProxies[0].Host, "127.0.0.1");
  EXPECT_EQ(r.LocalProxies[0].Port, 10808);
  EXPECT_EQ(r.LocalProxies[0].URL, "socks5h://127.0.0.1:10808");
  EXPECT_EQ(r.LocalProxies[0].GuessedName, "v2rayN (SOCKS5)");
}

TEST(DefaultProviders, SixInOrderWithTheHubOverride) {
  auto env = SetEnvLookupForTest(EnvFromMap({{"KAVRA_HUB_URL", "http://127.0.0.1:9/"}}));
  auto list = DefaultProviders();
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0].ID, "anthropic");
  EXPECT_EQ(list[3].URL, "http://127.0.0.1:9/");
  EXPECT_EQ(list[5].Tier, "infra");
}

TEST(DefaultProviders, AIAddressOverrides) {
  auto env = SetEnvLookupForTest(EnvFromMap({{"KAVRA_ANTHROPIC_API_URL", "http://127.0.0.1:1"},
                                             {"KAVRA_OPENAI_API_URL", " http://127.0.0.1:2 "},
                                             {"KAVRA_GEMINI_API_URL", ""}}));
  auto list = DefaultProviders();
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0].URL, "http://127.0.0.1:1");
  EXPECT_EQ(list[1].URL, "http://127.0.0.1:2");
  EXPECT_EQ(list[2].URL, "https://generativelanguage.googleapis.com");
}

}  // namespace
}  // namespace deck::connectivity
