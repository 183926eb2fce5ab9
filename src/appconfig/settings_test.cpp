#include "appconfig/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include "atomicfile/atomicfile.h"
#include "auth/issuer.h"
#include "base/files.h"
#include "base/strings.h"
#include "secretbox/secretbox.h"

namespace deck::appconfig {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultsOnDisk = R"({
  "schemaVersion": 1,
  "theme": "dark",
  "language": "zh",
  "autoUpdate": true,
  "editorFontSize": 13,
  "startupPage": "home",
  "onboardingCompleted": false,
  "featureTourSeen": false,
  "appMode": "",
  "userLevel": "beginner",
  "reseller": {},
  "observability": {
    "enabled": false
  },
  "startMinimized": true,
  "closeToTray": false
})";

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/appconfig-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/appdata/kavra-deck";
    path_ = dir_ + "/app-settings.json";
    UseKeysOf("alice");
    atomicfile::ResetNotes();
  }
  void TearDown() override {
    restore_.reset();
    atomicfile::ResetNotes();
    fs::remove_all(root_);
  }

  // Each user has a key of their own; a token sealed by one does not open for another.
  void UseKeysOf(const std::string& user) {
    restore_.reset();
    restore_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap({
        {"HOME", root_ + "/home"},
        {"APPDATA", root_ + "/appdata"},
        {"XDG_DATA_HOME", root_ + "/keys-" + user},
        {"KAVRA_AUTH_ISSUER", "https://id.test.local"},
    })));
  }

  void Put(const std::string& content) const {
    fs::create_directories(dir_);
    std::ofstream(path_, std::ios::binary) << content;
  }
  std::string OnDisk() const {
    auto data = ReadFile(path_);
    EXPECT_TRUE(data) << data.error().message();
    return data ? *data : "";
  }
  std::vector<std::string> BadCopies() const {
    std::vector<std::string> out;
    if (!fs::exists(dir_)) return out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("app-settings.json.bad-")) out.push_back(e.path().string());
    }
    return out;
  }

  // Loads with stderr captured.
  AppSettings LoadQuietly(std::string* warnings = nullptr) {
    ::testing::internal::CaptureStderr();
    auto s = LoadAppSettings();
    std::string err = ::testing::internal::GetCapturedStderr();
    if (warnings) *warnings = err;
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : AppSettings{};
  }
  Result<void> SaveQuietly(AppSettings* s, std::string* warnings = nullptr) {
    ::testing::internal::CaptureStderr();
    auto r = SaveAppSettings(s);
    std::string err = ::testing::internal::GetCapturedStderr();
    if (warnings) *warnings = err;
    return r;
  }

  std::string root_, dir_, path_;
  std::unique_ptr<EnvLookupRestore> restore_;
};

TEST_F(SettingsTest, SettingsPathFollowsTheRoamingFolder) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string want;
  };
  const Case cases[] = {
      {{{"HOME", "/h"}, {"APPDATA", "/roam/"}, {"XDG_CONFIG_HOME", "/xdg"}}, "/roam/kavra-deck/app-settings.json"},
      {{{"HOME", "/h"}, {"APPDATA", ""}, {"XDG_CONFIG_HOME", "/xdg"}}, "/xdg/kavra-deck/app-settings.json"},
      {{{"HOME", "/h"}}, "/h/.config/kavra-deck/app-settings.json"},
  };
  for (const auto& c : cases) {
    auto restore = SetEnvLookupForTest(EnvFromMap(c.env));
    auto p = SettingsPath();
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, c.want);
  }
}

