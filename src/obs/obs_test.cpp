/*
 * Runs the real exporters against a collector on loopback and inspects the JSON it received. Each
 * delivery test builds a recorder with New, records a few observations and calls shutdown, which
 * flushes both signals before it returns, so the posts can be read without waiting. Other cases
 * cover a collector that has gone away and the handling of endpoint strings.
 */
#include "obs/obs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/http/server.h"

namespace deck::obs {
namespace {

namespace http = deck::platform::http;
using nlohmann::json;

// A loopback OTLP/HTTP collector that keeps what it receives.
class FakeCollector {
 public:
  struct Post {
    std::string path, contentType, token;
    json body;
  };
  FakeCollector() {
    http::ServerOptions o;
    o.handler = [this](http::Request& r, http::ResponseWriter& w) {
      auto body = r.ReadBody(1 << 24);
      // Traces and metrics come from two exporter threads, so the list needs the lock; the body is
      // read before taking it.
      std::lock_guard lock(mu_);
      posts_.push_back(Post{r.path, r.header.Get("Content-Type"), r.header.Get("X-Token"),
                            json::parse(body.value_or("null"), nullptr, false)});
      w.WriteHeader(200);
      (void)w.Write("{}");
    };
    srv_ = std::make_unique<http::Server>(std::move(o));
    EXPECT_TRUE(srv_->Start());
  }
  ~FakeCollector() { (void)srv_->Shutdown(std::chrono::milliseconds(2000)); }
  std::string addr() const { return srv_->Addr(); }
  // Returns copies, so a test can hold on to the result while the handler may still append.
  std::vector<Post> posts(std::string_view path) {
    std::lock_guard lock(mu_);
    std::vector<Post> out;
    for (const auto& p : posts_) {
      if (p.path == path) out.push_back(p);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Post> posts_;
  std::unique_ptr<http::Server> srv_;
};

// Indexes an OTLP attribute list by key; the values keep their type wrapper, hence the
// ["stringValue"] and ["intValue"] lookups in the tests.
std::map<std::string, json> attrs(const json& list) {
  std::map<std::string, json> m;
  for (const auto& a : list) m[a["key"].get<std::string>()] = a["value"];
  return m;
}

// The pointer leads into `body`, which must outlive it. Null means that the instrument was not
// exported.
const json* metric(const json& body, std::string_view name) {
  for (const auto& m : body["resourceMetrics"][0]["scopeMetrics"][0]["metrics"]) {
    if (m["name"] == name) return &m;
  }
  return nullptr;
}

TEST(Obs, CollectorReceivesSpanAndMetrics) {
  FakeCollector col;
  ::setenv("OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=test,service.name=other", 1);
  // New reads the environment while it builds the resource, so the variable is needed only around
  // this call. The empty service name must still beat "service.name=other" from the environment.
  auto built = New("", "1.2.3", col.addr(), {{"X-Token", "t0k"}});
  ::unsetenv("OTEL_RESOURCE_ATTRIBUTES");
  ASSERT_TRUE(built) << built.error().message();
  RequestObservation routed{.Operation = "messages", .Model = "glm-4", .ServedBy = "chan-a", .MatchedBy = "rule:fast",
                            .TokensIn = 120, .TokensOut = 30, .StartTime = Time::FromUnixMilli(1'700'000'000'000),
                            .LatencyMs = 250, .StatusCode = 200, .Streaming = true};
  built->recorder->RecordRequest(routed);
  // Leaves out the operation, start time, tokens and channel, to exercise the fallbacks and the
  // omitted attributes.
  built->recorder->RecordRequest(RequestObservation{.Model = "m", .StatusCode = 502, .Err = "upstream error: boom"});
  ASSERT_TRUE(built->shutdown(std::chrono::milliseconds(5000)));

  auto traces = col.posts("/v1/traces");
  // Two spans are far below the batch size of 512, and the default delay is 5 s, so both are
  // expected in the single post made by shutdown.
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].contentType, "application/json");
  EXPECT_EQ(traces[0].token, "t0k");
  const json& rs = traces[0].body["resourceSpans"][0];
  auto res = attrs(rs["resource"]["attributes"]);
  EXPECT_EQ(res["service.name"]["stringValue"], "kavra-deck");
  EXPECT_EQ(res["service.version"]["stringValue"], "1.2.3");
  EXPECT_EQ(res["deployment.environment"]["stringValue"], "test");
  EXPECT_EQ(rs["scopeSpans"][0]["scope"]["name"], "kavra-deck/gateway");
  const json& spans = rs["scopeSpans"][0]["spans"];
  ASSERT_EQ(spans.size(), 2u);
  const json& s = spans[0];
  EXPECT_EQ(s["name"], "gen_ai.messages");
  EXPECT_EQ(s["kind"], 3);
  EXPECT_EQ(s["startTimeUnixNano"], "1700000000000000000");
  // The start plus 250 ms of latency, in nanoseconds.
  EXPECT_EQ(s["endTimeUnixNano"], "1700000000250000000");
  EXPECT_EQ(s["traceId"].get<std::string>().size(), 32u);
  auto sa = attrs(s["attributes"]);
  EXPECT_EQ(sa["kavra.relay.matched_by"]["stringValue"], "rule:fast");
  EXPECT_EQ(sa["server.address"]["stringValue"], "chan-a");
  EXPECT_EQ(sa["gen_ai.usage.input_tokens"]["intValue"], "120");
  EXPECT_EQ(sa["gen_ai.streaming"]["boolValue"], true);
  EXPECT_FALSE(s.contains("status"));
  const json& e = spans[1];
  EXPECT_EQ(e["name"], "gen_ai.chat");
  EXPECT_EQ(e["status"]["code"], 2);
  EXPECT_EQ(e["status"]["message"], "upstream error: boom");
  auto ea = attrs(e["attributes"]);
  EXPECT_FALSE(ea.contains("kavra.relay.matched_by"));
  EXPECT_FALSE(ea.contains("server.address"));

