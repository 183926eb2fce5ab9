#include "proxy/proxy.h"

#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/rawjson.h"
#include "datadir/datadir.h"
#include "provider/decode.h"
#include "secretbox/secretbox.h"

namespace deck::proxy {
namespace {

using Json = nlohmann::ordered_json;
namespace decode = provider::decode;

Result<netproxy::Settings> DecodeUpstream(const json::Value& v, std::string_view src) {
  static const std::vector<std::string_view> kFields = {"enabled", "url", "noProxy", "testUrl"};
  netproxy::Settings s;
  auto r = decode::Object(v, decode::Ctx{src, "ProxySettings.upstreamProxy"}, kFields,
                          [&](size_t f, const json::Value& x) {
                            decode::Ctx c{src, "ProxySettings.upstreamProxy." + std::string(kFields[f])};
                            switch (f) {
                              case 0: return decode::Bool(x, c, s.enabled);
                              case 1: return decode::String(x, c, s.url);
                              case 2: return decode::String(x, c, s.noProxy);
                              default: return decode::String(x, c, s.testUrl);
                            }
                          });
  if (!r) return Fail(r.error());
  return s;
}

Result<ProxySettings> DecodeSettings(const json::Value& v, std::string_view src) {
  static const std::vector<std::string_view> kFields = {"apiEndpoint", "apiKey", "registrationUrl", "tenantSlug",
                                                        "userToken",   "model",  "toolModels",      "upstreamProxy"};
  ProxySettings s;
  auto r = decode::Object(v, decode::Ctx{src, "ProxySettings"}, kFields, [&](size_t f, const json::Value& x) -> Result<void> {
    decode::Ctx c{src, "ProxySettings." + std::string(kFields[f])};
    switch (f) {
      case 0: return decode::String(x, c, s.APIEndpoint);
      case 1: return decode::String(x, c, s.APIKey);
      case 2: return decode::String(x, c, s.RegistrationURL);
      case 3: return decode::String(x, c, s.TenantSlug);
      case 4: return decode::String(x, c, s.UserToken);
      case 5: return decode::String(x, c, s.Model);
      case 6: return decode::StringMap(x, c, s.ToolModels);
      default: {
        if (x.is_null()) {
          s.UpstreamProxy.reset();
          return {};
        }
        auto up = DecodeUpstream(x, src);
        if (!up) return Fail(up.error());
        s.UpstreamProxy = std::move(*up);
        return {};
      }
    }
  });
  if (!r) return Fail(r.error());
  return s;
}

}  // namespace

std::string ProxySettings::ModelForTool(std::string_view tool) const {
  if (auto it = ToolModels.find(std::string(tool)); it != ToolModels.end() && !it->second.empty()) {
    return it->second;
  }
  return Model;
}

std::string ProxySettings::BuildToolAPIKey() const { return APIKey.empty() ? UserToken : APIKey; }

Json ProxySettingsToJSON(const ProxySettings& s) {
  Json j = Json::object();
  j["apiEndpoint"] = s.APIEndpoint;
  j["apiKey"] = s.APIKey;
  if (!s.RegistrationURL.empty()) j["registrationUrl"] = s.RegistrationURL;
  if (!s.TenantSlug.empty()) j["tenantSlug"] = s.TenantSlug;
  if (!s.UserToken.empty()) j["userToken"] = s.UserToken;
  if (!s.Model.empty()) j["model"] = s.Model;
  if (!s.ToolModels.empty()) j["toolModels"] = s.ToolModels;
  if (s.UpstreamProxy) j["upstreamProxy"] = *s.UpstreamProxy;
  return j;
}

Result<ProxySettings> ParseProxySettings(std::string_view text) {
  json::ParseOptions opts;
  opts.allow_bom = true;
  auto v = json::ParseValue(text, opts);
  if (!v) return Fail(v.error());
  return DecodeSettings(*v, text);
}

Result<ProxySettings> ProxySettingsFromJSON(const Json& j) {
  return ParseProxySettings(json::Marshal(j, json::MarshalOptions{.indent = "", .escape_html = false}));
}

Result<std::string> getProxyConfigPath() {
  return JoinPath(JoinPath(datadir::AppDataBaseDir(), "configs"), "proxy.json");
}

ProxyManager::ProxyManager(std::string path, ProxyManagerOptions opts)
    : configPath_(std::move(path)), opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = &SystemClock();
  if (!opts_.seal) opts_.seal = [](std::string_view s) { return secretbox::Seal(s); };
  if (!opts_.open) opts_.open = [](std::string_view s) { return secretbox::Open(s); };
  if (!opts_.warn) {
    opts_.warn = [](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    };
  }
}

Result<std::unique_ptr<ProxyManager>> NewProxyManager(ProxyManagerOptions opts) {
  std::string path = opts.configPath;
  if (path.empty()) {
    auto p = getProxyConfigPath();
    if (!p) return Fail(Errorf("failed to determine proxy config path: %w", p.error()));
    path = std::move(*p);
  }
  std::unique_ptr<ProxyManager> m(new ProxyManager(std::move(path), std::move(opts)));
  m->load();
  return m;
}

