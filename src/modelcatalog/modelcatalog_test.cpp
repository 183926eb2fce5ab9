#include "modelcatalog/modelcatalog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/testutil.h"
#include "platform/http/server.h"
#include "pricing/pricing.h"

namespace deck::modelcatalog {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;

// A pricing API on loopback whose answer the test sets.
class FakePricingAPI {
 public:
  FakePricingAPI() {
    http::ServerOptions opt;
    opt.handler = [this](http::Request& req, http::ResponseWriter& w) {
      std::lock_guard lock(mu_);
      ++requests_;
      path_ = req.path;
      auth_ = req.header.Get("Authorization");
      w.WriteHeader(status_);
      (void)w.Write(body_);
    };
    server_ = std::make_unique<http::Server>(std::move(opt));
    auto r = server_->Start();
    EXPECT_TRUE(r);
  }
  ~FakePricingAPI() { (void)server_->Shutdown(1s); }

  std::string Base() const { return "http://" + server_->Addr() + "//"; }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  int Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string Path() {
    std::lock_guard lock(mu_);
    return path_;
  }
  std::string Auth() {
    std::lock_guard lock(mu_);
    return auth_;
  }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  int requests_ = 0;
  std::string path_, auth_;
  std::unique_ptr<http::Server> server_;
};

constexpr const char* kTwoModels =
    R"({"data":[{"model_name":"claude-sonnet-x","model_ratio":1.5,"completion_ratio":5},
                {"model_name":"deepseek-r1","model_ratio":0.5,"model_ratio_2":1}]})";

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pricing::ResetForTest();
    clock_.Set(Time::FromCivil(CivilTime{2026, 10, 15, 12, 0, 0, 0}));
  }
  void TearDown() override { pricing::ResetForTest(); }

  std::string CacheFile() const { return JoinPath(dir_.path(), "model-catalog.json"); }

  testutil::TempDir dir_;
  FakeClock clock_;
};