TEST_F(SettingsTest, NoFileGivesDefaultsAndWritesNothing) {
  std::string warnings;
  AppSettings s = LoadQuietly(&warnings);
  EXPECT_EQ(s, DefaultAppSettings());
  EXPECT_EQ(s.theme, "dark");
  EXPECT_EQ(s.language, "zh");
  EXPECT_TRUE(s.autoUpdate);
  EXPECT_EQ(s.editorFontSize, 13);
  EXPECT_EQ(s.startupPage, "home");
  EXPECT_EQ(s.appMode, "");
  EXPECT_EQ(s.userLevel, "beginner");
  EXPECT_TRUE(s.startMinimized);
  EXPECT_FALSE(s.closeToTray);
  EXPECT_EQ(s.schemaVersion, 1);
  EXPECT_EQ(warnings, "");
  EXPECT_FALSE(fs::exists(root_ + "/appdata"));
}

TEST_F(SettingsTest, FontSizeIsClampedOtherFieldsKeepDefaults) {
  const std::pair<int, int> cases[] = {{30, 24}, {0, 10}, {-3, 10}, {10, 10}, {24, 24}, {17, 17}};
  for (auto [stored, want] : cases) {
    Put("{\"editorFontSize\": " + std::to_string(stored) + "}");
    AppSettings s = LoadQuietly();
    EXPECT_EQ(s.editorFontSize, want) << stored;
    s.editorFontSize = 13;
    EXPECT_EQ(s, DefaultAppSettings()) << stored;
  }
}

TEST_F(SettingsTest, LoadNormalisesModeLevelAndIssuer) {
  struct Case {
    std::string mode;
    std::string want;
    std::string warning;
  };
  const Case cases[] = {
      {"promoter", "reseller", ""},
      {" user ", "personal", ""},
      {"enterprise", "enterprise", ""},
      {"Personal", "", "warning: unknown appMode \"Personal\" in settings, defaulting to \"\"\n"},
  };
  for (const auto& c : cases) {
    Put(R"({"appMode": ")" + c.mode + R"(", "userLevel": "Power", "authIssuer": "https://)" +
        std::string(auth::RetiredIssuerHost()) + R"(/"})");
    std::string warnings;
    AppSettings s = LoadQuietly(&warnings);
    EXPECT_EQ(s.appMode, c.want) << c.mode;
    EXPECT_EQ(warnings, c.warning) << c.mode;
    EXPECT_EQ(s.userLevel, "beginner");
    EXPECT_EQ(s.authIssuer, "https://id.test.local");
  }
  Put(R"({"userLevel": "power", "authIssuer": " https://own.example.test/ "})");
  AppSettings s = LoadQuietly();
  EXPECT_EQ(s.userLevel, "power");
  EXPECT_EQ(s.authIssuer, " https://own.example.test/ ");
}

TEST_F(SettingsTest, DamageWithoutLastGoodGivesDefaultsAndOneWarningFileUntouched) {
  const std::string cases[] = {"not json", "", "{\"theme\": 5}", "[1, 2]", "{\"editorFontSize\": 13.5}",
                               "{\"reseller\": \"x\"}", "{\"theme\": \"dark\""};
  for (const auto& damaged : cases) {
    Put(damaged);
    std::string warnings;
    AppSettings s = LoadQuietly(&warnings);
    EXPECT_EQ(s, DefaultAppSettings()) << damaged;
    EXPECT_TRUE(warnings.starts_with("warning: corrupt app-settings.json, using defaults: ")) << warnings;
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1) << warnings;
    EXPECT_EQ(OnDisk(), damaged);
  }
}

TEST_F(SettingsTest, DamagedFileIsServedFromItsLastGoodCopy) {
  AppSettings s = DefaultAppSettings();
  s.theme = "light";
  ASSERT_TRUE(SaveQuietly(&s));
  s.theme = "solarized";
  ASSERT_TRUE(SaveQuietly(&s));  // the "light" content is now the last-good copy
  Put("{\"theme\": \"solar");

  std::string warnings;
  AppSettings loaded = LoadQuietly(&warnings);
  EXPECT_EQ(loaded.theme, "light");
  EXPECT_TRUE(warnings.starts_with("warning: corrupt app-settings.json, using last-good copy: ")) << warnings;
  auto notes = atomicfile::Recovered();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Path, path_);

  // The next save keeps the damaged bytes aside instead of dropping them.
  ASSERT_TRUE(SaveQuietly(&loaded));
  auto bad = BadCopies();
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(*ReadFile(bad[0]), "{\"theme\": \"solar");
  EXPECT_EQ(LoadQuietly().theme, "light");
}

