#include "app/tools/mirror.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/gateway/endpoint_settings.h"
#include "app/gateway/quick_setup.h"
#include "app/tools/register.h"
#include "base/files.h"
#include "base/testutil.h"
#include "installer/binary.h"
#include "installer/portable.h"
#include "runtimepaths/runtimepaths.h"

namespace deck::app {
namespace {

using Json = nlohmann::ordered_json;
using Ids = std::vector<std::string>;
using installer::SourceProbe;

std::vector<SourceProbe> probes(bool npm, bool node, bool bun) {
  auto one = [](const char* id, bool ok) { return SourceProbe{id, "", ok, ok ? 5 : 0, ok ? "" : "refused"}; };
  return {one("npm", npm), one("node", node), one("bun", bun)};
}

class MirrorBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RegisterMirrorBindings(table_));
    Installers().setNodeDistBaseURL = [this](const std::string& u) { pushed_.push_back("node=" + u); };
    Installers().setBunDistBaseURL = [this](const std::string& u) { pushed_.push_back("bun=" + u); };
    Mirrors().probeAll = [this](const Context&) {
      ++full_probes_;
      return installer::MirrorProbes{official_, mirror_};
    };
    Mirrors().probeMirrors = [this](const Context&) {
      ++mirror_probes_;
      return mirror_;
    };
    Mirrors().now = [] { return *ParseRFC3339("2026-12-15T08:00:00Z"); };
  }
  void TearDown() override {
    Installers() = {};
    Mirrors() = {};
    installer::SetManifestOnly(false);
    runtimepaths::SetNpmRegistry("");
  }

  std::string settingsPath() const { return dir_.path() + "/roam/kavra-deck/app-settings.json"; }
  void store(const appconfig::AppSettings& s) {
    appconfig::AppSettings copy = s;
    ASSERT_TRUE(appconfig::SaveAppSettings(&copy));
  }
  appconfig::AppSettings stored() {
    auto s = appconfig::LoadAppSettings();
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : appconfig::AppSettings{};
  }
  std::string fileText() const {
    std::ifstream in(settingsPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Json call(std::string_view method) {
    auto r = table_.Call(method, Json::array());
    EXPECT_TRUE(r) << method << ": " << r.error().message();
    return r ? *r : Json();
  }

  testutil::TempDir dir_{"mirror-bindings"};
  EnvLookupRestore env_ = SetEnvLookupForTest(EnvFromMap(
      {{"HOME", dir_.path()}, {"APPDATA", dir_.path() + "/roam"}, {"XDG_CONFIG_HOME", dir_.path() + "/config"}}));
  bind::BindingTable table_;
  std::vector<SourceProbe> official_ = probes(true, true, true);
  std::vector<SourceProbe> mirror_ = probes(true, true, true);
  int full_probes_ = 0;
  int mirror_probes_ = 0;
  Ids pushed_;
};

TEST_F(MirrorBindingsTest, AutomaticChangeOverDecidesFromTheProbesAndTheStoredSources) {
  const std::string cn_npm = installer::cnNpmRegistry();
  struct Case {
    const char* name;
    std::vector<SourceProbe> official, mirror;
    std::string npm_before;  // a source the user set
    bool opted_out, manifest_only, all_set;
    bool success;
    std::string code;
    Ids applied;
    std::string reason;
    int full_probes;
  };
  const Case cases[] = {
      {"official up", probes(true, true, true), probes(true, true, true), "", false, false, false, true, "not-needed",
       {}, "", 1},
      {"all down, mirror down", probes(false, false, false), probes(false, false, false), "", false, false, false,
       false, "mirror-unreachable", {}, "", 1},
      {"all down, mirror up", probes(false, false, false), probes(true, true, true), "", false, false, false, true,
       "applied", {"npm", "node", "bun"}, "official-unreachable:bun,node,npm", 1},
      {"node and bun down, bun mirror only", probes(true, false, false), probes(true, false, true), "", false, false,
       false, true, "applied", {"bun"}, "official-unreachable:bun,node", 1},
      {"user npm kept", probes(false, false, false), probes(true, true, true), "https://npm.corp.test", false, false,
       false, true, "applied", {"node", "bun"}, "official-unreachable:bun,node,npm", 1},
      {"user npm, only npm down", probes(false, true, true), probes(true, true, true), "https://npm.corp.test", false,
       false, false, true, "already-active", {}, "", 1},
      {"every source set", probes(false, false, false), probes(true, true, true), "https://npm.corp.test", false,
       false, true, true, "already-active", {}, "", 0},
      {"opted out", probes(false, false, false), probes(true, true, true), "", true, false, false, true, "opted-out",
       {}, "", 0},
      {"manifest only", probes(false, false, false), probes(true, true, true), "", false, true, false, true,
       "restricted", {}, "", 0},
  };
  for (const Case& c : cases) {
    appconfig::AppSettings before;
    before.theme = "light";
    before.npmRegistry = c.npm_before;
    before.mirrorAutoOptOut = c.opted_out;
    if (c.all_set) {
      before.nodeDistMirror = "https://node.corp.test/";
      before.bunDistMirror = "https://bun.corp.test/";
    }
    store(before);
    const std::string file_before = fileText();
    installer::SetManifestOnly(c.manifest_only);
    official_ = c.official;
    mirror_ = c.mirror;
    full_probes_ = 0;
    pushed_.clear();

    const MirrorResult r = AutoEnableMirrorsIfNeeded();
    EXPECT_EQ(r.success, c.success) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.applied, c.applied) << c.name;
    EXPECT_EQ(r.changed, !c.applied.empty()) << c.name;
    EXPECT_EQ(full_probes_, c.full_probes) << c.name;
    EXPECT_EQ(mirror_probes_, 0) << c.name;

    const appconfig::AppSettings after = stored();
    EXPECT_EQ(after.theme, "light") << c.name;
    if (c.applied.empty()) {
      EXPECT_EQ(fileText(), file_before) << c.name;
      EXPECT_FALSE(after.mirrorAuto) << c.name;
      EXPECT_TRUE(pushed_.empty()) << c.name;
      continue;
    }
    auto has = [&](std::string_view id) { return std::find(c.applied.begin(), c.applied.end(), id) != c.applied.end(); };
    EXPECT_EQ(after.npmRegistry, has("npm") ? cn_npm : c.npm_before) << c.name;
    EXPECT_EQ(after.nodeDistMirror, has("node") ? installer::cnNodeDistBase() : "") << c.name;
    EXPECT_EQ(after.bunDistMirror, has("bun") ? installer::cnBunDistBase() : "") << c.name;
    ASSERT_TRUE(after.mirrorAuto) << c.name;
    EXPECT_EQ(after.mirrorAuto->source, "auto") << c.name;
    EXPECT_EQ(after.mirrorAuto->reason, c.reason) << c.name;
    EXPECT_EQ(after.mirrorAuto->appliedAt, "2026-12-15T08:00:00Z") << c.name;
    EXPECT_EQ(r.status.reason, c.reason) << c.name;
    EXPECT_TRUE(r.status.noticePending) << c.name;
    EXPECT_EQ(pushed_, (Ids{"node=" + after.nodeDistMirror, "bun=" + after.bunDistMirror})) << c.name;
    EXPECT_EQ(runtimepaths::NpmRegistry(), after.npmRegistry) << c.name;
  }
}

