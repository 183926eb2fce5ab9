// The endpoint settings: the platform endpoint the user's tools can be
// pointed at directly (also the gateway's configured upstream), the user's
// key and token, tenant, default and per-tool models, and the outgoing
// network proxy. Kept in "configs/proxy.json" of the data folder with the
// key, the token and the proxy address sealed for the current user; plain in
// memory. One manager owns the file; everything else reads copies.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"
#include "netproxy/netproxy.h"

namespace deck::proxy {

struct ProxySettings {
  std::string APIEndpoint;
  std::string APIKey;
  std::string RegistrationURL;
  std::string TenantSlug;
  std::string UserToken;
  std::string Model;
  std::map<std::string, std::string> ToolModels;
  std::optional<netproxy::Settings> UpstreamProxy;

  bool operator==(const ProxySettings&) const = default;

  // The tool's own model when one is set, else the default model.
  std::string ModelForTool(std::string_view tool) const;
  // The key handed to tools and used by the gateway: the API key, else the token.
  std::string BuildToolAPIKey() const;
};

// {"apiEndpoint", "apiKey", "registrationUrl"?, "tenantSlug"?, "userToken"?,
// "model"?, "toolModels"?, "upstreamProxy"?}, the file's form with plain values.
nlohmann::ordered_json ProxySettingsToJSON(const ProxySettings& s);
// Names matched exactly or ignoring case; unknown members ignored.
Result<ProxySettings> ProxySettingsFromJSON(const nlohmann::ordered_json& j);
Result<ProxySettings> ParseProxySettings(std::string_view text);

// "<data folder>/configs/proxy.json" (the roaming data folder of datadir).
Result<std::string> getProxyConfigPath();

struct ProxyManagerOptions {
  // The file; getProxyConfigPath() when empty.
  std::string configPath;
  const Clock* clock = nullptr;
  std::function<Result<std::string>(std::string_view)> seal;
  std::function<Result<std::string>(std::string_view)> open;
  // Where a value that cannot be opened is reported; standard error when empty.
  std::function<void(std::string_view line)> warn;
};

class ProxyManager;
Result<std::unique_ptr<ProxyManager>> NewProxyManager(ProxyManagerOptions opts = {});

class ProxyManager {
 public:
  ProxyManager(const ProxyManager&) = delete;
  ProxyManager& operator=(const ProxyManager&) = delete;

  ProxySettings GetSettings() const;
  // Writes the record, then makes it current; a failed write changes nothing.
  Result<void> SaveSettings(const ProxySettings& s);
  // Runs change on a copy under the lock (it must not call the manager);
  // saves the copy when change returns true.
  Result<void> UpdateSettings(const std::function<bool(ProxySettings&)>& change);

  // What the start found wrong with the file (a damaged file set aside).
  std::vector<std::string> LoadWarnings() const;
  const std::string& configPath() const { return configPath_; }

 private:
  friend Result<std::unique_ptr<ProxyManager>> NewProxyManager(ProxyManagerOptions);
  ProxyManager(std::string path, ProxyManagerOptions opts);

  void load();
  // True when any secret was stored in clear.
  bool decryptSecrets(ProxySettings& s) const;
  // True when the value was stored in clear (a file from before sealing).
  bool openSecret(std::string& value, std::string_view label) const;
  Result<ProxySettings> encryptSecrets(const ProxySettings& s) const;
  Result<void> saveLocked(const ProxySettings& next);

  const std::string configPath_;
  ProxyManagerOptions opts_;
  mutable std::shared_mutex mu_;
  ProxySettings settings_;
  std::vector<std::string> warnings_;
  // The file on disk is damaged and no copy of it could be kept yet: a save
  // tries again first and refuses to overwrite it without one.
  bool damagedUncopied_ = false;
};

}  // namespace deck::proxy
