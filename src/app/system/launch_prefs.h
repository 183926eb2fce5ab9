// The launch preference shared by the tool launchers: whether launched coding
// tools skip their permission prompts. Kept in launch-prefs.json beside the
// settings file.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "bind/bind.h"

namespace deck::app {

struct LaunchPrefs {
  bool skip_permission_prompts = false;

  static constexpr std::string_view kTsName = "LaunchPrefs";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("skipPermissionPrompts", &LaunchPrefs::skip_permission_prompts)};
  }
};

// Where launch-prefs.json lives; replaceable so tests and other folders can
// point it elsewhere.
extern std::function<Result<std::string>()> LaunchPrefsPath;

// The stored preference; the default when the file is missing or broken.
LaunchPrefs LoadLaunchPrefs();
Result<void> SaveLaunchPrefs(const LaunchPrefs& prefs);

}  // namespace deck::app
