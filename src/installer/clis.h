// The installers of the three tools published as global npm packages:
// Claude Code, Codex and Gemini CLI. One family; each member gives its
// package, where it may live besides PATH, its plan description and how it
// is pointed at an endpoint and a model.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "installer/installer.h"
#include "installer/planned.h"
#include "installer/runtime.h"

namespace deck::installer {

// What sets one member apart.
struct CLIFacts {
  std::string id;       // "claude"
  std::string package;  // "@anthropic-ai/claude-code"
  std::string command;  // "claude"
  std::string wingetID;
  bool selfUpdates = false;
  installplan::Text manualHint;
  std::string manualURL;
};

// The npm global prefix: NPM_CONFIG_PREFIX, else the prefix line of
// ~/.npmrc, else the folder above the one holding node; empty when unknown.
std::string npmGlobalPrefix();

class npmCLIInstaller : public plannedTool, public ModelConfigurable, public ManifestAware {
 public:
  npmCLIInstaller(CLIFacts facts, std::shared_ptr<BunRuntime> runtime)
      : facts_(std::move(facts)), runtime_(std::move(runtime)) {}

  Result<ToolStatus> Detect(const Context& ctx) override;
  Result<InstallResult> Install(const Context& ctx) override;
  Result<InstallResult> Uninstall(const Context& ctx) override;
  Result<InstallResult> Update(const Context& ctx) override;
  Result<std::string> execPath() override { return findExecutable(); }
  Result<InstallResult> installViaBun(const Context& ctx) override;
  Result<InstallResult> uninstallViaBun(const Context& ctx) override;
  installplan::ToolSpec planSpec() override;

  void SetExpectedSHA256(const std::string&) override {}
  void SetOverrideURL(const std::string&) override {}
  void SetProgressFn(ProgressFn fn) override;

  // PATH first, then the further places; regular files only.
  Result<std::string> findExecutable() const;
  // The further places on this system, in the order they are tried.
  virtual std::vector<std::string> furtherPlaces(const std::string& home) const;

 protected:
  virtual std::optional<installplan::NativeSpec> nativeSpec() const { return std::nullopt; }
  // A second version source when --version gives none.
  virtual std::string secondVersion(const Context&) { return ""; }

  CLIFacts facts_;
  std::shared_ptr<BunRuntime> runtime_;
  std::mutex mu_;
  ProgressFn progressFn_;
};

class ClaudeInstaller final : public npmCLIInstaller {
 public:
  explicit ClaudeInstaller(std::shared_ptr<BunRuntime> runtime, std::string settings_path = "");
  Result<void> ConfigureProxy(const Context& ctx, const std::string& endpoint, const std::string& key) override;
  Result<void> ConfigureModel(const Context& ctx, const std::string& model) override;
  bool isNativePath(const std::string& path) const override;
  std::vector<std::string> furtherPlaces(const std::string& home) const override;

 protected:
  std::optional<installplan::NativeSpec> nativeSpec() const override;

 private:
  std::string settingsPath_;
};

class CodexInstaller final : public npmCLIInstaller {
 public:
  explicit CodexInstaller(std::shared_ptr<BunRuntime> runtime);
  Result<void> ConfigureProxy(const Context& ctx, const std::string& endpoint, const std::string& key) override;
  Result<void> ConfigureModel(const Context& ctx, const std::string& model) override;
  bool isNativePath(const std::string& path) const override;

 protected:
  std::optional<installplan::NativeSpec> nativeSpec() const override;
};

class GeminiInstaller final : public npmCLIInstaller {
 public:
  explicit GeminiInstaller(std::shared_ptr<BunRuntime> runtime);
  Result<void> ConfigureProxy(const Context& ctx, const std::string& endpoint, const std::string& key) override;
  Result<void> ConfigureModel(const Context& ctx, const std::string& model) override;
  bool isNativePath(const std::string&) const override { return false; }
  // Bun's list of global packages: the version on the line naming the package.
  std::string versionFromBun(const Context& ctx);

 protected:
  std::string secondVersion(const Context& ctx) override { return versionFromBun(ctx); }
};

}  // namespace deck::installer