TEST_F(MirrorBindingsTest, ChangeOverNoticeUndoAndOptInAgainOverTheMethods) {
  official_ = probes(false, false, false);
  Json r = call("AutoEnableMirrorsIfNeeded");
  EXPECT_EQ(r["code"], "applied");
  EXPECT_EQ(r["applied"], Json::array({"npm", "node", "bun"}));
  EXPECT_FALSE(r.contains("message"));
  const Json& st = r["status"];
  EXPECT_EQ(st["active"], true);
  EXPECT_EQ(st["source"], "auto");
  EXPECT_EQ(st["reason"], "official-unreachable:bun,node,npm");
  EXPECT_EQ(st["canUndo"], true);
  EXPECT_EQ(st["noticePending"], true);
  EXPECT_EQ(st["optedOut"], false);
  // The running installers took the mirror: npm runs name its registry.
  const auto env = runtimepaths::ManagedNodeEnv({"PATH=/usr/bin"});
  EXPECT_NE(std::find(env.begin(), env.end(), "npm_config_registry=" + installer::cnNpmRegistry()), env.end());
  EXPECT_EQ(pushed_, (Ids{"node=" + installer::cnNodeDistBase(), "bun=" + installer::cnBunDistBase()}));

  // The page saves its settings, sending no bookkeeping and a registry of
  // the user's own: the record of the change-over survives.
  Json page = *GetAppSettings();
  page.erase("mirrorAuto");
  page["npmRegistry"] = "https://npm.corp.test";
  ASSERT_TRUE(SaveAppSettings(page));
  ASSERT_TRUE(stored().mirrorAuto);
  EXPECT_EQ(stored().mirrorAuto->reason, "official-unreachable:bun,node,npm");
  EXPECT_EQ(call("GetMirrorStatus")["noticePending"], true);

  r = call("AcknowledgeMirrorNotice");
  EXPECT_EQ(r["code"], "acknowledged");
  EXPECT_EQ(r["status"]["noticePending"], false);
  EXPECT_EQ(r["status"]["canUndo"], true);
  EXPECT_EQ(call("AcknowledgeMirrorNotice")["code"], "acknowledged");

  pushed_.clear();
  r = call("UndoCNMirrors");
  EXPECT_EQ(r["code"], "undone");
  EXPECT_EQ(r["changed"], true);
  EXPECT_EQ(r["applied"], Json::array({"node", "bun"}));
  EXPECT_EQ(r["status"]["optedOut"], true);
  EXPECT_EQ(r["status"]["canUndo"], false);
  EXPECT_EQ(r["status"]["npmRegistry"], "https://npm.corp.test");
  EXPECT_EQ(r["status"]["source"], "");
  EXPECT_FALSE(r["status"].contains("reason"));
  EXPECT_EQ(pushed_, (Ids{"node=", "bun="}));
  EXPECT_EQ(runtimepaths::NpmRegistry(), "https://npm.corp.test");

  r = call("AutoEnableMirrorsIfNeeded");
  EXPECT_EQ(r["code"], "opted-out");
  EXPECT_EQ(r["success"], true);

  r = call("EnableCNMirrors");
  EXPECT_EQ(r["code"], "applied");
  EXPECT_EQ(r["applied"], Json::array({"node", "bun"}));
  EXPECT_EQ(r["status"]["optedOut"], false);
  EXPECT_EQ(r["status"]["source"], "manual");
  EXPECT_EQ(r["status"]["noticePending"], false);
  EXPECT_EQ(mirror_probes_, 1);
  EXPECT_EQ(stored().mirrorAuto->reason, "manual");
}

