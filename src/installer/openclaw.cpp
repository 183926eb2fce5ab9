/*
 * Finds, installs, updates, removes and configures the OpenClaw command-line tool. Install and
 * Update share addPackage, which first settles on a Node.js that OpenClaw accepts, then obtains
 * Bun and adds the package with that Node.js first on PATH. Settings go through configure: a
 * strict JSON file is planned and applied directly, any other is left to OpenClaw's own commands,
 * with a backup and a rollback around them. Several steps are replaceable std::function variables,
 * so a call through one runs whatever is assigned at that moment.
 */
#include "installer/openclaw.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "datadir/datadir.h"
#include "installer/binary.h"
#include "installer/buncli.h"
#include "installer/claw.h"
#include "installer/portable.h"
#include "runtimepaths/runtimepaths.h"

namespace deck::installer {

namespace {

constexpr std::chrono::seconds kNodeProbeLimit{5};
constexpr std::chrono::seconds kVersionLimit{3};
constexpr std::chrono::minutes kPackageLimit{5};
constexpr size_t kOutputTail = 500;

struct majorMinor {
  int major = 0;
  int minor = 0;
};

// The number must fill the whole text: "16" passes, while "16-rc", an empty text or a value too
// large for int fails. out may already hold the leading digits after a failure, so use it only
// when this returns true.
bool wholeNumber(std::string_view s, int& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Reads the first two parts and ignores the rest, so "v24.16.0" gives 24 and 16. A lone "24" has
// no minor number and gives nothing.
std::optional<majorMinor> parseMajorMinor(std::string_view version) {
  std::string_view v = TrimSpace(version);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  auto parts = Split(v, ".");
  if (parts.size() < 2) return std::nullopt;
  majorMinor mm;
  if (!wholeNumber(parts[0], mm.major) || !wholeNumber(parts[1], mm.minor)) return std::nullopt;
  return mm;
}

// Compares text without regard to ASCII case. Links and trailing slashes are not resolved, so both
// sides have to be written the same way.
bool sameFolder(std::string_view a, std::string_view b) { return ToLowerASCII(a) == ToLowerASCII(b); }

std::string folderOf(const std::string& exe) { return std::filesystem::path(exe).parent_path().string(); }

// An empty string stands for "no portable folder known"; callers must test for it before comparing
// folders.
std::string portableBinDir() {
  auto d = runtimepaths::PortableNodeBinDir();
  return d ? *d : std::string();
}

// ok tells a program that did not run properly from one whose output held no version; both return
// an empty string or may do so.
std::string nodeVersionOf(const Context& ctx, const std::string& exe, bool& ok) {
  auto run = runProgram(ctx, exe, {"--version"}, kNodeProbeLimit, false);
  ok = !run.err;
  return ok ? extractVersion(run.output) : std::string();
}

InstallResult openClawFailure(std::string message) {
  InstallResult r;
  r.Tool = "openclaw";
  r.Message = std::move(message);
  r.HelpURL = std::string(kOpenClawWebsite);
  return r;
}

// The environment OpenClaw's own commands run in: the portable Node.js
// first on PATH when OpenClaw accepts it (its launcher asks for `node`).
std::vector<std::string> openClawRunEnv() {
  // PortableNodeUsableFor starts the portable Node.js to ask its version, so this costs an extra
  // process for each OpenClaw command.
  auto env = currentEnv();
  return PortableNodeUsableFor("openclaw") ? runtimepaths::ManagedNodeEnv(std::move(env)) : env;
}

clawcfg::commandOutcome runOpenClaw(const Context& ctx, const std::string& exe, const std::vector<std::string>& args) {
  return clawcfg::runToolCommand(ctx, exe, args, clawcfg::kToolCommandLimit, openClawRunEnv());
}

// An OpenClaw that does not know the subcommand cannot judge the file, so that answer counts as no
// objection. Any other failure becomes a typed rejection carrying the output.
std::optional<Error> rejectionUnlessUnsupported(const clawcfg::commandOutcome& run) {
  if (!run.err || unsupportedSubcommand(run.output)) return std::nullopt;
  return Error::Typed(clawcfg::toolRejection{"openclaw", run.output, run.err->message()});
}

}  // namespace

std::string portableNodeVersionForOpenClaw = "v" + std::string(kNodeVersion);

// Accepts 24.16 and later within 24, 26.1 and later within 26, and everything from 27 on. 25.x is
// refused although it is newer than 24.16, and so is a version that cannot be read.
bool openClawNodeSupported(std::string_view version) {
  auto mm = parseMajorMinor(version);
  if (!mm) return false;
  if (mm->major == 24) return mm->minor >= 16;
  if (mm->major == 26) return mm->minor >= 1;
  return mm->major > 26;
}

std::string bestNodeVersion(const std::vector<nodeCandidate>& cands) {
  std::string best;
  long bestScore = -1;
  for (const auto& c : cands) {
    auto mm = parseMajorMinor(c.Version);
    if (!mm) continue;
    // Major and minor become one number, so v24.9 scores 24009 and beats v22.20 at 22020. This
    // orders correctly while minor stays below 1000. On a tie the earlier candidate stays.
    long score = static_cast<long>(mm->major) * 1000 + mm->minor;
    if (score > bestScore) {
      bestScore = score;
      best = c.Version;
    }
  }
  return best;
}

// best is the newest version found, or empty when none could be read; it decides which explanation
// the user sees.
InstallResult nodeRequirementResult(std::string_view best) {
  std::string msg = Sprintf("OpenClaw 需要 Node.js %d.%d 或更新版本，", 24, 16);
  if (!best.empty()) {
    msg += Sprintf("而这台电脑上最新的是 %s，装上去也无法启动。", best);
  } else {
    msg += "但这台电脑上没有检测到可用的 Node.js。";
  }
  msg += "下一步：点「打开 OpenClaw 官网」（" + std::string(kOpenClawWebsite) +
         "），用它自带 Node.js 的官方安装程序；或者把 Node.js 升级到 24.16 以上，再回来点「重试」。Deck 没有做任何改动。";
  return openClawFailure(std::move(msg));
}

// The portable copy comes before the one on PATH, and ensureOpenClawNode takes the first that
// fits, so this order is the preference. The same path is listed once, and a program that fails
// "--version" is left out.
std::function<std::vector<nodeCandidate>(const Context&)> listNodeCandidates = [](const Context& ctx) {
  std::vector<std::string> exes;
  auto add = [&](const std::string& p) {
    for (const auto& e : exes) {
      if (sameFolder(e, p)) return;
    }
    exes.push_back(p);
  };
  if (auto exe = runtimepaths::PortableNodeExe(); exe && Exists(*exe)) add(*exe);
  if (auto p = lookPath("node")) add(*p);
  std::vector<nodeCandidate> out;
  for (const auto& e : exes) {
    bool ok = false;
    std::string v = nodeVersionOf(ctx, e, ok);
    if (ok) out.push_back({e, v});
  }
  return out;
};

// Returns nothing on success and the error otherwise, the reverse of a Result.
std::function<std::optional<Error>(const Context&)> installPortableNodeForOpenClaw =
    [](const Context& ctx) -> std::optional<Error> {
  NodeRuntime fresh;
  auto r = fresh.InstallPortableNode(ctx, nullptr);
  if (!r) return r.error();
  return std::nullopt;
};

// Nothing means there is no portable copy or it did not run; PortableNodeUsableFor treats both as
// no reason to refuse.
std::function<std::optional<std::string>(const Context&)> probePortableNodeVersion =
    [](const Context& ctx) -> std::optional<std::string> {
  auto exe = runtimepaths::PortableNodeExe();
  if (!exe || !Exists(*exe)) return std::nullopt;
  bool ok = false;
  std::string v = nodeVersionOf(ctx, *exe, ok);
  if (!ok) return std::nullopt;
  return v;
};

std::function<Result<std::string>()> openClawLocator;

// Renews an outdated portable copy when another Node.js was chosen. The result is ignored on
// purpose: the install already has a Node.js that works, so a failed download must not stop it.
void refreshStalePortableNode(const Context& ctx, const std::vector<nodeCandidate>& cands,
                              const std::string& chosen_dir) {
  // If the version on offer would itself be refused, downloading it would gain nothing.
  if (!openClawNodeSupported(portableNodeVersionForOpenClaw)) return;
  const std::string portable = portableBinDir();
  if (portable.empty() || sameFolder(chosen_dir, portable)) return;
  for (const auto& c : cands) {
    if (sameFolder(folderOf(c.Exe), portable) && !openClawNodeSupported(c.Version)) {
      (void)installPortableNodeForOpenClaw(ctx);
      return;
    }
  }
}

// Returns the folder of a usable Node.js, or a finished failure result to show to the user. It
// takes an existing one first, then installs the portable copy, then gives up with the version
// requirement.
std::variant<std::string, InstallResult> ensureOpenClawNode(const Context& ctx) {
  auto cands = listNodeCandidates(ctx);
  for (const auto& c : cands) {
    if (openClawNodeSupported(c.Version)) {
      const std::string dir = folderOf(c.Exe);
      refreshStalePortableNode(ctx, cands, dir);
      return dir;
    }
  }
  if (openClawNodeSupported(portableNodeVersionForOpenClaw)) {
    if (auto err = installPortableNodeForOpenClaw(ctx)) {
      return openClawFailure(Sprintf(
          "OpenClaw 需要较新的 Node.js，Deck 想先替你准备一份，但没有成功：%v。下一步：检查网络后点「重试」；若一直不行，"
          "可点「打开 OpenClaw 官网」（%s）改用官方安装程序。",
          *err, kOpenClawWebsite));
    }
    // The list is read again because the install has just changed it; the new copy must run and
    // report a supported version before its folder is returned.
    cands = listNodeCandidates(ctx);
    for (const auto& c : cands) {
      if (openClawNodeSupported(c.Version)) return folderOf(c.Exe);
    }
  }
  return nodeRequirementResult(bestNodeVersion(cands));
}

// Puts dir in front of the first PATH entry and leaves the other entries in order: with dir "/n",
// "PATH=/usr/bin" becomes "PATH=/n:/usr/bin". The name is matched without regard to case and keeps
// its spelling. Without a PATH entry one is added at the end.
std::vector<std::string> prependPathEnv(const std::vector<std::string>& env, const std::string& dir) {
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  bool done = false;
  for (const auto& e : env) {
    size_t eq = e.find('=');
    if (!done && eq != std::string::npos && eq > 0 && EqualFold(std::string_view(e).substr(0, eq), "PATH")) {
      // Linux separates PATH folders with ':'.
      out.push_back(e.substr(0, eq) + "=" + dir + ":" + e.substr(eq + 1));
      done = true;
      continue;
    }
    out.push_back(e);
  }
  if (!done) out.push_back("PATH=" + dir);
  return out;
}

bool PortableNodeUsableFor(std::string_view command) {
  std::string name = ToLowerASCII(TrimSpace(command));
  // Extensions go before the folder part, so "/opt/OpenClaw.CMD" ends up as "openclaw" and is held
  // to the stricter rule.
  for (std::string_view ext : {".exe", ".cmd", ".bat", ".ps1"}) {
    if (HasSuffix(name, ext)) name.resize(name.size() - ext.size());
  }
  // A path names the same program as its last element.
  if (auto slash = name.find_last_of('/'); slash != std::string::npos) name = name.substr(slash + 1);
  if (name != "openclaw") return true;
  auto v = probePortableNodeVersion(Context());
  // An unknown version does not block use; only a version that was read and is too old does.
  if (!v) return true;
  return openClawNodeSupported(*v);
}

// PATH wins over Bun's global folder, which is checked separately because the running process may
// not have it on its PATH.
Result<std::string> findOpenClawExecutable() {
  if (auto p = lookPath("openclaw")) return p;
  auto home = userHomeDir();
  if (!home) return Fail(home.error());
  const std::string bunBin = JoinPath(JoinPath(JoinPath(*home, ".bun"), "bin"), "openclaw");
  if (Exists(bunBin)) return bunBin;
  return Fail("openclaw executable not found");
}

Result<std::string> locateOpenClawExe() { return openClawLocator ? openClawLocator() : findOpenClawExecutable(); }

Result<ToolStatus> OpenClawInstaller::Detect(const Context& ctx) {
  ToolStatus st;
  st.Name = "openclaw";
  auto exe = findOpenClawExecutable();
  // A missing tool is a normal answer, not an error: the status goes back with Installed unset.
  if (!exe) return st;
  st.Installed = true;
  st.Path = *exe;
  // The short limit keeps a hanging tool from blocking detection. The tool still counts as
  // installed then, with the version "unknown".
  auto run = runOpenClaw(ctx.WithTimeout(kVersionLimit), *exe, {"--version"});
  st.Version = run.err ? "unknown" : extractVersion(run.output);
  return st;
}

// Failures come back in two ways: a missing Bun is an error, while a missing Node.js or a failed
// package command is a result with Success unset and a message for the user. bun_error must hold
// one %w and fail_format one %s.
Result<InstallResult> OpenClawInstaller::addPackage(const Context& ctx, const char* bun_error,
                                                    const char* fail_format, bool update) {
  // Settled before Bun is fetched, so a machine without a suitable Node.js is told at once and no
  // package is added.
  auto node = ensureOpenClawNode(ctx);
  if (auto* r = std::get_if<InstallResult>(&node)) return *r;
  const std::string& nodeDir = std::get<std::string>(node);
  auto bun = runtime_->EnsureBun(ctx);
  if (!bun) return Fail(Errorf(bun_error, bun.error()));
  // nodeDir is prepended last, so it comes before any folder ManagedNodeEnv puts on PATH,
  // including an outdated portable copy.
  auto env = prependPathEnv(runtimepaths::ManagedNodeEnv(currentEnv()), nodeDir);
  auto run = runProgramEnv(ctx, *bun, bunArgs(BunUse::kAddOpenClaw, {}), kPackageLimit, std::move(env));
  InstallResult r;
  r.Tool = "openclaw";
  if (run.err) {
    r.Message = Sprintf(fail_format, tailString(TrimSpace(run.output), kOutputTail));
    return r;
  }
  auto st = Detect(ctx);
  // An update succeeds once the package command does, and detection only supplies the version. A
  // first install must also be found afterwards, or the user is asked to restart.
  if (update) {
    r.Success = true;
    r.Message = "更新成功";
    if (st) r.Version = st->Version;
    return r;
  }
  if (st && st->Installed) {
    r.Success = true;
    r.Version = st->Version;
    r.Message = "安装成功";
    return r;
  }
  r.Message =
      "安装已完成，但当前窗口还找不到 OpenClaw。下一步：关掉 Deck 再重新打开，然后点「检测」；仍然找不到就点「重试」。";
  return r;
}

Result<InstallResult> OpenClawInstaller::Install(const Context& ctx) {
  return addPackage(ctx, "bun required for OpenClaw installation: %w", "安装失败: %s", false);
}

Result<InstallResult> OpenClawInstaller::Update(const Context& ctx) {
  return addPackage(ctx, "bun required for OpenClaw update: %w", "更新失败: %s", true);
}

Result<InstallResult> OpenClawInstaller::Uninstall(const Context& ctx) {
  auto bun = runtime_->EnsureBun(ctx);
  if (!bun) return Fail(Errorf("bun required for OpenClaw uninstall: %w", bun.error()));
  // Removal needs no Node.js check, so it still works on a machine whose Node.js OpenClaw would
  // refuse.
  auto run = runProgram(ctx, *bun, {"uninstall", "-g", "openclaw"}, kPackageLimit, false);
  InstallResult r;
  r.Tool = "openclaw";
  if (run.err) {
    r.Message = Sprintf("卸载失败: %s", tailString(TrimSpace(run.output), kOutputTail));
    return r;
  }
  r.Success = true;
  r.Message = "卸载成功";
  return r;
}

// ---- settings file

bool isCmdShim(std::string_view path) {
  // Both separators are accepted, and only the last element is searched for a dot, so a dot in a
  // folder name cannot pass for an extension.
  size_t start = path.find_last_of("/\\");
  std::string_view last = start == std::string_view::npos ? path : path.substr(start + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = ToLowerASCII(last.substr(dot));
  return ext == ".bat" || ext == ".cmd";
}

// Anything but a batch shim is returned unchanged. For a shim the real program is looked for
// beside it and then in Bun's folder; nothing means the caller must not go on with the shim.
std::optional<std::string> nativeOpenClawExe(const std::string& path) {
  if (!isCmdShim(path)) return path;
  const std::string beside = JoinPath(folderOf(path), "openclaw.exe");
  if (Exists(beside)) return beside;
  if (auto home = userHomeDir()) {
    const std::string bunExe = JoinPath(JoinPath(JoinPath(*home, ".bun"), "bin"), "openclaw.exe");
    if (Exists(bunExe)) return bunExe;
  }
  return std::nullopt;
}

std::function<std::optional<Error>(const Context&)> openClawValidate = [](const Context& ctx) -> std::optional<Error> {
  auto exe = locateOpenClawExe();
  // Without an OpenClaw to ask there is no one to object, so the settings are accepted unchecked.
  if (!exe) return std::nullopt;
  return rejectionUnlessUnsupported(runOpenClaw(ctx, *exe, {"config", "validate"}));
};

// Inside the data folder, private to the user: the batch file holds the key.
std::function<Result<std::string>()> openClawBatchDir = []() -> Result<std::string> {
  const std::string dir = JoinPath(datadir::AppDataBaseDir(), "tmp");
  if (auto r = MkdirAll(dir, 0700); !r) return Fail(r.error());
  // The chmod also narrows a folder that already existed with a wider mode.
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(Errorf("chmod %s: %s", dir, std::strerror(errno)));
  return dir;
};

namespace {

// A 0600 file from the moment it exists, removed when this goes away.
class batchFile {
 public:
  ~batchFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Result<void> create(const std::string& dir) {
    std::string templ = JoinPath(dir, "deck-oc-XXXXXX.json");
    // The 5 is the length of ".json", which mkstemps must keep after the part it fills in. It
    // creates the file with mode 0600 under a name not yet in use.
    int fd = ::mkstemps(templ.data(), 5);
    if (fd < 0) return Fail(Error(std::strerror(errno)));
    fd_ = fd;
    // Set only after the file exists, so the destructor never unlinks a name this object did not
    // create.
    path_ = templ;
    return {};
  }
  // Works once for each create, because it closes the file on success and on failure. The file is
  // then complete and closed before another program reads it.
  Result<void> write(std::string_view content) {
    size_t off = 0;
    while (off < content.size()) {
      // write may take only part of the content or be interrupted by a signal; the loop goes on
      // from off until all of it is out.
      ssize_t n = ::write(fd_, content.data() + off, content.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first, since close may change errno.
        int e = errno;
        ::close(fd_);
        fd_ = -1;
        return Fail(Error(std::strerror(e)));
      }
      off += static_cast<size_t>(n);
    }
    // close can report a write error that write itself did not, so its result counts too.
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return Fail(Error(std::strerror(errno)));
    return {};
  }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace

// Changes a settings file that is not strict JSON by running OpenClaw's own "config set". Until
// the backup is made, each failure returns with the file untouched; after it, failures go through
// rollback, except where the file was already rejected before the change.
Result<void> configureOpenClawViaCLI(const Context& ctx, const std::string& path, const clawcfg::planArgs& args) {
  const Error refusal(Sprintf(
      "配置文件 %s 无法按标准 JSON 读取（可能含注释，或已损坏），Deck 不会直接改写它，原文件保持不变。下一步：先运行 "
      "openclaw doctor 检查该文件，或安装 OpenClaw 后重试，由它自己的 config set 来修改",
      path));
  // Only a connection change has the endpoint and key that the batch file needs; a plain model
  // change ends with the refusal.
  if (!args.connect) return Fail(refusal);
  auto exe = locateOpenClawExe();
  if (!exe) return Fail(refusal);
  auto native = nativeOpenClawExe(*exe);
  if (!native) return Fail(refusal);

  auto ep = clawcfg::requireEndpoint(args.endpoint);
  if (!ep) return Fail(ep.error());
  // "/v1/" and "/v1" must give the same setting, so trailing slashes are cut.
  const std::string endpoint(TrimRight(*ep, "/"));
  const std::string key(TrimSpace(args.key));
  std::string model(TrimSpace(args.model));
  if (model.empty()) model = clawcfg::kDefaultClawModel;
  const std::string content = clawcfg::openClawBatchFileJSON(endpoint, key, model);

  auto ex = clawcfg::readExisting(path);
  if (!ex) return Fail(ex.error());
  // Holds the file's present bytes and whether it existed, which is what restoreWrites needs to
  // bring back the old state.
  const clawcfg::clawFileWrite write{path, 0600, ex->bytes, ex->existed, ""};
  if (auto r = clawcfg::ensureOriginalBackup(write); !r) return Fail(r.error());

  // Puts the old content back and returns the given error. If that fails as well, the message
  // names the backup file so the user can restore it by hand.
  auto rollback = [&](Error err) -> Result<void> {
    if (clawcfg::restoreWrites({write}).empty()) return Fail(std::move(err));
    return Fail(Errorf("%v；且无法还原配置，请用备份文件 %s 手动恢复", err, path + std::string(clawcfg::kBakSuffix)));
  };

  // Local to this function, so the file with the key outlives the commands below and is deleted on
  // each way out.
  batchFile batch;
  auto dir = openClawBatchDir();
  if (!dir) return rollback(Errorf("无法创建临时文件来交给 OpenClaw: %w", dir.error()));
  if (auto r = batch.create(*dir); !r) return rollback(Errorf("无法创建临时文件来交给 OpenClaw: %w", r.error()));
  if (auto r = batch.write(content); !r) return rollback(Errorf("无法写入临时文件: %w", r.error()));

  // Asked before the change, because afterwards it could not be told whether OpenClaw's objection
  // is new.
  auto before = rejectionUnlessUnsupported(runOpenClaw(ctx, *native, {"config", "validate"}));
  auto set = runOpenClaw(ctx, *native, {"config", "set", "--batch-file", batch.path()});
  if (set.err) return rollback(Error::Typed(clawcfg::toolRejection{"openclaw", set.output, set.err->message()}));
  auto after = runOpenClaw(ctx, *native, {"config", "validate"});
  if (auto rej = rejectionUnlessUnsupported(after)) {
    // The settings were already rejected before the change, so the new values are not taken as the
    // cause: they stay in place and the user is told that OpenClaw needs initialising.
    if (before) return Fail(clawcfg::needsInitError("openclaw", *before));
    return rollback(*rej);
  }
  return {};
}

Result<void> OpenClawInstaller::configure(const Context& ctx, const clawcfg::planArgs& args) {
  auto home = clawcfg::clawHome();
  if (!home) return Fail(home.error());
  auto plan = clawcfg::planOpenClaw(*home, args);
  if (!plan) {
    // Only this error type leads to OpenClaw's own commands; other planning errors go straight
    // back to the caller.
    if (const auto* ns = plan.error().As<clawcfg::notStrictJSONError>()) {
      return configureOpenClawViaCLI(ctx, ns->path, args);
    }
    return Fail(plan.error());
  }
  // The check is passed as a callback, so applyClawPlan decides when it runs in relation to its
  // writes.
  return clawcfg::applyClawPlan(*plan, [&] { return openClawValidate(ctx); });
}

Result<void> OpenClawInstaller::ConfigureProxy(const Context& ctx, const std::string& endpoint,
                                               const std::string& key) {
  // The model is left blank; on the way through OpenClaw's commands that means kDefaultClawModel.
  auto r = configure(ctx, {true, endpoint, key, ""});
  if (!r) return Fail(Errorf("写入 OpenClaw 配置失败: %w", r.error()));
  return r;
}

Result<void> OpenClawInstaller::ConfigureModel(const Context& ctx, const std::string& model) {
  // connect is false, so this needs a settings file in strict JSON; otherwise configure returns
  // the refusal.
  return configure(ctx, {false, "", "", model});
}

}  // namespace deck::installer
