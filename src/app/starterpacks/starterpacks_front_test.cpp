#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/starterpacks/register.h"
#include "appconfig/settings.h"
#include "base/files.h"
#include "base/testutil.h"

namespace deck::app {
namespace {

// A fetcher that waits until its context ends, counting the calls that started.
class blockingFetcher : public starterpack::SkillFetcher {
 public:
  mutable std::atomic<int> started{0};
  Result<starterpack::FetchResult> Fetch(const Context& ctx, const std::string&,
                                         const std::vector<std::string>&) const override {
    ++started;
    testutil::PollUntil([&] { return ctx.Done(); }, std::chrono::seconds(120));
    return Fail(Error("killed"));
  }
};

struct Fixture {
  testutil::TempDir tmp{"starter-front"};
  std::shared_ptr<blockingFetcher> fetcher = std::make_shared<blockingFetcher>();
  decltype(starterApplier) savedApplier = starterApplier;
  decltype(starterRecordsDir) savedDir = starterRecordsDir;
  decltype(starterFetcher) savedFetcher = starterFetcher;
  decltype(starterInstalled) savedInstalled = starterInstalled;
  std::atomic<int> detections{0};
  Fixture() {
    ResetStarterPacksForTest();
    starterApplier = []() -> Result<std::shared_ptr<const configapply::Applier>> {
      return std::make_shared<const configapply::Applier>(nullptr);
    };
    starterRecordsDir = [d = tmp.path()] { return d + "/starterpack"; };
    starterFetcher = [f = fetcher](App*) { return f; };
    starterInstalled = [this](App*) {
      ++detections;
      return std::vector<std::string>{"claude"};
    };
  }
  ~Fixture() {
    ResetStarterPacksForTest();
    starterApplier = savedApplier;
    starterRecordsDir = savedDir;
    starterFetcher = savedFetcher;
    starterInstalled = savedInstalled;
  }
};

void writeSettings(const std::string& text) {
  auto path = appconfig::SettingsPath();
  ASSERT_TRUE(path);
  (void)MkdirAll(ParentDir(*path), 0700);
  std::ofstream(*path) << text;
}

TEST(StarterPacksFront, TheGate) {
  Fixture f;
  auto path = appconfig::SettingsPath();
  ASSERT_TRUE(path);
  (void)::unlink(path->c_str());
  EXPECT_TRUE(StarterPacksAvailable());
  writeSettings(R"({"appMode": "enduser"})");
  EXPECT_FALSE(StarterPacksAvailable());
  EXPECT_EQ(ListStarterPacks("en"), nlohmann::ordered_json::array());
  EXPECT_EQ(PreviewStarterPack("web-frontend", "", "en").error().message(),
            "场景包在这个版本里不可用 / starter packs are not available in this build");
  EXPECT_EQ(ApplyStarterPack("t", "en")["title"], "Starter packs are not available in this build");
  EXPECT_EQ(RestoreStarterPack("sp-x", "zh", false)["title"], "场景包在这个版本里不可用");
  EXPECT_EQ(ListStarterPackRecords("en"), nlohmann::ordered_json::array());
  EXPECT_FALSE(starterIfBuilt()) << "a closed gate builds nothing";
  writeSettings("{not json");
  EXPECT_TRUE(StarterPacksAvailable()) << "unreadable settings leave starter packs on";
  writeSettings(R"({"appMode": "personal"})");
  auto cards = ListStarterPacks("en");
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0]["readyTool"], "claude");
  (void)::unlink(path->c_str());
}

TEST(StarterPacksFront, CancelAndDiscardNeverBuildTheManager) {
  Fixture f;
  CancelStarterPackPreview();
  DiscardStarterPackPreview("x");
  EXPECT_FALSE(starterIfBuilt());
}

TEST(StarterPacksFront, AFailedStartIsTriedAgain) {
  Fixture f;
  starterApplier = []() -> Result<std::shared_ptr<const configapply::Applier>> { return Fail(Error("journal broken")); };
  EXPECT_EQ(PreviewStarterPack("web-frontend", "", "en").error().message(), "journal broken");
  EXPECT_EQ(ListStarterPacks("en"), nlohmann::ordered_json::array());
  EXPECT_EQ(ListStarterPackRecords("en"), nlohmann::ordered_json::array());
  auto applied = ApplyStarterPack("t", "zh-CN");
  EXPECT_EQ(applied["title"], "场景包功能没能启动");
  EXPECT_EQ(applied["reason"], "重启 Deck 后再试一次。");
  EXPECT_EQ(applied["rawError"], "journal broken");
  auto restored = RestoreStarterPack("sp-x", "en", true);
  EXPECT_EQ(restored["title"], "Starter packs could not start");
  EXPECT_FALSE(restored.contains("reason"));
  EXPECT_EQ(restored["rawError"], "journal broken");
  EXPECT_FALSE(starterIfBuilt());
  starterApplier = []() -> Result<std::shared_ptr<const configapply::Applier>> {
    return std::make_shared<const configapply::Applier>(nullptr);
  };
  EXPECT_EQ(ListStarterPacks("en").size(), 3u);
  EXPECT_TRUE(starterIfBuilt());
}

TEST(StarterPacksFront, NoSnapshotStoreRefusesTheBackup) {
  auto err = starterBeforeApply(nullptr, "claude", {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "快照服务不可用,为安全起见未改配置");
}

TEST(StarterPacksFront, ANewerPreviewCancelsTheOlderAndCancelEndsIt) {
  Fixture f;
  Result<bind::Json> first = Fail(Error(""));
  std::thread t([&] { first = PreviewStarterPack("web-frontend", "", "en"); });
  ASSERT_TRUE(testutil::PollUntil([&] { return f.fetcher->started.load() == 1; }));
  Result<bind::Json> second = Fail(Error(""));
  std::thread u([&] { second = PreviewStarterPack("writing-office", "", "en"); });
  t.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "context canceled");
  ASSERT_TRUE(testutil::PollUntil([&] { return f.fetcher->started.load() == 2; }));
  CancelStarterPackPreview();
  u.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "context canceled");
}

}  // namespace
}  // namespace deck::app