void ProxyManager::load() {
  auto data = ReadFile(configPath_);
  if (!data) return;  // missing or unreadable: empty settings
  auto parsed = ParseProxySettings(*data);
  if (!parsed) {
    // A damaged file is kept aside before anything can overwrite it.
    auto copy = atomicfile::BackupCorrupt(configPath_, opts_.clock->Now());
    if (copy) {
      warnings_.push_back(Sprintf("端点设置文件 %s 已损坏(%v),已另存为 %s,并按空设置启动;请重新填写端点设置,或从该副本找回内容",
                                  configPath_, parsed.error(), *copy));
    } else {
      damagedUncopied_ = true;
      warnings_.push_back(Sprintf("端点设置文件 %s 已损坏(%v),且无法另存副本(%v);已按空设置启动,在能另存副本之前不会覆盖它",
                                  configPath_, parsed.error(), copy.error()));
    }
    return;
  }
  settings_ = std::move(*parsed);
  if (decryptSecrets(settings_)) {
    // A file from before sealing: sealed now rather than left in clear until
    // the user happens to save.
    if (auto r = saveLocked(settings_); !r) {
      opts_.warn(Sprintf("warning: failed to seal the secrets of %s: %v\n", configPath_, r.error()));
    }
  }
}

bool ProxyManager::openSecret(std::string& value, std::string_view label) const {
  if (value.empty()) return false;
  auto opened = opts_.open(value);
  if (opened) {
    value = std::move(*opened);
    return false;
  }
  // Plain values from before sealing existed load as they are.
  if (Is(opened.error(), secretbox::ErrNotSealed())) return true;
  opts_.warn(Sprintf("warning: failed to decrypt %s, clearing: %v\n", label, opened.error()));
  value.clear();
  return false;
}

bool ProxyManager::decryptSecrets(ProxySettings& s) const {
  bool plain = openSecret(s.APIKey, "proxy api key");
  plain = openSecret(s.UserToken, "proxy user token") || plain;
  if (s.UpstreamProxy) plain = openSecret(s.UpstreamProxy->url, "upstream proxy url") || plain;
  return plain;
}

Result<ProxySettings> ProxyManager::encryptSecrets(const ProxySettings& s) const {
  ProxySettings out = s;
  if (!out.APIKey.empty()) {
    auto sealed = opts_.seal(out.APIKey);
    if (!sealed) return Fail(Errorf("failed to seal api key: %w", sealed.error()));
    out.APIKey = std::move(*sealed);
  }
  if (!out.UserToken.empty()) {
    auto sealed = opts_.seal(out.UserToken);
    if (!sealed) return Fail(Errorf("failed to seal user token: %w", sealed.error()));
    out.UserToken = std::move(*sealed);
  }
  if (out.UpstreamProxy && !out.UpstreamProxy->url.empty()) {
    auto sealed = opts_.seal(out.UpstreamProxy->url);
    if (!sealed) return Fail(Errorf("failed to seal upstream proxy url: %w", sealed.error()));
    out.UpstreamProxy->url = std::move(*sealed);
  }
  return out;
}

Result<void> ProxyManager::saveLocked(const ProxySettings& next) {
  if (auto r = MkdirAll(ParentDir(configPath_), 0700); !r) {
    return Fail(Errorf("failed to create proxy config directory: %w", r.error()));
  }
  if (damagedUncopied_) {
    auto copy = atomicfile::BackupCorrupt(configPath_, opts_.clock->Now());
    if (!copy && !Is(copy.error(), ErrNotExist())) {
      return Fail(Errorf("failed to write proxy settings: %w",
                         Errorf("%s 已损坏且无法另存副本(%v),已中止写入以免覆盖", configPath_, copy.error())));
    }
    damagedUncopied_ = false;
  }
  auto sealed = encryptSecrets(next);
  if (!sealed) return Fail(sealed.error());
  const std::string data = json::Marshal(ProxySettingsToJSON(*sealed));
  if (auto r = atomicfile::WriteFile(configPath_, data, 0600); !r) {
    return Fail(Errorf("failed to write proxy settings: %w", r.error()));
  }
  // Only a record that reached the disk becomes current, so memory never
  // claims settings the next start will not see.
  settings_ = next;
  return {};
}

ProxySettings ProxyManager::GetSettings() const {
  std::shared_lock lock(mu_);
  return settings_;
}

Result<void> ProxyManager::SaveSettings(const ProxySettings& s) {
  std::unique_lock lock(mu_);
  return saveLocked(s);
}

Result<void> ProxyManager::UpdateSettings(const std::function<bool(ProxySettings&)>& change) {
  std::unique_lock lock(mu_);
  ProxySettings copy = settings_;
  if (!change(copy)) return {};
  return saveLocked(copy);
}

std::vector<std::string> ProxyManager::LoadWarnings() const {
  std::shared_lock lock(mu_);
  return warnings_;
}

}  // namespace deck::proxy