TEST_F(CatalogTest, FetchesOncePerHour) {
  FakePricingAPI api;
  api.Answer(200, kTwoModels);
  Manager m(dir_.path(), &clock_);
  auto c = m.Fetch({}, api.Base(), "tok");
  EXPECT_EQ(c->Source, "api");
  EXPECT_FALSE(c->Stale);
  ASSERT_EQ(c->Models.size(), 2u);
  EXPECT_EQ(c->Models[0].OutputRatio, 7.5);
  EXPECT_EQ(api.Path(), "/api/pricing");
  EXPECT_EQ(api.Auth(), "Bearer tok");
  EXPECT_EQ(c->FetchedAt, clock_.Now());

  struct stat st {};
  ASSERT_EQ(::stat(CacheFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  clock_.Advance(59min);
  EXPECT_EQ(m.Fetch({}, api.Base(), "tok"), c);
  EXPECT_EQ(api.Requests(), 1);
  clock_.Advance(61s);  // an hour and a second after the fetch
  auto again = m.Fetch({}, api.Base(), "");
  EXPECT_EQ(api.Requests(), 2);
  EXPECT_EQ(api.Auth(), "");
  EXPECT_EQ(again->Source, "api");

  // Another manager over the same folder is served from the file within the hour.
  Manager other(dir_.path(), &clock_);
  auto cached = other.Fetch({}, api.Base(), "");
  EXPECT_EQ(cached->Source, "cache");
  EXPECT_FALSE(cached->Stale);
  EXPECT_EQ(api.Requests(), 2);
}

TEST_F(CatalogTest, FailingServerIsRetriedAfterSixtySeconds) {
  FakePricingAPI api;
  api.Answer(500, "oops");
  Manager m(dir_.path(), &clock_);
  auto c = m.Fetch({}, api.Base(), "");
  EXPECT_EQ(api.Requests(), 1);
  EXPECT_EQ(c->Source, "builtin");
  EXPECT_TRUE(c->Stale);
  clock_.Advance(59s);
  EXPECT_EQ(m.Fetch({}, api.Base(), ""), c);
  EXPECT_EQ(api.Requests(), 1);

  // An old file is served, marked stale, when the server still fails.
  Catalog old;
  old.Models.push_back(Model{"old-model", "old-model", "Other", 1, 1, {"international"}, true});
  old.FetchedAt = clock_.Now() - 5h;
  old.Source = "api";
  std::ofstream(CacheFile()) << json::Marshal(ToJSON(old));
  clock_.Advance(2s);
  auto stale = m.Fetch({}, api.Base(), "");
  EXPECT_EQ(api.Requests(), 2);
  EXPECT_EQ(stale->Source, "cache");
  EXPECT_TRUE(stale->Stale);
  ASSERT_EQ(stale->Models.size(), 1u);
  EXPECT_EQ(stale->Models[0].ID, "old-model");

  clock_.Advance(61s);
  api.Answer(200, kTwoModels);
  EXPECT_EQ(m.Fetch({}, api.Base(), "")->Source, "api");
  EXPECT_EQ(api.Requests(), 3);
}

TEST_F(CatalogTest, EmptyBaseNeverRequests) {
  Manager m(dir_.path(), &clock_);
  EXPECT_EQ(m.Fetch({}, "", "")->Source, "builtin");

  Catalog file;
  file.Models.push_back(Model{"x", "x", "Other", 1, 2, {"international"}, false});
  file.FetchedAt = clock_.Now() - 10min;
  std::ofstream(CacheFile()) << json::Marshal(ToJSON(file));
  clock_.Advance(61s);
  Manager fresh(dir_.path(), &clock_);
  auto c = fresh.Fetch({}, "", "");
  EXPECT_EQ(c->Source, "cache");
  EXPECT_FALSE(c->Stale);

  clock_.Advance(2h);
  Manager later(dir_.path(), &clock_);
  c = later.Fetch({}, "", "");
  EXPECT_EQ(c->Source, "cache");
  EXPECT_TRUE(c->Stale);

  std::ofstream(CacheFile()) << "{not json";
  Manager broken(dir_.path(), &clock_);
  EXPECT_EQ(broken.Fetch({}, "", "")->Source, "builtin");
}

TEST_F(CatalogTest, ParsePricing) {
  struct Case {
    const char* body;
    const char* error;  // nullptr: parses
  };
  const Case cases[] = {
      {"   ", "parse pricing response: empty body"},
      {"<html>hi</html>", "parse pricing response: unexpected body"},
      {R"({"data":{"a":1}})", "parse pricing response: no data/models array"},
      {R"({"data":{"a":1},"models":[{"model_name":"m","model_ratio":1}]})", nullptr},
      {R"([{"model_name":"  "},null])", "pricing API returned no models"},
      {R"([{"model_name":"m","model_ratio":"1"}])",
       "parse pricing response: json: cannot unmarshal string into Go struct field rawPricingModel.model_ratio of "
       "type float64"},
  };
  for (const auto& c : cases) {
    auto r = ParsePricing(c.body);
    if (c.error) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message(), c.error) << c.body;
    } else {
      EXPECT_TRUE(r) << c.body;
    }
  }
  auto bad_json = ParsePricing("[1,");
  ASSERT_FALSE(bad_json);
  EXPECT_TRUE(bad_json.error().message().starts_with("parse pricing response: ")) << bad_json.error().message();

  auto models = ParsePricing(R"([{"model_name":"a","model_ratio":2,"completion_ratio":4},
                                 {"model_name":"b","model_ratio":2,"model_ratio_2":3,"completion_ratio":4},
                                 {"model_name":"c","model_ratio":2}])");
  ASSERT_TRUE(models);
  EXPECT_EQ((*models)[0].OutputRatio, 8);
  EXPECT_EQ((*models)[1].OutputRatio, 3);
  EXPECT_EQ((*models)[2].OutputRatio, 2);
}

