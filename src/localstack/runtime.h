// Getting the local engine onto the machine and running: the engine's row of
// the model catalogue turned into an install plan (the vendor's installer
// from its latest release, checked against the release's digest and the
// vendor's checksum list; winget; the manual download page), a wrapper that
// runs the vendor's uninstaller when a fresh install has to be rolled back,
// and a detached start that waits until the engine answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "installplan/artifact.h"
#include "installplan/controller.h"
#include "installplan/deps.h"
#include "installplan/plan.h"
#include "installplan/runtime.h"
#include "modelcatalog/localstack.h"

namespace deck::localstack {

using modelcatalog::LocalRuntimeSpec;

// How big the documents fetched from the vendor may be.
inline constexpr int64_t kReleaseDocLimit = 16 * 1024 * 1024;
inline constexpr int64_t kChecksumListLimit = 256 * 1024;

struct releaseAsset {
  std::string Name;
  std::string Digest;  // "sha256:<hex>", may be empty
  std::string URL;     // browser_download_url
  int64_t Size = 0;
};

struct releaseDoc {
  std::string TagName;
  std::vector<releaseAsset> Assets;
  // The first asset of exactly that name, or null.
  const releaseAsset* asset(std::string_view name) const;
};

Result<releaseDoc> parseRelease(std::string_view text);
// The 64-hex SHA-256 the list gives for file, or empty.
std::string checksumFor(std::string_view list, std::string_view file);
Result<installplan::Artifact> ArtifactFromRelease(std::string_view release, std::string_view checksums,
                                                  const LocalRuntimeSpec& spec);

using ResolveFunc = std::function<Result<installplan::Artifact>(const Context&, const installplan::Deps&)>;
ResolveFunc Resolver(const LocalRuntimeSpec& spec);

// The engine's routes for the install-plan engine; missing dependencies get
// the engine's defaults.
installplan::ToolSpec ToolSpec(const installplan::Deps* deps, const LocalRuntimeSpec& spec);

using GetenvFunc = std::function<std::string(const std::string&)>;
using StatFunc = std::function<Result<FileInfo>(const std::string&)>;
using LookPathFunc = std::function<Result<std::string>(const std::string&)>;

// The per-user program folder (LOCALAPPDATA, else XDG_DATA_HOME, else
// ~/.local/share) joined with the row's parts; empty when unknown.
std::string InstallDir(const GetenvFunc& getenv, const LocalRuntimeSpec& spec);
// The program in the install folder, else on PATH (when a search is given).
Result<std::string> FindExe(const GetenvFunc& getenv, const StatFunc& stat, const LookPathFunc& look_path,
                            const LocalRuntimeSpec& spec);

// The plan and its strategies; no failure of its own.
installplan::Prepared PrepareInstall(const Context& ctx, const installplan::Deps* deps, const LocalRuntimeSpec& spec);

// Runs the vendor's uninstaller when an install that created the engine's
// folder is rolled back, and waits for it to finish before the wrapped
// route removes what is left.
class uninstallFirst final : public installplan::Strategy {
 public:
  uninstallFirst(std::shared_ptr<installplan::Strategy> inner, LocalRuntimeSpec spec, installplan::Deps deps)
      : inner(std::move(inner)), spec(std::move(spec)), deps(deps.WithDefaults()) {}

  Result<void> Available(const Context& ctx) override { return inner->Available(ctx); }
  void Cleanup() override { inner->Cleanup(); }
  installplan::StrategyID ID() const override { return inner->ID(); }
  Result<void> Install(const Context& ctx, installplan::Runtime& rt) override;
  Result<void> Rollback(const Context& ctx) override;

  std::shared_ptr<installplan::Strategy> inner;
  LocalRuntimeSpec spec;
  installplan::Deps deps;
  bool preexisted = false;
  bool ran = false;
  std::chrono::nanoseconds maxWait{0};  // 60 s when zero
  std::chrono::nanoseconds step{0};     // 1 s when zero

 private:
  void waitGone(const Context& ctx, const std::string& dir);
  bool engineRunning(const Context& ctx);
};

using Locator = std::function<Result<std::string>()>;
using RunningProbe = std::function<bool(const Context&)>;
using Spawner = std::function<Result<void>(const std::string& program, const std::vector<std::string>& args)>;
using Sleeper = std::function<Result<void>(const Context&, std::chrono::nanoseconds)>;
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr auto kStartWait = std::chrono::seconds(20);
inline constexpr auto kStartPoll = std::chrono::milliseconds(500);

// Starts the engine unless it answers already, then waits for it to answer.
// spawner, sleeper and now may be empty (the detached start, a sleep that
// ends with the context, the steady clock); probe and locator may be too.
Result<void> Start(const Context& ctx, const Locator& locator, const RunningProbe& probe, const Spawner& spawner,
                   const std::vector<std::string>& serve_args, const Sleeper& sleeper, const SteadyNow& now = {});

// The program in a session of its own, outside this program's group, without
// a death signal and with its output on /dev/null: it outlives the program.
// env entries ("NAME=value") are added to this process's environment.
Result<void> startDetached(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env = {});

// "host:port" of an engine's API base, for the engine's OLLAMA_HOST; empty
// when the base does not name both.
std::string hostPortOf(std::string_view api_base);

}  // namespace deck::localstack
