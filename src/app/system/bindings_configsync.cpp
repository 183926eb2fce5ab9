// Backup & move: the settings bundle's save and open dialogs, the audited
// export and import, and the import's preview.
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/services.h"
#include "app/system/register.h"
#include "audit/audit.h"
#include "capability/capability.h"
#include "configsync/configsync.h"
#include "uiruntime/uiruntime.h"

#ifndef DECK_VERSION
#define DECK_VERSION "dev"
#endif

namespace deck::bind {

template <>
struct TsRecord<configsync::Manifest> {
  static constexpr std::string_view kName = "ConfigBundleManifest";
  static std::string Declaration() {
    return "export interface ConfigBundleManifest {\n  schemaVersion: number\n  exportedAt: string\n"
           "  appVersion: string\n  includesKeys: boolean\n  components: string[]\n}\n";
  }
};

template <>
struct TsRecord<configsync::BundlePreview> {
  static constexpr std::string_view kName = "ConfigBundlePreview";
  static std::string Declaration() {
    return "export interface ConfigComponentPreview {\n  key: string\n  inBundle: boolean\n  action: string\n"
           "  detail?: string\n  redacted: boolean\n  foreignKeys: boolean\n}\n"
           "export interface ConfigBundlePreview {\n  manifest: ConfigBundleManifest\n"
           "  components: ConfigComponentPreview[]\n  err?: string\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kExportOp = "config.export";
constexpr std::string_view kImportOp = "config.import";

const std::vector<uiruntime::FileFilter> kZipFilter = {{"Zip bundle (*.zip)", "*.zip"}};

uiruntime::Context windowContext() {
  App* app = ActiveApp();
  return app ? app->Context() : uiruntime::Context{};
}

std::optional<Error> errOf(bool ok, const Error* err) { return ok ? std::nullopt : std::optional<Error>(*err); }

}  // namespace

Result<std::string> PickExportBundlePath() {
  uiruntime::SaveDialogOptions opts;
  opts.title = "Export Deck configuration";
  opts.default_filename = "deck-config.zip";
  opts.filters = kZipFilter;
  return uiruntime::SaveFileDialog(windowContext(), opts);
}

Result<std::string> PickImportBundlePath() {
  uiruntime::OpenDialogOptions opts;
  opts.title = "Import Deck configuration";
  opts.filters = kZipFilter;
  return uiruntime::OpenFileDialog(windowContext(), opts);
}

Result<configsync::Manifest> ExportConfigBundle(const std::string& path, bool include_keys) {
  audit::Journal* journal = Core().auditJournal.get();
  auto details = audit::Value(Json{{"includeKeys", include_keys}});
  if (auto r = audit::RequireAndAudit(journal, capability::kWildcard, kExportOp, path, details); !r) {
    return Fail(r.error());
  }
  Result<configsync::Manifest> out = [&]() -> Result<configsync::Manifest> {
    auto dirs = configsync::syncDirs();
    if (!dirs) return Fail(dirs.error());
    return configsync::ExportToFile(*dirs, include_keys, DECK_VERSION, path);
  }();
  audit::RecordOutcome(journal, kExportOp, path, details, errOf(out.has_value(), out ? nullptr : &out.error()));
  return out;
}

Result<configsync::BundlePreview> PreviewImportBundle(const std::string& path) {
  auto bytes = configsync::ReadBundleFile(path);
  if (!bytes) return Fail(bytes.error());
  auto dirs = configsync::syncDirs();
  if (!dirs) return Fail(dirs.error());
  return configsync::Preview(*bytes, *dirs);
}

Result<std::vector<std::string>> ApplyImportBundle(const std::string& path, const configsync::Selection& selection) {
  audit::Journal* journal = Core().auditJournal.get();
  Json sel = Json::object();
  for (const auto& [k, v] : selection) sel[k] = v;
  if (auto r = audit::RequireAndAudit(journal, capability::kWildcard, kImportOp, path, audit::Value(sel)); !r) {
    return Fail(r.error());
  }
  Result<std::vector<std::string>> out = [&]() -> Result<std::vector<std::string>> {
    auto bytes = configsync::ReadBundleFile(path);
    if (!bytes) return Fail(bytes.error());
    auto dirs = configsync::syncDirs();
    if (!dirs) return Fail(dirs.error());
    return configsync::Apply(*bytes, *dirs, selection);
  }();
  audit::RecordOutcome(journal, kImportOp, path, audit::Value(Json{{"written", out ? Json(*out) : Json(nullptr)}}),
                       errOf(out.has_value(), out ? nullptr : &out.error()));
  return out;
}

Result<void> RegisterConfigSyncBindings(bind::BindingTable& table) {
  if (auto r = table.Register("PickExportBundlePath", [] { return PickExportBundlePath(); }); !r) return r;
  if (auto r = table.Register(
          "ExportConfigBundle", [](std::string path, bool keys) { return ExportConfigBundle(path, keys); },
          {"path", "includeKeys"});
      !r) {
    return r;
  }
  if (auto r = table.Register("PickImportBundlePath", [] { return PickImportBundlePath(); }); !r) return r;
  if (auto r = table.Register("PreviewImportBundle", [](std::string path) { return PreviewImportBundle(path); },
                              {"path"});
      !r) {
    return r;
  }
  return table.Register(
      "ApplyImportBundle",
      [](std::string path, std::map<std::string, bool> selection) { return ApplyImportBundle(path, selection); },
      {"path", "selection"});
}

}  // namespace deck::app