TEST_F(SettingsTest, SaveWritesTheFileLayoutExactly) {
  AppSettings s = DefaultAppSettings();
  ASSERT_TRUE(SaveQuietly(&s));
  EXPECT_EQ(OnDisk(), kDefaultsOnDisk);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  s.schemaVersion = 7;
  s.appMode = "reseller";
  s.deliveryLane = "hosted_hub";
  s.lockedHubUrl = "https://locked.example.test";
  s.brandName = "Brand";
  s.brandLogoBase64 = "iVBO+/=";
  s.brandPrimaryColor = "#112233";
  s.brandSupportContact = "support <help@example.test>";
  s.reseller.hubUrl = "https://hub.example.test";
  s.reseller.tenantSlug = "acme";
  s.reseller.displayName = "Acme";
  s.authClientId = "123";
  s.authIssuer = "https://issuer.example.test";
  s.authPlatformUrl = "https://platform.example.test";
  s.observability = {true, "https://otel.example.test", "grpc", {{"z-key", "1"}, {"a-key", "2"}}};
  s.npmRegistry = "https://npm.example.test";
  s.disableInstallChain = true;
  s.mirrorAuto = MirrorAutoState{"auto", "2024-05-01T10:00:00Z", "", true, false, false, false};
  s.mirrorAutoOptOut = true;
  s.manifestOnlyInstalls = true;
  s.startMinimized = false;
  s.closeToTray = true;
  ASSERT_TRUE(SaveQuietly(&s));
  EXPECT_EQ(s.schemaVersion, 1);
  // Export header values are sealed (each with its own nonce).
  static const std::regex sealed(R"("sbx1:[A-Za-z0-9+/=]+")");
  EXPECT_EQ(std::regex_replace(OnDisk(), sealed, "\"SEALED\""), R"({
  "schemaVersion": 1,
  "theme": "dark",
  "language": "zh",
  "autoUpdate": true,
  "editorFontSize": 13,
  "startupPage": "home",
  "onboardingCompleted": false,
  "featureTourSeen": false,
  "appMode": "reseller",
  "userLevel": "beginner",
  "deliveryLane": "hosted_hub",
  "lockedHubUrl": "https://locked.example.test",
  "brandName": "Brand",
  "brandLogoBase64": "iVBO+/=",
  "brandPrimaryColor": "#112233",
  "brandSupportContact": "support \u003chelp@example.test\u003e",
  "reseller": {
    "hubUrl": "https://hub.example.test",
    "tenantSlug": "acme",
    "displayName": "Acme"
  },
  "authClientId": "123",
  "authIssuer": "https://issuer.example.test",
  "authPlatformUrl": "https://platform.example.test",
  "observability": {
    "enabled": true,
    "endpoint": "https://otel.example.test",
    "protocol": "grpc",
    "headers": {
      "a-key": "SEALED",
      "z-key": "SEALED"
    }
  },
  "npmRegistry": "https://npm.example.test",
  "disableInstallChain": true,
  "mirrorAuto": {
    "source": "auto",
    "appliedAt": "2024-05-01T10:00:00Z",
    "setNpm": true
  },
  "mirrorAutoOptOut": true,
  "manifestOnlyInstalls": true,
  "startMinimized": false,
  "closeToTray": true
})");
  EXPECT_EQ(LoadQuietly(), s);
}

