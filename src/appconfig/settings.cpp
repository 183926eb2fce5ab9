#include "appconfig/settings.h"

#include <cstdio>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "auth/issuer.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "datadir/datadir.h"
#include "secretbox/secretbox.h"

#ifndef DECK_CN_MIRROR_ORIGIN
#define DECK_CN_MIRROR_ORIGIN "https://registry.npmmirror.com"
#endif

namespace deck::appconfig {

std::string CNMirrorOrigin() {
  std::string v(TrimSpace(Getenv("KAVRA_CN_MIRROR_URL").value_or("")));
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v.empty() ? std::string(DECK_CN_MIRROR_ORIGIN) : v;
}

namespace {

using Json = nlohmann::ordered_json;

constexpr uint32_t kFileMode = 0600;
constexpr uint32_t kDirMode = 0755;
constexpr int64_t kMinFontSize = 10;
constexpr int64_t kMaxFontSize = 24;


void Warn(const std::string& line) {
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// --- decoding -------------------------------------------------------------------
//
// Members are decoded into a record that already holds its defaults, with
// the rules of the decoder the file has always been read with: null keeps the
// current value, unknown keys are ignored, and any type mismatch makes the
// whole content unusable.

const char* KindName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  return "null";
}

Error Mismatch(const Json& v, std::string_view field, std::string_view type) {
  std::string what = KindName(v);
  if (v.is_number()) what += " " + v.dump();
  return Errorf("json: cannot unmarshal %s into field %s of type %s", what, field, type);
}

class Decoder {
 public:
  bool ok() const { return !err_; }
  const Error& error() const { return *err_; }

  void Str(const Json& v, std::string_view field, std::string& out) {
    if (v.is_null() || !ok()) return;
    if (!v.is_string()) return Set(Mismatch(v, field, "string"));
    out = v.get<std::string>();
  }
  void Bool(const Json& v, std::string_view field, bool& out) {
    if (v.is_null() || !ok()) return;
    if (!v.is_boolean()) return Set(Mismatch(v, field, "bool"));
    out = v.get<bool>();
  }
  void Int(const Json& v, std::string_view field, int64_t& out) {
    if (v.is_null() || !ok()) return;
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Set(Mismatch(v, field, "int"));
      out = static_cast<int64_t>(u);
      return;
    }
    if (!v.is_number_integer()) return Set(Mismatch(v, field, "int"));
    out = v.get<int64_t>();
  }
  void StrMap(const Json& v, std::string_view field, std::map<std::string, std::string>& out) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!ok()) return;
    if (!v.is_object()) return Set(Mismatch(v, field, "map[string]string"));
    for (const auto& [k, item] : v.items()) {
      std::string value;
      Str(item, std::string(field) + "." + k, value);
      out[k] = value;
    }
  }
  // Calls members(key, value) for each member of an object; null is no change.
  void Object(const Json& v, std::string_view field, std::string_view type,
              const std::function<void(const std::string&, const Json&)>& members) {
    if (v.is_null() || !ok()) return;
    if (!v.is_object()) return Set(Mismatch(v, field, type));
    for (const auto& [k, item] : v.items()) {
      if (!ok()) return;
      members(k, item);
    }
  }

 private:
  void Set(Error e) {
    if (!err_) err_ = std::move(e);
  }
  std::optional<Error> err_;
};

void DecodeReseller(Decoder& d, const Json& v, ResellerConfig& r) {
  d.Object(v, "reseller", "ResellerConfig", [&](const std::string& k, const Json& m) {
    if (k == "hubUrl") d.Str(m, "reseller.hubUrl", r.hubUrl);
    else if (k == "adminToken") d.Str(m, "reseller.adminToken", r.adminToken);
    else if (k == "tenantSlug") d.Str(m, "reseller.tenantSlug", r.tenantSlug);
    else if (k == "displayName") d.Str(m, "reseller.displayName", r.displayName);
  });
}

