/*
 * Turns a tool id into an install plan with the strategies to carry it out, runs it, and removes
 * tools again. For a planned tool the spec decides which sources are probed, the probe results
 * become the environment the plan is built from, and the strategies are keyed by the step names
 * the plan uses. Other tools, and planned ones while the install chain is off, get a fixed legacy
 * plan from PreparePlan. preparePlan takes a lock per tool that lasts until Release is called,
 * while previews and legacy plans take none. Uninstalling goes by where the executable lies.
 */
#include "installer/planned.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "appconfig/settings.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "installer/binary.h"
#include "installer/buncli.h"
#include "installer/manager.h"
#include "installer/portable.h"
#include "installplan/artifact.h"
#include "installplan/strategies.h"
#include "installplan/userpath.h"
#include "runtimepaths/runtimepaths.h"
#include "updater/checker.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace deck::installer {

namespace ip = installplan;
using Json = nlohmann::ordered_json;

namespace {

// Only the address is used, as a context key that no other key can equal. The value means nothing.
const char stageSinkKey = 0;

std::vector<std::string> processEnv() {
  std::vector<std::string> out;
  // The first test covers a null environ, the second the null pointer that ends the array.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

ip::Text T(std::string zh, std::string en) { return ip::Text{std::move(zh), std::move(en)}; }

// Goes through the engine's classifier, so the error keeps a class, title and reason while it
// travels as an ordinary Error. Callers that hold only a message pass it twice, as text and as
// error.
deck::Error classified(std::string_view label, const std::string& text, const std::optional<deck::Error>& err) {
  return ip::ClassifyOutput(label, text, err).ToError();
}

// An install result read as a route's outcome: a failed one is an error.
Result<void> routeOutcome(std::string_view label, const Result<InstallResult>& r) {
  if (!r) return Fail(classified(label, r.error().message(), r.error()));
  if (!r->Success) return Fail(classified(label, r->Message, Error(r->Message)));
  return {};
}

// A detection that fails counts as not installed.
bool detected(const Context& ctx, ToolInstaller& inst) {
  auto st = inst.Detect(ctx);
  return st && st->Installed;
}

// Holds the installer by reference, so the installer must outlive the spec that carries this
// function. An installed tool passes even with an empty version, unlike in verifyFound.
std::function<Result<ip::Verified>(const Context&)> verifyByDetect(ToolInstaller& inst) {
  return [&inst](const Context& ctx) -> Result<ip::Verified> {
    auto st = inst.Detect(ctx);
    if (!st || !st->Installed) return Fail(Error("not detected after install"));
    return ip::Verified{st->Version, st->Path};
  };
}

}  // namespace

Context WithStageSink(const Context& ctx, StageSink sink) {
  // The stored type must stay StageSink, because stageSinkFrom casts the untyped pointer back to
  // it.
  return ctx.WithValue(&stageSinkKey, std::make_shared<const StageSink>(std::move(sink)));
}

const StageSink* stageSinkFrom(const Context& ctx) {
  auto* s = static_cast<const StageSink*>(ctx.Value(&stageSinkKey));
  // An empty function is treated as no sink, since calling one would throw.
  return s && *s ? s : nullptr;
}

ProbeFn probeSourcesFn = [](const Context& ctx, const std::vector<ProbeTarget>& targets) {
  return ProbeSources(ctx, std::nullopt, targets);
};

std::function<ip::Deps()> planDeps = [] { return ip::DefaultDeps(); };

// The ids given here are the keys probeEnv looks up. An id changed on one side only would not
// fail; that source would just read as not probed.
std::vector<ProbeTarget> probeTargets(const ip::ToolSpec& spec) {
  std::vector<ProbeTarget> out;
  if (spec.Native) {
    if (!spec.Native->ProbeURL.empty()) out.push_back({"official-meta", spec.Native->ProbeURL});
    if (!spec.Native->BlobProbeURL.empty()) out.push_back({"official-blob", spec.Native->BlobProbeURL});
    if (!spec.Native->MirrorProbeURL.empty()) out.push_back({"mirror-blob", spec.Native->MirrorProbeURL});
  }
  // Node.js is probed for the Bun route as well, because that route also makes sure of Node.js
  // before it installs.
  if (!spec.NpmPackage.empty() || spec.Bun) {
    std::string reg = runtimepaths::NpmRegistry();
    // A registry setting of blanks only counts as unset.
    if (TrimSpace(reg).empty()) reg = updater::NpmRegistryBase();
    while (!reg.empty() && reg.back() == '/') reg.pop_back();
    // Trailing slashes were stripped above, so a setting that ends in none, one or two of them
    // gives the same address with exactly one.
    out.push_back({"npm", reg + "/"});
    out.push_back({"node", officialNodeDistBase() + std::string(kNodeDistFolder) + "/SHASUMS256.txt"});
    out.push_back({"node-mirror", appconfig::CNMirrorOrigin() + "/-/binary/node/" + std::string(kNodeDistFolder) +
                                      "/SHASUMS256.txt"});
  }
  if (spec.Bun) {
    out.push_back({"bun", officialBunDistBase() + std::string(kBunTag) + "/SHASUMS256.txt"});
    out.push_back({"bun-mirror",
                   appconfig::CNMirrorOrigin() + "/-/binary/bun/" + std::string(kBunTag) + "/SHASUMS256.txt"});
  }
  return out;
}

ip::Reach ReachOf(bool ok) { return std::string(ok ? ip::ReachYes : ip::ReachNo); }

// One reachable source is enough, so yes with an unprobed one is yes. A no with an unprobed one
// stays empty, because the other source might still answer. Only two noes make a no.
ip::Reach eitherReach(const ip::Reach& a, const ip::Reach& b) {
  if (a == ip::ReachYes || b == ip::ReachYes) return std::string(ip::ReachYes);
  if (a == ip::ReachNo && b == ip::ReachNo) return std::string(ip::ReachNo);
  return "";
}

ip::Env probeEnv(const Context& ctx, const ip::Deps& deps, NodeRuntime* node, BunRuntime* bun,
                 const ip::ToolSpec& spec) {
  ip::Env env;
  env.GOOS = deps.GOOS;
  env.GOARCH = deps.GOARCH;
  std::map<std::string, ip::Reach> reach;
  if (auto targets = probeTargets(spec); !targets.empty()) {
    // Sources missing from this map read as empty below, which keeps "not probed" apart from "no".
    for (const auto& p : probeSourcesFn(ctx, targets)) reach[p.ID] = ReachOf(p.OK);
  }
  auto of = [&](const std::string& id) {
    auto it = reach.find(id);
    return it == reach.end() ? std::string() : it->second;
  };
  env.OfficialMeta = of("official-meta");
  // Without a probe of its own the blob source takes the answer of the meta source. A probed blob
  // that failed stays "no" even if meta is reachable.
  env.OfficialBlob = reach.count("official-blob") ? of("official-blob") : env.OfficialMeta;
  env.MirrorBlob = of("mirror-blob");
  env.NpmRegistry = of("npm");
  env.NodeDist = eitherReach(of("node"), of("node-mirror"));
  env.BunDist = eitherReach(of("bun"), of("bun-mirror"));
  // Unlike the probed sources this is never empty: a missing lookup function or a missing winget
  // both give "no".
  env.Winget = ReachOf(deps.LookPath && deps.LookPath("winget").has_value());
  // The same test as in ensureNodeFor. If the two differed, a plan could count on a Node.js that
  // the install step then finds too old.
  if (node) env.NodePresent = node->IsInstalled() && node->MeetsMinVersion(ctx, 22);
  if (bun) env.BunPresent = bun->IsInstalled();
  return env;
}

void to_json(Json& j, const PlanPreview& p) {
  j = Json{{"tool", p.Tool}, {"plan", p.Plan}, {"selfUpdates", p.SelfUpdates}};
}

// runPlanned recognises this class and shows the title and reason without its usual prefix.
ip::Error errToolBusy() {
  ip::Error e;
  e.Class = std::string(ip::ClassUnavailable);
  e.Title = T("这个工具正在安装", "This tool is already being installed");
  e.Reason = T("另一个安装还没结束。等它完成，或者先取消它，再重试。",
               "Another install has not finished. Wait for it, or cancel it, then retry.");
  return e;
}

std::optional<std::function<void()>> lockTool(const std::string& tool) {
  // Kept for the life of the process, one per tool; only ever tried.
  static std::mutex map_mu;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  // The map's own mutex is held only while the entry is found or made. The tool's mutex is tried
  // after that, so one tool's install does not hold up the lookup for another.
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard lock(map_mu);
    auto& slot = locks[tool];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  // Never waits: a second install of the same tool gets nullopt at once.
  if (!m->try_lock()) return std::nullopt;
  // The lambda shares ownership of the mutex. Dropping the function does not unlock, so the holder
  // must call it, and exactly once.
  return std::function<void()>([m] { m->unlock(); });
}

Result<void> ensureNodeFor(const Context& ctx, std::shared_ptr<NodeRuntime> node, std::shared_ptr<BunRuntime> bun,
                           ip::Runtime* rt) {
  // Without a Node runtime there is nothing to prepare, and that counts as success.
  if (!node || (node->IsInstalled() && node->MeetsMinVersion(ctx, 22))) return {};
  if (rt) rt->Stage(std::string(ip::StageResolve), T("正在准备 Node.js…", "Preparing Node.js…"), -1);
  // A temporary manager that shares the caller's runtime objects, so the install works through the
  // same node that the caller searches for npm afterwards.
  Manager holder;
  holder.useRuntimes(node, bun);
  // Replaces a sink the context may already carry, so the texts of the dependency install reach
  // the run as stages. With a null rt they are dropped.
  const Context staged = WithStageSink(ctx, [rt](const std::string& zh, const std::string& en) {
    if (rt) rt->Stage(std::string(ip::StageResolve), T(zh, en), -1);
  });
  auto r = holder.InstallDependencyWithProgress(staged, "nodejs", [rt](int64_t done, int64_t total, int pct) {
    if (rt) rt->Download(ip::DownloadInfo{.Via = "builtin", .Name = "Node.js", .Done = done, .Total = total, .Percent = pct});
  });
  if (!r.Success) return Fail(classified("Node.js", r.Message, Error(r.Message)));
  return {};
}

// Prefers the npm beside the Node.js in use, so that the two belong together. The search path
// comes second, when there is no node or no regular file beside it.
Result<std::string> findNpm(NodeRuntime* node) {
  if (node) {
    if (auto exe = node->FindNode()) {
      const std::string beside = JoinPath(ParentDir(*exe), "npm");
      if (auto st = Stat(beside); st && st->IsRegular()) return beside;
    }
  }
  if (auto p = lookPath("npm")) return p;
  return Fail(Error("npm not found next to Node.js"));
}

// Compares whole "NAME=value" strings. With PATH=/a in the process, an entry PATH=/a is dropped,
// while PATH=/b:/a is kept because its value differs.
std::vector<std::string> extraEnv(const std::vector<std::string>& entries) {
  const auto proc = processEnv();
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (std::find(proc.begin(), proc.end(), e) == proc.end()) out.push_back(e);
  }
  return out;
}