TEST_F(SettingsTest, UnknownKeysAreIgnoredAndDroppedByTheNextSave) {
  Put(R"({"theme": "light", "futureKey": {"x": [1]}, "reseller": {"hubUrl": "h", "extra": 1}, "mirrorAuto": null})");
  AppSettings s = LoadQuietly();
  EXPECT_EQ(s.theme, "light");
  EXPECT_EQ(s.reseller.hubUrl, "h");
  ASSERT_TRUE(SaveQuietly(&s));
  EXPECT_EQ(OnDisk().find("futureKey"), std::string::npos);
  EXPECT_EQ(OnDisk().find("extra"), std::string::npos);
}

TEST_F(SettingsTest, AdminTokenIsSealedOnDiskAndPlainInMemory) {
  AppSettings s = DefaultAppSettings();
  s.appMode = "reseller";
  s.reseller.hubUrl = "https://hub.example.test";
  s.reseller.adminToken = "admin-secret";
  ASSERT_TRUE(SaveQuietly(&s));
  EXPECT_EQ(s.reseller.adminToken, "admin-secret");
  const std::string disk = OnDisk();
  EXPECT_EQ(disk.find("admin-secret"), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(disk, m, std::regex("\"adminToken\": \"(sbx1:[A-Za-z0-9+/=]+)\""))) << disk;
  EXPECT_TRUE(secretbox::IsSealed(m[1].str()));
  EXPECT_FALSE(disk.ends_with("\n"));
  EXPECT_EQ(LoadQuietly().reseller.adminToken, "admin-secret");

  // Another user's key cannot open it: the token is dropped with a warning.
  UseKeysOf("bob");
  std::string warnings;
  AppSettings other = LoadQuietly(&warnings);
  EXPECT_EQ(other.reseller.adminToken, "");
  EXPECT_EQ(other.reseller.hubUrl, "https://hub.example.test");
  EXPECT_TRUE(warnings.starts_with("warning: failed to decrypt reseller admin token, clearing: ")) << warnings;
}

TEST_F(SettingsTest, PlainTokenFromAnOlderFileLoadsAndIsSealedBySave) {
  Put(R"({"reseller": {"hubUrl": "h", "adminToken": "plain-token"}})");
  std::string warnings;
  AppSettings s = LoadQuietly(&warnings);
  EXPECT_EQ(s.reseller.adminToken, "plain-token");
  EXPECT_EQ(warnings, "");
  ASSERT_TRUE(SaveQuietly(&s));
  EXPECT_EQ(OnDisk().find("plain-token"), std::string::npos);
  EXPECT_NE(OnDisk().find("\"adminToken\": \"sbx1:"), std::string::npos);
  EXPECT_EQ(LoadQuietly().reseller.adminToken, "plain-token");
}

TEST_F(SettingsTest, SaveRefusesBadRecordsAndWritesNothing) {
  EXPECT_EQ(SaveQuietly(nullptr).error().message(), "settings must not be nil");
  AppSettings s = DefaultAppSettings();
  s.appMode = "Personal";
  auto r = SaveQuietly(&s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid appMode: \"Personal\"");
  EXPECT_FALSE(fs::exists(path_));

  s.appMode = " Promoter ";
  s.authIssuer = "https://" + ToUpperASCII(auth::RetiredIssuerHost()) + "/";
  ASSERT_TRUE(SaveQuietly(&s));
  EXPECT_EQ(s.appMode, "reseller");
  EXPECT_EQ(s.authIssuer, "https://id.test.local");
  EXPECT_EQ(LoadQuietly().appMode, "reseller");
}

class LockedSettingsTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    AppSettings s = DefaultAppSettings();
    s.appMode = "enduser";
    s.lockedHubUrl = "https://locked.example.test";
    s.brandName = "Brand";
    ASSERT_TRUE(SaveQuietly(&s));
    locked_ = OnDisk();
  }
  std::string locked_;
};