void DecodeObservability(Decoder& d, const Json& v, ObservabilityConfig& o) {
  d.Object(v, "observability", "ObservabilityConfig", [&](const std::string& k, const Json& m) {
    if (k == "enabled") d.Bool(m, "observability.enabled", o.enabled);
    else if (k == "endpoint") d.Str(m, "observability.endpoint", o.endpoint);
    else if (k == "protocol") d.Str(m, "observability.protocol", o.protocol);
    else if (k == "headers") d.StrMap(m, "observability.headers", o.headers);
  });
}

void DecodeMirrorAuto(Decoder& d, const Json& v, std::optional<MirrorAutoState>& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  MirrorAutoState st = out.value_or(MirrorAutoState{});
  d.Object(v, "mirrorAuto", "MirrorAutoState", [&](const std::string& k, const Json& m) {
    if (k == "source") d.Str(m, "mirrorAuto.source", st.source);
    else if (k == "appliedAt") d.Str(m, "mirrorAuto.appliedAt", st.appliedAt);
    else if (k == "reason") d.Str(m, "mirrorAuto.reason", st.reason);
    else if (k == "setNpm") d.Bool(m, "mirrorAuto.setNpm", st.setNpm);
    else if (k == "setNode") d.Bool(m, "mirrorAuto.setNode", st.setNode);
    else if (k == "setBun") d.Bool(m, "mirrorAuto.setBun", st.setBun);
    else if (k == "acknowledged") d.Bool(m, "mirrorAuto.acknowledged", st.acknowledged);
  });
  if (d.ok()) out = std::move(st);
}

void DecodeMember(Decoder& d, const std::string& k, const Json& v, AppSettings& s) {
  static const std::map<std::string, std::string AppSettings::*, std::less<>> kStrings = {
      {"theme", &AppSettings::theme},
      {"language", &AppSettings::language},
      {"startupPage", &AppSettings::startupPage},
      {"appMode", &AppSettings::appMode},
      {"userLevel", &AppSettings::userLevel},
      {"deliveryLane", &AppSettings::deliveryLane},
      {"lockedHubUrl", &AppSettings::lockedHubUrl},
      {"brandName", &AppSettings::brandName},
      {"brandLogoBase64", &AppSettings::brandLogoBase64},
      {"brandPrimaryColor", &AppSettings::brandPrimaryColor},
      {"brandSupportContact", &AppSettings::brandSupportContact},
      {"authClientId", &AppSettings::authClientId},
      {"authIssuer", &AppSettings::authIssuer},
      {"authPlatformUrl", &AppSettings::authPlatformUrl},
      {"npmRegistry", &AppSettings::npmRegistry},
      {"nodeDistMirror", &AppSettings::nodeDistMirror},
      {"bunDistMirror", &AppSettings::bunDistMirror},
      {"gitDownloadUrl", &AppSettings::gitDownloadUrl},
  };
  static const std::map<std::string, bool AppSettings::*, std::less<>> kBools = {
      {"autoUpdate", &AppSettings::autoUpdate},
      {"onboardingCompleted", &AppSettings::onboardingCompleted},
      {"featureTourSeen", &AppSettings::featureTourSeen},
      {"disableInstallChain", &AppSettings::disableInstallChain},
      {"mirrorAutoOptOut", &AppSettings::mirrorAutoOptOut},
      {"manifestOnlyInstalls", &AppSettings::manifestOnlyInstalls},
      {"startMinimized", &AppSettings::startMinimized},
      {"closeToTray", &AppSettings::closeToTray},
  };
  if (auto it = kStrings.find(k); it != kStrings.end()) return d.Str(v, k, s.*(it->second));
  if (auto it = kBools.find(k); it != kBools.end()) return d.Bool(v, k, s.*(it->second));
  if (k == "schemaVersion") return d.Int(v, k, s.schemaVersion);
  if (k == "editorFontSize") return d.Int(v, k, s.editorFontSize);
  if (k == "reseller") return DecodeReseller(d, v, s.reseller);
  if (k == "observability") return DecodeObservability(d, v, s.observability);
  if (k == "mirrorAuto") return DecodeMirrorAuto(d, v, s.mirrorAuto);
}

