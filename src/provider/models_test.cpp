/*
 * Runs modelsEndpoint and FetchModels, the latter against an HTTP server on loopback whose status
 * and body the test chooses. The server thread records path and headers while the test thread sets
 * the answer and reads the records, so both go through one mutex. The failure tests compare
 * message texts, which makes the wording in FetchModels part of what is checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "platform/http/server.h"
#include "provider/custom.h"

namespace deck::provider {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace http = platform::http;

// A provider on loopback answering the model list with a canned status and body.
class FakeProvider {
 public:
  FakeProvider() {
    http::ServerOptions opts;
    opts.io_threads = 1;
    // The handler holds this and runs on the server's thread, so the object must outlive the
    // running server.
    opts.handler = [this](http::Request& req, http::ResponseWriter& w) {
      std::lock_guard lock(mu_);
      paths_.push_back(req.path);
      auth_ = req.header.Get("Authorization");
      accept_ = req.header.Get("Accept");
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(status_);
      (void)w.Write(body_);
    };
    server_ = std::make_unique<http::Server>(std::move(opts));
    auto r = server_->Start();
    EXPECT_TRUE(r) << r.error().message();
  }
  // Shutdown comes before the members go away, giving a running handler up to two seconds to
  // finish with them.
  ~FakeProvider() { (void)server_->Shutdown(std::chrono::seconds(2)); }

  std::string Base() const { return "http://" + server_->Addr(); }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string LastPath() {
    std::lock_guard lock(mu_);
    return paths_.empty() ? "" : paths_.back();
  }
  std::string Auth() {
    std::lock_guard lock(mu_);
    return auth_;
  }
  std::string Accept() {
    std::lock_guard lock(mu_);
    return accept_;
  }

 private:
  std::mutex mu_;
  int status_ = 200;
  // Padding, a duplicate, an empty id and unsorted order, so the expected m-a, m-b needs trimming,
  // filtering and sorting.
  std::string body_ = R"({"object":"list","data":[{"id":" m-b "},{"id":"m-a"},{"id":"m-b"},{"id":""}]})";
  std::vector<std::string> paths_;
  std::string auth_;
  std::string accept_;
  // Declared last, so destroyed first, while the fields its handler uses still exist.
  std::unique_ptr<http::Server> server_;
};

TEST(ModelsEndpointTest, Shapes) {
  EXPECT_EQ(modelsEndpoint("https://x.example.com/v1/"), "https://x.example.com/v1/models");
  EXPECT_EQ(modelsEndpoint("https://x.example.com"), "https://x.example.com/v1/models");
  // Both slashes go first, then the suffix matches without regard to case and nothing is appended.
  EXPECT_EQ(modelsEndpoint("https://x.example.com/api/MODELS//"), "https://x.example.com/api/MODELS");
  EXPECT_EQ(modelsEndpoint("https://open.bigmodel.cn/api/paas/v4"), "https://open.bigmodel.cn/api/paas/v4/models");
  EXPECT_EQ(modelsEndpoint("https://x.example.com/V3/ark"), "https://x.example.com/V3/ark/models");
}

TEST(FetchModelsTest, ListsSortedUniqueIdsWithTheKey) {
  FakeProvider fake;
  // The outer spaces have to go before the trailing slash can, or the slash would stay in the
  // path.
  auto models = FetchModels({}, " " + fake.Base() + "/v1/ ", "  sk-test ");
  ASSERT_TRUE(models) << models.error().message();
  EXPECT_EQ(*models, (std::vector<std::string>{"m-a", "m-b"}));
  EXPECT_EQ(fake.LastPath(), "/v1/models");
  EXPECT_EQ(fake.Auth(), "Bearer sk-test");
  EXPECT_EQ(fake.Accept(), "application/json");

  ASSERT_TRUE(FetchModels({}, fake.Base(), ""));
  EXPECT_EQ(fake.LastPath(), "/v1/models");
  EXPECT_EQ(fake.Auth(), "");
  ASSERT_TRUE(FetchModels({}, fake.Base() + "/custom/models", ""));
  EXPECT_EQ(fake.LastPath(), "/custom/models");
}

TEST(FetchModelsTest, FailuresAreReported) {
  FakeProvider fake;
  fake.Answer(401, "  {\"error\":\"invalid key\"}\n");
  EXPECT_EQ(FetchModels({}, fake.Base(), "bad").error().message(), "HTTP 401: {\"error\":\"invalid key\"}");

  // 150 + 30 + 6 bytes is 186, under the limit of 200, so the text comes back whole.
  fake.Answer(500, std::string(150, 'x') + std::string(30, 'y') + "错误");
  auto long_body = FetchModels({}, fake.Base(), "");
  EXPECT_EQ(long_body.error().message(), "HTTP 500: " + std::string(150, 'x') + std::string(30, 'y') + "错误");
  // Here 199 + 6 is 205, and byte 200 falls inside the first three-byte character, so the cut
  // moves back to 199.
  fake.Answer(500, std::string(199, 'x') + "错误");
  EXPECT_EQ(FetchModels({}, fake.Base(), "").error().message(), "HTTP 500: " + std::string(199, 'x') + "…");

  fake.Answer(200, R"({"data":[]})");
  EXPECT_EQ(FetchModels({}, fake.Base(), "").error().message(), "provider returned no models");
  fake.Answer(200, R"({"data":[{"id":"  "}]})");
  EXPECT_EQ(FetchModels({}, fake.Base(), "").error().message(), "provider returned no models");
  // Valid JSON without data counts as an empty list, not a parse error.
  fake.Answer(200, R"({"models":["a"]})");
  EXPECT_EQ(FetchModels({}, fake.Base(), "").error().message(), "provider returned no models");

  // In turn: not JSON, a top-level array, a numeric id, and data that is no array.
  for (std::string body : {"<html>", "[1]", R"({"data":[{"id":7}]})", R"({"data":"x"})"}) {
    fake.Answer(200, body);
    EXPECT_THAT(FetchModels({}, fake.Base(), "").error().message(),
                StartsWith("parse response (expected OpenAI-compatible JSON): "))
        << body;
  }
  // A body cut at the read limit does not parse.
  std::string big = R"({"data":[)";
  while (big.size() < 1100000) big += R"({"id":"model-name-padding"},)";
  // The full text is valid JSON of more than 1048576 bytes, so the failure comes from the cut
  // alone.
  big += R"({"id":"last"}]})";
  fake.Answer(200, big);
  EXPECT_THAT(FetchModels({}, fake.Base(), "").error().message(), StartsWith("parse response"));

  EXPECT_EQ(FetchModels({}, "  ", "k").error().message(), "base URL is required");
}

TEST(FetchModelsTest, UnreachableHostIsATransportError) {
  int port = 0;
  {
    // Starting and stopping a server yields a port that was just in use and is now closed, so
    // connecting to it should fail.
    FakeProvider gone;
    port = std::stoi(gone.Base().substr(gone.Base().rfind(':') + 1));
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto r = FetchModels({}, base, "");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("request " + base + "/v1/models: "));
}

}  // namespace
}  // namespace deck::provider
