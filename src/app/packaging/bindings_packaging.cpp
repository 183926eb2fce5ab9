#include <stdlib.h>

#include <filesystem>

#include "app/app.h"
#include "app/configs/document_ts.h"
#include "app/packaging/register.h"
#include "base/files.h"
#include "base/fmt.h"
#include "generator/generator.h"
#include "packager/packager.h"
#include "uiruntime/uiruntime.h"

namespace deck::app {

Result<std::string> PackageClaudeConfig(const config::ClaudeConfig& cfg) {
  App* app = ActiveApp();
  uiruntime::SaveDialogOptions opts;
  opts.title = "Save Claude Package";
  opts.default_filename = "claude-custom";
  auto out = uiruntime::SaveFileDialog(app ? app->Context() : uiruntime::Context{}, opts);
  if (!out) return Fail(out.error());
  if (out->empty()) return std::string();

  std::string base = Getenv("TMPDIR").value_or("");
  std::string tmpl = JoinPath(base.empty() ? "/tmp" : base, "claude-config-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Fail(Errorf("failed to create temp directory: %w", ErrnoError("mkdtemp " + tmpl, errno)));
  }
  // The settings are carried inside the program, so the folder can go.
  struct RemoveAll {
    std::string dir;
    ~RemoveAll() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{tmpl};
  if (auto r = generator::ClaudeGenerator{}.Generate(&cfg, tmpl); !r) {
    return Fail(Errorf("failed to generate config: %w", r.error()));
  }
  auto bun = packager::findBun();
  if (!bun) return Fail(Errorf("Bun packager not available: %w", bun.error()));
  if (auto r = packager::BunPackager(*bun).Package(tmpl, *out); !r) {
    return Fail(Errorf("failed to package: %w", r.error()));
  }
  return *out;
}

Result<std::string> DownloadRustBinary(const std::string& owner, const std::string& repo, const std::string& binary,
                                       const std::string& version) {
  auto p = packager::NewRustPackagerWithConfig(owner, repo, binary);
  if (!p) return Fail(p.error());
  return p->DownloadCodex(version.empty() ? "latest" : version);
}

Result<std::string> DownloadCodexBinary(const std::string& version) {
  return DownloadRustBinary("openai", "codex", "codex", version);
}

Result<void> RegisterPackagingBindings(bind::BindingTable& table) {
  if (auto r = table.Register("PackageClaudeConfig", [](const config::ClaudeConfig& c) { return PackageClaudeConfig(c); },
                              {"config"});
      !r) {
    return r;
  }
  if (auto r = table.Register("DownloadCodexBinary", [](const std::string& v) { return DownloadCodexBinary(v); },
                              {"version"});
      !r) {
    return r;
  }
  return table.Register("DownloadRustBinary",
                        [](const std::string& owner, const std::string& repo, const std::string& binary,
                           const std::string& version) { return DownloadRustBinary(owner, repo, binary, version); },
                        {"owner", "repo", "binary", "version"});
}

}  // namespace deck::app