// The file's content over the defaults, before normalisation.
Result<AppSettings> DecodeSettings(std::string_view data) {
  auto doc = json::Unmarshal(data);
  if (!doc) return Fail(doc.error());
  AppSettings s = DefaultAppSettings();
  Decoder d;
  d.Object(*doc, "app settings", "AppSettings", [&](const std::string& k, const Json& v) { DecodeMember(d, k, v, s); });
  if (!d.ok()) return Fail(d.error());
  return s;
}

bool Usable(std::string_view data) { return DecodeSettings(data).has_value(); }

// --- encoding -------------------------------------------------------------------

void PutIfSet(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutIfTrue(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}

std::string EncodeSettings(const AppSettings& s) {
  Json reseller = Json::object();
  PutIfSet(reseller, "hubUrl", s.reseller.hubUrl);
  PutIfSet(reseller, "adminToken", s.reseller.adminToken);
  PutIfSet(reseller, "tenantSlug", s.reseller.tenantSlug);
  PutIfSet(reseller, "displayName", s.reseller.displayName);

  Json obs = Json::object();
  obs["enabled"] = s.observability.enabled;
  PutIfSet(obs, "endpoint", s.observability.endpoint);
  PutIfSet(obs, "protocol", s.observability.protocol);
  if (!s.observability.headers.empty()) {
    Json headers = Json::object();
    for (const auto& [k, v] : s.observability.headers) headers[k] = v;  // std::map: sorted
    obs["headers"] = std::move(headers);
  }

  Json j = Json::object();
  j["schemaVersion"] = s.schemaVersion;
  j["theme"] = s.theme;
  j["language"] = s.language;
  j["autoUpdate"] = s.autoUpdate;
  j["editorFontSize"] = s.editorFontSize;
  j["startupPage"] = s.startupPage;
  j["onboardingCompleted"] = s.onboardingCompleted;
  j["featureTourSeen"] = s.featureTourSeen;
  j["appMode"] = s.appMode;
  j["userLevel"] = s.userLevel;
  PutIfSet(j, "deliveryLane", s.deliveryLane);
  PutIfSet(j, "lockedHubUrl", s.lockedHubUrl);
  PutIfSet(j, "brandName", s.brandName);
  PutIfSet(j, "brandLogoBase64", s.brandLogoBase64);
  PutIfSet(j, "brandPrimaryColor", s.brandPrimaryColor);
  PutIfSet(j, "brandSupportContact", s.brandSupportContact);
  j["reseller"] = std::move(reseller);
  PutIfSet(j, "authClientId", s.authClientId);
  PutIfSet(j, "authIssuer", s.authIssuer);
  PutIfSet(j, "authPlatformUrl", s.authPlatformUrl);
  j["observability"] = std::move(obs);
  PutIfSet(j, "npmRegistry", s.npmRegistry);
  PutIfSet(j, "nodeDistMirror", s.nodeDistMirror);
  PutIfSet(j, "bunDistMirror", s.bunDistMirror);
  PutIfSet(j, "gitDownloadUrl", s.gitDownloadUrl);
  PutIfTrue(j, "disableInstallChain", s.disableInstallChain);
  if (s.mirrorAuto) {
    const MirrorAutoState& m = *s.mirrorAuto;
    Json mj = Json::object();
    mj["source"] = m.source;
    mj["appliedAt"] = m.appliedAt;
    PutIfSet(mj, "reason", m.reason);
    PutIfTrue(mj, "setNpm", m.setNpm);
    PutIfTrue(mj, "setNode", m.setNode);
    PutIfTrue(mj, "setBun", m.setBun);
    PutIfTrue(mj, "acknowledged", m.acknowledged);
    j["mirrorAuto"] = std::move(mj);
  }
  PutIfTrue(j, "mirrorAutoOptOut", s.mirrorAutoOptOut);
  PutIfTrue(j, "manifestOnlyInstalls", s.manifestOnlyInstalls);
  j["startMinimized"] = s.startMinimized;
  j["closeToTray"] = s.closeToTray;
  return json::Marshal(j);
}

// --- secrets --------------------------------------------------------------------

// A plain value from a file written before sealing is taken as it is (the
// next save seals it); one that cannot be opened is dropped.
std::string OpenSecret(const std::string& value, std::string_view label) {
  if (value.empty()) return value;
  auto opened = secretbox::Open(value);
  if (opened) return *opened;
  if (opened.error().Is(secretbox::ErrNotSealed())) return value;
  Warn(Sprintf("warning: failed to decrypt %s, clearing: %v", label, opened.error()));
  return "";
}

// Export headers carry the collector's credentials: each value is sealed.
void DecryptSecrets(AppSettings& s) {
  s.reseller.adminToken = OpenSecret(s.reseller.adminToken, "reseller admin token");
  for (auto& [name, value] : s.observability.headers) {
    value = OpenSecret(value, Sprintf("observability header %q", name));
  }
}

Result<std::string> SealSecret(const std::string& value) { return secretbox::Seal(value); }

Result<void> EncryptSecrets(AppSettings& s) {
  if (!s.reseller.adminToken.empty()) {
    auto sealed = SealSecret(s.reseller.adminToken);
    if (!sealed) return Fail(Errorf("failed to seal reseller admin token: %w", sealed.error()));
    s.reseller.adminToken = std::move(*sealed);
  }
  for (auto& [name, value] : s.observability.headers) {
    if (value.empty()) continue;
    auto sealed = SealSecret(value);
    if (!sealed) return Fail(Errorf("failed to seal observability header %q: %w", name, sealed.error()));
    value = std::move(*sealed);
  }
  return {};
}

// --- loading --------------------------------------------------------------------

void Migrate(AppSettings& s) {
  if (s.schemaVersion <= 0) s.schemaVersion = kSchemaVersion;
}

void Normalize(AppSettings& s) {
  if (s.editorFontSize < kMinFontSize) s.editorFontSize = kMinFontSize;
  if (s.editorFontSize > kMaxFontSize) s.editorFontSize = kMaxFontSize;
  if (auto [mode, ok] = NormalizeMode(s.appMode); ok) {
    s.appMode = mode.String();
  } else {
    Warn(Sprintf("warning: unknown appMode %q in settings, defaulting to %q", s.appMode, ""));
    s.appMode.clear();
  }
  if (s.userLevel != "beginner" && s.userLevel != "regular" && s.userLevel != "power") s.userLevel = "beginner";
  s.authIssuer = auth::NormalizeIssuer(s.authIssuer);
  Migrate(s);
  DecryptSecrets(s);
}

// What the disk holds. A file whose content and last-good copy are both
// unusable gives the defaults with `unreadable` set: it may have held the
// white-label lock, so callers that change the mode must not trust them.
struct Stored {
  AppSettings settings;
  std::optional<Error> unreadable;
};

Result<Stored> ReadStored(const std::string& path) {
  std::optional<Error> damage;
  bool first = true;
  auto check = [&damage, &first](std::string_view data) {
    auto decoded = DecodeSettings(data);
    if (first && !decoded) damage = decoded.error();
    first = false;
    return decoded.has_value();
  };
  auto data = atomicfile::ReadLastGood(path, check);
  if (!data) {
    if (data.error().Is(ErrNotExist())) return Stored{DefaultAppSettings(), std::nullopt};
    if (!data.error().As<atomicfile::UnreadableError>()) {
      return Fail(Errorf("failed to read app settings: %w", data.error()));
    }
    Warn(Sprintf("warning: corrupt app-settings.json, using defaults: %v", damage.value_or(data.error())));
    return Stored{DefaultAppSettings(), data.error()};
  }
  if (damage) Warn(Sprintf("warning: corrupt app-settings.json, using last-good copy: %v", *damage));
  auto decoded = DecodeSettings(*data);
  if (!decoded) return Fail(Errorf("failed to read app settings: %w", decoded.error()));  // passed the check
  Normalize(*decoded);
  return Stored{std::move(*decoded), std::nullopt};
}

// The settings a mode change starts from; refuses when the stored file
// cannot be read, since it may hold the lock.
Result<AppSettings> LoadForModeChange() {
  auto path = SettingsPath();
  if (!path) return DefaultAppSettings();
  auto stored = ReadStored(*path);
  if (!stored) return Fail(stored.error());
  if (stored->unreadable) return Fail(*stored->unreadable);
  return std::move(stored->settings);
}

}  // namespace