TEST_F(MirrorBindingsTest, StatusIsLiveOnlyWhileAFilledFieldHoldsTheMirror) {
  official_ = probes(true, false, true);
  ASSERT_EQ(AutoEnableMirrorsIfNeeded().applied, Ids{"node"});
  appconfig::AppSettings s = stored();
  s.nodeDistMirror = "https://node.corp.test/";
  // A mirror value the change-over did not fill does not make it live.
  s.npmRegistry = installer::cnNpmRegistry();
  store(s);
  MirrorStatus st = GetMirrorStatus();
  EXPECT_TRUE(st.active);
  EXPECT_FALSE(st.canUndo);
  EXPECT_FALSE(st.noticePending);
  EXPECT_EQ(st.source, "");
  EXPECT_EQ(st.appliedAt, "");

  const MirrorResult undo = UndoCNMirrors();
  EXPECT_EQ(undo.code, "undone");
  EXPECT_FALSE(undo.changed);
  EXPECT_EQ(stored().nodeDistMirror, "https://node.corp.test/");
  EXPECT_EQ(stored().npmRegistry, installer::cnNpmRegistry());
}

TEST_F(MirrorBindingsTest, ManualChangeOverAnswersFromTheMirrorProbeAlone) {
  struct Case {
    const char* name;
    std::vector<SourceProbe> mirror;
    bool manifest_only;
    bool success;
    std::string code;
    Ids applied;
  };
  const Case cases[] = {
      {"mirror up", probes(true, true, true), false, true, "applied", {"npm", "node", "bun"}},
      {"npm mirror only", probes(true, false, false), false, true, "applied", {"npm"}},
      {"mirror down", probes(false, false, false), false, false, "mirror-unreachable", {}},
      {"manifest only", probes(true, true, true), true, false, "restricted", {}},
  };
  for (const Case& c : cases) {
    appconfig::AppSettings before;
    before.mirrorAutoOptOut = true;
    store(before);
    installer::SetManifestOnly(c.manifest_only);
    mirror_ = c.mirror;
    const MirrorResult r = EnableCNMirrors();
    EXPECT_EQ(r.success, c.success) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.applied, c.applied) << c.name;
    EXPECT_EQ(r.status.optedOut, c.applied.empty()) << c.name;
    EXPECT_FALSE(r.status.noticePending) << c.name;
  }
  EXPECT_EQ(full_probes_, 0);
}

