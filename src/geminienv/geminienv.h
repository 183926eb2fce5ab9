// Pointing Gemini CLI at the local gateway and back: the base address and a
// connected-app token in its .env (edited line by line), API-key sign-in in
// its settings.json (a plain JSON object written back whole, sorted), and a
// value-level first-connect backup so that a disconnect puts back exactly
// what the program wrote and leaves alone what the user changed since.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/files.h"

namespace deck::geminienv {

inline constexpr std::string_view kBaseURLVar = "GOOGLE_GEMINI_BASE_URL";
inline constexpr std::string_view kAPIKeyVar = "GEMINI_API_KEY";
inline constexpr std::string_view kSelectedType = "gemini-api-key";

// Wrapped by every refusal to rewrite a settings.json that is not one plain
// JSON object.
const Error& ErrSettingsNotPlainJSON();

std::string EnvPath(std::string_view home);
std::string SettingsPath(std::string_view home);
std::string BackupPath(std::string_view home);

struct ConnectResult {
  std::string envPath, settingsPath, backupPath, baseUrl;
  bool firstConnect = false;
  std::vector<std::string> warnings;
};

struct DisconnectResult {
  bool hadBackup = false;
  std::vector<std::string> reverted;
  std::vector<std::string> kept;
};

struct Connection {
  std::string baseURL;
  bool hasKey = false;
  std::string selectedType;
  bool connected = false;
};

struct LegacyFix {
  std::string settingsPath, envPath;
  std::string SettingsBefore, SettingsAfter;
  bool SettingsExists = false;
  std::string EnvBefore, EnvAfter;
  bool EnvExists = false;
  std::vector<std::string> changes, notes;
};

nlohmann::ordered_json ToJSON(const ConnectResult& r);
nlohmann::ordered_json ToJSON(const DisconnectResult& r);
nlohmann::ordered_json ToJSON(const LegacyFix& f);

Result<ConnectResult> Connect(std::string_view home, std::string_view base_url, std::string_view token,
                              const EnvLookup& lookup);
Result<DisconnectResult> Disconnect(std::string_view home);
Connection ReadConnection(std::string_view home);
// A null lookup skips the process-environment checks.
std::vector<std::string> Warnings(std::string_view home, const EnvLookup& lookup);
bool SameOrigin(std::string_view a, std::string_view b);
Result<LegacyFix> PlanLegacySettingsFix(std::string_view home);

// Sets model.name in settings.json (a model that is not an object becomes
// one), refusing a file that is not one plain JSON object; number literals
// and the other members stay as they were.
Result<void> SetModelName(std::string_view home, std::string_view model);

// Why the preview would refuse the file: empty when settings.json is one
// plain JSON object (or missing or blank). No byte-order mark is skipped and
// no text may follow the object.
std::string SettingsParseProblem(std::string_view home);

}  // namespace deck::geminienv
