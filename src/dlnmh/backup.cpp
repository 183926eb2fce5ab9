#include <unistd.h>

#include <cerrno>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "dlnmh/dlnmh.h"

namespace deck::dlnmh {

namespace {

nlohmann::ordered_json fileJSON(const BackupFile& f) {
  nlohmann::ordered_json j;
  j["path"] = f.Path;
  j["existed"] = f.Existed;
  j["content"] = f.Content;
  j["writtenSha256"] = f.WrittenSHA256;
  return j;
}

BackupFile fileOf(const nlohmann::json& j) {
  BackupFile f;
  if (!j.is_object()) return f;
  f.Path = j.value("path", "");
  f.Existed = j.value("existed", false);
  f.Content = j.value("content", "");
  f.WrittenSHA256 = j.value("writtenSha256", "");
  return f;
}

// The HTML-sensitive characters escaped as a web-safe JSON encoder writes
// them; they only ever stand inside strings, so a plain replacement is exact.
std::string escapeHTML(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<Backup> loadBackup(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  try {
    Backup b;
    b.Version = j.value("version", 0);
    b.Enabled = j.value("enabled", false);
    b.Pipe = j.value("pipe", "");
    b.AppliedAt = j.value("appliedAt", "");
    b.Relay = j.value("relay", "");
    if (j.contains("sidecar")) b.Sidecar = fileOf(j["sidecar"]);
    if (j.contains("keys") && j["keys"].is_array()) {
      for (const auto& k : j["keys"]) {
        BackupKey key;
        key.Browser = k.value("browser", "");
        key.Path = k.value("path", "");
        key.KeyExisted = k.value("keyExisted", false);
        key.ValueExisted = k.value("valueExisted", false);
        key.Value = k.value("value", "");
        key.ExpandSZ = k.value("expandSz", false);
        key.Written = k.value("written", "");
        key.CreatedParents = k.value("createdParents", std::vector<std::string>{});
        b.Keys.push_back(std::move(key));
      }
    }
    if (j.contains("files") && j["files"].is_array())
      for (const auto& f : j["files"]) b.Files.push_back(fileOf(f));
    return b;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // a field of the wrong type: the backup counts as absent
  }
}

Result<void> saveBackup(const std::string& path, Backup b) {
  b.Version = 1;
  nlohmann::ordered_json j;
  j["version"] = b.Version;
  j["enabled"] = b.Enabled;
  j["pipe"] = b.Pipe;
  j["appliedAt"] = b.AppliedAt;
  j["relay"] = b.Relay;
  j["sidecar"] = fileJSON(b.Sidecar);
  j["keys"] = nlohmann::ordered_json::array();
  for (const auto& k : b.Keys) {
    nlohmann::ordered_json e;
    e["browser"] = k.Browser;
    e["path"] = k.Path;
    e["keyExisted"] = k.KeyExisted;
    e["valueExisted"] = k.ValueExisted;
    e["value"] = k.Value;
    e["expandSz"] = k.ExpandSZ;
    e["written"] = k.Written;
    if (!k.CreatedParents.empty()) e["createdParents"] = k.CreatedParents;
    j["keys"].push_back(std::move(e));
  }
  j["files"] = nlohmann::ordered_json::array();
  for (const auto& f : b.Files) j["files"].push_back(fileJSON(f));
  const std::string text = escapeHTML(j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  if (auto r = MkdirAll(ParentDir(path), 0700); !r) return r;
  return atomicfile::WriteFile(path, text, 0600);
}

Result<void> removeBackup(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError("dlnmh: remove " + path, errno));
  return {};
}

}  // namespace deck::dlnmh
