#include <nlohmann/json.hpp>

#include "app/downloads/capture.h"

namespace deck::dlengine {

void to_json(nlohmann::ordered_json& j, const SubmitResult& r) { j = r.ToJSON(); }

// Absent or mistyped members stay empty.
void from_json(const nlohmann::ordered_json& j, SubmitRequest& r) {
  if (!j.is_object()) return;
  if (auto it = j.find("urls"); it != j.end() && it->is_array()) {
    for (const auto& u : *it)
      if (u.is_string()) r.URLs.push_back(u.get<std::string>());
  }
  auto text = [&](const char* k, std::string& out) {
    if (auto it = j.find(k); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  text("fileName", r.FileName);
  text("referer", r.Referer);
  text("source", r.Source);
}

}  // namespace deck::dlengine

namespace deck::bind {
std::string TsRecord<dlengine::SubmitRequest>::Declaration() {
  return "export interface DlSubmitRequest {\n  urls: string[]\n  fileName?: string\n  referer?: string\n"
         "  source?: string\n}\n";
}
std::string TsRecord<dlengine::SubmitResult>::Declaration() {
  return "export interface DlSubmitResult {\n  accepted: number\n  ignored: number\n  failed: number\n"
         "  transactionIds: string[]\n  taskIds: string[]\n  firstError?: string\n}\n";
}
}  // namespace deck::bind

namespace deck::app {

Result<void> RegisterDownloadCaptureBindings(bind::BindingTable& table) {
  if (auto r = table.Register("DlSubmitURLs", [](dlengine::SubmitRequest q) { return DlSubmitURLs(q); }, {"request"});
      !r) {
    return r;
  }
  if (auto r = table.Register("DlSetClipboardWatch", [](bool on) { return DlSetClipboardWatch(on); }, {"enabled"}); !r)
    return r;
  if (auto r = table.Register("DlClipboardLinks", [] { return DlClipboardLinks(); }); !r) return r;
  if (auto r = table.Register("DlClipboardPending", [] { return DlClipboardPending(); }); !r) return r;
  if (auto r = table.Register("DlClipboardAccept", [] { return DlClipboardAccept(); }); !r) return r;
  return table.Register("DlClipboardDismiss", [] { return DlClipboardDismiss(); });
}

}  // namespace deck::app