  auto metrics = col.posts("/v1/metrics");
  ASSERT_EQ(metrics.size(), 1u);
  const json& body = metrics[0].body;
  const json* tok = metric(body, "gen_ai.client.token.usage");
  ASSERT_NE(tok, nullptr);
  EXPECT_EQ((*tok)["unit"], "{token}");
  // The error observation had no tokens: only the routed one's two points.
  const json& tp = (*tok)["histogram"]["dataPoints"];
  ASSERT_EQ(tp.size(), 2u);
  std::map<std::string, json> byType;
  // Points are exported in the order of their attribute keys, so they are looked up by token type
  // and not by position.
  for (const auto& p : tp) byType[attrs(p["attributes"])["gen_ai.token.type"]["stringValue"]] = p;
  EXPECT_EQ(byType["input"]["sum"], 120.0);
  EXPECT_EQ(byType["output"]["sum"], 30.0);
  EXPECT_EQ(byType["input"]["explicitBounds"], json(defaultBuckets()));
  // 120 falls in (100, 250], the seventh bucket.
  EXPECT_EQ(byType["input"]["bucketCounts"][7], "1");

  const json* dur = metric(body, "gen_ai.client.operation.duration");
  ASSERT_NE(dur, nullptr);
  EXPECT_EQ((*dur)["unit"], "ms");
  // Both requests have a duration point, and their operation and model differ, so the sets do not
  // merge.
  EXPECT_EQ((*dur)["histogram"]["dataPoints"].size(), 2u);

  const json* cnt = metric(body, "gen_ai.client.requests");
  ASSERT_NE(cnt, nullptr);
  // The request counter is registered with an empty unit, which the export omits.
  EXPECT_FALSE(cnt->contains("unit"));
  EXPECT_EQ((*cnt)["sum"]["isMonotonic"], true);
  std::map<std::string, std::string> byStatus;
  for (const auto& p : (*cnt)["sum"]["dataPoints"]) {
    byStatus[attrs(p["attributes"])["http.response.status_code"]["intValue"]] = p["asInt"];
  }
  EXPECT_EQ(byStatus, (std::map<std::string, std::string>{{"200", "1"}, {"502", "1"}}));
}

TEST(Obs, CounterAccumulatesPerStatus) {
  FakeCollector col;
  auto built = New("kavra-deck", "", col.addr(), {});
  ASSERT_TRUE(built);
  // Three observations with equal attributes share one key, so they must end up in one data point
  // with the total 3.
  for (int i = 0; i < 3; ++i) built->recorder->RecordRequest(RequestObservation{.Operation = "chat", .StatusCode = 429});
  ASSERT_TRUE(built->shutdown(std::chrono::milliseconds(5000)));
  auto metrics = col.posts("/v1/metrics");
  ASSERT_EQ(metrics.size(), 1u);
  const json* cnt = metric(metrics[0].body, "gen_ai.client.requests");
  ASSERT_NE(cnt, nullptr);
  ASSERT_EQ((*cnt)["sum"]["dataPoints"].size(), 1u);
  EXPECT_EQ((*cnt)["sum"]["dataPoints"][0]["asInt"], "3");
  // No tokens were recorded, so the token histogram has no points and is missing from the export.
  EXPECT_EQ(metric(metrics[0].body, "gen_ai.client.token.usage"), nullptr);
}

TEST(Obs, ExportFailureIsReportedAtShutdown) {
  std::string addr;
  {
    // The collector is destroyed at the end of this block; its address remains, but the server
    // behind it has been shut down.
    FakeCollector gone;
    addr = gone.addr();
  }
  auto built = New("kavra-deck", "1", addr, {}, ExportOptions{.exportTimeout = std::chrono::milliseconds(2000)});
  // New succeeds even so, because it checks only the form of the URL and does not connect.
  ASSERT_TRUE(built);
  built->recorder->RecordRequest(RequestObservation{.StatusCode = 200});
  auto r = built->shutdown(std::chrono::milliseconds(5000));
  ASSERT_FALSE(r);
  // The newline separates the two messages, so finding it shows that the span flush and the metric
  // flush both reported their failure.
  EXPECT_NE(r.error().message().find('\n'), std::string::npos) << r.error().message();
}

TEST(Obs, EndpointOptions) {
  auto plain = traceHTTPOpts("  collector:4318 ", {});
  EXPECT_EQ(plain.url, "http://collector:4318/v1/traces");
  EXPECT_FALSE(plain.tls);
  EXPECT_EQ(metricHTTPOpts("collector:4318", {}).url, "http://collector:4318/v1/metrics");
  auto full = metricHTTPOpts("https://otel.example/custom/path", {{"a", "b"}});
  EXPECT_EQ(full.url, "https://otel.example/custom/path");
  EXPECT_TRUE(full.tls);
  EXPECT_EQ(full.headers.at("a"), "b");
  auto bad = New("kavra-deck", "1", "ftp://x", {});
  ASSERT_FALSE(bad);
  // The trace URL is checked first, so its prefix is the one that appears although the metric URL
  // is just as unusable.
  EXPECT_EQ(bad.error().message().rfind("otlp trace exporter: ", 0), 0u);
}

}  // namespace
}  // namespace deck::obs
