// The claw-family agents shipped as one native executable each (PicoClaw,
// NullClaw, ZeroClaw): installed from their releases into the managed bin
// folder, detected by asking the executable its version, configured by
// editing their own settings files. Installed state is never stored; every
// Detect finds it again.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "clawcfg/clawcfg.h"
#include "installer/binary.h"
#include "installer/installer.h"

namespace deck::installer {

// Shared by the three: only the release, the names and the settings differ.
class clawBinaryInstaller : public ToolInstaller, public ModelConfigurable, public ManifestAware {
 public:
  using planFn = std::function<Result<clawcfg::clawPlan>(const std::string& home, const clawcfg::planArgs&)>;
  using checkFn = std::function<std::optional<Error>(const Context&)>;
  struct settings {
    std::string label;  // in the write failure's message
    planFn plan;
    checkFn check;  // the tool's own verdict after a write; none for most
  };
  // extra_name: a second name of the executable removed on uninstall ("" for none).
  clawBinaryInstaller(binaryToolSpec spec, std::string extra_name, settings cfg);

  void SetOverrideURL(const std::string& url) override { overrideURL_ = url; }
  void SetExpectedSHA256(const std::string& sha256) override { expectedSHA256_ = sha256; }
  void SetProgressFn(ProgressFn fn) override { progressFn_ = std::move(fn); }

  Result<ToolStatus> Detect(const Context& ctx) override;
  Result<InstallResult> Install(const Context& ctx) override;
  Result<InstallResult> Update(const Context& ctx) override { return Install(ctx); }
  Result<InstallResult> Uninstall(const Context& ctx) override;
  Result<void> ConfigureProxy(const Context& ctx, const std::string& endpoint, const std::string& key) override;
  Result<void> ConfigureModel(const Context& ctx, const std::string& model) override;

  const binaryToolSpec& spec() const { return spec_; }

 private:
  Result<void> apply(const Context& ctx, const clawcfg::planArgs& args);

  binaryToolSpec spec_;
  std::string extraName_;
  settings cfg_;
  std::string overrideURL_;
  std::string expectedSHA256_;
  ProgressFn progressFn_;
};

class PicoClawInstaller final : public clawBinaryInstaller {
 public:
  PicoClawInstaller();
};
class NullClawInstaller final : public clawBinaryInstaller {
 public:
  NullClawInstaller();
};
class ZeroClawInstaller final : public clawBinaryInstaller {
 public:
  ZeroClawInstaller();
};

// Whether a tool's output only says it does not know the subcommand (an
// older release), which counts as no objection.
bool unsupportedSubcommand(std::string_view output);

// ZeroClaw's own verdict on its settings ("zeroclaw config list"): nothing
// when it accepts them, cannot be found or is too old to have the command;
// otherwise a toolRejection.
extern std::function<std::optional<Error>(const Context&)> zeroClawConfigCheck;
// Where the check finds zeroclaw; replaceable for tests.
extern std::function<Result<std::string>(std::string_view name)> clawLocate;

}  // namespace deck::installer
