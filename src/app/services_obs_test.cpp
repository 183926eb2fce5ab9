#include <gtest/gtest.h>

#include <optional>

#include "app/services.h"
#include "appconfig/settings.h"
#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"

namespace deck::app {
namespace {

using testutil::TempDir;

// Writes the settings' observability block for one test and puts the
// settings file back as it was afterwards.
class ObservabilitySettings {
 public:
  explicit ObservabilitySettings(appconfig::ObservabilityConfig ob) {
    path_ = *appconfig::SettingsPath();
    if (auto old = ReadFile(path_)) old_ = *old;
    auto s = appconfig::LoadAppSettings().value_or(appconfig::DefaultAppSettings());
    s.observability = std::move(ob);
    EXPECT_TRUE(appconfig::SaveAppSettings(&s));
  }
  ~ObservabilitySettings() {
    if (old_) {
      (void)atomicfile::WriteFile(path_, *old_, 0600);
    } else {
      std::remove(path_.c_str());
    }
  }

 private:
  std::string path_;
  std::optional<std::string> old_;
};

TEST(NewServices, ObservabilityRecorderOnlyWhenEnabledWithAnEndpoint) {
  struct Case {
    appconfig::ObservabilityConfig ob;
    bool built;
    std::string warning;
  };
  const Case cases[] = {
      {{.enabled = true, .endpoint = ""}, false, ""},
      {{.enabled = false, .endpoint = "127.0.0.1:4318"}, false, ""},
      {{.enabled = true, .endpoint = "127.0.0.1:4318", .protocol = "grpc"}, true, ""},
      {{.enabled = true, .endpoint = "ftp://collector"}, false, "observability init failed: otlp trace exporter: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ObservabilitySettings settings(c.ob);
    BuiltServices built = NewServices(dir.path(), "1.2.3");
    Services& s = *built.services;
    EXPECT_EQ(s.obsRecorder != nullptr, c.built) << c.ob.endpoint;
    EXPECT_EQ(static_cast<bool>(s.obsShutdown), c.built) << c.ob.endpoint;
    bool warned = false;
    for (const auto& w : built.warnings) warned = warned || (!c.warning.empty() && HasPrefix(w, c.warning));
    EXPECT_EQ(warned, !c.warning.empty()) << Join(built.warnings, "\n");
    // Nothing recorded: the flush has nothing to send.
    if (s.obsShutdown) {
      EXPECT_TRUE(s.obsShutdown(std::chrono::seconds(1)));
    }
    if (s.database) (void)s.database->Close();
  }
}

}  // namespace
}  // namespace deck::app
