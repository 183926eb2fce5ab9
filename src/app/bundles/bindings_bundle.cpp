#include <re2/re2.h>

#include "app/app.h"
#include "app/bundles/register.h"
#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/time.h"
#include "bundle/codec.h"
#include "uiruntime/uiruntime.h"

namespace deck::app {

namespace {

uiruntime::Context windowContext() {
  App* app = ActiveApp();
  return app ? app->Context() : uiruntime::Context{};
}

const re2::RE2& fileNameCleaner() {
  static const re2::RE2* re = new re2::RE2(R"([\\/:*?"<>|\x00-\x1f]+)");
  return *re;
}

Result<bundle::Export> prepare(const bind::Json& raw) {
  auto b = bundle::FromJSON(raw);
  if (!b) return Fail(Errorf("bundle: invalid JSON: %w", b.error()));
  return bundle::Prepare(bundle::bundleIdentity(), Now(), std::move(*b));
}

}  // namespace

std::string bundleFileName(std::string_view name) {
  std::string cleaned(name);
  re2::RE2::GlobalReplace(&cleaned, fileNameCleaner(), "-");
  std::string out(TrimSpace(cleaned));
  if (out.empty()) out = "deck-bundle";
  return out + ".kavrabundle";
}

bind::Json BundleIdentityTerms() {
  const bundle::Identity id = bundle::bundleIdentity();
  return bind::Json{{"hostnames", id.Hostnames}, {"usernames", id.Usernames}};
}

Result<bind::Json> BundlePrepareExport(const bind::Json& raw) {
  auto e = prepare(raw);
  if (!e) return Fail(e.error());
  return bundle::ToJSON(*e);
}

Result<std::string> BundleSaveFile(const bind::Json& raw) {
  auto e = prepare(raw);
  if (!e) return Fail(e.error());
  uiruntime::SaveDialogOptions opts;
  opts.default_filename = bundleFileName(e->bundle.Name);
  opts.title = "Save share bundle";
  opts.filters = {{"Kavra Deck bundle (*.kavrabundle)", "*.kavrabundle"}};
  auto path = uiruntime::SaveFileDialog(windowContext(), opts);
  if (!path) return Fail(path.error());
  if (path->empty()) return std::string();
  // A file the user chose to share: readable by others, as any document.
  if (auto w = atomicfile::WriteFile(*path, e->JSON, 0644); !w)
    return Fail(Errorf("failed to write bundle file: %w", w.error()));
  return *path;
}

Result<bind::Json> BundleInspect(const std::string& text) {
  auto in = bundle::Inspect(text, bundle::bundleIdentity());
  if (!in) return Fail(in.error());
  return bundle::ToJSON(*in);
}

Result<bind::Json> BundleOpenFile() {
  uiruntime::OpenDialogOptions opts;
  opts.title = "Open share bundle";
  opts.filters = {{"Kavra Deck bundle (*.kavrabundle, *.json)", "*.kavrabundle;*.json"}};
  auto path = uiruntime::OpenFileDialog(windowContext(), opts);
  if (!path) return Fail(path.error());
  if (path->empty()) return bind::Json();
  auto info = Stat(*path);
  if (!info) return Fail(info.error());
  // Refused before it is read: the file comes from anyone.
  if (info->size > static_cast<int64_t>(bundle::kMaxDocumentBytes)) return Fail(bundle::errDocumentTooLarge());
  auto data = ReadFile(*path);
  if (!data) return Fail(Errorf("failed to read bundle file: %w", data.error()));
  auto in = bundle::Inspect(*data, bundle::bundleIdentity());
  if (!in) return Fail(in.error());
  return bundle::ToJSON(*in);
}

Result<void> RegisterBundleBindings(bind::BindingTable& table) {
  if (auto r = table.Register("BundleIdentityTerms", [] { return BundleIdentityTerms(); }); !r) return r;
  if (auto r = table.Register("BundlePrepareExport", [](bind::Json b) { return BundlePrepareExport(b); }, {"bundle"}); !r)
    return r;
  if (auto r = table.Register("BundleSaveFile", [](bind::Json b) { return BundleSaveFile(b); }, {"bundle"}); !r)
    return r;
  if (auto r = table.Register("BundleInspect", [](std::string text) { return BundleInspect(text); }, {"text"}); !r)
    return r;
  if (auto r = table.Register("BundleOpenFile", [] { return BundleOpenFile(); }); !r) return r;
  return RegisterBundleImportBindings(table);
}

}  // namespace deck::app