// Takes no lock and installs nothing, which lets PreviewPlan use it. The strategies keep a
// reference to inst, so the installer must outlive the returned record.
Prepared buildPlan(const Context& ctx, plannedTool& inst, std::shared_ptr<NodeRuntime> node,
                   std::shared_ptr<BunRuntime> bun, ip::ToolSpec spec) {
  Prepared p;
  p.Deps = planDeps().WithDefaults();
  // Cleared before the probe, so that without a Bun runtime neither its sources are probed nor its
  // strategy is added.
  if (!bun) spec.Bun = false;
  p.Plan = ip::BuildPlan(probeEnv(ctx, p.Deps, node.get(), bun.get(), spec), spec);
  if (spec.Native) {
    p.Strategies[std::string(ip::StrategyNative)] = ip::NewNativeStrategy(spec, p.Deps.WithDefaults());
    p.Strategies[std::string(ip::StrategyMirror)] = ip::NewMirrorStrategy(spec, p.Deps.WithDefaults());
  }
  // Registered whatever the probe found. The plan is already built at this point, so adding a
  // strategy puts no step into it.
  p.Strategies[std::string(ip::StrategyWinget)] = ip::NewWingetStrategy(spec, p.Deps.WithDefaults());
  ip::NpmHooks hooks;
  // Runs when the npm step starts, not while the plan is built. The runtimes are captured by value
  // to stay alive until then.
  hooks.Prepare = [node, bun](const Context& c, ip::Runtime& rt)
      -> Result<std::pair<std::string, std::vector<std::string>>> {
    if (auto r = ensureNodeFor(c, node, bun, &rt); !r) return Fail(r.error());
    // Searched after Node.js is ready, because a fresh install brings its own npm.
    auto npm = findNpm(node.get());
    if (!npm) return Fail(npm.error());
    return std::pair{*npm, extraEnv(runtimepaths::ManagedNodeEnv(processEnv()))};
  };
  hooks.Installed = [&inst](const Context& c) { return detected(c, inst); };
  p.Strategies[std::string(ip::StrategyNpm)] = ip::NewNpmStrategy(spec, p.Deps.WithDefaults(), hooks);
  if (spec.Bun && bun) {
    auto f = std::make_shared<ip::FuncStrategy>();
    // Shared by install and rollback: it records whether the tool was there before the install
    // began.
    auto before = std::make_shared<bool>(false);
    f->Name = std::string(ip::StrategyBun);
    f->InstallFn = [&inst, node, bun, before](const Context& c, ip::Runtime& rt) -> Result<void> {
      *before = detected(c, inst);
      if (auto r = ensureNodeFor(c, node, bun, &rt); !r) return r;
      // Announced only once Node.js is ready, since ensureNodeFor reports stages of its own.
      rt.Stage(std::string(ip::StageInstall), T("正在用备用通道安装…", "Installing through the fallback channel…"), -1);
      return routeOutcome("备用通道", inst.installViaBun(c));
    };
    f->RollbackFn = [&inst, before](const Context& c) -> Result<void> {
      // A tool that was there before the attempt is left in place, so undoing a failed install
      // does not take away the copy the user had.
      if (*before) return {};
      auto r = inst.uninstallViaBun(c);
      if (!r) return Fail(r.error());
      return {};
    };
    p.Strategies[std::string(ip::StrategyBun)] = f;
  }
  // Moved last, because the strategies above are still made from spec.
  p.Spec = std::move(spec);
  return p;
}

