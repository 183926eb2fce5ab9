#include <sys/random.h>

#include <cstdio>
#include <ctime>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "dlnmh/dlnmh.h"

namespace deck::dlnmh {

std::vector<Target> Targets(std::string_view dir) {
  auto in = [&](std::string_view name) { return dir.empty() ? std::string() : JoinPath(dir, name); };
  const std::string chromium = in("com.ravozizu.nmh.json");
  return {
      {"chrome", "Chrome", "Software\\Google\\Chrome\\NativeMessagingHosts\\com.ravozizu.nmh", chromium, "chromium"},
      {"edge", "Edge", "Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.ravozizu.nmh", chromium, "chromium"},
      {"firefox", "Firefox", "Software\\Mozilla\\NativeMessagingHosts\\com.ravozizu.nmh",
       in("com.ravozizu.nmh.firefox.json"), "firefox"},
      // Debian's own browser reads the chromium manifest from its folder.
      {"chromium", "Chromium", "Software\\Chromium\\NativeMessagingHosts\\com.ravozizu.nmh", chromium, "chromium"},
  };
}

namespace {
std::vector<std::string> stringList(const nlohmann::json& j, const char* key) {
  std::vector<std::string> out;
  if (!j.contains(key) || !j[key].is_array()) return out;
  for (const auto& e : j[key])
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}
std::string stringOf(const nlohmann::json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}
bool contains(const std::vector<std::string>& v, std::string_view s) {
  for (const auto& e : v)
    if (e == s) return true;
  return false;
}
}  // namespace

std::optional<parsedManifest> parseManifest(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  // A key of the wrong type makes the whole manifest unreadable, as a strict decoder would.
  for (const char* k : {"name", "path", "type"})
    if (j.contains(k) && !j[k].is_string() && !j[k].is_null()) return std::nullopt;
  for (const char* k : {"allowed_origins", "allowed_extensions"})
    if (j.contains(k) && !j[k].is_array() && !j[k].is_null()) return std::nullopt;
  parsedManifest m;
  m.Name = stringOf(j, "name");
  m.Path = stringOf(j, "path");
  m.Type = stringOf(j, "type");
  m.AllowedOrigins = stringList(j, "allowed_origins");
  m.AllowedExtensions = stringList(j, "allowed_extensions");
  return m;
}

bool allowsExtensions(const parsedManifest& m, std::string_view kind) {
  if (kind == "firefox") return contains(m.AllowedExtensions, firefoxAddonID);
  return contains(m.AllowedOrigins, kChromiumOrigin1) && contains(m.AllowedOrigins, kChromiumOrigin2);
}

std::string marshalIndent(const nlohmann::ordered_json& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

namespace {
// Both families share the first four keys; only the list that admits the extensions differs.
template <class M>
nlohmann::ordered_json manifestJSON(const M& m, const char* listKey, const std::vector<std::string>& list) {
  nlohmann::ordered_json j;
  j["name"] = m.Name;
  j["description"] = m.Description;
  j["path"] = m.Path;
  j["type"] = m.Type;
  j[listKey] = list;
  return j;
}
}  // namespace

nlohmann::ordered_json toJSON(const chromiumManifest& m) {
  return manifestJSON(m, "allowed_origins", m.AllowedOrigins);
}

nlohmann::ordered_json toJSON(const firefoxManifest& m) {
  return manifestJSON(m, "allowed_extensions", m.AllowedExtensions);
}

std::string manifestFor(const std::string& relayPath, const Target& t) {
  if (t.Kind == "firefox") {
    firefoxManifest m;
    m.Path = relayPath;
    return marshalIndent(toJSON(m));
  }
  chromiumManifest m;
  m.Path = relayPath;
  return marshalIndent(toJSON(m));
}

std::string sidecarText(const std::string& pipe, const std::string& exe) {
  nlohmann::ordered_json j;
  j["pipe"] = pipe;
  j["launch"]["exe"] = exe;
  j["launch"]["args"] = std::vector<std::string>{"--minimized"};
  return marshalIndent(j);
}

std::optional<parsedSidecar> parseSidecar(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  if (j.contains("pipe") && !j["pipe"].is_string() && !j["pipe"].is_null()) return std::nullopt;
  parsedSidecar s;
  s.Pipe = stringOf(j, "pipe");
  if (j.contains("launch")) {
    if (j["launch"].is_object()) {
      s.LaunchExe = stringOf(j["launch"], "exe");
    } else if (!j["launch"].is_null()) {
      return std::nullopt;
    }
  }
  return s;
}

Result<std::string> currentExe() {
  if (auto r = ResolveLinks("/proc/self/exe")) return *r;
  return Fail(Error("dlnmh: cannot find this program's executable"));
}

std::string randomID() {
  unsigned char b[12];
  if (::getrandom(b, sizeof b, 0) == static_cast<ssize_t>(sizeof b)) return HexEncode(std::string_view(reinterpret_cast<char*>(b), sizeof b));
  struct timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm lt{};
  ::localtime_r(&ts.tv_sec, &lt);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d%02d%02d.%09ld", lt.tm_hour, lt.tm_min, lt.tm_sec, ts.tv_nsec);
  return HexEncode(buf);
}

bool samePath(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view p) {
    if (HasPrefix(p, "\\\\?\\")) p.remove_prefix(4);
    return CleanPath(p);
  };
  // Linux file names are case-sensitive: exact after cleaning.
  return norm(a) == norm(b);
}

bool fileExists(const std::string& path) {
  auto st = Stat(path);
  return st && !st->IsDir();
}

bool dirExists(const std::string& path) {
  auto st = Stat(path);
  return st && st->IsDir();
}

Result<void> managedKey(std::string_view key) {
  std::string k = ToLower(Trim(key, "\\"));
  for (const auto& t : Targets("")) {
    const std::string tk = ToLower(t.KeyPath);
    if (k == tk) return {};
    if (k.find('\\') != std::string::npos && HasPrefix(tk, k + "\\")) return {};
  }
  return Fail(Error(Sprintf("dlnmh: refusing to modify unmanaged registry key %s", Quote(key))));
}

std::string digest(std::string_view text) { return Sha256Hex(text); }

std::string wow6432Path(std::string_view key) {
  if (key.size() >= 9 && EqualFold(key.substr(0, 9), "Software\\"))
    return "Software\\WOW6432Node\\" + std::string(key.substr(9));
  return std::string(key);
}

bool isUnder(std::string_view path, std::string_view root) {
  const std::string p = CleanPath(path), r = CleanPath(root);
  if (p == r) return true;
  if (HasPrefix(p, "/") != HasPrefix(r, "/")) return false;  // no relative path between them
  if (r == "/") return true;
  if (r == ".") return !HasPrefix(p, "../") && p != "..";
  return HasPrefix(p, r + "/");
}

}  // namespace deck::dlnmh
