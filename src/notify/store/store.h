// The notification settings file notify.json: the master switch, the three
// remote channels, the desktop toasts and the session rules. Credentials are
// sealed in the file and plain in memory.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "notify/desktop/config.h"
#include "notify/feishu/feishu.h"
#include "notify/rules/rules.h"
#include "notify/slack/slack.h"
#include "notify/telegram/telegram.h"

namespace deck::notify::store {

inline constexpr const char* kFileName = "notify.json";
// What the page gets in place of a stored credential, and sends back to keep it.
inline constexpr const char* kKeepMarker = "••••••••";

struct RulesPersist {
  int64_t StuckAfterSec = 60;
  int64_t StuckEscalateSec = 300;
  int64_t IdleAfterSec = 300;
  bool NotifyStuck = true;
  bool NotifyDone = true;

  rules::Config ToRulesConfig() const;
};

struct AppConfig {
  bool Enabled = false;
  feishu::Config Feishu;
  telegram::Config Telegram;
  slack::Config Slack;
  desktop::Config Desktop = desktop::DefaultConfig();
  RulesPersist Rules;
};

AppConfig DefaultAppConfig();

// The file's form with plain credentials (sealing is Save's work).
nlohmann::ordered_json ToJSON(const AppConfig& c);
// Reads onto `base`: absent keys keep its values; a value of the wrong type fails.
Result<AppConfig> FromJSON(const nlohmann::ordered_json& j, AppConfig base);

Result<AppConfig> Load(const std::string& dir);
Result<void> Save(const std::string& dir, const AppConfig& c);

// The four credentials replaced by the keep marker where they are set.
AppConfig Masked(AppConfig c);
// Each credential given as the keep marker takes the stored value back.
AppConfig Unmasked(AppConfig given, const AppConfig& stored);

}  // namespace deck::notify::store