Result<Prepared> preparePlan(const Context& ctx, plannedTool& inst, std::shared_ptr<NodeRuntime> node,
                             std::shared_ptr<BunRuntime> bun) {
  ip::ToolSpec spec = inst.planSpec();
  // Taken before the probe, so a busy tool is refused without waiting for the network.
  auto unlock = lockTool(spec.Tool);
  if (!unlock) return Fail(errToolBusy().ToError());
  Prepared p = buildPlan(ctx, inst, std::move(node), std::move(bun), std::move(spec));
  // From here the receiver owns the lock. Until it calls Release, further installs of this tool
  // are turned away as busy.
  p.Release = *unlock;
  return p;
}

void Manager::useRuntimes(std::shared_ptr<NodeRuntime> node, std::shared_ptr<BunRuntime> bun) {
  nodeRuntime_ = std::move(node);
  runtime_ = std::move(bun);
}

// The strategy captures the manager and the installer by address, so both must outlive the plan.
// Release is left empty, as no lock is taken.
Prepared Manager::legacyPlan(const std::string& id, ToolInstaller& inst) {
  if (id == "quarn") return quarnLegacyPlan(inst);
  Prepared p;
  p.Spec.Tool = id;
  p.Spec.Verify = verifyByDetect(inst);
  p.Plan.Tool = id;
  // The step name must equal the key in Strategies below, which is how the two are matched.
  p.Plan.Steps = {{"legacy", T("这个工具只有一种标准安装办法", "This tool has a single standard install")}};
  auto f = std::make_shared<ip::FuncStrategy>();
  f->Name = "legacy";
  f->InstallFn = [this, id, &inst](const Context& c, ip::Runtime& rt) -> Result<void> {
    rt.Stage(std::string(ip::StageInstall), T("正在安装…", "Installing…"), -1);
    auto deps = EnsureToolDependencies(c, id);
    if (!deps) return Fail(classified("依赖安装", deps.error().message(), deps.error()));
    // Dependencies can fail without an error being returned, so each result is checked too. The
    // first failed one ends the step before the installer runs.
    for (const auto& d : *deps) {
      if (!d.Success) return Fail(classified("依赖安装", d.Message, Error(d.Message)));
    }
    return routeOutcome("安装程序", inst.Install(c));
  };
  p.Strategies["legacy"] = f;
  p.Deps = planDeps().WithDefaults();
  return p;
}