// --- mirrors --------------------------------------------------------------------

std::string CNNpmRegistry() { return CNMirrorOrigin(); }
std::string CNNodeMirror() { return CNMirrorOrigin() + "/-/binary/node/"; }
std::string CNBunMirror() { return CNMirrorOrigin() + "/-/binary/bun/"; }

std::vector<std::string> AppSettings::ApplyCNMirrors(bool set_npm, bool set_node, bool set_bun,
                                                     std::string_view source, std::string_view reason,
                                                     const Time& now) {
  MirrorAutoState st;
  st.source = std::string(source);
  st.reason = std::string(reason);
  st.appliedAt = FormatRFC3339(now);
  std::vector<std::string> filled;
  auto fill = [&filled](bool wanted, std::string& field, std::string_view value, bool& flag, const char* name) {
    if (!wanted || !field.empty()) return;
    field = std::string(value);
    flag = true;
    filled.emplace_back(name);
  };
  fill(set_npm, npmRegistry, CNNpmRegistry(), st.setNpm, "npm");
  fill(set_node, nodeDistMirror, CNNodeMirror(), st.setNode, "node");
  fill(set_bun, bunDistMirror, CNBunMirror(), st.setBun, "bun");
  if (filled.empty()) return filled;
  if (mirrorAuto) {
    st.setNpm = st.setNpm || mirrorAuto->setNpm;
    st.setNode = st.setNode || mirrorAuto->setNode;
    st.setBun = st.setBun || mirrorAuto->setBun;
  }
  mirrorAuto = std::move(st);
  if (source == "manual") mirrorAutoOptOut = false;
  return filled;
}

