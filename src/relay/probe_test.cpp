/*
 * Runs the probes and the cloud download against a real HTTP server on the loopback interface.
 * Upstream picks its answer from the request path and records what it received, so tests check
 * both the returned channel records and the headers and paths that were sent. Handlers and test
 * code share that record and the configurable body, which a mutex guards.
 */
#include "relay/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/http/server.h"

namespace deck::relay {
namespace {

namespace http = platform::http;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// A loopback upstream: the path picks the answer; requests are recorded.
class Upstream {
 public:
  Upstream() : server_(Options(this)) {
    auto r = server_.Start();
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
  }
  // Waits up to 2 s for the server to stop. The handlers use the members below, so they should be
  // finished before those are destroyed.
  ~Upstream() { (void)server_.Shutdown(2s); }

  std::string URL(std::string_view path = "") const { return "http://" + server_.Addr() + std::string(path); }

  // hadKeyHeader tells a missing key header from one sent with an empty value, which apiKey alone
  // cannot do.
  struct Seen {
    std::string path, apiKey, version, accept;
    bool hadKeyHeader = false;
  };
  // Returns a copy taken under the lock, so a test can sort or walk it while requests still
  // arrive.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void SetBody(std::string body) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
  }

 private:
  static http::ServerOptions Options(Upstream* self) {
    http::ServerOptions o;
    o.io_threads = 2;
    // Captures the object while it is still being constructed. That works because the handler can
    // run only after Start, which the constructor calls once every member exists.
    o.handler = [self](http::Request& req, http::ResponseWriter& w) { self->Serve(req, w); };
    return o;
  }

