#include "app/tools/tool_manifest_front.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app.h"
#include "app/tools/register.h"
#include "app/neighbours.h"
#include "base/files.h"
#include "base/testutil.h"
#include "platform/http/server.h"

namespace deck::app {
namespace {

using Json = nlohmann::ordered_json;
namespace http = platform::http;

bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

class ToolManifestFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::ServerOptions opts;
    opts.handler = [this](http::Request& req, http::ResponseWriter& w) {
      ++requests_;
      if (req.path != "/api/v2/tools/download-manifest") {
        w.WriteHeader(404);
        return;
      }
      (void)w.Write(hub_body_);
    };
    hub_ = std::make_unique<http::Server>(std::move(opts));
    ASSERT_TRUE(hub_->Start());
    saved_neighbours_ = GetNeighbours();
    Neighbours n = saved_neighbours_;
    n.endpointSettings = [base = "http://" + hub_->Addr()] {
      EndpointSettingsView v;
      v.APIEndpoint = base;
      return v;
    };
    SetNeighbours(n);
    saved_installer_ = installerSetManifest;
    installerSetManifest = [this](const toolmanifest::ManifestPtr& m) {
      std::lock_guard lock(mu_);
      handed_.push_back(m);
    };
    std::FILE* sink = std::fopen("/dev/null", "w");
    app_ = App::NewAppIn(dir_.path(), "1.2.3", sink);
    std::fclose(sink);
  }
  void TearDown() override {
    app_->Shutdown({});
    app_.reset();
    SetNeighbours(saved_neighbours_);
    installerSetManifest = saved_installer_;
  }
  std::vector<toolmanifest::ManifestPtr> Handed() {
    std::lock_guard lock(mu_);
    return handed_;
  }

  testutil::TempDir dir_;
  std::unique_ptr<http::Server> hub_;
  std::atomic<int> requests_{0};
  std::string hub_body_ = R"({"generated_at":"2026-04-02T00:00:00Z","tools":{"kavra-fabrin":{"type":"binary",)"
                          R"("latest_version":"1.2.0","platforms":{"windows/amd64":{"url":"https://dl.example/f.exe",)"
                          R"("sha256":")" +
                          std::string(64, 'b') + R"("}}}}})";
  Neighbours saved_neighbours_;
  std::function<void(const toolmanifest::ManifestPtr&)> saved_installer_;
  std::mutex mu_;
  std::vector<toolmanifest::ManifestPtr> handed_;
  std::unique_ptr<App> app_;
};

TEST_F(ToolManifestFrontTest, StartupRefreshFetchesCachesPublishesAndHandsOver) {
  EXPECT_EQ(app_->Manifest(), toolmanifest::Builtin());
  app_->Startup({});
  ASSERT_TRUE(WaitFor([&] { return !Handed().empty(); }));
  auto m = app_->Manifest();
  EXPECT_EQ(Handed().front(), m);
  EXPECT_EQ(toolmanifest::GetPlatformURL(m.get(), "kavra-fabrin", "windows/amd64"), "https://dl.example/f.exe");
  EXPECT_TRUE(toolmanifest::IsComingSoon(m.get(), "picoclaw"));
  EXPECT_EQ(ActiveManifest(), m);
  auto cache = ReadFile(JoinPath(dir_.path(), "tool_manifest_cache.json"));
  ASSERT_TRUE(cache);
  EXPECT_NE(cache->find("kavra-fabrin"), std::string::npos);
  EXPECT_EQ(requests_.load(), 1);
}

TEST_F(ToolManifestFrontTest, OverrideEditsAreCheckedAndRefreshTheManifest) {
  app_->Startup({});
  ASSERT_TRUE(WaitFor([&] { return Handed().size() == 1; }));
  bind::BindingTable table;
  ASSERT_TRUE(RegisterToolsBindings(table));
  auto call = [&](const std::string& method, Json args) { return table.Call(method, args); };

  auto http_url = call(
      "SaveToolManifestEntry",
      Json::array({"picoclaw",
                   {{"type", "binary"},
                    {"platforms",
                     {{"windows/amd64", {{"url", "http://dl.example/p.exe"}, {"sha256", std::string(64, 'c')}}}}}}}));
  ASSERT_FALSE(http_url);
  EXPECT_NE(http_url.error().message().find("must be an https:// address"), std::string::npos);
  auto no_hash = call(
      "SaveToolManifestEntry",
      Json::array({"picoclaw",
                   {{"type", "binary"}, {"platforms", {{"windows/amd64", {{"url", "https://dl.example/p.exe"}}}}}}}));
  ASSERT_FALSE(no_hash);
  EXPECT_NE(no_hash.error().message().find("SHA-256"), std::string::npos);
  auto empty = call("DeleteToolManifestEntry", Json::array({""}));
  EXPECT_EQ(empty.error().message(), "tool name required");
  EXPECT_FALSE(Exists(JoinPath(dir_.path(), "tool_manifest_overrides.json")));

  ASSERT_TRUE(call(
      "SaveToolManifestEntry",
      Json::array({"picoclaw",
                   {{"type", "binary"},
                    {"latest_version", "0.5.0"},
                    {"status", "stable"},
                    {"platforms",
                     {{"windows/amd64", {{"url", "https://dl.example/p.exe"}, {"sha256", std::string(64, 'c')}}}}}}})));
  ASSERT_TRUE(WaitFor([&] { return Handed().size() == 2; }));
  EXPECT_FALSE(toolmanifest::IsComingSoon(app_->Manifest().get(), "picoclaw"));
  EXPECT_EQ(requests_.load(), 1);  // the fresh cache answers the second refresh

  auto view = call("GetToolManifestAdminView", Json::array());
  ASSERT_TRUE(view);
  const Json& rows = (*view)["rows"];
  // The hub's tools with the held claw family, by id.
  ASSERT_EQ(rows.size(), 4u) << rows.dump();
  EXPECT_EQ(rows[0]["name"], "kavra-fabrin");
  EXPECT_FALSE(rows[0].contains("npmPackage"));
  EXPECT_EQ(rows[3]["name"], "zeroclaw");
  bool found = false;
  for (const auto& row : rows) {
    if (row["name"] == "picoclaw") {
      found = true;
      EXPECT_TRUE(row["overridden"].get<bool>());
    } else {
      EXPECT_FALSE(row["overridden"].get<bool>()) << row.dump();
    }
    if (row["name"] == "nullclaw") {
      EXPECT_EQ(row["platforms"], Json::object());
    }
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE((*view)["updatedAt"].get<std::string>().empty());

  ASSERT_TRUE(call("ResetToolManifestOverrides", Json::array()));
  ASSERT_TRUE(WaitFor([&] { return Handed().size() == 3; }));
  EXPECT_TRUE(toolmanifest::IsComingSoon(app_->Manifest().get(), "picoclaw"));
}

}  // namespace
}  // namespace deck::app
