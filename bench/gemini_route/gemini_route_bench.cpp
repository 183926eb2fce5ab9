// The gateway's own cost on a Gemini request: the route table, the client
// check, decoding, translation to Chat, the forwarding step and the answer
// converted back, with the upstream answered in process (no network), so
// only the gateway's work is timed.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "appreg/appreg.h"
#include "base/files.h"
#include "gateway/appauth.h"
#include "gateway/auth.h"
#include "gateway/errors.h"
#include "gateway/routes.h"
#include "gateway/server.h"
#include "platform/http/client.h"
#include "platform/http/server.h"

namespace {

namespace gw = deck::gateway;
namespace http = deck::platform::http;

// A conversation as Gemini CLI sends it after a few turns: 40 contents of
// about 1.5 KB and ten function declarations (about 70 KB in all).
std::string conversation() {
  std::string filler(1500, 'x');
  for (size_t i = 0; i < filler.size(); i += 7) filler[i] = ' ';
  std::string b = R"({"systemInstruction":{"parts":[{"text":"You are a coding agent."}]},"contents":[)";
  for (int i = 0; i < 40; ++i) {
    if (i) b += ",";
    b += std::string(R"({"role":")") + (i % 2 ? "model" : "user") + R"(","parts":[{"text":")" + filler + R"("}]})";
  }
  b += R"(],"tools":[{"functionDeclarations":[)";
  for (int i = 0; i < 10; ++i) {
    if (i) b += ",";
    b += R"({"name":"tool_)" + std::to_string(i) +
         R"(","description":"Does one thing well.","parametersJsonSchema":{"type":"object","properties":{"path":{"type":"string"},"lines":{"type":"array","items":{"type":"integer"}}},"required":["path"]}})";
  }
  b += "]}]}";
  return b;
}

std::string completion() {
  return R"({"id":"chatcmpl-b1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
         R"("message":{"role":"assistant","content":")" +
         std::string(800, 'y') +
         R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":18000,"completion_tokens":200,"total_tokens":18200}})";
}

// 200 content deltas, then the finish, the usage and [DONE].
std::string chatStream() {
  std::string s;
  for (int i = 0; i < 200; ++i) {
    s += R"(data: {"id":"chatcmpl-b2","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{"content":"token )" +
         std::to_string(i) + R"( "}}]})" + "\n\n";
  }
  s += R"(data: {"id":"chatcmpl-b2","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
       "\n\n";
  s += R"(data: {"id":"chatcmpl-b2","object":"chat.completion.chunk","model":"m","choices":[],"usage":{"prompt_tokens":18000,"completion_tokens":200}})"
       "\n\n";
  s += "data: [DONE]\n\n";
  return s;
}

// Answers every upstream call from memory.
class cannedTransport final : public http::Transport {
 public:
  deck::Result<std::unique_ptr<http::ClientResponse>> RoundTrip(const http::ClientRequest& req) override {
    const bool stream = req.header.Get("Accept") == "text/event-stream";
    auto resp = std::make_unique<http::ClientResponse>(http::NewStringBody(stream ? stream_ : json_));
    resp->status = 200;
    resp->header.Set("Content-Type", stream ? "text/event-stream" : "application/json");
    return resp;
  }

 private:
  const std::string json_ = completion();
  const std::string stream_ = chatStream();
};

struct Fixture {
  Fixture() {
    char tmpl[] = "/tmp/bench-gemini-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    opened = deck::appreg::NewRegistry(dir);
    token = opened.registry->Register("bench", "", "")->token;
    srv = gw::Server::NewServer(dir, opened.registry.get(), nullptr);
    srv->SetAuthHooks(gw::AuthHooks{.extractClientToken = gw::extractClientToken,
                                    .isGeminiPath = gw::isGeminiPath,
                                    .writeOpenAIError = gw::writeOpenAIError,
                                    .writeGeminiError = gw::writeGeminiError,
                                    .generateRequestID = gw::generateRequestID});
    srv->SetRoadHandlers(gw::DefaultRoads(*srv));
    srv->SetUpstreamTransportForTest(std::make_shared<cannedTransport>());
    (void)srv->UpdateUpstream("http://upstream.invalid/v1", "sk-bench");
    mux = gw::registerRoutes(*srv);
  }
  ~Fixture() {
    srv.reset();
    std::string cmd = "rm -rf '" + dir + "'";
    (void)std::system(cmd.c_str());
  }

  size_t call(const std::string& path, const std::string& body) {
    http::Request req;
    req.method = "POST";
    req.target = req.path = path;
    req.host = "127.0.0.1";
    req.header.Set("x-goog-api-key", token);
    req.header.Set("Content-Type", "application/json");
    req.content_length = static_cast<int64_t>(body.size());
    req.SetBody(body);
    http::ResponseRecorder w;
    mux(req, w);
    if (w.code() != 200) std::abort();
    return w.body().size();
  }

  std::string dir;
  deck::appreg::Opened opened;
  std::string token;
  std::unique_ptr<gw::Server> srv;
  http::ServeMux mux;
};

void run(benchmark::State& state, const std::string& path) {
  Fixture f;
  const std::string body = conversation();
  for (auto _ : state) benchmark::DoNotOptimize(f.call(path, body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_GenerateContent(benchmark::State& state) { run(state, "/v1beta/models/gemini-b:generateContent"); }
void BM_StreamGenerateContent(benchmark::State& state) { run(state, "/v1beta/models/gemini-b:streamGenerateContent"); }
void BM_CountTokens(benchmark::State& state) { run(state, "/v1beta/models/gemini-b:countTokens"); }
BENCHMARK(BM_GenerateContent)->UseRealTime();
BENCHMARK(BM_StreamGenerateContent)->UseRealTime();
BENCHMARK(BM_CountTokens)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
