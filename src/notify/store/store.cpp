/*
 * Keeps the notification settings as one JSON file whose credentials are sealed on disk and plain
 * in memory. Load reads the file over the defaults and opens the sealed fields; Save seals a copy
 * and replaces the file through a temporary one. Masked and Unmasked form a round trip for showing
 * the settings: set credentials leave as a marker, and a marker coming back is exchanged for the
 * stored value. Unmasked therefore has to run before Save, which would seal a marker like any
 * other text.
 */
#include "notify/store/store.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fmt.h"
#include "secretbox/secretbox.h"

namespace deck::notify::store {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono;

// Zero or negative seconds leave the rule's own default: -5 for StuckAfterSec still gives 60 s.
rules::Config RulesPersist::ToRulesConfig() const {
  rules::Config c;
  if (StuckAfterSec > 0) c.StuckAfter = seconds(StuckAfterSec);
  if (StuckEscalateSec > 0) c.StuckEscalate = seconds(StuckEscalateSec);
  if (IdleAfterSec > 0) c.IdleAfter = seconds(IdleAfterSec);
  c.NotifyStuck = NotifyStuck;
  c.NotifyDone = NotifyDone;
  return c;
}

AppConfig DefaultAppConfig() { return AppConfig{}; }

// Writes credentials exactly as they stand in c; sealing or masking must happen before. Some
// optional fields are left out when empty or off.
Json ToJSON(const AppConfig& c) {
  Json feishu{{"webhookUrl", c.Feishu.WebhookURL}};
  if (!c.Feishu.Secret.empty()) feishu["secret"] = c.Feishu.Secret;
  Json telegram{{"botToken", c.Telegram.BotToken}, {"chatId", c.Telegram.ChatID}};
  if (!c.Telegram.APIBaseURL.empty()) telegram["apiBaseUrl"] = c.Telegram.APIBaseURL;
  if (c.Telegram.EnableApproval) telegram["enableApproval"] = true;
  Json rules{{"stuckAfterSec", c.Rules.StuckAfterSec},
             {"stuckEscalateSec", c.Rules.StuckEscalateSec},
             {"idleAfterSec", c.Rules.IdleAfterSec},
             {"notifyStuck", c.Rules.NotifyStuck},
             {"notifyDone", c.Rules.NotifyDone}};
  return Json{{"enabled", c.Enabled},
              {"feishu", feishu},
              {"telegram", telegram},
              {"slack", Json{{"webhookUrl", c.Slack.WebhookURL}}},
              {"desktop", c.Desktop.MarshalJSON()},
              {"rules", rules}};
}

namespace {

// A missing or null key leaves out as it was. A value of the wrong type throws, which FromJSON
// turns into an error.
template <class T>
void read(const Json& obj, const char* key, T& out) {
  if (!obj.contains(key) || obj.at(key).is_null()) return;
  out = obj.at(key).get<T>();
}

// Null counts as absent; anything else that is not an object throws.
const Json* section(const Json& j, const char* key) {
  if (!j.contains(key) || j.at(key).is_null()) return nullptr;
  if (!j.at(key).is_object()) throw std::runtime_error(Sprintf("%s: not an object", key));
  return &j.at(key);
}

}  // namespace

// Lays the JSON over c, so keys that are left out keep the values passed in. c is a copy, and a
// failure halfway changes nothing for the caller.
Result<AppConfig> FromJSON(const Json& j, AppConfig c) {
  if (!j.is_object()) return Fail("not a JSON object");
  try {
    read(j, "enabled", c.Enabled);
    if (const Json* f = section(j, "feishu")) {
      read(*f, "webhookUrl", c.Feishu.WebhookURL);
      read(*f, "secret", c.Feishu.Secret);
    }
    if (const Json* t = section(j, "telegram")) {
      read(*t, "botToken", c.Telegram.BotToken);
      read(*t, "chatId", c.Telegram.ChatID);
      read(*t, "apiBaseUrl", c.Telegram.APIBaseURL);
      read(*t, "enableApproval", c.Telegram.EnableApproval);
    }
    if (const Json* s = section(j, "slack")) read(*s, "webhookUrl", c.Slack.WebhookURL);
    if (const Json* d = section(j, "desktop")) {
      auto desk = desktop::ConfigFromJSON(*d, c.Desktop);
      if (!desk) return Fail(desk.error());
      c.Desktop = *desk;
    }
    if (const Json* r = section(j, "rules")) {
      read(*r, "stuckAfterSec", c.Rules.StuckAfterSec);
      read(*r, "stuckEscalateSec", c.Rules.StuckEscalateSec);
      read(*r, "idleAfterSec", c.Rules.IdleAfterSec);
      read(*r, "notifyStuck", c.Rules.NotifyStuck);
      read(*r, "notifyDone", c.Rules.NotifyDone);
    }
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  return c;
}

namespace {

// The four sealed fields, by the name a warning gives them.
template <class F>
void eachCredential(AppConfig& c, F&& f) {
  // The order matters to Unmasked, which pairs the fields of two configs by position.
  f("telegram.botToken", c.Telegram.BotToken);
  f("feishu.webhookUrl", c.Feishu.WebhookURL);
  f("feishu.secret", c.Feishu.Secret);
  f("slack.webhookUrl", c.Slack.WebhookURL);
}

// Lets one Save run at a time within the process; they all share one temporary file name.
std::mutex saveMu;

Result<std::string> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // Tells a missing file from one that exists but cannot be opened.
    if (!fs::exists(p, ec)) return Fail(Error("not exist"));
    return Fail(Error(Sprintf("open %s: permission denied or unreadable", p.string())));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Result<AppConfig> Load(const std::string& dir) {
  fs::path p = fs::path(dir) / kFileName;
  std::error_code ec;
  // No file yet is a normal start, not an error.
  if (!fs::exists(p, ec)) return DefaultAppConfig();
  auto text = readFile(p);
  if (!text) return Fail(Errorf("read notify config: %w", text.error()));
  // With exceptions off, bad text comes back as a discarded value.
  auto j = Json::parse(*text, nullptr, false);
  if (j.is_discarded()) return Fail(Errorf("corrupt notify config: %s", "invalid JSON"));
  // Keys the file leaves out keep their defaults (both rule notices on among them).
  AppConfig base = DefaultAppConfig();
  auto c = FromJSON(j, base);
  if (!c) return Fail(Errorf("corrupt notify config: %w", c.error()));
  c->Desktop = c->Desktop.Normalized();
  eachCredential(*c, [](const char* name, std::string& v) {
    if (v.empty()) return;
    auto opened = secretbox::Open(v);
    if (opened) {
      v = *opened;
    } else if (!opened.error().Is(secretbox::ErrNotSealed())) {
      std::fprintf(stderr, "notify: %s cannot be opened, cleared: %s\n", name, opened.error().what());
      v.clear();
    }
  });
  // A zero in the file is replaced here so that callers see the limit in force; negative values
  // stay and are handled by ToRulesConfig.
  if (c->Rules.StuckAfterSec == 0) c->Rules.StuckAfterSec = 60;
  if (c->Rules.StuckEscalateSec == 0) c->Rules.StuckEscalateSec = 300;
  if (c->Rules.IdleAfterSec == 0) c->Rules.IdleAfterSec = 300;
  return c;
}

Result<void> Save(const std::string& dir, const AppConfig& given) {
  std::lock_guard lock(saveMu);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(Errorf("create %s: %s", dir, ec.message()));
  ::chmod(dir.c_str(), 0755);
  // Sealing works on a copy, so the caller's config keeps its plain values.
  AppConfig c = given;
  std::optional<Error> sealErr;
  eachCredential(c, [&](const char*, std::string& v) {
    if (v.empty() || sealErr) return;
    auto s = secretbox::Seal(v);
    if (!s) {
      sealErr = s.error();
      return;
    }
    v = *s;
  });
  // Returns before any file is written; the settings on disk stay as they were.
  if (sealErr) return Fail(*sealErr);

  fs::path p = fs::path(dir) / kFileName;
  // A file that does not parse may still hold what the user typed: kept aside, not overwritten.
  if (fs::exists(p, ec)) {
    auto text = readFile(p);
    if (text && Json::parse(*text, nullptr, false).is_discarded()) {
      // The nanosecond stamp keeps earlier copies from being overwritten.
      std::string stamp = std::to_string(Now().UnixNano());
      fs::path aside = fs::path(dir) / (std::string(kFileName) + ".corrupt-" + stamp);
      fs::copy_file(p, aside, fs::copy_options::overwrite_existing, ec);
      // Without the copy the save stops, so the damaged file is still in place.
      if (ec) return Fail(Errorf("keep damaged notify config: %s", ec.message()));
      ::chmod(aside.c_str(), 0600);
    }
  }

  // The replace handler substitutes invalid UTF-8, where the default one would throw.
  std::string data = ToJSON(c).dump(2, ' ', false, Json::error_handler_t::replace);
  // In the same directory as the target, so the rename stays on one file system and swaps the file
  // in a single step.
  fs::path tmp = fs::path(dir) / (std::string(kFileName) + ".tmp");
  {
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return Fail(Errorf("write %s: cannot create", tmp.string()));
    ::fchmod(fileno(f), 0600);
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // The call stands before ok in each of these lines, so it runs even after an earlier failure,
    // and fclose is reached in any case. The order counts too: fflush hands the data to the
    // kernel, and only then can fsync push it to disk.
    ok = std::fflush(f) == 0 && ok;
    ok = ::fsync(fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
      fs::remove(tmp, ec);
      return Fail(Errorf("write %s: failed", tmp.string()));
    }
  }
  fs::rename(tmp, p, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return Fail(Errorf("rename %s: %s", p.string(), ec.message()));
  }
  return {};
}

AppConfig Masked(AppConfig c) {
  eachCredential(c, [](const char*, std::string& v) {
    // An empty field stays empty, so unset can still be told from set.
    if (!v.empty()) v = kKeepMarker;
  });
  return c;
}

// Only the exact marker brings back the stored value; any other text replaces it, and an empty one
// clears it.
AppConfig Unmasked(AppConfig given, const AppConfig& stored) {
  AppConfig copy = stored;
  std::vector<std::string> kept;
  eachCredential(copy, [&](const char*, std::string& v) { kept.push_back(v); });
  size_t i = 0;
  eachCredential(given, [&](const char*, std::string& v) {
    if (v == kKeepMarker) v = kept[i];
    // Counted for every field, replaced or not. A marker in feishu.secret, the third field, meets
    // i = 2 and takes kept[2], the stored secret.
    ++i;
  });
  return given;
}

}  // namespace deck::notify::store
