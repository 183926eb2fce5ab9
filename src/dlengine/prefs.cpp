#include "dlengine/prefs.h"

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"

namespace deck::dlengine {

Prefs loadPrefs(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return {};
  auto j = nlohmann::ordered_json::parse(*data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto flag = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
  };
  // A value of the wrong type does not decode as a whole.
  for (const char* key : {"followDeckProxy", "notifyDone", "notifyFailed", "notifyApproval", "clipboardWatch",
                          "mcpAllowRss", "mcpAllowDeleteFiles"}) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_boolean() && !it->is_null()) return {};
  }
  if (auto it = j.find("startMode"); it != j.end() && !it->is_string() && !it->is_null()) return {};
  Prefs p;
  p.StartMode = text("startMode");
  p.FollowDeckProxy = flag("followDeckProxy");
  p.NotifyDone = flag("notifyDone");
  p.NotifyFailed = flag("notifyFailed");
  p.NotifyApproval = flag("notifyApproval");
  p.ClipboardWatch = flag("clipboardWatch");
  p.McpAllowRss = flag("mcpAllowRss");
  p.McpAllowDeleteFiles = flag("mcpAllowDeleteFiles");
  if (p.StartMode != "lazy" && p.StartMode != "always") p.StartMode = "lazy";
  return p;
}

Result<void> savePrefs(const std::string& path, const Prefs& p) {
  nlohmann::ordered_json j;
  j["startMode"] = p.StartMode;
  j["followDeckProxy"] = p.FollowDeckProxy;
  j["notifyDone"] = p.NotifyDone;
  j["notifyFailed"] = p.NotifyFailed;
  j["notifyApproval"] = p.NotifyApproval;
  j["clipboardWatch"] = p.ClipboardWatch;
  j["mcpAllowRss"] = p.McpAllowRss;
  j["mcpAllowDeleteFiles"] = p.McpAllowDeleteFiles;
  return atomicfile::WriteFile(path, j.dump(2), 0644);
}

}  // namespace deck::dlengine
