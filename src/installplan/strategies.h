// The install routes. native and mirror run the vendor's own installer
// artifact, fetched from the vendor or from a mirror and always checked
// against the vendor's checksum; both share one artifact job that owns the
// attempt's run folder, watches the download for slowness, runs the
// installer and undoes what it left behind. winget and npm install through
// those package managers and undo only what they installed themselves;
// FuncStrategy wraps plain functions as a route.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "installplan/artifact.h"
#include "installplan/deps.h"
#include "installplan/errors.h"
#include "installplan/plan.h"
#include "installplan/runtime.h"

namespace deck::installplan {

// Class unavailable, titled "This channel cannot be used now", with reason.
Error errUnavailable(Text reason);
// Class timeout, not retried: the download from place was too slow.
Error errTooSlow(const std::string& place, const deck::Error& cause);

// A command that failed: the end of its context as such (cancelled or
// timeout), else what ClassifyOutput makes of its output under label.
deck::Error commandFailure(const Context& ctx, std::string_view label, const ExecResult& res);

// Watches one download: once SlowGrace has passed, a download averaging
// under MinSpeed that is not about to finish is cancelled.
class slowWatch {
 public:
  std::atomic<int64_t> done{0};
  std::atomic<int64_t> total{0};
  std::atomic<bool> slow{false};

  // Ends the watch, waits for its task and tells whether it judged the
  // download slow.
  bool finish();
  ~slowWatch();

 private:
  friend std::pair<Context, std::shared_ptr<slowWatch>> startSlowWatch(const Context& ctx, const Deps& d);
  std::stop_source cancel_;  // the download's own context
  std::stop_source stop_;    // raised when the download ends
  std::jthread task_;
  // Passes the caller's cancellation on to the download's context.
  std::unique_ptr<std::stop_callback<std::function<void()>>> link_;
};

// The download's derived context and its watch, already running.
std::pair<Context, std::shared_ptr<slowWatch>> startSlowWatch(const Context& ctx, const Deps& d);

// The shared piece of the native and mirror routes: one per strategy.
class artifactJob {
 public:
  artifactJob(ToolSpec spec, const Deps& d);

  deck::Result<void> prepare();
  deck::Result<void> download(const Context& ctx, Runtime* rt, const std::string& url, const std::string& dest,
                              const Artifact& a);
  deck::Result<void> execute(const Context& ctx, Runtime* rt, const std::string& path, const Artifact& a);
  deck::Result<void> rollback();
  void cleanup();

  ToolSpec spec;
  Deps d;
  std::string dir;
  std::map<std::string, bool> before;
  std::optional<std::set<std::string>> pathBefore;
  bool ran = false;

 private:
  std::vector<std::string> footprint() const;
};

// What native and mirror share: one job, its undo and its clean-up.
class artifactStrategy : public Strategy {
 public:
  artifactStrategy(ToolSpec spec, const Deps& d) : job(std::move(spec), d) {}
  void Cleanup() override { job.cleanup(); }
  deck::Result<void> Rollback(const Context&) override { return job.rollback(); }

  artifactJob job;
};

class NativeStrategy final : public artifactStrategy {
 public:
  using artifactStrategy::artifactStrategy;
  deck::Result<void> Available(const Context& ctx) override;
  StrategyID ID() const override { return std::string(StrategyNative); }
  deck::Result<void> Install(const Context& ctx, Runtime& rt) override;
};

class MirrorStrategy final : public artifactStrategy {
 public:
  using artifactStrategy::artifactStrategy;
  deck::Result<void> Available(const Context& ctx) override;
  StrategyID ID() const override { return std::string(StrategyMirror); }
  deck::Result<void> Install(const Context& ctx, Runtime& rt) override;
};

std::unique_ptr<NativeStrategy> NewNativeStrategy(ToolSpec spec, const Deps& d);
std::unique_ptr<MirrorStrategy> NewMirrorStrategy(ToolSpec spec, const Deps& d);

// How long each package-manager command may run.
inline constexpr auto kWingetListTimeout = std::chrono::seconds(120);
inline constexpr auto kInstallTimeout = std::chrono::minutes(15);
inline constexpr auto kUninstallTimeout = std::chrono::minutes(5);
// winget's codes for "already installed" and "no applicable update".
inline constexpr uint32_t kWingetAlreadyInstalled = 0x8A150061;
inline constexpr uint32_t kWingetNoUpdate = 0x8A15002B;

class WingetStrategy final : public Strategy {
 public:
  WingetStrategy(ToolSpec spec, const Deps& d) : spec(std::move(spec)), d(d.WithDefaults()) {}
  deck::Result<void> Available(const Context& ctx) override;
  void Cleanup() override {}
  StrategyID ID() const override { return std::string(StrategyWinget); }
  deck::Result<void> Install(const Context& ctx, Runtime& rt) override;
  deck::Result<void> Rollback(const Context& ctx) override;

  ToolSpec spec;
  Deps d;
  std::string bin;
  bool preexisting = false;
  bool ran = false;
};

// What the plan's builder gives the npm route.
struct NpmHooks {
  // Makes a working Node.js available; the npm program and NAME=value
  // entries for it. Required.
  std::function<deck::Result<std::pair<std::string, std::vector<std::string>>>(const Context&, Runtime&)> Prepare;
  // Whether the tool is installed already. Optional.
  std::function<bool(const Context&)> Installed;
  // After a successful install (registering the command, say). Optional.
  std::function<deck::Result<void>(const Context&)> After;
};

class NpmStrategy final : public Strategy {
 public:
  NpmStrategy(ToolSpec spec, const Deps& d, NpmHooks hooks)
      : spec(std::move(spec)), d(d.WithDefaults()), hooks(std::move(hooks)) {}
  deck::Result<void> Available(const Context& ctx) override;
  void Cleanup() override {}
  StrategyID ID() const override { return std::string(StrategyNpm); }
  deck::Result<void> Install(const Context& ctx, Runtime& rt) override;
  deck::Result<void> Rollback(const Context& ctx) override;

  ToolSpec spec;
  Deps d;
  NpmHooks hooks;
  std::string npm;
  std::vector<std::string> env;
  bool pre = false;
  bool ran = false;
};

std::unique_ptr<WingetStrategy> NewWingetStrategy(ToolSpec spec, const Deps& d);
std::unique_ptr<NpmStrategy> NewNpmStrategy(ToolSpec spec, const Deps& d, NpmHooks hooks);

// A route whose logic lives elsewhere; every function may be unset.
class FuncStrategy final : public Strategy {
 public:
  std::string Name;
  std::function<deck::Result<void>(const Context&)> AvailableFn;
  std::function<deck::Result<void>(const Context&, Runtime&)> InstallFn;
  std::function<deck::Result<void>(const Context&)> RollbackFn;
  std::function<void()> CleanupFn;

  deck::Result<void> Available(const Context& ctx) override;
  void Cleanup() override;
  StrategyID ID() const override { return Name; }
  deck::Result<void> Install(const Context& ctx, Runtime& rt) override;
  deck::Result<void> Rollback(const Context& ctx) override;
};

}  // namespace deck::installplan