TEST_F(LockedSettingsTest, SaveCannotLeaveEndUserOrDropTheHub) {
  for (const std::string mode : {"enterprise", "personal", ""}) {
    AppSettings s = LoadQuietly();
    s.appMode = mode;
    auto r = SaveQuietly(&s);
    ASSERT_FALSE(r) << mode;
    EXPECT_EQ(r.error().message(), "cannot change app mode while white-label lock is active");
    EXPECT_TRUE(r.error().Is(ErrModeLocked()));
    EXPECT_EQ(OnDisk(), locked_);
  }

  AppSettings s = LoadQuietly();
  s.lockedHubUrl = " ";
  s.theme = "light";
  ASSERT_TRUE(SaveQuietly(&s));
  EXPECT_EQ(s.lockedHubUrl, "https://locked.example.test");
  EXPECT_EQ(LoadQuietly().lockedHubUrl, "https://locked.example.test");

  s.lockedHubUrl = "https://moved.example.test";
  ASSERT_TRUE(SaveQuietly(&s));
  EXPECT_EQ(LoadQuietly().lockedHubUrl, "https://moved.example.test");
}

TEST_F(LockedSettingsTest, UnreadableStoredFileAdmitsOnlySavesThatHoldTheLock) {
  fs::remove(path_ + ".bak");
  Put("{\"appMode\": \"enduser\", \"lockedHub");  // torn, and no last-good copy
  AppSettings defaults = LoadQuietly();
  ASSERT_EQ(defaults.appMode, "");

  auto r = SaveQuietly(&defaults);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("cannot change app mode while stored app settings cannot be read: "))
      << r.error().message();
  EXPECT_NE(r.error().As<atomicfile::UnreadableError>(), nullptr);
  EXPECT_EQ(OnDisk(), "{\"appMode\": \"enduser\", \"lockedHub");

  // Re-applying the white-label profile restores the lock; the damaged bytes are kept aside.
  AppSettings relock = DefaultAppSettings();
  relock.appMode = "enduser";
  relock.lockedHubUrl = "https://locked.example.test";
  ASSERT_TRUE(SaveQuietly(&relock));
  EXPECT_TRUE(IsModeLocked(&relock));
  ASSERT_EQ(BadCopies().size(), 1u);
  EXPECT_EQ(LoadQuietly().lockedHubUrl, "https://locked.example.test");
}

TEST_F(SettingsTest, FileThatCannotBeReadIsAnError) {
  fs::create_directories(path_);  // reading a folder fails with something other than "missing"
  ::testing::internal::CaptureStderr();
  auto s = LoadAppSettings();
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("failed to read app settings: ")) << s.error().message();

  AppSettings d = DefaultAppSettings();
  auto r = SaveQuietly(&d);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("cannot change app mode while stored app settings cannot be read: "))
      << r.error().message();
}

TEST_F(SettingsTest, SchemaVersionOnDiskAndMigration) {
  SchemaVersionInfo none = SchemaVersionOnDisk();
  EXPECT_EQ(none.version, 0);
  EXPECT_FALSE(none.exists);
  EXPECT_FALSE(none.err);
  auto changed = PersistSchemaMigration();
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_FALSE(fs::exists(path_));

  Put("not json");
  SchemaVersionInfo bad = SchemaVersionOnDisk();
  EXPECT_EQ(bad.version, 0);
  EXPECT_TRUE(bad.exists);
  EXPECT_TRUE(bad.err);
  EXPECT_FALSE(PersistSchemaMigration());
  EXPECT_EQ(OnDisk(), "not json");

  Put(R"({"theme": "light", "schemaVersion": 0})");
  SchemaVersionInfo old = SchemaVersionOnDisk();
  EXPECT_EQ(old.version, 0);
  EXPECT_TRUE(old.exists);
  ::testing::internal::CaptureStderr();
  changed = PersistSchemaMigration();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(SchemaVersionOnDisk().version, 1);
  EXPECT_EQ(LoadQuietly().theme, "light");

  const std::string migrated = OnDisk();
  changed = PersistSchemaMigration();
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_EQ(OnDisk(), migrated);

  Put(R"({"theme": "light"})");
  EXPECT_EQ(SchemaVersionOnDisk().version, 0);
  EXPECT_EQ(LoadQuietly().schemaVersion, 1);  // read as schema 1
  ::testing::internal::CaptureStderr();
  changed = PersistSchemaMigration();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_NE(OnDisk().find("\"schemaVersion\": 1"), std::string::npos);
}

