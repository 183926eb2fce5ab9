// The front-end methods for files handed to the engine (torrents, plugin
// packages), the engine's access key, the download summary and the engine's
// logs (the live view and the export).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "bind/bind.h"
#include "dlengine/manager.h"
#include "dlengine/watcher.h"

namespace deck::dlengine {
void to_json(nlohmann::ordered_json& j, const Summary& s);
}  // namespace deck::dlengine

namespace deck::bind {
template <>
struct TsRecord<dlengine::Summary> {
  static constexpr std::string_view kName = "DlDownloadSummary";
  static std::string Declaration();
};
}  // namespace deck::bind

namespace deck::app {

Result<std::vector<std::string>> DlPickTorrentFiles();
Result<std::string> DlUploadBlob(const std::string& kind, const std::string& path);
Result<std::string> DlPickPluginFile();
Result<void> DlCopyAccessKey();
Result<dlengine::Status> DlRotateAccessKey();
// All zeros in the end-user mode, never an error.
Result<dlengine::Summary> DlSummary();
// The last n (1..500) lines of the engine's log, masked.
Result<std::vector<std::string>> DlEngineLogTail(int n);
// Asks where to save, then exports; the path written ("" when cancelled).
Result<std::string> DlExportLogs();

Result<void> RegisterDownloadBlobBindings(bind::BindingTable& table);

}  // namespace deck::app
