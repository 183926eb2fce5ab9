// The profile collector: runs the probes in parallel under one time budget,
// caches the finished profile, lets one collection run at a time and answers
// every caller that arrives meanwhile from that collection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "proxydetect/proxydetect.h"
#include "sysprofile/profile.h"
#include "sysprofile/readers.h"

namespace deck::sysprofile {

// One product of the local constellation, as the products probe reads it.
struct ProductNode {
  struct MCPEndpoint {
    std::string Cmd;
    std::vector<std::string> Args;
  };
  struct Endpoints {
    std::string REST;
    std::optional<MCPEndpoint> MCP;
  };
  struct Requirement {
    std::string Cap;
    bool Optional = false;
  };
  struct Info {
    std::string NameEn;
    std::string Surface;
    std::string Connection;
  };
  std::string Product;
  std::string Name;
  std::string Status;
  std::string Source;
  std::string Version;
  std::string InstallURL;
  std::string Deeplink;
  sysprofile::ProductNode::Endpoints Endpoints;
  std::vector<std::string> Provides;
  std::vector<Requirement> Requires;
  std::optional<sysprofile::ProductNode::Info> Info;
};

// Readings only the application can give; a probe does without an absent one.
struct Hooks {
  std::function<std::vector<proxydetect::DetectedProxy>()> Proxies;
  std::function<std::vector<ProductNode>(const Context&)> Products;
  std::function<std::string()> NodePath;
  std::function<std::string()> BunPath;
  std::function<int()> GatewayPort;
};

// The four leading bytes of the platform's system power status.
struct PowerReading {
  uint8_t ACLineStatus = 255;
  uint8_t BatteryFlag = 255;
  uint8_t BatteryLifePercent = 255;
  uint8_t SystemStatusFlag = 0;
};

// Everything a collection reads the machine through. fill() puts the real
// readers into the fields left empty.
struct Deps {
  std::shared_ptr<sysprofile::Runner> Runner;
  std::shared_ptr<sysprofile::Registry> Registry;
  std::shared_ptr<FileSystem> FS;
  std::shared_ptr<sysprofile::Sys> Sys;
  std::function<std::vector<std::string>()> Environ;
  std::function<Result<std::string>()> Hostname;
  std::function<Time()> Now;
  sysprofile::Hooks Hooks;
  std::function<Result<PowerReading>()> Power;
  std::function<Result<NetworkCost>()> CostHint;
  // The active profile of power-profiles-daemon, where the platform keeps
  // its power scheme there ("unsupported:" without one).
  std::function<Result<std::string>()> PowerProfile;
  // The desktop's proxy setting where the platform keeps it outside the
  // registry (GNOME's); none without one.
  std::function<std::optional<proxydetect::DesktopProxySetting>()> DesktopProxy;
  std::function<int()> SelfPID;
  std::string GOOS;

  void fill();
};

// At most `slots` holders at once; a waiter gives up when its context ends.
class Limiter {
 public:
  explicit Limiter(int slots) : free_(slots) {}
  bool Acquire(const Context& ctx);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int free_;
};

// What every probe of one collection shares.
class probeCtx {
 public:
  probeCtx(Deps deps, envView env, pathIndex path, std::shared_ptr<Limiter> spawn)
      : deps(std::move(deps)), env(std::move(env)), path(std::move(path)), spawn(std::move(spawn)) {}

  // A program through the runner with a 1.5 s limit, in one of the shared slots.
  RunText run(const Context& ctx, const std::string& program, const std::vector<std::string>& args);
  // The same with a 3 s limit, for the slower OS-aware commands.
  RunText runLong(const Context& ctx, const std::string& program, const std::vector<std::string>& args);
  bool isDir(const std::string& path);
  bool exists(const std::string& path);
  // The first non-empty path that exists (file or folder), else empty.
  std::string firstExisting(const std::vector<std::string>& paths);
  // Where a Windows tool lives: under %SystemRoot%\System32 when there, else its bare name.
  std::string system32(const std::vector<std::string>& rel);

  // The installed programs, read once per collection on first use.
  const std::vector<UninstallEntry>& uninstallEntries();
  std::optional<UninstallEntry> findUninstall(std::string_view prefix);
  std::vector<UninstallEntry> findUninstallAll(const std::function<bool(const UninstallEntry&)>& test);
  // The package mirrors the user configured, read once per collection on first use.
  const std::vector<Mirror>& mirrorList();
  // npm's proxy setting from its configuration files, masked; empty without one.
  std::string npmProxy();

  Deps deps;
  envView env;
  pathIndex path;
  std::shared_ptr<Limiter> spawn;

 private:
  RunText runIn(const Context& ctx, std::chrono::milliseconds limit, const std::string& program,
                const std::vector<std::string>& args);
  std::once_flag uninstallOnce_;
  std::vector<UninstallEntry> uninstall_;
  std::once_flag mirrorOnce_;
  std::vector<Mirror> mirrors_;
};

// What a probe hands back: the step that writes its part of the profile (or
// none) and its error (or none). Both are honoured.
struct ProbeResult {
  std::function<void(Profile&)> apply;
  std::optional<Error> err;
};

struct sectionProbe {
  std::string name;
  std::function<ProbeResult(const Context&, probeCtx&)> run;
};

// The default probe table, in order.
std::vector<sectionProbe> defaultProbes();

// The processor architecture this program is built for.
std::string buildArch();

class Collector : public std::enable_shared_from_this<Collector> {
 public:
  using Option = std::function<void(Collector&)>;

  std::shared_ptr<const Profile> Get(const Context& ctx) { return get(ctx, false); }
  std::shared_ptr<const Profile> Refresh(const Context& ctx) { return get(ctx, true); }
  // The stored profile itself, or null before the first collection. Never collects.
  std::shared_ptr<const Profile> Cached();
  // A collection in the background that nobody waits for.
  void Prewarm(const Context& ctx);
  // One member of the profile by its name, in any letter case.
  Result<Json> Section(const Context& ctx, const std::string& name);

  // Never fails, never null.
  std::shared_ptr<const Profile> get(const Context& ctx, bool force);

  Deps deps;
  std::chrono::nanoseconds ttl = std::chrono::minutes(10);
  std::chrono::nanoseconds budget = std::chrono::milliseconds(3500);
  std::vector<sectionProbe> probeList;
  // Called when a caller starts waiting for the collection in flight (tests
  // use it to know the callers have joined).
  std::function<void()> onJoin;

 private:
  friend std::shared_ptr<Collector> NewCollector(Deps, const std::vector<Option>&);
  Collector() = default;

  struct flight {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    std::shared_ptr<const Profile> p;
  };

  std::shared_ptr<const Profile> fallback();
  std::shared_ptr<Profile> collect();

  std::mutex mu_;
  std::shared_ptr<const Profile> cached_;
  Time cachedAt_;
  std::shared_ptr<flight> inflight_;
};

std::shared_ptr<Collector> NewCollector(Deps deps, const std::vector<Collector::Option>& options = {});

// The fact tags of a finished profile, sorted.
std::vector<std::string> computeFacts(const Profile& p);

}  // namespace deck::sysprofile