Prepared Manager::quarnLegacyPlan(ToolInstaller& inst) {
  Prepared p;
  p.Spec.Tool = "quarn";
  p.Spec.Verify = verifyByDetect(inst);
  p.Plan.Tool = "quarn";
  p.Plan.Steps = {{"ensure-bun", T("先安装 Bun（Quarn 运行时）", "Install Bun first (Quarn runtime)")},
                  {"legacy", T("执行 install-quarn，写入 ~/.local/bin（PATH 变更后请新开终端）",
                               "Run install-quarn into ~/.local/bin (open a new terminal after PATH changes)")}};
  // ensure-bun only prepares install-quarn: once Bun is ready and Quarn is
  // not there yet, the step counts as tried (a skip), so that a failure of
  // install-quarn is the one reported rather than a "not found" of this one.
  auto bun = std::make_shared<ip::FuncStrategy>();
  // Carries the outcome from the availability check to the install function, so Bun is not
  // installed twice.
  auto bun_result = std::make_shared<std::optional<DepInstallResult>>();
  bun->Name = "ensure-bun";
  bun->AvailableFn = [this, &inst, bun_result](const Context& c) -> Result<void> {
    *bun_result = InstallDependency(c, "bun");
    // The check itself installs Bun, with three outcomes. If Bun failed, the step is available and
    // its install function reports that failure. If Bun is ready and Quarn present, the step goes
    // on and succeeds. If Bun is ready and Quarn absent, the error below makes the step
    // unavailable.
    if (!(*bun_result)->Success || detected(c, inst)) return {};
    ip::Error prepared;
    prepared.Reason = T("Bun 已就绪，接着安装 Quarn", "Bun is ready; Quarn is installed next");
    return Fail(prepared.ToError());
  };
  bun->InstallFn = [this, bun_result](const Context& c, ip::Runtime& rt) -> Result<void> {
    rt.Stage(std::string(ip::StageInstall), T("正在安装 Bun…", "Installing Bun…"), -1);
    // Falls back to installing when the check has not run. The result is copied out first, because
    // the reset below empties the shared slot so that a later attempt does not reuse an old
    // outcome.
    DepInstallResult r = bun_result->has_value() ? **bun_result : InstallDependency(c, "bun");
    bun_result->reset();
    if (!r.Success) return Fail(classified("Bun", r.Message, Error(r.Message)));
    return {};
  };
  auto legacy = std::make_shared<ip::FuncStrategy>();
  legacy->Name = "legacy";
  legacy->InstallFn = [&inst](const Context& c, ip::Runtime& rt) -> Result<void> {
    rt.Stage(std::string(ip::StageInstall), T("正在安装 Quarn…", "Installing Quarn…"), -1);
    // Does not look at Bun again; the step before has dealt with it.
    return routeOutcome("install-quarn", inst.Install(c));
  };
  p.Strategies["ensure-bun"] = bun;
  p.Strategies["legacy"] = legacy;
  p.Deps = planDeps().WithDefaults();
  return p;
}