  void Serve(http::Request& req, http::ResponseWriter& w) {
    const std::string path = req.Path();
    {
      // Recorded before the answer is chosen, so requests that hang or fail are seen too. The lock
      // ends with this block; held through the wait below, it would stall every other request.
      std::lock_guard lock(mu_);
      seen_.push_back({path, req.header.Get("X-Api-Key"), req.header.Get("Anthropic-Version"),
                       req.header.Get("Accept"), !req.header.Values("X-Api-Key").empty()});
    }
    // The wait is at most 1000 steps of 10 ms, about 10 s in total.
    if (path.starts_with("/hang")) {
      // Holds the answer until the client gives up (bounded, so a broken
      // client cannot keep the test alive).
      for (int i = 0; i < 1000 && !req.Cancelled(); ++i) std::this_thread::sleep_for(10ms);
      w.WriteHeader(200);
      return;
    }
    if (path == "/redirect") {
      // Points back at this server, so a client that followed the redirect would leave /elsewhere
      // in the record.
      w.header().Set("Location", "/elsewhere");
      w.WriteHeader(302);
      return;
    }
    if (path.starts_with("/status/")) {
      // The prefix is 8 characters long, so "/status/401" leaves "401".
      w.WriteHeader(std::stoi(path.substr(8)));
      (void)w.Write("body that is never read");
      return;
    }
    if (path == "/api/v2/relays/recommended") {
      std::lock_guard lock(mu_);
      // This body value is a switch for the status code and is not sent as content.
      if (body_ == "404") {
        w.WriteHeader(404);
        return;
      }
      (void)w.Write(body_);
      return;
    }
    // Any other path succeeds with an empty body, including the /v1/models paths of the Anthropic
    // probes.
    w.WriteHeader(200);
  }

  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::string body_ = "[]";
  // Declared last so that it is built after the mutex, record and body its handler uses, and
  // destroyed before them.
  http::Server server_;
};

RelayEndpoint Chan(std::string url, std::string protocol = "", std::string key = "") {
  RelayEndpoint e;
  // Has to copy the URL before the next line moves it away.
  e.ID = url;
  e.URL = std::move(url);
  e.UpstreamProtocol = std::move(protocol);
  e.APIKey = std::move(key);
  return e;
}

TEST(ProbeTest, StatusesBelow500AreHealthyAndEveryAnswerIsTimed) {
  Upstream up;
  std::vector<RelayEndpoint> in = {Chan(up.URL("/status/401")), Chan(up.URL("/status/404")),
                                   Chan(up.URL("/redirect")),   Chan(up.URL("/status/500")),
                                   Chan(up.URL("/status/503")), Chan(""),
                                   Chan("http://127.0.0.1:1/")};
  // Set on a channel without a protocol, which takes the bare GET path; the loop at the end proves
  // that the key stays out of the request.
  in[0].APIKey = "sk-never-sent";
  const Time before = Now();
  auto out = CheckHealth(Context().WithTimeout(5s), in);
  ASSERT_EQ(out.size(), in.size());
  struct Want {
    bool healthy;
    bool answered;
  };
  // Rows follow the order of the channels above. The 500 and 503 rows are unhealthy yet timed; the
  // last two, an empty URL and a port where nothing is expected to listen, get no answer and so
  // report -1.
  const std::vector<Want> want = {{true, true}, {true, true}, {true, true}, {false, true},
                                  {false, true}, {false, false}, {false, false}};
  for (size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(in[i].URL);
    EXPECT_EQ(out[i].ID, in[i].ID);  // same order
    EXPECT_EQ(out[i].Healthy, want[i].healthy);
    if (want[i].answered) {
      EXPECT_GE(out[i].LatencyMs, 0);
    } else {
      EXPECT_EQ(out[i].LatencyMs, -1);
    }
    auto checked = ParseRFC3339(out[i].LastChecked);
    ASSERT_TRUE(checked) << out[i].LastChecked;
    // Compared in whole seconds, so a fraction missing from the formatted time cannot fail the
    // test.
    EXPECT_GE(checked->Unix(), before.Unix());
  }
  // The input is untouched, the redirect was not followed, and no key was sent.
  EXPECT_EQ(in[0].LatencyMs, 0);
  EXPECT_TRUE(in[0].LastChecked.empty());
  for (const auto& s : up.seen()) {
    EXPECT_NE(s.path, "/elsewhere");
    EXPECT_FALSE(s.hadKeyHeader) << s.path;
  }
}

TEST(ProbeTest, AnthropicChannelsAskForTheModelListWithTheFirstKey) {
  EXPECT_EQ(anthropicModelsURL(" https://api.example.com/v1/ "), "https://api.example.com/v1/models");
  EXPECT_EQ(anthropicModelsURL("https://api.example.com"), "https://api.example.com/v1/models");
  // Removing /v1 leaves "/anthropic/" with a slash at the end, which must go before the path is
  // added again.
  EXPECT_EQ(anthropicModelsURL("https://api.example.com/anthropic//v1"), "https://api.example.com/anthropic/v1/models");
  EXPECT_EQ(anthropicModelsURL("https://api.example.com//v1//"), "https://api.example.com/v1/models");

  Upstream up;
  // Protocol and key are padded, and the protocol has a capital letter, yet the channel is
  // recognised and the key arrives trimmed.
  RelayEndpoint two = Chan(up.URL("/v1/"), " Anthropic ", " sk-first ");
  two.ExtraKeys = {"sk-second"};
  RelayEndpoint none = Chan(up.URL("/bare"), "anthropic");
  auto out = CheckHealth(Context().WithTimeout(5s), {two, none});
  EXPECT_TRUE(out[0].Healthy);
  EXPECT_TRUE(out[1].Healthy);
  auto seen = up.seen();
  // Two requests for two channels: the second key of the first channel is not tried.
  ASSERT_EQ(seen.size(), 2u);
  // The probes run at the same time and arrive in no fixed order, so sorting by path makes the
  // positions below predictable.
  std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  EXPECT_EQ(seen[0].path, "/bare/v1/models");
  EXPECT_FALSE(seen[0].hadKeyHeader);
  EXPECT_EQ(seen[1].path, "/v1/models");
  EXPECT_EQ(seen[1].apiKey, "sk-first");
  for (const auto& s : seen) {
    EXPECT_EQ(s.version, "2023-06-01");
    EXPECT_EQ(s.accept, "application/json");
  }
}

TEST(ProbeTest, ProbesThatHangEndAtTheCallersDeadline) {
  Upstream up;
  const auto start = std::chrono::steady_clock::now();
  // The 300 ms deadline is shorter than the 5 s probe limit, so it has to be the one that ends the
  // hanging requests.
  auto out = CheckHealth(Context().WithTimeout(300ms),
                         {Chan(up.URL("/hang")), Chan(up.URL("/hang"), "anthropic"), Chan(up.URL("/status/204"))});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 5s);
  EXPECT_EQ(out[0].LatencyMs, -1);
  EXPECT_FALSE(out[0].Healthy);
  EXPECT_EQ(out[1].LatencyMs, -1);
  // Listed after the two hanging channels. Probed one after another, it would have found the
  // deadline already spent.
  EXPECT_TRUE(out[2].Healthy);
  EXPECT_GE(out[2].LatencyMs, 0);

