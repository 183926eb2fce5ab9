#include <chrono>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/downloads/blobs.h"
#include "app/downloads/register.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/time.h"
#include "dlengine/blobs.h"
#include "dlengine/errors.h"
#include "dlengine/logs.h"
#include "uiruntime/uiruntime.h"

namespace deck::dlengine {
void to_json(nlohmann::ordered_json& j, const Summary& s) { j = s.ToJSON(); }
}  // namespace deck::dlengine

namespace deck::bind {
std::string TsRecord<dlengine::Summary>::Declaration() {
  return "export interface DlDownloadSummary {\n  active: number\n  queued: number\n  speedBps: number\n"
         "  pendingCaptures: number\n}\n";
}
}  // namespace deck::bind

namespace deck::app {

namespace {


uiruntime::OpenDialogOptions pickerFor(std::string_view kind) {
  const dlengine::BlobKind* k = dlengine::FindBlobKind(kind);
  uiruntime::OpenDialogOptions o;
  o.title = std::string(k->pickerTitle);
  o.filters = {{std::string(k->filterName), std::string(k->filterPattern)}};
  return o;
}

Error dialogError(const Error& cause) { return dlengine::MakeError(dlengine::kKindDialog, "无法打开文件选择窗口", cause); }

}  // namespace

Result<std::vector<std::string>> DlPickTorrentFiles() {
  if (dlLocked()) return Fail(dlLockError());
  App* app = ActiveApp();
  if (!app) return std::vector<std::string>();
  auto paths = uiruntime::OpenMultipleFilesDialog(app->Context(), pickerFor("torrents"));
  if (!paths) return Fail(dialogError(paths.error()));
  return std::move(*paths);
}

Result<std::string> DlPickPluginFile() {
  if (dlLocked()) return Fail(dlLockError());
  App* app = ActiveApp();
  if (!app) return std::string();
  auto path = uiruntime::OpenFileDialog(app->Context(), pickerFor("plugins"));
  if (!path) return Fail(dialogError(path.error()));
  return std::string(TrimSpace(*path));
}

Result<std::string> DlUploadBlob(const std::string& kind, const std::string& path) {
  if (dlLocked()) return Fail(dlLockError());
  auto* m = dlManager();
  if (!m) return Fail(dlNoEngineError());
  return m->UploadBlobFile(ActiveAppContext().WithTimeout(std::chrono::seconds(60)), kind, path);
}

Result<void> DlCopyAccessKey() {
  if (dlLocked()) return Fail(dlLockError());
  auto* m = dlManager();
  if (!m) return Fail(dlNoEngineError());
  return m->CopyAccessKey([](const std::string& key) -> Result<void> {
    App* app = ActiveApp();
    if (!app) return Fail(dlengine::MakeError(dlengine::kKindDialog, "无法写入剪贴板"));
    if (auto r = uiruntime::ClipboardSetText(app->Context(), key); !r) {
      return Fail(dlengine::MakeError(dlengine::kKindDialog, "无法写入剪贴板", r.error()));
    }
    return {};
  });
}

Result<dlengine::Status> DlRotateAccessKey() {
  if (dlLocked()) return Fail(dlLockError());
  auto* m = dlManager();
  if (!m) return Fail(dlNoEngineError());
  return m->RotateAccessKey(ActiveAppContext());
}

Result<dlengine::Summary> DlSummary() {
  // The tray and the page read it in every mode; the end-user mode has no downloads.
  if (dlLocked()) return dlengine::Summary{};
  auto w = downloadWatcher();
  return w ? w->Summary() : dlengine::Summary{};
}

Result<std::vector<std::string>> DlEngineLogTail(int n) {
  if (dlLocked()) return Fail(dlLockError());
  auto* m = dlManager();
  if (!m) return std::vector<std::string>();
  return m->EngineLogTail(n);
}

Result<std::string> DlExportLogs() {
  if (dlLocked()) return Fail(dlLockError());
  auto* m = dlManager();
  if (!m) return Fail(dlNoEngineError());
  uiruntime::SaveDialogOptions o;
  o.title = "导出下载引擎日志";
  o.default_filename = Sprintf("kavra-deck-download-logs-%s.zip", StampLocal(Now()));
  o.filters = {{"压缩包 (*.zip)", "*.zip"}};
  App* app = ActiveApp();
  auto answer = uiruntime::SaveFileDialog(app ? app->Context() : uiruntime::Context{}, o);
  if (!answer) return Fail(dlengine::MakeError(dlengine::kKindDialog, "无法打开保存窗口", answer.error()));
  if (TrimSpace(*answer).empty()) return std::string();
  if (auto r = m->ExportLogs(*answer); !r) return Fail(r.error());
  return dlengine::exportPathFor(*answer);
}

Result<void> RegisterDownloadBlobBindings(bind::BindingTable& table) {
  if (auto r = table.Register("DlPickTorrentFiles", [] { return DlPickTorrentFiles(); }); !r) return r;
  if (auto r = table.Register("DlUploadBlob", [](const std::string& k, const std::string& p) { return DlUploadBlob(k, p); },
                              {"kind", "path"});
      !r) {
    return r;
  }
  if (auto r = table.Register("DlRotateAccessKey", [] { return DlRotateAccessKey(); }); !r) return r;
  if (auto r = table.Register("DlSummary", [] { return DlSummary(); }); !r) return r;
  if (auto r = table.Register("DlPickPluginFile", [] { return DlPickPluginFile(); }); !r) return r;
  if (auto r = table.Register("DlCopyAccessKey", [] { return DlCopyAccessKey(); }); !r) return r;
  if (auto r = table.Register("DlEngineLogTail", [](int n) { return DlEngineLogTail(n); }, {"n"}); !r) return r;
  return table.Register("DlExportLogs", [] { return DlExportLogs(); });
}

}  // namespace deck::app
