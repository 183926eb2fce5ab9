// What the delivery area's reseller and hub deployment tests share: a running
// App on a temporary data folder (the test's own APPDATA), the binding table,
// the activity events it emits and the site hook's calls. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/delivery/register.h"
#include "app/services.h"
#include "appconfig/settings.h"
#include "base/files.h"
#include "base/testutil.h"
#include "datadir/datadir.h"

namespace deck::app::testing {

using Json = nlohmann::ordered_json;

class ResellerSuite : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program reads its environment through the lookup; the real
    // environment (which the hermetic home set up) answers the rest.
    env_["APPDATA"] = dir_.path();
    restore_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest([this](std::string_view name) {
      std::lock_guard lock(envMu_);
      if (auto it = env_.find(name); it != env_.end()) return std::optional<std::string>(it->second);
      const char* v = std::getenv(std::string(name).c_str());
      return v ? std::optional<std::string>(v) : std::nullopt;
    }));
    std::FILE* sink = std::fopen("/dev/null", "w");
    app_ = App::NewAppIn(dir_.path() + "/kavra-deck", "1.2.3", sink);
    std::fclose(sink);
    SetCore(&app_->services());
    SetActiveApp(app_.get());
    ASSERT_TRUE(RegisterDeliveryBindings(table_));
    app_->activityBus().Bind([this](std::string_view name, const Json& data) {
      if (name != "activity:event") return;
      std::lock_guard lock(mu_);
      events_.push_back(data);
    });
    savedHook_ = siteAfterResellerProvisionHook();
    siteAfterResellerProvisionHook() = [this](const std::string& url, const std::string& slug, const std::string& name) {
      std::lock_guard lock(mu_);
      siteCalls_.emplace_back(url, slug, name);
    };
    // Each test's own data folder holds its own password prefix.
    hub::deploy::SetDefaultPostgresPasswordPrefix("");
  }
  void TearDown() override {
    siteAfterResellerProvisionHook() = savedHook_;
    app_->activityBus().Bind(nullptr);
    SetActiveApp(nullptr);
    app_.reset();
    SetCore(nullptr);
    hub::deploy::SetDefaultPostgresPasswordPrefix("");
    restore_.reset();
  }
  void SetEnv(const std::string& name, const std::string& value) {
    std::lock_guard lock(envMu_);
    env_[name] = value;
  }

  Result<Json> Call(std::string_view method, Json args = Json::array()) { return table_.Call(method, args); }

  static appconfig::AppSettings Settings() {
    auto s = appconfig::LoadAppSettings();
    EXPECT_TRUE(s);
    return s ? *s : appconfig::AppSettings{};
  }
  static void Save(appconfig::AppSettings s) {
    auto r = appconfig::SaveAppSettings(&s);
    ASSERT_TRUE(r) << r.error().message();
  }
  static std::string SettingsText() {
    auto p = appconfig::SettingsPath();
    auto t = p ? ReadFile(*p) : Result<std::string>("");
    return t ? *t : "";
  }

  // The events of one operation id, in order; cleared with ClearEvents.
  std::vector<Json> Events(std::string_view id) {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const Json& e : events_) {
      if (e.value("id", "") == id) out.push_back(e);
    }
    return out;
  }
  static std::vector<std::string> Phases(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const Json& e : events) out.push_back(e["phase"]);
    return out;
  }
  void ClearEvents() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  // The site hook's calls once `n` have come (up to 30 s), the ones so far otherwise.
  std::vector<std::tuple<std::string, std::string, std::string>> SiteCalls(size_t n = 0) {
    for (int i = 0; i < 600; ++i) {
      {
        std::lock_guard lock(mu_);
        if (siteCalls_.size() >= n) return siteCalls_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::lock_guard lock(mu_);
    return siteCalls_;
  }

  testutil::TempDir dir_{"delivery-reseller"};
  std::unique_ptr<App> app_;
  bind::BindingTable table_;
  std::mutex mu_;
  std::vector<Json> events_;
  std::vector<std::tuple<std::string, std::string, std::string>> siteCalls_;
  SiteAfterHubSave savedHook_;
  std::mutex envMu_;
  std::map<std::string, std::string, std::less<>> env_;
  std::unique_ptr<EnvLookupRestore> restore_;
};

}  // namespace deck::app::testing
