// OpenClaw: an npm package that runs on Node.js and accepts only some of its
// releases. Its install first makes sure a Node.js it accepts is here (the
// user's own, else the program's portable copy, installed or refreshed on
// demand), then adds the package globally with Bun while that Node.js stands
// first on PATH. Its settings file is edited directly when it is strict JSON,
// and handed to OpenClaw's own batch set command when it is not.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "clawcfg/clawcfg.h"
#include "installer/installer.h"
#include "installer/runtime.h"

namespace deck::installer {

inline constexpr std::string_view kOpenClawWebsite = "https://openclaw.ai";

struct nodeCandidate {
  std::string Exe;
  std::string Version;  // dotted, or "unknown"
};

// Replaceable for tests; the defaults reach the machine.
extern std::function<std::vector<nodeCandidate>(const Context&)> listNodeCandidates;
extern std::function<std::optional<Error>(const Context&)> installPortableNodeForOpenClaw;
extern std::function<std::optional<std::string>(const Context&)> probePortableNodeVersion;
extern std::function<Result<std::string>()> openClawLocator;  // empty: findExecutable
// The version the portable copy installs (it must pass the rule to be tried).
extern std::string portableNodeVersionForOpenClaw;

bool openClawNodeSupported(std::string_view version);
std::string bestNodeVersion(const std::vector<nodeCandidate>& cands);
InstallResult nodeRequirementResult(std::string_view best);
// The folder of a suitable Node.js, or the unsuccessful result to give back.
std::variant<std::string, InstallResult> ensureOpenClawNode(const Context& ctx);
void refreshStalePortableNode(const Context& ctx, const std::vector<nodeCandidate>& cands, const std::string& chosen_dir);
std::vector<std::string> prependPathEnv(const std::vector<std::string>& env, const std::string& dir);
// Whether the portable Node.js may stand first on PATH for this command.
bool PortableNodeUsableFor(std::string_view command);

Result<std::string> findOpenClawExecutable();
Result<std::string> locateOpenClawExe();

// Settings file writing.
bool isCmdShim(std::string_view path);
std::optional<std::string> nativeOpenClawExe(const std::string& path);
// The validate command's verdict: nothing when it passes, cannot be found or
// is too old to know the command; otherwise a toolRejection.
extern std::function<std::optional<Error>(const Context&)> openClawValidate;
// Where the batch file for OpenClaw's set command is made (a private folder).
extern std::function<Result<std::string>()> openClawBatchDir;
Result<void> configureOpenClawViaCLI(const Context& ctx, const std::string& path, const clawcfg::planArgs& args);

class OpenClawInstaller final : public ToolInstaller, public ModelConfigurable {
 public:
  explicit OpenClawInstaller(std::shared_ptr<BunRuntime> runtime) : runtime_(std::move(runtime)) {}

  Result<ToolStatus> Detect(const Context& ctx) override;
  Result<InstallResult> Install(const Context& ctx) override;
  Result<InstallResult> Update(const Context& ctx) override;
  Result<InstallResult> Uninstall(const Context& ctx) override;
  Result<void> ConfigureProxy(const Context& ctx, const std::string& endpoint, const std::string& key) override;
  Result<void> ConfigureModel(const Context& ctx, const std::string& model) override;

 private:
  Result<void> configure(const Context& ctx, const clawcfg::planArgs& args);
  Result<InstallResult> addPackage(const Context& ctx, const char* bun_error, const char* fail_format, bool update);

  std::shared_ptr<BunRuntime> runtime_;
};

}  // namespace deck::installer
