#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/presence/register.h"
#include "base/files.h"
#include "base/json.h"
#include "base/testutil.h"

namespace deck::app {
namespace {

class PresenceFront : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = HomeDir();
    ASSERT_TRUE(home);
    home_ = *home;
    std::map<std::string, std::string, std::less<>> vars = {
        {"HOME", home_},
        // Nothing on this machine answers for the siblings or the model servers.
        {"KAVRA_BRENN_URL", "http://127.0.0.1:1"},
        {"KAVRA_ORVEK_URL", "http://127.0.0.1:1"},
        {"KAVRA_OLLAMA_URL", "http://127.0.0.1:1"},
        {"KAVRA_LMSTUDIO_URL", "http://127.0.0.1:1"}};
    restore_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap(vars)));
    std::FILE* sink = std::fopen("/dev/null", "w");
    app_ = App::NewAppIn(dir_.path() + "/app", "v9.9.9", sink);
    std::fclose(sink);
  }
  void TearDown() override {
    stopPresence();
    app_.reset();
    restore_.reset();
  }
  testutil::TempDir dir_{"presence-front"};
  std::string home_;
  std::unique_ptr<App> app_;
  std::unique_ptr<EnvLookupRestore> restore_;
};

TEST_F(PresenceFront, OwnRecordWhileRunningAndGoneAfterStop) {
  startPresence(*app_);
  const std::string file = home_ + "/.kavra/presence/deck.json";
  auto text = ReadFile(file);
  ASSERT_TRUE(text);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto doc = json::Unmarshal(*text);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["schema"], 1);
  EXPECT_EQ((*doc)["product"], "deck");
  EXPECT_EQ((*doc)["version"], "v9.9.9");
  EXPECT_EQ((*doc)["pid"], ::getpid());
  EXPECT_EQ((*doc)["provides"], nlohmann::ordered_json::array({"llm.gateway"}));
  EXPECT_EQ((*doc)["deeplink"], "deck://");
  EXPECT_EQ((*doc)["dataDir"], dir_.path() + "/app");
  EXPECT_EQ((*doc)["endpoints"], nlohmann::ordered_json::object());  // the gateway is not running
  EXPECT_GT((*doc)["resources"]["mem"].get<double>(), 0.0);
  auto id = ReadFile(home_ + "/.kavra/device_id");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, (*doc)["device_id"].get<std::string>() + "\n");

  auto c = GetConstellation();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Products.empty());
  EXPECT_EQ(c->Products[0].Product, "deck");
  EXPECT_EQ(c->Products[0].Status, "online");
  EXPECT_EQ(c->Products[0].Source, "self-reported");
  EXPECT_EQ(c->Devices[0].ID, (*doc)["device_id"].get<std::string>());
  for (const auto& n : c->Products) {
    if (n.Product != "deck") {
      EXPECT_EQ(n.Status, "offline") << n.Product;
    }
  }

  stopPresence();
  EXPECT_FALSE(Exists(file));
  stopPresence();
}

TEST(ProbeLocalModels, NothingRunningIsNotFound) {
  auto restore = SetEnvLookupForTest(EnvFromMap(
      {{"KAVRA_OLLAMA_URL", "http://127.0.0.1:1"}, {"KAVRA_LMSTUDIO_URL", "http://127.0.0.1:1"}}));
  auto [found, detail] = probeLocalModels(Context().WithTimeout(std::chrono::seconds(2)));
  EXPECT_FALSE(found);
  EXPECT_EQ(detail, "");
}

}  // namespace
}  // namespace deck::app
