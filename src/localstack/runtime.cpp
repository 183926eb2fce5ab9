#include "localstack/runtime.h"

#include <unistd.h>

#include <map>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "installplan/errors.h"
#include "installplan/strategies.h"
#include "localstack/errors.h"
#include "platform/process/process.h"

extern char** environ;

namespace deck::localstack {

namespace ip = installplan;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Digest and checksum-list values compare in this form, whether or not they
// are well-formed hex.
std::string normalizedDigest(std::string_view text) { return ip::NormalizeSHA256(text).first; }

std::string stringField(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool isFile(const StatFunc& stat, const std::string& path) {
  if (!stat) return false;
  auto info = stat(path);
  return info && !info->IsDir();
}

StatFunc realStat() {
  return [](const std::string& p) { return Stat(p); };
}

}  // namespace

const releaseAsset* releaseDoc::asset(std::string_view name) const {
  for (const auto& a : Assets) {
    if (a.Name == name) return &a;
  }
  return nullptr;
}

Result<releaseDoc> parseRelease(std::string_view text) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const Json::parse_error& e) {
    return Fail(deck::Error(e.what()));
  }
  if (!j.is_object()) return Fail(deck::Error("release document is not a JSON object"));
  releaseDoc doc;
  doc.TagName = stringField(j, "tag_name");
  if (auto it = j.find("assets"); it != j.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (!a.is_object()) continue;
      releaseAsset ra;
      ra.Name = stringField(a, "name");
      ra.Digest = stringField(a, "digest");
      ra.URL = stringField(a, "browser_download_url");
      if (auto s = a.find("size"); s != a.end() && s->is_number_integer()) ra.Size = s->get<int64_t>();
      doc.Assets.push_back(std::move(ra));
    }
  }
  return doc;
}

std::string checksumFor(std::string_view list, std::string_view file) {
  for (std::string_view line : Split(list, "\n")) {
    const auto fields = Fields(TrimSpace(line));
    if (fields.size() != 2) continue;
    std::string_view name = fields[1];
    if (name.starts_with("*")) name.remove_prefix(1);
    if (name.starts_with("./")) name.remove_prefix(2);
    if (name != file) continue;
    auto [sum, ok] = ip::NormalizeSHA256(fields[0]);
    if (ok) return sum;
  }
  return {};
}

Result<ip::Artifact> ArtifactFromRelease(std::string_view release, std::string_view checksums,
                                         const LocalRuntimeSpec& spec) {
  auto doc = parseRelease(release);
  if (!doc) return Fail(Errorf("release metadata is not valid JSON: %w", doc.error()));
  static const re2::RE2 kTag(R"(^v?(\d+(?:\.\d+){1,3}(?:[-.][0-9A-Za-z.]+)?)$)");
  std::string version;
  if (!re2::RE2::FullMatch(doc->TagName, kTag, &version)) return Fail(deck::Error("unexpected release tag"));
  const releaseAsset* a = doc->asset(spec.AssetName);
  if (!a) return Fail(Errorf("release %s has no %s asset", version, spec.AssetName));
  if (spec.AssetURLPrefix.empty() || !a->URL.starts_with(spec.AssetURLPrefix)) {
    return Fail(deck::Error("installer URL is outside the vendor's release address"));
  }
  const std::string digest = normalizedDigest(a->Digest);
  const std::string listed = checksumFor(checksums, spec.AssetName);
  if (!digest.empty() && !listed.empty() && digest != listed) {
    return Fail(ip::Error{.Class = std::string(ip::ClassIntegrity),
                          .Title = {"官方两处校验值对不上", "The vendor's two checksums disagree"},
                          .Reason = {"发布页给的校验值和官方校验清单不一致，为安全起见不安装",
                                     "The release digest and the vendor's checksum list differ, so nothing is "
                                     "installed"},
                          .Detail = Sprintf("digest %s, checksum list %s", digest, listed),
                          .NoRetry = true}
                    .ToError());
  }
  ip::Artifact art;
  art.Version = version;
  art.Name = spec.ID + "-" + version + "-" + spec.AssetName;
  art.URL = a->URL;
  art.SHA256 = listed.empty() ? digest : listed;
  art.Size = a->Size;
  return art;
}