Result<Prepared> Manager::PreparePlan(const Context& ctx, const std::string& id) {
  ToolInstaller* inst = find(id);
  if (!inst) return Fail(Errorf("未知工具（unknown tool）: %s", id));
  // Both conditions are needed: with the chain off, even an installer that can be planned gets the
  // legacy plan.
  if (auto* planned = dynamic_cast<plannedTool*>(inst); planned && installChainEnabled()) {
    return preparePlan(ctx, *planned, nodeRuntime_, runtime_);
  }
  return legacyPlan(id, *inst);
}

Result<PlanPreview> Manager::PreviewPlan(const Context& ctx, const std::string& id) {
  ToolInstaller* inst = find(id);
  if (!inst) return Fail(Errorf("未知工具（unknown tool）: %s", id));
  Prepared p;
  if (auto* planned = dynamic_cast<plannedTool*>(inst); planned && installChainEnabled()) {
    // Calls buildPlan directly and so skips the lock: a preview works while the same tool is being
    // installed. Sources are still probed, but the strategies are discarded unused.
    p = buildPlan(ctx, *planned, nodeRuntime_, runtime_, planned->planSpec());
  } else {
    p = legacyPlan(id, *inst);
  }
  return PlanPreview{id, p.Plan, p.Spec.SelfUpdates};
}

