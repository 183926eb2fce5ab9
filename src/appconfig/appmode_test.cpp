// The functions behind the application's GetAppMode, SetAppMode and
// IsModeLocked, run against a real settings file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "appconfig/settings.h"
#include "atomicfile/atomicfile.h"
#include "base/files.h"

namespace deck::appconfig {
namespace {

namespace fs = std::filesystem;

class AppModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/appmode-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    path_ = root_ + "/appdata/kavra-deck/app-settings.json";
    restore_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap({
        {"HOME", root_ + "/home"},
        {"APPDATA", root_ + "/appdata"},
        {"XDG_DATA_HOME", root_ + "/keys"},
    })));
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override {
    ::testing::internal::GetCapturedStderr();
    restore_.reset();
    atomicfile::ResetNotes();
    fs::remove_all(root_);
  }

  void Store(const std::string& mode, const std::string& locked_hub) {
    AppSettings s = DefaultAppSettings();
    s.appMode = mode;
    s.lockedHubUrl = locked_hub;
    s.theme = "light";
    s.reseller.hubUrl = "https://hub.example.test";
    s.reseller.adminToken = "tok";
    ASSERT_TRUE(SaveAppSettings(&s));
  }
  std::string OnDisk() const { return ReadFile(path_).value_or(""); }

  std::string root_, path_;
  std::unique_ptr<EnvLookupRestore> restore_;
};

TEST_F(AppModeTest, RequestIsFoldedAndTrimmedAndOnlyTheModeChanges) {
  Store("personal", "");
  ASSERT_TRUE(ChangeAppMode(" Reseller "));
  EXPECT_EQ(StoredAppMode().value_or("?"), "reseller");
  auto s = LoadAppSettings();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->theme, "light");
  EXPECT_EQ(s->reseller.adminToken, "tok");

  ASSERT_TRUE(ChangeAppMode("ENTERPRISE\n"));
  EXPECT_EQ(StoredAppMode().value_or("?"), "enterprise");
}

TEST_F(AppModeTest, NoFileStartsUnchosenAndAnyModeCanBeChosen) {
  EXPECT_EQ(StoredAppMode().value_or("?"), "");
  EXPECT_EQ(StoredModeLocked().value_or(true), false);
  ASSERT_TRUE(ChangeAppMode("enduser"));
  EXPECT_EQ(StoredAppMode().value_or("?"), "enduser");
  EXPECT_EQ(StoredModeLocked().value_or(true), false);
}

TEST_F(AppModeTest, InvalidAndLegacyRequestsAreRefusedBeforeReading) {
  fs::create_directories(path_);  // any read would fail
  for (const std::string req : {"user", "promoter", "", " Boss ", "end user"}) {
    auto r = ChangeAppMode(req);
    ASSERT_FALSE(r) << req;
    EXPECT_EQ(r.error().message(), "invalid mode \"" + req + "\" (allowed: personal, reseller, enduser)");
  }
}

TEST_F(AppModeTest, LockedEndUserRefusesOtherModesAndKeepsTheFile) {
  Store("enduser", "https://locked.example.test");
  EXPECT_EQ(StoredModeLocked().value_or(false), true);
  const std::string before = OnDisk();
  for (const std::string req : {"personal", "reseller", "enterprise"}) {
    auto r = ChangeAppMode(req);
    ASSERT_FALSE(r) << req;
    EXPECT_TRUE(r.error().Is(ErrModeLocked()));
    EXPECT_EQ(r.error().message(), "app mode is locked by the white-label package: cannot change to \"" + req + "\"");
    EXPECT_EQ(OnDisk(), before);
  }
  EXPECT_TRUE(ChangeAppMode(" EndUser "));
  EXPECT_EQ(StoredAppMode().value_or("?"), "enduser");
}

TEST_F(AppModeTest, EndUserWithBlankHubIsNotLocked) {
  Store("enduser", "   ");
  EXPECT_EQ(StoredModeLocked().value_or(true), false);
  ASSERT_TRUE(ChangeAppMode("personal"));
  EXPECT_EQ(StoredAppMode().value_or("?"), "personal");
}

TEST_F(AppModeTest, UnreadableStoredFileRefusesModeChanges) {
  Store("enduser", "https://locked.example.test");
  std::ofstream(path_, std::ios::trunc | std::ios::binary).write("\0\0\0\0", 4);  // no last-good copy after a single save
  ASSERT_FALSE(fs::exists(path_ + ".bak"));
  const std::string before = OnDisk();

  auto r = ChangeAppMode("personal");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("load app settings: ")) << r.error().message();
  EXPECT_NE(r.error().As<atomicfile::UnreadableError>(), nullptr);
  EXPECT_EQ(OnDisk(), before);

  fs::remove(path_);
  fs::create_directories(path_);
  r = ChangeAppMode("personal");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("load app settings: failed to read app settings: "))
      << r.error().message();
  auto mode = StoredAppMode();
  ASSERT_FALSE(mode);
  EXPECT_TRUE(mode.error().message().starts_with("load app settings: "));
  auto locked = StoredModeLocked();
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().message().starts_with("load app settings: "));
}

}  // namespace
}  // namespace deck::appconfig
