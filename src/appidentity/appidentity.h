// The sender name and icon desktop toasts show for this program: values kept
// under the program's notification identity key of the user's hive, and the
// built-in icon written into the data folder.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "appconfig/settings.h"
#include "base/context.h"
#include "base/error.h"

namespace deck::appidentity {

struct Options {
  std::string DisplayName;
  std::string IconBackgroundColor;
  // Without an icon the shell extracted, show none rather than the built-in one.
  bool SkipBuiltinIcon = false;
};

struct Info {
  bool Registered = false;
  std::string DisplayName;
  std::string IconPath;
  std::string LastError;
};
void to_json(nlohmann::json& j, const Info& i);
void to_json(nlohmann::ordered_json& j, const Info& i);

struct RegistryWrite {
  std::string Key;
  std::string Value;
  std::string Data;
};
void to_json(nlohmann::json& j, const RegistryWrite& w);
void to_json(nlohmann::ordered_json& j, const RegistryWrite& w);

// The settings loader ResolveOptions reads the brand name through (tests replace it).
extern std::function<Result<appconfig::AppSettings>()> loadAppSettings;

Options ResolveOptions();
Result<Info> EnsureToastIdentity(const Context& ctx, const Options& opts);
Result<std::vector<RegistryWrite>> Preview(const Options& opts);
Result<void> Remove(const Context& ctx);
Info Status();

// The built-in icon's bytes.
std::string_view BuiltinIcon();

// Where the identity lives.
struct Target {
  std::string keyPath;
  std::string iconDir;
};
Result<Target> defaultTarget();

}  // namespace deck::appidentity