InstallResult ResultToInstall(const ip::ToolSpec& spec, const ip::Result& r) {
  InstallResult out;
  out.Tool = spec.Tool;
  out.Success = r.Success;
  out.Version = r.Version;
  // The order decides when several flags are set: success first, then cancelled, then failure. A
  // result with none of them gets the general text at the end.
  if (r.Success) {
    out.Message = "安装成功（" + ip::StrategyName(r.Strategy).ZH + "）";
    if (r.SelfUpdates) out.Message += "；它自带自动更新，Deck 只观察版本";
  } else if (r.Cancelled) {
    out.Message = "已取消，这次安装的改动已撤销";
  } else if (r.Failure) {
    out.Message = r.Failure->Title.ZH + "：" + r.Failure->Reason.ZH;
    // Only the first suggestion is shown. Title A, reason B and suggestion C read as "A：B。下一步：C".
    if (!r.Failure->Next.empty()) out.Message += "。下一步：" + r.Failure->Next.front().Label.ZH;
    out.HelpURL = spec.ManualURL;
  } else {
    out.Message = "安装没有完成";
  }
  return out;
}

Result<InstallResult> runPlanned(const Context& ctx, plannedTool& inst, std::shared_ptr<NodeRuntime> node,
                                 std::shared_ptr<BunRuntime> bun, const ProgressFn& progress) {
  // With the chain off there is no plan, no lock and no stage text, and this is the one path that
  // can return an error instead of a result.
  if (!installChainEnabled()) return inst.installViaBun(ctx);
  // Points into the context, which outlives the run because Run finishes before this function
  // returns.
  const StageSink* sink = stageSinkFrom(ctx);
  if (sink) (*sink)("正在检测网络和系统…", "Checking the network and system…");
  auto prepared = preparePlan(ctx, inst, std::move(node), std::move(bun));
  if (!prepared) {
    InstallResult r;
    r.Tool = inst.planSpec().Tool;
    const ip::Error e = ip::AsError(prepared.error());
    // A busy tool reads "这个工具正在安装：…" as it stands. Other errors get the prefix saying the install
    // could not start.
    r.Message = e.Class == ip::ClassUnavailable && ip::IsEngineError(prepared.error())
                    ? e.Title.ZH + "：" + e.Reason.ZH
                    : "没法开始安装: " + prepared.error().message();
    return r;
  }
  ip::RunOptions opts;
  // The same for each run of a tool, for example "sync-codex". The tool's lock keeps two such runs
  // from overlapping.
  opts.RunID = "sync-" + prepared->Spec.Tool;
  opts.Deps = prepared->Deps;
  // Translates engine events for the two listeners: stage texts go to the sink, download figures
  // to the progress callback. Either may be missing, and other events are dropped.
  opts.Emit = [sink, &progress](const ip::Event& ev) {
    if (ev.Kind == ip::KindStage && sink) (*sink)(ev.Text.ZH, ev.Text.EN);
    if (ev.Kind == ip::KindProgress && ev.Download && progress) {
      progress(ev.Download->Done, ev.Download->Total, ev.Download->Percent);
    }
  };
  const ip::Result res = ip::Run(ctx, prepared->Spec, prepared->Plan, prepared->Strategies, opts);
  InstallResult out = ResultToInstall(prepared->Spec, res);
  // Released only after the run has ended, so a second install cannot start while files are still
  // being changed.
  if (prepared->Release) prepared->Release();
  return out;
}

Result<ip::Verified> verifyFound(const Context& ctx, const std::function<Result<std::string>()>& locate) {
  auto path = locate();
  if (!path) return Fail(path.error());
  // An empty version means the file did not answer, so a broken executable fails verification
  // although it exists.
  if (std::string v = versionOf(ctx, *path); !v.empty()) return ip::Verified{v, *path};
  return Fail(Errorf("%s was found but does not answer --version", *path));
}

