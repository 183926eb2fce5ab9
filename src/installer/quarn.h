// The installer of Quarn, the maker's own coding agent. It comes from no
// package registry: a local source checkout's install script puts it into
// ~/.local/bin, and it runs on Bun. Pointing it at the gateway goes through
// its settings file (quarncfg).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "installer/buncli.h"
#include "installer/installer.h"
#include "installer/runtime.h"

namespace deck::installer {

// Runs the checkout's install script: combined output and what went wrong.
// Replaceable so tests can see the command a Windows machine would run.
using QuarnScriptRunFn =
    std::function<BunRun(const Context&, const std::string& program, const std::vector<std::string>& args)>;
extern QuarnScriptRunFn quarnScriptRun;
// Sets a variable of this process's own environment (PATH after an install).
extern std::function<void(const std::string& name, const std::string& value)> setProcessEnv;

class QuarnInstaller final : public ToolInstaller {
 public:
  // os: "windows" or anything else; decides the script, the PATH separator
  // and the names tried in ~/.local/bin.
  explicit QuarnInstaller(std::shared_ptr<BunRuntime> runtime, std::string os = "");

  Result<ToolStatus> Detect(const Context& ctx) override;
  Result<InstallResult> Install(const Context& ctx) override;
  Result<InstallResult> Update(const Context& ctx) override { return Install(ctx); }
  Result<InstallResult> Uninstall(const Context& ctx) override;
  Result<void> ConfigureProxy(const Context& ctx, const std::string& endpoint, const std::string& key) override;

  // PATH, then ~/.local/bin, then a checkout's entry script; empty when none.
  std::string quarnDetectPath() const;

 private:
  std::shared_ptr<BunRuntime> runtime_;
  std::string os_;
};

}  // namespace deck::installer