TEST_F(MirrorBindingsTest, SettingsThatCannotBeReadOrSavedComeBackAsErrorResults) {
  // A settings file that is a folder cannot be read at all.
  std::filesystem::create_directories(settingsPath());
  for (const char* method : {"AutoEnableMirrorsIfNeeded", "EnableCNMirrors", "UndoCNMirrors", "AcknowledgeMirrorNotice"}) {
    Json r = call(method);
    EXPECT_EQ(r["success"], false) << method;
    EXPECT_EQ(r["code"], "error") << method;
    EXPECT_NE(r["message"].get<std::string>().find("app settings"), std::string::npos) << method << r.dump();
    EXPECT_EQ(r["status"]["active"], false) << method;
  }
  EXPECT_EQ(call("GetMirrorStatus"), Json(MirrorStatus{}));
  EXPECT_EQ(full_probes_ + mirror_probes_, 0);

  // A damaged file reads as the defaults but refuses to be overwritten: the
  // change is reported, nothing reaches the running installers.
  std::filesystem::remove_all(settingsPath());
  std::ofstream(settingsPath()) << "{not json";
  official_ = probes(false, false, false);
  const MirrorResult r = AutoEnableMirrorsIfNeeded();
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.code, "error");
  EXPECT_FALSE(r.message.empty());
  EXPECT_TRUE(r.status.active);
  EXPECT_TRUE(pushed_.empty());
  EXPECT_EQ(runtimepaths::NpmRegistry(), "");
}

TEST_F(MirrorBindingsTest, ProbesRunUnderTheSettingsLock) {
  official_ = probes(false, false, false);
  bool free_during_probe = true;
  Mirrors().probeAll = [&](const Context&) {
    std::thread([&] {
      std::unique_lock lock(appconfig::AppSettingsMu(), std::try_to_lock);
      free_during_probe = lock.owns_lock();
    }).join();
    return installer::MirrorProbes{official_, mirror_};
  };
  EXPECT_EQ(AutoEnableMirrorsIfNeeded().code, "applied");
  EXPECT_FALSE(free_during_probe);
}

}  // namespace
}  // namespace deck::app