std::vector<std::string> AppSettings::UndoCNMirrors() {
  std::vector<std::string> cleared;
  if (mirrorAuto) {
    auto clear = [&cleared](bool was_set, std::string& field, std::string_view value, const char* name) {
      if (!was_set || field != value) return;
      field.clear();
      cleared.emplace_back(name);
    };
    clear(mirrorAuto->setNpm, npmRegistry, CNNpmRegistry(), "npm");
    clear(mirrorAuto->setNode, nodeDistMirror, CNNodeMirror(), "node");
    clear(mirrorAuto->setBun, bunDistMirror, CNBunMirror(), "bun");
  }
  mirrorAuto.reset();
  mirrorAutoOptOut = true;
  return cleared;
}

bool AppSettings::MirrorsActive() const {
  return !npmRegistry.empty() || !nodeDistMirror.empty() || !bunDistMirror.empty();
}

// --- the file -------------------------------------------------------------------

Result<std::string> SettingsPath() {
  auto home = HomeDir();
  if (!home) return Fail(Errorf("failed to get home directory: %w", home.error()));
  if (home->empty()) return Fail(Errorf("failed to get home directory: %w", Error("empty home directory")));
  return JoinPath(datadir::AppDataBaseDir(), kSettingsFileName);
}

AppSettings DefaultAppSettings() { return AppSettings{}; }

Result<AppSettings> LoadAppSettings() {
  auto path = SettingsPath();
  if (!path) return DefaultAppSettings();
  auto stored = ReadStored(*path);
  if (!stored) return Fail(stored.error());
  return std::move(stored->settings);
}

std::string AppSettingsToJSON(const AppSettings& s) { return EncodeSettings(s); }

Result<AppSettings> AppSettingsFromJSON(std::string_view text) { return DecodeSettings(text); }

std::mutex& AppSettingsMu() {
  static std::mutex mu;
  return mu;
}

