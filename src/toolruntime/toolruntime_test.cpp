#include "toolruntime/toolruntime.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "base/fmt.h"

#include "base/testutil.h"

namespace deck::toolruntime {
namespace {

namespace http = platform::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One scripted answer: a status, or a transport failure, after `takes` of
// the test's clock.
struct Answer {
  int status = 0;  // 0: the transport fails
  std::chrono::milliseconds takes{0};
};

// Serves "METHOD URL" answers for loopback addresses and refuses every other
// host, as if nothing listened there; steps the probe's clock by each
// answer's time.
class ScriptedTransport final : public http::Transport {
 public:
  std::map<std::string, Answer> answers{};
  std::atomic<int64_t> clockMs{0};
  std::mutex mu;
  std::vector<std::string> seen{};  // "METHOD URL UA"
  // When set, called before answering (ProbeAll's ordering test holds requests here).
  std::function<void(const http::ClientRequest&)> before{};

  Result<std::unique_ptr<http::ClientResponse>> RoundTrip(const http::ClientRequest& req) override {
    {
      std::lock_guard lock(mu);
      seen.push_back(req.method + " " + req.url + " " + req.header.Get("User-Agent"));
    }
    if (before) before(req);
    const bool loopback = req.url.starts_with("http://127.0.0.1") || req.url.starts_with("http://localhost");
    auto it = answers.find(req.method + " " + req.url);
    if (!loopback || it == answers.end()) {
      clockMs += 3;
      return Fail(Errorf("http: %s %s: %w", req.method, req.url, Error("Couldn't connect to server", http::ErrConnRefused)));
    }
    clockMs += it->second.takes.count();
    if (it->second.status == 0) return Fail(Error("http: connection reset", http::ErrConnReset));
    auto resp = std::make_unique<http::ClientResponse>(http::NewStringBody("must not be read"));
    resp->status = it->second.status;
    return resp;
  }
};

class Home {
 public:
  Home()
      : home_("HOME", dir_.path()),
        claude_("CLAUDE_CONFIG_DIR", std::nullopt),
        quarn_("QUARN_CONFIG_DIR", std::nullopt),
        codex_("CODEX_HOME", std::nullopt),
        openai_("OPENAI_API_KEY", std::nullopt),
        gemini_key_("GEMINI_API_KEY", std::nullopt),
        gemini_url_("GOOGLE_GEMINI_BASE_URL", std::nullopt) {}
  void Write(const std::string& rel, const std::string& text) const {
    fs::path p = fs::path(dir_.path()) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string Path(const std::string& rel) const { return (fs::path(dir_.path()) / rel).string(); }

 private:
  testutil::TempDir dir_;
  testutil::ScopedEnv home_, claude_, quarn_, codex_, openai_, gemini_key_, gemini_url_;
};

ProbeOptions OptionsFor(const std::shared_ptr<ScriptedTransport>& t) {
  ProbeOptions o;
  o.HTTP = HTTPClient{t, 3000ms};
  o.GatewayPort = 19090;
  o.Clock = [t] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(t->clockMs.load())); };
  return o;
}

TEST(Probe, ReadsEachToolAndRatesItsEndpoint) {
  struct Case {
    std::string name{}, tool{};
    std::map<std::string, std::string> files{};
    std::map<std::string, std::string> env{};
    std::map<std::string, Answer> answers{};
    // want
    bool installed{};
    std::string model{}, endpoint{}, kind{};
    bool key{};
    std::string state{};
    int64_t latency{};
    std::string error{};
  };
  const Case cases[] = {
      {"claude through the gateway", "claude",
       {{".claude/settings.json",
         R"({"model":"opus","env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:19090","ANTHROPIC_AUTH_TOKEN":"k"}})"}},
       {},
       {{"HEAD http://127.0.0.1:19090/", {200, 12ms}}},
       true, "opus", "http://127.0.0.1:19090", "kavra-gateway", true, "reachable", 12, ""},
      {"claude's older keys and the api key", "claude",
       {{".claude/settings.json", R"({"advanced":{"apiEndpoint":"http://127.0.0.1:7000/v1"},"env":{"ANTHROPIC_API_KEY":"k"}})"}},
       {},
       {{"HEAD http://127.0.0.1:7000/v1/", {405, 30ms}}},
       true, "", "http://127.0.0.1:7000/v1", "kavra-gateway", true, "reachable", 30, ""},
      {"claude without an endpoint goes to the vendor", "claude",
       {{".claude/settings.json", R"({"model":"sonnet"})"}},
       {},
       {},
       true, "sonnet", "https://api.anthropic.com", "official", false, "down", 3,
       "http: GET https://api.anthropic.com/: Couldn't connect to server"},
      {"claude with a byte-order mark does not parse", "claude",
       {{".claude/settings.json", "\xEF\xBB\xBF{\"apiBaseUrl\":\"http://127.0.0.1:1\"}"}},
       {},
       {},
       false, "", "", "unknown", false, "unknown", 0, ""},
      {"HEAD fails, GET answers 503", "openclaw",
       {{".openclaw/openclaw.json", R"({"provider":{"base_url":"http://127.0.0.1:8000","model":"m1","api_key":"k"}})"}},
       {},
       {{"HEAD http://127.0.0.1:8000/", {0, 5ms}}, {"GET http://127.0.0.1:8000/", {503, 40ms}}},
       true, "m1", "http://127.0.0.1:8000", "kavra-gateway", true, "degraded", 40, "5xx upstream"},
      {"a slow 200", "openclaw",
       {{".openclaw/openclaw.json", R"({"provider":{"base_url":"http://localhost:8001/v1"}})"}},
       {},
       {{"HEAD http://localhost:8001/v1/", {200, 2500ms}}},
       true, "", "http://localhost:8001/v1", "kavra-gateway", false, "degraded", 2500, "slow response"},
      {"rate limited", "openclaw",
       {{".openclaw/openclaw.json", R"({"provider":{"base_url":"http://127.0.0.1:8002/"}})"}},
       {},
       {{"HEAD http://127.0.0.1:8002/", {429, 1ms}}},
       true, "", "http://127.0.0.1:8002/", "kavra-gateway", false, "degraded", 1, "rate-limited or timeout"},
      {"openclaw that does not parse still counts", "openclaw",
       {{".openclaw/openclaw.json", "{broken"}},
       {},
       {},
       true, "", "", "unknown", false, "unknown", 0, ""},
      {"codex on OpenAI with the environment's key", "codex",
       {{".codex/config.toml", "model = \"gpt-5\"\n"}},
       {{"OPENAI_API_KEY", "sk-x"}},
       {},
       true, "gpt-5", "https://api.openai.com/v1", "official", true, "down", 3,
       "http: GET https://api.openai.com/v1/: Couldn't connect to server"},
      {"codex on the gateway's provider", "codex",
       {{".codex/config.toml",
         "model_provider = \"kavra\"\n[model_providers.kavra]\nbase_url = \"http://127.0.0.1:19090/v1\"\n"
         "experimental_bearer_token = \"t\"\n"}},
       {{"OPENAI_API_KEY", ""}},
       {{"HEAD http://127.0.0.1:19090/v1/", {404, 2ms}}},
       true, "", "http://127.0.0.1:19090/v1", "kavra-gateway", true, "reachable", 2, ""},
      {"gemini only from the environment", "gemini",
       {},
       {{"GOOGLE_GEMINI_BASE_URL", "  http://127.0.0.1:8003  "}},
       {{"HEAD http://127.0.0.1:8003/", {200, 4ms}}},
       false, "", "http://127.0.0.1:8003", "kavra-gateway", false, "reachable", 4, ""},
      {"gemini's .env and model", "gemini",
       {{".gemini/settings.json", R"({"model":{"name":"gemini-2.5-pro"}})"},
        {".gemini/.env", "GOOGLE_GEMINI_BASE_URL=http://[::1]:8004\nGEMINI_API_KEY=g\n"}},
       {},
       {},
       true, "gemini-2.5-pro", "http://[::1]:8004", "third-party", true, "down", 3,
       "http: GET http://[::1]:8004/: Couldn't connect to server"},
      {"picoclaw's model list first", "picoclaw",
       {{".picoclaw/config.json",
         R"({"model":"old","apiEndpoint":"http://old.example","model_list":[{"model_name":"new","api_base":"http://127.0.0.1:8005/v1","api_key":"k"}]})"}},
       {},
       {{"HEAD http://127.0.0.1:8005/v1/", {200, 1ms}}},
       true, "new", "http://127.0.0.1:8005/v1", "kavra-gateway", true, "reachable", 1, ""},
      {"nullclaw's top-level keys", "nullclaw",
       {{".nullclaw/config.json", R"({"model":"m","base_url":"https://relay.example/v1","apiKey":""})"}},
       {},
       {},
       true, "m", "https://relay.example/v1", "third-party", false, "down", 3,
       "http: GET https://relay.example/v1/: Couldn't connect to server"},
      {"zeroclaw read line by line", "zeroclaw",
       {{".zeroclaw/config.toml",
         "model_provider = \"x\"\nmodel = \"qwen#3\" # note\n[provider]\nbase_url = 'http://127.0.0.1:8006'\napi_key=\"\"\n"}},
       {},
       {{"HEAD http://127.0.0.1:8006/", {200, 1ms}}},
       true, "qwen", "http://127.0.0.1:8006", "kavra-gateway", false, "reachable", 1, ""},
      {"quarn ignores ANTHROPIC_API_KEY", "quarn",
       {{".quarn/settings.json", R"({"env":{"ANTHROPIC_BASE_URL":"127.0.0.1:9/x","ANTHROPIC_API_KEY":"k"}})"}},
       {},
       {},
       true, "", "127.0.0.1:9/x", "unknown", false, "down", 0, "build request: parse \"127.0.0.1:9/x/\": first path segment in URL cannot contain colon"},
      {"an address without a scheme is never guessed", "nullclaw",
       {{".nullclaw/config.json", R"({"base_url":"127.0.0.1/v1"})"}},
       {},
       {},
       true, "", "127.0.0.1/v1", "unknown", false, "down", 0, "unsupported protocol scheme \"\""},
  };
  for (const auto& c : cases) {
    Home home;
    for (const auto& [rel, text] : c.files) home.Write(rel, text);
    std::vector<std::unique_ptr<testutil::ScopedEnv>> envs{};
    for (const auto& [k, v] : c.env) envs.push_back(std::make_unique<testutil::ScopedEnv>(k.c_str(), v));
    auto t = std::make_shared<ScriptedTransport>();
    t->answers = c.answers;
    ToolRuntime r = Probe(Context(), c.tool, OptionsFor(t));
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.Tool, c.tool);
    EXPECT_EQ(r.Installed, c.installed);
    EXPECT_EQ(r.Model, c.model);
    EXPECT_EQ(r.Endpoint, c.endpoint);
    EXPECT_EQ(r.EndpointKind, c.kind);
    EXPECT_EQ(r.HasAPIKey, c.key);
    EXPECT_EQ(r.State, c.state);
    EXPECT_EQ(r.LatencyMs, c.latency);
    EXPECT_EQ(r.ProbeError, c.error);
    EXPECT_FALSE(r.ConfigPath.empty());
    // Every request names the probe, HEAD first.
    for (const auto& s : t->seen) EXPECT_TRUE(s.ends_with(" kavra-deck-runtime-probe/1.0")) << s;
    if (!t->seen.empty()) {
      EXPECT_TRUE(t->seen.front().starts_with("HEAD ")) << t->seen.front();
    }
    if (c.endpoint.empty() || c.kind == "unknown") {
      EXPECT_TRUE(t->seen.empty());
    }
  }
}

TEST(Probe, ProcessIdsAndUnknownTools) {
  Home home;
  auto t = std::make_shared<ScriptedTransport>();
  ProbeOptions o = OptionsFor(t);
  o.RunningPIDs = {{"claude", 0}, {"codex", -4}, {"mystery", 77}};
  EXPECT_FALSE(Probe(Context(), "claude", o).ProcessRunning);
  EXPECT_FALSE(Probe(Context(), "codex", o).ProcessRunning);
  ToolRuntime r = Probe(Context(), "mystery", o);
  EXPECT_TRUE(r.ProcessRunning);
  EXPECT_EQ(r.ProcessPID, 77);
  EXPECT_FALSE(r.Installed);
  EXPECT_EQ(r.ConfigPath, "");
  EXPECT_EQ(r.EndpointKind, "unknown");
  EXPECT_EQ(r.State, "unknown");
  bind::Json j = r;
  EXPECT_EQ(j.dump().find("latencyMs"), std::string::npos);
  EXPECT_EQ(j["processPID"], 77);
  EXPECT_EQ(j["connState"], "unknown");
}

TEST(ProbeAll, KeepsTheFixedOrderWhateverFinishesFirst) {
  Home home;
  // Every tool on its own loopback port; the first tool's answer is held
  // until the seven others have been asked, so it finishes last.
  home.Write(".quarn/settings.json", R"({"env":{"QUARN_BASE_URL":"http://127.0.0.1:9001"}})");
  home.Write(".claude/settings.json", R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:9002"}})");
  home.Write(".codex/config.toml", "model_provider = \"p\"\n[model_providers.p]\nbase_url = \"http://127.0.0.1:9003\"\n");
  home.Write(".gemini/.env", "GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:9004\n");
  home.Write(".picoclaw/config.json", R"({"apiEndpoint":"http://127.0.0.1:9005"})");
  home.Write(".nullclaw/config.json", R"({"base_url":"http://127.0.0.1:9006"})");
  home.Write(".zeroclaw/config.toml", "base_url = \"http://127.0.0.1:9007\"\n");
  home.Write(".openclaw/openclaw.json", R"({"provider":{"base_url":"http://127.0.0.1:9008"}})");

  auto t = std::make_shared<ScriptedTransport>();
  for (int p = 9001; p <= 9008; ++p) t->answers["HEAD http://127.0.0.1:" + std::to_string(p) + "/"] = {200 + p - 9001, 0ms};
  std::mutex mu;
  std::condition_variable cv;
  int others = 0;
  std::vector<std::string> finished{};
  t->before = [&](const http::ClientRequest& req) {
    std::unique_lock lock(mu);
    if (req.url.find(":9001/") != std::string::npos) {
      cv.wait_for(lock, 10s, [&] { return others == 7; });
    } else {
      ++others;
      cv.notify_all();
    }
    finished.push_back(req.url);
  };
  ProbeOptions o;
  o.HTTP = HTTPClient{t, 3000ms};
  o.RunningPIDs = {{"gemini", 4242}};
  auto all = ProbeAll(Context(), o);
  ASSERT_EQ(all.size(), 8u);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].Tool, kTools[i]);
    EXPECT_EQ(all[i].Endpoint, "http://127.0.0.1:" + std::to_string(9001 + i));
    EXPECT_EQ(all[i].State, "reachable") << all[i].Tool << " " << all[i].ProbeError;
    EXPECT_EQ(all[i].EndpointKind, "kavra-gateway");
  }
  ASSERT_EQ(finished.size(), 8u);
  EXPECT_EQ(finished.back(), "http://127.0.0.1:9001/");
  EXPECT_TRUE(all[3].ProcessRunning);
  EXPECT_EQ(all[3].ProcessPID, 4242);
  EXPECT_TRUE(all[3].Installed);  // from its .env base URL alone
}

TEST(ClassifyEndpoint, Table) {
  struct Case {
    std::string endpoint{}, want{};
  } cases[] = {
      {"", "unknown"},
      {"api.openai.com/v1", "unknown"},
      {"https://API.Anthropic.com", "official"},
      {"https://api.openai.com:443/v1", "official"},
      {"https://generativelanguage.googleapis.com", "official"},
      {"https://us-central1-aiplatform.googleapis.com/v1", "official"},
      {"https://googleapis.com.evil.example", "third-party"},
      {"http://127.0.0.1:5555", "kavra-gateway"},
      {"http://localhost", "kavra-gateway"},
      {"http://0.0.0.0:19090/v1", "kavra-gateway"},
      {"http://[::1]:19090", "third-party"},
      {"http://192.168.1.5:19090", "third-party"},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyEndpoint(c.endpoint, 19090), c.want) << c.endpoint;
}

TEST(TomlScalar, FirstMatchingLineAnywhere) {
  const std::string text =
      "model_provider = \"p\"\n\"model\" = \"quoted-key\"\n  model = 'a#b' # c\nmodel = \"second\"\n[x]\nurl=\"u\"\n";
  EXPECT_EQ(tomlScalar(text, "model"), "a");
  EXPECT_EQ(tomlScalar(text, "url"), "u");
  EXPECT_EQ(tomlScalar(text, "model_provider"), "p");
  EXPECT_EQ(tomlScalar(text, "missing"), "");
  EXPECT_EQ(firstNonEmptyStr({"  ", "\t x \n", "y"}), "x");
  EXPECT_EQ(firstNonEmptyStr({" ", ""}), "");
}

}  // namespace
}  // namespace deck::toolruntime