TEST_F(CatalogTest, VendorsAndTags) {
  struct Case {
    const char* name;
    const char* vendor;
    std::vector<std::string> tags;
  };
  const Case cases[] = {
      {"deepseek-r1", "DeepSeek", {"domestic", "reasoning"}},
      {"qwen-vl-max", "Alibaba", {"domestic", "vision"}},
      {"gpt-4o-mini", "OpenAI", {"international", "cheap"}},
      {"my-model", "Other", {"international"}},
      {"GLM-4.5-Flash", "Zhipu", {"domestic", "cheap"}},
      {"command-r-plus", "Cohere", {"international"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VendorOf(c.name), c.vendor) << c.name;
    EXPECT_EQ(TagsOf(c.name), c.tags) << c.name;
  }
  EXPECT_EQ(Registry().size(), 17u);
}

TEST_F(CatalogTest, Recommendation) {
  // gpt-4o-mini: +2 (4o) -1 (mini) +1.5 (at or under the median).
  std::vector<Model> ms = {{"gpt-4o-mini", "", "", 1, 1, {}, false}, {"other", "", "", 1, 3, {}, false}};
  Recommend(ms);
  EXPECT_TRUE(ms[0].Recommended);
  EXPECT_FALSE(ms[1].Recommended);  // score 0: above the median 2, not beyond 4x it

  std::vector<Model> low = {{"a-mini", "", "", 0, 0, {}, false},
                            {"b-nano", "", "", 0, 0, {}, false},
                            {"c", "", "", 0, 0, {}, false}};
  Recommend(low);  // all output ratios 0: no price term; scores -1, -1, 0
  EXPECT_FALSE(low[0].Recommended);
  EXPECT_FALSE(low[1].Recommended);
  EXPECT_TRUE(low[2].Recommended);

  std::vector<Model> eight;
  for (int i = 0; i < 8; ++i) eight.push_back(Model{"pro-" + std::to_string(i), "", "", 1, 1, {}, false});
  Recommend(eight);
  int marked = 0;
  for (const auto& m : eight) marked += m.Recommended;
  EXPECT_EQ(marked, 5);
  EXPECT_TRUE(eight[0].Recommended);  // equal scores keep list order
  EXPECT_FALSE(eight[7].Recommended);
}

TEST_F(CatalogTest, BuiltinCatalogue) {
  const Catalog c = DefaultCatalog();
  ASSERT_EQ(c.Models.size(), 20u);
  int rec = 0;
  for (const auto& m : c.Models) rec += m.Recommended;
  EXPECT_EQ(rec, 5);
  EXPECT_EQ(c.Source, "builtin");
  EXPECT_TRUE(c.Stale);
  EXPECT_EQ(FormatRFC3339(c.FetchedAt), "2026-09-30T00:00:00Z");
  EXPECT_EQ(c.Models[2].ID, "claude-sonnet-5-5");
  EXPECT_EQ(c.Models[2].InputRatio, 1);
  EXPECT_EQ(c.Models[2].OutputRatio, 5);
  EXPECT_EQ(c.Models[16].ID, "MiniMax-M3");
  EXPECT_EQ(c.Models[16].InputRatio, 0.15);  // priced from row "minimax-m3"

  Manager m(dir_.path(), &clock_);
  EXPECT_EQ(m.GetCatalog()->Source, "builtin");
  EXPECT_NE(m.GetCatalog(), m.GetCatalog());  // not kept

  // Round trip through the file form.
  auto back = CatalogFromJSON(json::Marshal(ToJSON(c)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Models.size(), 20u);
  EXPECT_EQ(back->Models[9].Tags, c.Models[9].Tags);
  EXPECT_EQ(back->FetchedAt, c.FetchedAt);
}

}  // namespace
}  // namespace deck::modelcatalog