ResolveFunc Resolver(const LocalRuntimeSpec& spec) {
  return [spec](const Context& ctx, const ip::Deps& deps) -> Result<ip::Artifact> {
    const ip::Deps d = deps.WithDefaults();
    if (d.GOOS != "windows") return Fail(Errorf("no verified installer for %s", d.GOOS));
    auto release = d.FetchText(ctx, spec.ReleaseAPI, kReleaseDocLimit);
    if (!release) return Fail(release.error());
    std::string checksums;
    if (auto doc = parseRelease(*release); doc && !spec.ChecksumAsset.empty()) {
      const releaseAsset* list = doc->asset(spec.ChecksumAsset);
      if (list && !spec.AssetURLPrefix.empty() && list->URL.starts_with(spec.AssetURLPrefix)) {
        // Without the list the release digest alone is used.
        if (auto text = d.FetchText(ctx, list->URL, kChecksumListLimit)) checksums = std::move(*text);
      }
    }
    return ArtifactFromRelease(*release, checksums, spec);
  };
}

std::string InstallDir(const GetenvFunc& getenv, const LocalRuntimeSpec& spec) {
  if (spec.InstallDirRel.empty() || !getenv) return {};
  std::string base = getenv("LOCALAPPDATA");
  if (base.empty()) base = getenv("XDG_DATA_HOME");
  if (base.empty()) {
    const std::string home = getenv("HOME");
    if (!home.empty()) base = JoinPath(home, ".local/share");
  }
  if (base.empty()) return {};
  std::string dir = base;
  for (const auto& part : spec.InstallDirRel) dir = JoinPath(dir, part);
  return dir;
}

Result<std::string> FindExe(const GetenvFunc& getenv, const StatFunc& stat, const LookPathFunc& look_path,
                            const LocalRuntimeSpec& spec) {
  const std::string dir = InstallDir(getenv, spec);
  if (!dir.empty() && !spec.ExeName.empty()) {
    const std::string in_dir = JoinPath(dir, spec.ExeName);
    if (isFile(stat, in_dir)) return in_dir;
  }
  if (look_path && !spec.ExeName.empty()) {
    if (auto found = look_path(spec.ExeName)) return *found;
  }
  return Fail(Errorf("%s not found", spec.ExeName));
}

ip::ToolSpec ToolSpec(const ip::Deps* deps, const LocalRuntimeSpec& spec) {
  const ip::Deps d = deps ? deps->WithDefaults() : ip::Deps{}.WithDefaults();
  ip::ToolSpec ts;
  ts.Tool = spec.ID;
  ip::NativeSpec native;
  native.Platforms = spec.Platforms;
  native.Resolve = Resolver(spec);
  native.Command = [args = spec.SilentArgs](const ip::Artifact&, const std::string& file, const ip::Deps&) {
    return ip::ExecSpec{.Name = file, .Args = args, .Env = {}, .Dir = {}, .Timeout = std::chrono::minutes(20)};
  };
  native.WritesUserPath = true;
  const std::string dir = InstallDir(d.Getenv, spec);
  native.Footprint = [dir] { return dir.empty() ? std::vector<std::string>{} : std::vector<std::string>{dir}; };
  ts.Native = std::move(native);
  ts.WingetID = spec.WingetID;
  ts.ManualURL = spec.ManualURL;
  ts.ManualHint = {"打开官方下载页，手动安装", "Open the official download page and install by hand"};
  ts.SelfUpdates = true;
  ts.Verify = [d, spec](const Context& ctx) -> Result<ip::Verified> {
    auto exe = FindExe(d.Getenv, realStat(), d.LookPath, spec);
    if (!exe) return Fail(exe.error());
    const ip::ExecResult res = d.Exec(ctx, ip::ExecSpec{.Name = *exe, .Args = {"--version"}, .Timeout = 30s});
    static const re2::RE2 kVersion(R"((\d+\.\d+\.\d+))");
    std::string version;
    if (re2::RE2::PartialMatch(res.Output, kVersion, &version)) return ip::Verified{version, *exe};
    if (res.Err) return Fail(*res.Err);
    return Fail(Errorf("%s was found but does not report a version", *exe));
  };
  return ts;
}

ip::Prepared PrepareInstall(const Context&, const ip::Deps* deps, const LocalRuntimeSpec& spec) {
  const ip::Deps d = deps ? deps->WithDefaults() : ip::Deps{}.WithDefaults();
  ip::ToolSpec ts = ToolSpec(&d, spec);
  ip::Env env;
  env.GOOS = d.GOOS;
  env.GOARCH = d.GOARCH;
  env.Winget = std::string(d.LookPath("winget") ? ip::ReachYes : ip::ReachNo);
  env.NpmRegistry = std::string(ip::ReachNo);
  env.NodePresent = false;
  env.NodeDist = std::string(ip::ReachNo);
  ip::Prepared p;
  p.Plan = ip::BuildPlan(env, ts);
  p.Strategies[std::string(ip::StrategyNative)] =
      std::make_shared<uninstallFirst>(std::shared_ptr<ip::Strategy>(ip::NewNativeStrategy(ts, d)), spec, d);
  p.Strategies[std::string(ip::StrategyWinget)] = std::shared_ptr<ip::Strategy>(ip::NewWingetStrategy(ts, d));
  p.Spec = std::move(ts);
  p.Deps = d;
  return p;
}

