// The application-wide settings file app-settings.json: interface choices,
// app mode and delivery lane, white-label branding and lock, the reseller's
// hub, sign-in overrides, telemetry export, package mirrors and window
// behaviour.
//
// Nothing is cached: every load reads the disk, and a feature that wants a
// change loads, changes and saves (holding its own lock if it needs one). The
// file is saved with a last-good copy; a damaged file is read through that
// copy, and while neither can be read the mode cannot change, so the
// white-label lock never lapses because of damage.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appconfig/mode.h"
#include "base/error.h"
#include "base/time.h"

namespace deck::appconfig {

inline constexpr std::string_view kSettingsFileName = "app-settings.json";
inline constexpr int kSchemaVersion = 1;

// The reseller's own hub. adminToken is plain text in memory and sealed on disk.
struct ResellerConfig {
  std::string hubUrl;
  std::string adminToken;
  std::string tenantSlug;
  std::string displayName;

  friend bool operator==(const ResellerConfig&, const ResellerConfig&) = default;
};

// Export of traces and metrics; the exporter runs only when enabled with an endpoint.
struct ObservabilityConfig {
  bool enabled = false;
  std::string endpoint;
  std::string protocol;
  std::map<std::string, std::string> headers;

  friend bool operator==(const ObservabilityConfig&, const ObservabilityConfig&) = default;
};

// Which mirror values the program (or the user through it) filled in.
struct MirrorAutoState {
  std::string source;     // "manual" or "auto"
  std::string appliedAt;  // RFC 3339
  std::string reason;
  bool setNpm = false;
  bool setNode = false;
  bool setBun = false;
  bool acknowledged = false;  // the user dismissed the notice about the change

  friend bool operator==(const MirrorAutoState&, const MirrorAutoState&) = default;
};

// The file's top-level object; members are declared in the file's key order
// and named by their keys.
struct AppSettings {
  int64_t schemaVersion = kSchemaVersion;
  std::string theme = "dark";
  std::string language = "zh";
  bool autoUpdate = true;
  int64_t editorFontSize = 13;
  std::string startupPage = "home";
  bool onboardingCompleted = false;
  bool featureTourSeen = false;
  std::string appMode;
  std::string userLevel = "beginner";
  std::string deliveryLane;
  std::string lockedHubUrl;
  std::string brandName;
  std::string brandLogoBase64;
  std::string brandPrimaryColor;
  std::string brandSupportContact;
  ResellerConfig reseller;
  std::string authClientId;
  std::string authIssuer;
  std::string authPlatformUrl;
  ObservabilityConfig observability;
  std::string npmRegistry;
  std::string nodeDistMirror;
  std::string bunDistMirror;
  // Where the user is sent to install Git by hand; empty: Git's own download page.
  std::string gitDownloadUrl;
  bool disableInstallChain = false;
  std::optional<MirrorAutoState> mirrorAuto;
  bool mirrorAutoOptOut = false;
  bool manifestOnlyInstalls = false;
  bool startMinimized = true;
  bool closeToTray = false;

  friend bool operator==(const AppSettings&, const AppSettings&) = default;

  // Fills each flagged mirror field that is empty (npm, then Node.js, then
  // Bun) and records it in mirrorAuto; returns the names filled ("npm",
  // "node", "bun"). A field with a value is never overwritten. Does not save.
  std::vector<std::string> ApplyCNMirrors(bool set_npm, bool set_node, bool set_bun, std::string_view source,
                                          std::string_view reason, const Time& now);
  // Clears the fields mirrorAuto filled that still hold the mirror value,
  // drops mirrorAuto and opts out of automatic enabling; returns the names
  // cleared. Does not save.
  std::vector<std::string> UndoCNMirrors();
  bool MirrorsActive() const;

  // Both the reseller's hub address and admin token are set (after trimming).
  bool HasHubAdmin() const;
  // The chosen lane, else the one the mode and hub imply, else "".
  DeliveryLane EffectiveDeliveryLane() const;
};

// The mirror values (a public npm mirror serving mainland China).
// KAVRA_CN_MIRROR_URL replaces the mirror's origin in all three.
std::string CNMirrorOrigin();
std::string CNNpmRegistry();
std::string CNNodeMirror();
std::string CNBunMirror();

// <roaming app-data>/kavra-deck/app-settings.json. Fails only when the home
// folder cannot be determined (asked even when APPDATA is set).
Result<std::string> SettingsPath();

AppSettings DefaultAppSettings();

// A fresh record read from disk and normalised (font size clamped, mode and
// user level checked, issuer normalised, admin token opened). A missing or
// unlocatable file gives the defaults; a damaged one its last-good copy, or
// the defaults with a warning on stderr when that is unusable too. Fails only
// when the file exists and cannot be read.
Result<AppSettings> LoadAppSettings();

// Normalises *s in place (mode, issuer, a carried-over hub lock, schema 1)
// and writes it with the admin token sealed, keeping a last-good copy.
// Refuses, writing nothing, an invalid mode, a mode change under the
// white-label lock, and, while the stored file cannot be read, any save that
// does not itself hold the lock (mode "enduser" with a hub address).
Result<void> SaveAppSettings(AppSettings* s);

// The record in the file's JSON form with plain (unsealed) values, and back
// (the file's decoding rules: unknown keys ignored, wrong types refused).
std::string AppSettingsToJSON(const AppSettings& s);
Result<AppSettings> AppSettingsFromJSON(std::string_view text);

// Held by every front-end call that reads, changes and saves the settings
// (the mirror switches, the settings page), so one does not undo another.
std::mutex& AppSettingsMu();

// schemaVersion as stored. Missing file: {0, false}; unreadable file: the
// read error; content that is not a settings object: {0, true} and the
// parse error.
struct SchemaVersionInfo {
  int64_t version = 0;
  bool exists = false;
  std::optional<Error> err;
};
SchemaVersionInfo SchemaVersionOnDisk();

// Rewrites a stored file whose schema is missing or below 1; true when it did.
Result<bool> PersistSchemaMigration();

// What the application's mode methods call (GetAppMode, SetAppMode,
// IsModeLocked); errors carry their "load app settings: " / "save app
// settings: " prefixes already.
//
// The stored mode, possibly empty.
Result<std::string> StoredAppMode();
// Stores a requested mode (trimmed, any case; legacy names refused) when the
// white-label lock allows it.
Result<void> ChangeAppMode(std::string_view requested);
// The white-label lock of the stored settings.
Result<bool> StoredModeLocked();

}  // namespace deck::appconfig
