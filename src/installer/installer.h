// The installer interface every per-tool installer implements, the records
// they return, and the optional interfaces the manager looks for. Expected
// failures are results with Success false and a message for the user, not
// errors.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace deck::installer {

// Bytes done, bytes total, whole percent.
using ProgressFn = std::function<void(int64_t done, int64_t total, int percent)>;

struct ToolStatus {
  std::string Name;
  bool Installed = false;
  std::string Version;
  std::string LatestVersion;
  bool UpdateAvailable = false;
  std::string Path;
};

struct InstallResult {
  std::string Tool;
  bool Success = false;
  std::string Version;
  std::string Message;
  std::string HelpURL;  // left out of the JSON when empty
};

void to_json(nlohmann::ordered_json& j, const ToolStatus& s);
void to_json(nlohmann::ordered_json& j, const InstallResult& r);

class ToolInstaller {
 public:
  virtual ~ToolInstaller() = default;
  virtual Result<void> ConfigureProxy(const Context& ctx, const std::string& endpoint, const std::string& key) = 0;
  virtual Result<ToolStatus> Detect(const Context& ctx) = 0;
  // Install, Uninstall and Update always give a result when they give no error.
  virtual Result<InstallResult> Install(const Context& ctx) = 0;
  virtual Result<InstallResult> Uninstall(const Context& ctx) = 0;
  virtual Result<InstallResult> Update(const Context& ctx) = 0;
};

// Sets the model the tool uses.
class ModelConfigurable {
 public:
  virtual ~ModelConfigurable() = default;
  virtual Result<void> ConfigureModel(const Context& ctx, const std::string& model) = 0;
};

// Takes download overrides from the manifest and a progress callback.
class ManifestAware {
 public:
  virtual ~ManifestAware() = default;
  virtual void SetExpectedSHA256(const std::string& sha256) = 0;
  virtual void SetOverrideURL(const std::string& url) = 0;
  virtual void SetProgressFn(ProgressFn fn) = 0;
};

}  // namespace deck::installer