Result<void> uninstallFirst::Install(const Context& ctx, ip::Runtime& rt) {
  const std::string dir = InstallDir(deps.Getenv, spec);
  preexisted = !dir.empty() && Exists(dir);
  ran = true;
  return inner->Install(ctx, rt);
}

Result<void> uninstallFirst::Rollback(const Context& ctx) {
  if (ran && !preexisted && !spec.UninstallerName.empty()) {
    const std::string dir = InstallDir(deps.Getenv, spec);
    if (!dir.empty()) {
      const std::string uninstaller = JoinPath(dir, spec.UninstallerName);
      if (isFile(realStat(), uninstaller)) {
        // Its own outcome does not matter: the wrapped rollback removes what stays.
        (void)deps.Exec(ctx, ip::ExecSpec{.Name = uninstaller, .Args = spec.SilentArgs, .Timeout = 300s});
        waitGone(ctx, dir);
      }
    }
  }
  return inner->Rollback(ctx);
}

// The uninstaller returns before its helper has finished deleting; removing
// the folder under it would leave half an install.
void uninstallFirst::waitGone(const Context& ctx, const std::string& dir) {
  if (deps.GOOS != "windows") return;
  const std::chrono::nanoseconds limit = maxWait.count() > 0 ? maxWait : std::chrono::nanoseconds(60s);
  const std::chrono::nanoseconds each = step.count() > 0 ? step : std::chrono::nanoseconds(1s);
  std::chrono::nanoseconds slept{0};
  while (slept < limit) {
    if (!Exists(dir)) return;
    if (!engineRunning(ctx)) return;
    if (!deps.Sleep(ctx, each)) return;
    slept += each;
  }
}

bool uninstallFirst::engineRunning(const Context& ctx) {
  if (spec.ExeName.empty()) return false;
  const ip::ExecResult res = deps.Exec(
      ctx, ip::ExecSpec{.Name = "tasklist",
                        .Args = {"/FI", "IMAGENAME eq " + spec.ExeName, "/FO", "CSV", "/NH"},
                        .Timeout = 15s});
  return !res.Err && Contains(ToLowerASCII(res.Output), ToLowerASCII(spec.ExeName));
}

Result<void> Start(const Context& ctx, const Locator& locator, const RunningProbe& probe, const Spawner& spawner,
                   const std::vector<std::string>& serve_args, const Sleeper& sleeper, const SteadyNow& now) {
  if (probe && probe(ctx)) return {};
  if (!locator) return Fail(Errf(CodeNoRuntime, "the engine program was not found"));
  auto program = locator();
  if (!program) return Fail(WrapErr(CodeNoRuntime, "the engine program was not found", program.error()));
  if (program->empty()) return Fail(Errf(CodeNoRuntime, "the engine program was not found"));
  auto started = spawner ? spawner(*program, serve_args) : startDetached(*program, serve_args);
  if (!started) return Fail(WrapErr(CodeNotRunning, "the engine could not be started", started.error()));
  const SteadyNow clock = now ? now : [] { return std::chrono::steady_clock::now(); };
  const auto until = clock() + kStartWait;
  while (clock() < until) {
    if (probe && probe(ctx)) return {};
    auto slept = sleeper ? sleeper(ctx, kStartPoll) : ip::sleepCtx(ctx, kStartPoll);
    if (!slept) return Fail(WrapErr(CodeCancelled, "cancelled", slept.error()));
  }
  return Fail(Errf(CodeNotRunning, "the engine was launched but does not answer yet"));
}

Result<void> startDetached(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  platform::process::Command cmd;
  cmd.path = program;
  cmd.args = args;
  cmd.new_session = true;
  if (!env.empty()) {
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    auto put = [&](std::string_view entry) {
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) return;
      std::string name(entry.substr(0, eq));
      if (!vars.contains(name)) order.push_back(name);
      vars[name] = std::string(entry.substr(eq + 1));
    };
    for (char** e = environ; e && *e; ++e) put(*e);
    for (const auto& e : env) put(e);
    std::vector<std::string> merged;
    merged.reserve(order.size());
    for (const auto& name : order) merged.push_back(name + "=" + vars[name]);
    cmd.env = std::move(merged);
  }
  auto pid = platform::process::StartDetached(cmd);
  if (!pid) return Fail(pid.error());
  return {};
}

std::string hostPortOf(std::string_view api_base) {
  auto u = ParseURL(api_base);
  if (!u || u->Hostname().empty() || u->Port().empty()) return {};
  return JoinHostPort(u->Hostname(), u->Port());
}

}  // namespace deck::localstack
