/*
 * Turns the gateway settings from JSON bytes into a Config and back. Loading runs from
 * LoadConfigFile through DecodeConfig, which type-checks the fields, fills in defaults and opens
 * sealed tokens; ReadConfig wraps this and reports dropped tokens on stderr. EncodeConfig goes the
 * other way, sealing a copy's tokens before ToJSON lays out the keys. The front-end pair ToJSON
 * and ConfigFromJSON shares the same field code but neither seals nor opens anything.
 */
#include "gateway/config.h"

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "secretbox/secretbox.h"

namespace deck::gateway {

namespace {

using json = nlohmann::ordered_json;

// Go's decoder: a null leaves the field at zero, a wrong type fails the whole record.
bool GetInt(const json& obj, const char* key, int& out) {
  // An absent key counts as success and leaves out untouched, so the caller's starting value
  // decides what a missing field means. The number is read as 64 bits first: 3000000000 fails the
  // range check instead of being cut down to an int. A float such as 19090.0 is rejected too.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  auto v = it->get<int64_t>();
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

bool GetString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool GetBool(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// A null element succeeds and leaves the entry at its defaults, so "fallbacks":[null] yields one
// empty entry rather than an error.
bool DecodeEntry(const json& j, FallbackEntry& e) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  return GetString(j, "name", e.Name) && GetString(j, "url", e.URL) && GetString(j, "token", e.Token) &&
         GetInt(j, "priority", e.Priority) && GetString(j, "protocol", e.Protocol);
}

// On failure c may already hold the fields read so far; both callers discard it then. Unknown keys
// are ignored.
bool DecodeFields(const json& j, Config& c) {
  if (!j.is_object()) return false;
  if (!GetInt(j, "port", c.Port) || !GetString(j, "upstreamUrl", c.UpstreamURL) ||
      !GetString(j, "userToken", c.UserToken) || !GetBool(j, "autoStart", c.AutoStart) ||
      !GetInt(j, "maxConcurrent", c.MaxConcurrent) || !GetInt(j, "upstreamRetries", c.UpstreamRetries)) {
    return false;
  }
  if (auto it = j.find("fallbacks"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& item : *it) {
      FallbackEntry e;
      if (!DecodeEntry(item, e)) return false;
      c.Fallbacks.push_back(std::move(e));
    }
  }
  return true;
}

// A plain legacy value (or an empty one) is used as it is; one that is
// sealed but cannot be opened is dropped.
std::string Unseal(const std::string& stored, std::vector<Error>& dropped) {
  auto opened = secretbox::Open(stored);
  if (opened) return *opened;
  if (Is(opened.error(), secretbox::ErrNotSealed())) return stored;
  dropped.push_back(opened.error());
  return {};
}


}  // namespace

LoadedConfig DecodeConfig(std::optional<std::string_view> data) {
  LoadedConfig out;
  if (!data) return out;
  // With exceptions off, a syntax error comes back as a discarded value, which has to be tested
  // before the fields are read.
  json j = json::parse(data->begin(), data->end(), nullptr, /*allow_exceptions=*/false);
  Config c;
  // Starting from zero lets an absent key, a null and an explicit 0 all reach the same default
  // further down.
  c.Port = 0;
  c.MaxConcurrent = 0;
  if (j.is_discarded() || !DecodeFields(j, c)) {
    // out.cfg has not been assigned yet, so a single bad field returns the full defaults and none
    // of the fields that did parse.
    out.damage = Error(j.is_discarded() ? "invalid JSON" : "a value of the wrong type");
    return out;
  }
  // Only a port of exactly 0 is replaced, so -5 stays -5, while a concurrency limit of -3 becomes
  // 64.
  if (c.Port == 0) c.Port = kDefaultPort;
  if (c.MaxConcurrent <= 0) c.MaxConcurrent = kDefaultMaxConcurrent;
  // A token that cannot be opened becomes empty and is listed in dropped_tokens; the other
  // settings survive and damage stays unset.
  c.UserToken = Unseal(c.UserToken, out.dropped_tokens);
  for (auto& f : c.Fallbacks) f.Token = Unseal(f.Token, out.dropped_tokens);
  out.cfg = std::move(c);
  return out;
}

LoadedConfig LoadConfigFile(std::string_view path) {
  auto data = ReadFile(path);
  if (!data) {
    // A missing file is a normal first start with defaults and no damage. Any other read error is
    // reported as damage, also with defaults.
    if (Is(data.error(), ErrNotExist())) return DecodeConfig(std::nullopt);
    LoadedConfig out;
    out.damage = data.error();
    return out;
  }
  return DecodeConfig(*data);
}

// Prints one line per dropped token but says nothing about damage; a caller that must tell
// defaults from a damaged file needs LoadConfigFile.
Config ReadConfig(std::string_view data_dir) {
  auto loaded = LoadConfigFile(JoinPath(data_dir, kConfigFileName));
  for (const auto& err : loaded.dropped_tokens) {
    std::fprintf(stderr, "gateway: dropping unreadable stored user token: %s\n", err.what());
  }
  return loaded.cfg;
}

// The ordered JSON type keeps insertion order, so the order of these assignments is the key order
// in the file. Tokens are copied as they stand in cfg: plain for the front-end, sealed when
// EncodeConfig calls this.
json ToJSON(const Config& cfg) {
  json j;
  j["port"] = cfg.Port;
  j["upstreamUrl"] = cfg.UpstreamURL;
  j["userToken"] = cfg.UserToken;
  j["autoStart"] = cfg.AutoStart;
  if (cfg.MaxConcurrent != 0) j["maxConcurrent"] = cfg.MaxConcurrent;
  if (!cfg.Fallbacks.empty()) {
    json list = json::array();
    for (const auto& f : cfg.Fallbacks) {
      json e;
      e["name"] = f.Name;
      e["url"] = f.URL;
      e["token"] = f.Token;
      e["priority"] = f.Priority;
      if (!f.Protocol.empty()) e["protocol"] = f.Protocol;
      list.push_back(std::move(e));
    }
    j["fallbacks"] = std::move(list);
  }
  if (cfg.UpstreamRetries != 0) j["upstreamRetries"] = cfg.UpstreamRetries;
  return j;
}

// Unlike DecodeConfig, this keeps a port or limit of 0 as 0 and takes tokens literally, without
// trying to open them.
Result<Config> ConfigFromJSON(const json& j) {
  Config c;
  c.Port = 0;
  c.MaxConcurrent = 0;
  if (!DecodeFields(j, c)) return Fail(Error("gateway: settings must be an object with fields of the right types"));
  return c;
}

Result<std::string> EncodeConfig(const Config& cfg) {
  // Sealing works on a copy because the caller's record must keep its plain tokens.
  Config copy = cfg;
  auto seal = [](std::string& value) -> Result<void> {
    // An empty token is stored as an empty string, so "no token" stays recognisable in the file.
    if (value.empty()) return {};
    auto sealed = secretbox::Seal(value);
    if (!sealed) return Fail(Errorf("seal user token: %w", sealed.error()));
    value = std::move(*sealed);
    return {};
  };
  if (auto r = seal(copy.UserToken); !r) return Fail(r.error());
  for (auto& f : copy.Fallbacks) {
    if (auto r = seal(f.Token); !r) return Fail(r.error());
  }
  // The replace handler substitutes invalid UTF-8 in a string; the default handler would throw
  // from dump.
  return ToJSON(copy).dump(2, ' ', false, json::error_handler_t::replace);
}

// The negative check comes first, so -1 gives 0 even when rate limited. Otherwise the cap applies
// before the extra try: 9 becomes 5, then 6 when rate limited.
int EffectiveRetries(int configured, bool rate_limited) {
  if (configured < 0) return 0;
  int n = configured == 0 ? 2 : (configured > 5 ? 5 : configured);
  return rate_limited ? n + 1 : n;
}

}  // namespace deck::gateway