  // A context that has already ended probes nothing.
  std::stop_source stopped;
  // Stopped before the check starts, so Budget refuses and even a URL that would answer 200 gives
  // -1.
  stopped.request_stop();
  auto none = CheckHealth(Context(stopped.get_token()), {Chan(up.URL("/status/200"))});
  EXPECT_EQ(none[0].LatencyMs, -1);
}

TEST(ProbeTest, CloudRelaysAreFetchedAndDecoded) {
  Upstream up;
  // An empty base is refused before any request is built.
  EXPECT_EQ(FetchCloudRelays(Context(), "").error().message(), "apiBase is required");

  // The extra slashes are trimmed from the base; the recorded path below has just one at its
  // start. The default body is an empty list, which is a valid result.
  auto empty = FetchCloudRelays(Context(), up.URL("///"));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_THAT(*empty, IsEmpty());
  ASSERT_FALSE(up.seen().empty());
  EXPECT_EQ(up.seen().back().path, "/api/v2/relays/recommended");
  EXPECT_FALSE(up.seen().back().hadKeyHeader);

  // Includes a key named "future" to show that an unexpected field does not fail the decoding.
  up.SetBody(R"([{"id":"r1","name":"推荐","kind":"cloud","url":"https://r1.example.com","latencyMs":12,
    "healthy":true,"extraBody":{ "temperature" : 0.2 },"future":{"x":1}}])");
  auto list = FetchCloudRelays(Context(), up.URL());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "推荐");
  EXPECT_EQ((*list)[0].LatencyMs, 12);
  EXPECT_TRUE((*list)[0].Healthy);
  // The value is kept as its JSON text, hence the string "0.2" rather than a number.
  EXPECT_EQ((*list)[0].ExtraBody.at("temperature"), "0.2");

  // Well-formed JSON of the wrong shape, an object where an array is expected; the truncated text
  // further down fails in the parser instead. Both carry the same prefix.
  up.SetBody(R"({"relays":[]})");
  auto shape = FetchCloudRelays(Context(), up.URL());
  ASSERT_FALSE(shape);
  EXPECT_THAT(shape.error().message(), ::testing::StartsWith("parse cloud relay response: "));
  up.SetBody("[{");
  EXPECT_THAT(FetchCloudRelays(Context(), up.URL()).error().message(),
              ::testing::StartsWith("parse cloud relay response: "));

  up.SetBody("404");
  EXPECT_EQ(FetchCloudRelays(Context(), up.URL()).error().message(), "cloud relay API returned HTTP 404");

  // No connection can be made, so the error has the fetch prefix, which separates transport
  // failures from bad content.
  auto down = FetchCloudRelays(Context(), "http://127.0.0.1:1");
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().message(), ::testing::StartsWith("fetch cloud relays: "));
}

}  // namespace
}  // namespace deck::relay
