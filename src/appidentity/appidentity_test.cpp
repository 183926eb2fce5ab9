#include "appidentity/appidentity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/testutil.h"
#include "platform/winreg/winreg.h"

namespace deck::appidentity {
namespace {

namespace fs = std::filesystem;

struct Env {
  Env() : appdata("APPDATA", dir.path() + "/appdata"), tmp("TMPDIR", dir.path() + "/tmp") {
    fs::create_directories(dir.path() + "/tmp");
    loadAppSettings = [this]() -> Result<appconfig::AppSettings> {
      appconfig::AppSettings s;
      s.brandName = brand;
      return s;
    };
  }
  ~Env() { loadAppSettings = [] { return appconfig::LoadAppSettings(); }; }
  std::string key() const { return defaultTarget()->keyPath; }
  std::string iconPath() const { return dir.path() + "/appdata/kavra-deck/appicon.png"; }

  testutil::TempDir dir;
  testutil::ScopedEnv appdata;
  testutil::ScopedEnv tmp;
  std::string brand;
};

TEST(AppIdentity, BuiltinIconIsA1024RGBAPNG) {
  std::string_view png = BuiltinIcon();
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 1024u);
  EXPECT_EQ(be32(20), 1024u);
  EXPECT_EQ(png[24], 8);  // bit depth
  EXPECT_EQ(png[25], 6);  // RGBA
}

TEST(AppIdentity, DefaultNameWritesTheIconOnceAndStatusReadsIt) {
  Env env;
  EXPECT_FALSE(Status().Registered);
  Options o = ResolveOptions();
  EXPECT_EQ(o.DisplayName, "Deck");
  auto info = EnsureToastIdentity(Context(), o);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->IconPath, env.iconPath());
  EXPECT_EQ(*ReadFile(env.iconPath()), BuiltinIcon());
  EXPECT_EQ(fs::status(env.dir.path() + "/appdata/kavra-deck").permissions() & fs::perms::all, fs::perms::owner_all);
  auto before = fs::last_write_time(env.iconPath());
  fs::last_write_time(env.iconPath(), before - std::chrono::hours(1));
  ASSERT_TRUE(EnsureToastIdentity(Context(), o));
  EXPECT_EQ(fs::last_write_time(env.iconPath()), before - std::chrono::hours(1));
  Info st = Status();
  EXPECT_TRUE(st.Registered);
  EXPECT_EQ(st.DisplayName, "Deck");
  EXPECT_EQ(st.IconPath, env.iconPath());
  EXPECT_EQ(st.LastError, "");
}

TEST(AppIdentity, BrandNameDropsAnOldIconUri) {
  Env env;
  auto hive = platform::winreg::CurrentUser();
  ASSERT_TRUE(hive.SetString(env.key(), "IconUri", "/old.png"));
  env.brand = "  Acme  ";
  Options o = ResolveOptions();
  EXPECT_EQ(o.DisplayName, "Acme");
  EXPECT_TRUE(o.SkipBuiltinIcon);
  auto info = EnsureToastIdentity(Context(), o);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->IconPath, "");
  EXPECT_FALSE(hive.GetString(env.key(), "IconUri"));
  EXPECT_FALSE(fs::exists(env.iconPath()));
}

TEST(AppIdentity, ShellExtractedIconWinsUnlessEmptyOrAFolder) {
  Env env;
  auto hive = platform::winreg::CurrentUser();
  ASSERT_TRUE(hive.SetString(env.key(), "CustomActivator", "{ACT}"));
  std::string exeName = env.key().substr(env.key().rfind('\\') + 1);
  std::string candidate = env.dir.path() + "/tmp/" + exeName + "{ACT}.png";
  struct Case {
    std::function<void()> make;
    bool chosen;
  } cases[] = {
      {[&] { fs::create_directories(candidate); }, false},
      {[&] { fs::remove(candidate), std::ofstream(candidate).close(); }, false},
      {[&] { std::ofstream(candidate) << "png"; }, true},
  };
  for (auto& c : cases) {
    c.make();
    auto info = EnsureToastIdentity(Context(), ResolveOptions());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->IconPath, c.chosen ? candidate : env.iconPath());
  }
}

TEST(AppIdentity, RemoveKeepsKeyAndActivatorAndStatusOfActivatorOnly) {
  Env env;
  ASSERT_TRUE(Remove(Context()));  // no key yet
  auto hive = platform::winreg::CurrentUser();
  ASSERT_TRUE(hive.SetString(env.key(), "CustomActivator", "{A}"));
  EXPECT_FALSE(Status().Registered);
  Options o = ResolveOptions();
  o.IconBackgroundColor = "#112233";
  ASSERT_TRUE(EnsureToastIdentity(Context(), o));
  EXPECT_EQ(*hive.GetString(env.key(), "IconBackgroundColor"), "#112233");
  ASSERT_TRUE(Remove(Context()));
  EXPECT_EQ(*hive.ValueNames(env.key()), std::vector<std::string>{"CustomActivator"});
  EXPECT_FALSE(Status().Registered);
  std::stop_source s;
  s.request_stop();
  EXPECT_FALSE(Remove(Context(s.get_token())));
  EXPECT_EQ(Status().LastError, "context canceled");
  ASSERT_TRUE(Remove(Context()));
  EXPECT_EQ(Status().LastError, "");
}

TEST(AppIdentity, PreviewRows) {
  Env env;
  auto rows = Preview(ResolveOptions());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Key, "HKCU\\" + env.key());
  EXPECT_EQ((*rows)[0].Value, "DisplayName");
  EXPECT_EQ((*rows)[0].Data, "Deck");
  EXPECT_EQ((*rows)[1].Value, "IconUri");
  EXPECT_EQ((*rows)[1].Data, env.iconPath());
  env.brand = "Acme";
  rows = Preview(ResolveOptions());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_FALSE(fs::exists(env.iconPath()));
}

}  // namespace
}  // namespace deck::appidentity
