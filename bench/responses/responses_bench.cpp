// The Responses road end to end inside one process: the handler reads a
// Responses request, translates it, forwards it over loopback to a fake Chat
// upstream and translates the answer back, buffered or streamed. Beside it,
// the same Chat answer fetched straight from the fake upstream, so the
// difference is what the road adds per request.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "base/testutil.h"
#include "gateway/responses_route.h"
#include "gateway/server.h"
#include "platform/http/client.h"
#include "platform/http/server.h"

namespace {

namespace http = deck::platform::http;

// The line breaks inside the raw string fall between JSON tokens, so the text stays valid.
constexpr std::string_view kAnswer = R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"m",
"choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"A short answer of a few words."}}],
"usage":{"prompt_tokens":1200,"completion_tokens":40,"total_tokens":1240,"prompt_tokens_details":{"cached_tokens":1000}}})";

// Builds the whole event stream once: 40 text pieces from tok0 to tok39, a chunk with the finish
// reason, a usage chunk with empty choices, then [DONE]. The blank line after each event is what
// ends it for a reader.
std::string streamAnswer() {
  std::string s;
  for (int i = 0; i < 40; ++i) {
    s += "data: {\"id\":\"chatcmpl-1\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"tok" +
         std::to_string(i) + " \"}}]}\n\n";
  }
  s += "data: {\"id\":\"chatcmpl-1\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
  s += "data: {\"id\":\"chatcmpl-1\",\"model\":\"m\",\"choices\":[],\"usage\":{\"prompt_tokens\":1200,"
       "\"completion_tokens\":40,\"total_tokens\":1240}}\n\ndata: [DONE]\n\n";
  return s;
}

// A Codex-sized request: instructions, a few turns and one tool.
std::string request(bool stream) {
  std::string input = "[";
  for (int i = 0; i < 6; ++i) {
    if (i) input += ",";
    input += R"({"role":"user","content":[{"type":"input_text","text":"Please look at file )" + std::to_string(i) +
             R"( and tell me what it does, in detail."}]})";
  }
  input += "]";
  // The last piece closes the object either way, with the stream field added when asked for.
  return std::string(R"({"model":"m","instructions":"You are a coding agent working in a repository.","input":)") +
         input +
         R"(,"tools":[{"type":"function","name":"shell","parameters":{"type":"object","properties":{"cmd":{"type":"string"}}}}])" +
         (stream ? R"(,"stream":true})" : "}");
}

// Holds the fake upstream and the gateway that forwards to it. Both use dir or members of this
// struct, so it must stay in place while they run.
struct Fixture {
  deck::testutil::TempDir dir{"bench-responses"};
  std::unique_ptr<http::Server> upstream;
  std::unique_ptr<deck::gateway::Server> gw;
  std::string streamed = streamAnswer();

  // The steps depend on each other: the environment is set before the gateway is created, and the
  // upstream must be started before its address can be given to the gateway.
  Fixture() {
    // The sealing key of the settings file goes under this private home.
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path() + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir.path() + "/config").c_str(), 1);
    // Port 0 lets the system choose a free port, which Addr() supplies afterwards.
    upstream = std::make_unique<http::Server>(http::ServerOptions{
        .host = "127.0.0.1", .port = 0, .handler = [this](http::Request& req, http::ResponseWriter& w) {
          auto body = req.ReadBody(1 << 20);
          // A plain text search without JSON parsing: "stream":true matches, but a space after the
          // colon would bring the buffered answer. A body that cannot be read is also answered as
          // not streamed.
          const bool stream = body && body->find("\"stream\":true") != std::string::npos;
          w.header().Set("Content-Type", stream ? "text/event-stream" : "application/json");
          (void)w.Write(stream ? streamed : std::string(kAnswer));
        }});
    (void)upstream->Start();
    gw = deck::gateway::Server::NewServer(dir.path(), nullptr, nullptr);
    (void)gw->UpdateUpstream("http://" + upstream->Addr(), "sk-bench");
  }
  // The upstream is shut down before members are destroyed, because its handler reads streamed,
  // which is declared after upstream and so goes first.
  ~Fixture() { (void)upstream->Shutdown(std::chrono::milliseconds(1000)); }
};

// Both benchmarks share one fixture, built on first use and before their timed loops begin.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Calls the handler directly with a request in memory and a recorder for the answer, so the
// network is used just between gateway and upstream. Building the request is part of the measured
// time.
void BM_ResponsesRoad(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string body = request(state.range(0) != 0);
  for (auto _ : state) {
    http::Request req;
    req.method = "POST";
    req.target = req.path = "/v1/responses";
    req.header.Set("Content-Type", "application/json");
    req.SetBody(body);
    http::ResponseRecorder w;
    deck::gateway::handleResponses(*f.gw, req, w);
    // Marks the run as failed, so a quick error answer is not reported as a fast result.
    if (w.code() != 200) state.SkipWithError(("status " + std::to_string(w.code()) + ": " + w.body()).c_str());
    benchmark::DoNotOptimize(w.body().data());
  }
}
BENCHMARK(BM_ResponsesRoad)->Arg(0)->Arg(1)->ArgName("stream")->UseRealTime();

void BM_ChatDirect(benchmark::State& state) {
  Fixture& f = fixture();
  http::Client client;
  const std::string url = "http://" + f.upstream->Addr() + "/v1/chat/completions";
  // Written without spaces so that the upstream's text search recognises the streamed case.
  const std::string body = state.range(0) != 0 ? R"({"model":"m","stream":true})" : R"({"model":"m"})";
  for (auto _ : state) {
    auto resp = client.Post(url, "application/json", body);
    if (!resp) {
      state.SkipWithError(resp.error().message().c_str());
      // There is no response to read after a failed post, so the loop must be left here.
      break;
    }
    // Reads the body to its end, so a streamed answer is timed up to its last event, not just its
    // headers.
    auto all = (*resp)->ReadAll();
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_ChatDirect)->Arg(0)->Arg(1)->ArgName("stream")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