namespace {

// "卸载成功", or "卸载失败: " and the end of the output.
InstallResult commandUninstall(const std::string& tool, const Result<std::string>& out) {
  InstallResult r;
  r.Tool = tool;
  r.Success = out.has_value();
  // Trimmed before the cut, so blank lines at the end do not use up the 500 kept.
  r.Message = out ? "卸载成功" : "卸载失败: " + tailString(std::string(TrimSpace(out.error().message())), 500);
  return r;
}

}  // namespace

Result<InstallResult> uninstallPlanned(const Context& ctx, plannedTool& inst) {
  if (!installChainEnabled()) return inst.uninstallViaBun(ctx);
  const ip::ToolSpec spec = inst.planSpec();
  std::string path;
  // When the executable cannot be located the path stays empty. None of the three path checks
  // below then matches, and the Bun route is taken.
  if (auto p = inst.execPath()) path = *p;
  // Slashes and case are evened out for the winget check, so "\Microsoft\WinGet\" in a path is
  // found as "/microsoft/winget/".
  const std::string lowered = ToLowerASCII(ReplaceAll(path, "\\", "/"));
  InstallResult r;
  r.Tool = spec.Tool;
  if (!path.empty() && inst.isNativePath(path) && spec.Native && spec.Native->Footprint) {
    const ip::Deps deps = planDeps().WithDefaults();
    auto home = deps.Home();
    int removed = 0;
    const auto footprint = spec.Native->Footprint();
    for (const auto& f : footprint) {
      // Nothing is deleted without a known home folder or when SafeToRemove refuses the entry.
      // Entries that do not exist are passed over and not counted.
      if (!home || !ip::SafeToRemove(f, *home) || !Lstat(f)) continue;
      std::error_code ec;
      // The error_code form reports a failure instead of throwing, so it can become a message for
      // the user.
      std::filesystem::remove_all(f, ec);
      // Stops at the first failure. Entries removed before it stay removed, and the user PATH is
      // not touched.
      if (ec) {
        r.Message = Sprintf("卸载失败: 删除 %s 出错（%s）。关闭正在运行的 %s 后重试", f, ec.message(), spec.Tool);
        return r;
      }
      // Counts footprint entries and not files: a folder with 300 files in it adds one.
      ++removed;
    }
    r.Success = true;
    r.Message = Sprintf("卸载成功（已移除官方安装的 %d 项文件）", removed);
    // Cleaned only for tools whose installer writes to the user PATH. Trouble here adds a note to
    // the message but leaves Success true, as the files are gone already.
    if (spec.Native->WritesUserPath) {
      auto pruned = ip::PruneUserPath(deps, footprint);
      if (!pruned.removed.empty()) {
        r.Message += Sprintf("，并从用户 PATH 里去掉 %d 项已失效的目录", static_cast<int>(pruned.removed.size()));
      } else if (pruned.err) {
        r.Message += "；用户 PATH 里可能还留着一项已失效的目录，可在「环境」页清理";
      }
    }
    return r;
  }
  // The limit covers the winget and npm commands. The Bun route at the end gets the caller's own
  // context.
  const Context limited = ctx.WithTimeout(std::chrono::minutes(5));
  if (lowered.find("/microsoft/winget/") != std::string::npos && !spec.WingetID.empty()) {
    return commandUninstall(spec.Tool, runCmd(limited, "winget",
                                              {"uninstall", "--id", spec.WingetID, "-e", "--silent",
                                               "--disable-interactivity"}));
  }
  // The origin is judged from the path as found, not from the lowered copy.
  if (!path.empty() && ClassifyOrigin(path) == "npm" && !spec.NpmPackage.empty()) {
    auto npm = lookPath("npm");
    if (!npm) {
      // A missing npm is a failed result with the command to type, not an error.
      r.Message = "卸载失败: 找不到 npm。请在终端运行 npm uninstall -g " + spec.NpmPackage;
      return r;
    }
    return commandUninstall(spec.Tool, runCmd(limited, *npm, {"uninstall", "-g", spec.NpmPackage}));
  }
  // Reached when no earlier route applies, which includes a path of unknown origin.
  return inst.uninstallViaBun(ctx);
}

}  // namespace deck::installer