Result<void> SaveAppSettings(AppSettings* s) {
  if (s == nullptr) return Fail("settings must not be nil");
  auto [mode, ok] = NormalizeMode(s->appMode);
  if (!ok) return Fail(Errorf("invalid appMode: %q", s->appMode));
  s->appMode = mode.String();
  s->authIssuer = auth::NormalizeIssuer(s->authIssuer);

  auto path = SettingsPath();
  if (path) {
    auto stored = ReadStored(*path);
    std::optional<Error> unknown;
    if (!stored) unknown = stored.error();
    else if (stored->unreadable) unknown = *stored->unreadable;
    if (unknown) {
      // Whatever the damaged file held, a record that holds the lock itself
      // cannot lift it; any other could.
      if (!IsModeLocked(s)) {
        return Fail(Errorf("cannot change app mode while stored app settings cannot be read: %w", *unknown));
      }
    } else if (IsModeLocked(&stored->settings)) {
      if (s->appMode != ModeEndUser.String()) {
        return Fail(Error("cannot change app mode while white-label lock is active", ErrModeLocked()));
      }
      if (TrimSpace(s->lockedHubUrl).empty()) s->lockedHubUrl = stored->settings.lockedHubUrl;
    }
  }

  if (!path) return Fail(path.error());
  if (auto made = MkdirAll(ParentDir(*path), kDirMode); !made) {
    return Fail(Errorf("failed to create settings directory: %w", made.error()));
  }
  s->schemaVersion = kSchemaVersion;

  AppSettings sealed = *s;
  if (auto enc = EncryptSecrets(sealed); !enc) return Fail(enc.error());
  const std::string data = EncodeSettings(sealed);
  if (auto w = atomicfile::WriteWithBak(*path, data, kFileMode, Usable); !w) {
    return Fail(Errorf("failed to write app settings: %w", w.error()));
  }
  return {};
}

SchemaVersionInfo SchemaVersionOnDisk() {
  auto path = SettingsPath();
  if (!path) return {0, false, path.error()};
  auto data = ReadFile(*path);
  if (!data) {
    if (data.error().Is(ErrNotExist())) return {0, false, std::nullopt};
    return {0, false, data.error()};
  }
  auto doc = json::Unmarshal(*data);
  if (!doc) return {0, true, doc.error()};
  int64_t version = 0;
  Decoder d;
  d.Object(*doc, "app settings", "AppSettings", [&](const std::string& k, const Json& v) {
    if (k == "schemaVersion") d.Int(v, k, version);
  });
  if (!d.ok()) return {0, true, d.error()};
  return {version, true, std::nullopt};
}

Result<bool> PersistSchemaMigration() {
  SchemaVersionInfo info = SchemaVersionOnDisk();
  if (info.err) return Fail(*info.err);
  if (!info.exists || info.version >= kSchemaVersion) return false;
  auto s = LoadAppSettings();
  if (!s) return Fail(s.error());
  if (auto saved = SaveAppSettings(&*s); !saved) return Fail(saved.error());
  return true;
}

// --- mode methods ---------------------------------------------------------------

Result<std::string> StoredAppMode() {
  auto s = LoadAppSettings();
  if (!s) return Fail(Errorf("load app settings: %w", s.error()));
  return s->appMode;
}

Result<void> ChangeAppMode(std::string_view requested) {
  const std::string target(TrimSpace(ToLower(requested)));
  if (target != "enduser" && target != "enterprise" && target != "personal" && target != "reseller") {
    return Fail(Errorf("invalid mode %q (allowed: personal, reseller, enduser)", requested));
  }
  auto s = LoadForModeChange();
  if (!s) return Fail(Errorf("load app settings: %w", s.error()));
  if (auto allowed = CanTransition(s->appMode, target, IsModeLocked(&*s)); !allowed) return Fail(allowed.error());
  s->appMode = target;
  if (auto saved = SaveAppSettings(&*s); !saved) return Fail(Errorf("save app settings: %w", saved.error()));
  return {};
}

Result<bool> StoredModeLocked() {
  auto s = LoadAppSettings();
  if (!s) return Fail(Errorf("load app settings: %w", s.error()));
  return IsModeLocked(&*s);
}

}  // namespace deck::appconfig