TEST(Mirrors, ApplyFillsOnlyEmptyFieldsAndUndoClearsOnlyItsOwn) {
  AppSettings s;
  s.npmRegistry = "https://own.example.test";
  const Time now = Time::FromUnix(1714557600);
  auto filled = s.ApplyCNMirrors(true, true, true, "auto", "slow network", now);
  EXPECT_EQ(filled, (std::vector<std::string>{"node", "bun"}));
  EXPECT_EQ(s.npmRegistry, "https://own.example.test");
  EXPECT_EQ(s.nodeDistMirror, CNNodeMirror());
  EXPECT_EQ(s.bunDistMirror, CNBunMirror());
  ASSERT_TRUE(s.mirrorAuto);
  EXPECT_EQ(*s.mirrorAuto, (MirrorAutoState{"auto", "2024-05-01T10:00:00Z", "slow network", false, true, true, false}));
  EXPECT_TRUE(s.MirrorsActive());

  auto cleared = s.UndoCNMirrors();
  EXPECT_EQ(cleared, (std::vector<std::string>{"node", "bun"}));
  EXPECT_EQ(s.npmRegistry, "https://own.example.test");
  EXPECT_EQ(s.nodeDistMirror, "");
  EXPECT_EQ(s.bunDistMirror, "");
  EXPECT_FALSE(s.mirrorAuto);
  EXPECT_TRUE(s.mirrorAutoOptOut);
}

TEST(Mirrors, EarlierFlagsCarryOverManualClearsOptOutAndUserEditsSurviveUndo) {
  AppSettings s;
  EXPECT_EQ(s.ApplyCNMirrors(true, false, false, "auto", "", Time::FromUnix(0)), std::vector<std::string>{"npm"});
  s.mirrorAuto->acknowledged = true;
  s.mirrorAutoOptOut = true;

  // Nothing to fill: no change at all.
  const AppSettings before = s;
  EXPECT_TRUE(s.ApplyCNMirrors(true, false, false, "manual", "", Time::FromUnix(5)).empty());
  EXPECT_EQ(s, before);

  EXPECT_EQ(s.ApplyCNMirrors(false, true, false, "manual", "", Time::FromUnix(10)), std::vector<std::string>{"node"});
  EXPECT_TRUE(s.mirrorAuto->setNpm);
  EXPECT_TRUE(s.mirrorAuto->setNode);
  EXPECT_FALSE(s.mirrorAuto->acknowledged);
  EXPECT_EQ(s.mirrorAuto->source, "manual");
  EXPECT_FALSE(s.mirrorAutoOptOut);

  s.nodeDistMirror = CNNodeMirror().substr(0, CNNodeMirror().size() - 1);  // the user edited it
  EXPECT_EQ(s.UndoCNMirrors(), std::vector<std::string>{"npm"});
  EXPECT_FALSE(s.nodeDistMirror.empty());
  EXPECT_EQ(s.npmRegistry, "");

  AppSettings none;
  EXPECT_TRUE(none.UndoCNMirrors().empty());
  EXPECT_TRUE(none.mirrorAutoOptOut);
  EXPECT_FALSE(none.MirrorsActive());
}

TEST(Mirrors, ConstantsShareOneOrigin) {
  EXPECT_FALSE(CNNpmRegistry().ends_with("/"));
  EXPECT_EQ(CNNodeMirror(), std::string(CNNpmRegistry()) + "/-/binary/node/");
  EXPECT_EQ(CNBunMirror(), std::string(CNNpmRegistry()) + "/-/binary/bun/");
}

}  // namespace
}  // namespace deck::appconfig
