/*
 * Describes the vendors' own builds of claude and codex to the install plans: where the release is
 * found, how its installer is started and which paths it leaves behind. The two spec functions at
 * the end tie the rest together. A resolver fetches release metadata through the given Deps,
 * checks the version and fills an Artifact; Command, and for claude MirrorSources, then work from
 * that Artifact. Release addresses are read from the environment with built-in defaults, so a
 * changed variable shows when a spec is next built or a resolver next runs.
 */
#include "installer/nativebuild.h"

#include <regex>

#include <nlohmann/json.hpp>

#include "appconfig/settings.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "codexenv/codexenv.h"
#include "installer/binary.h"
#include "installer/buncli.h"

namespace deck::installer {

namespace ip = installplan;
using Json = nlohmann::json;

namespace {

// Limits handed to FetchText, each fitted to its document: a version pointer is one short line,
// while 1 << 20 is 1 MiB and 16 << 20 is 16 MiB.
constexpr int64_t kPointerLimit = 256;
constexpr int64_t kManifestLimit = 1 << 20;
constexpr int64_t kCodexDocLimit = 16 << 20;

std::string baseFrom(const char* var, std::string_view fallback) {
  std::string v(TrimSpace(Getenv(var).value_or("")));
  if (v.empty()) v = fallback;
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

std::string githubWebHost() { return "https://github.com"; }

// A missing or wrongly typed field reads as 0 here and as "" below, where a direct get would throw
// on the wrong type.
int64_t sizeOf(const Json& j) { return j.is_number_integer() ? j.get<int64_t>() : 0; }
std::string stringOf(const Json& j) { return j.is_string() ? j.get<std::string>() : ""; }

}  // namespace

// windows/arm64 gives "win32-arm64" with claude.exe, darwin/amd64 gives "darwin-x64" with claude.
// Other pairs, Linux included, return an empty value, so callers test `supported` before they use
// the names.
ClaudePlatform claudePlatform(const std::string& goos, const std::string& goarch) {
  std::string arch;
  if (goarch == "amd64") arch = "x64";
  if (goarch == "arm64") arch = "arm64";
  if (arch.empty()) return {};
  if (goos == "darwin") return {"darwin-" + arch, "claude", true};
  if (goos == "windows") return {"win32-" + arch, "claude.exe", true};
  return {};
}

std::string claudeReleaseBase() {
  return baseFrom("KAVRA_CLAUDE_RELEASE_URL",
                  "https://storage.googleapis.com/claude-code-dist-86c565f3-f756-42ad-8dfa-d59b1c096819/claude-code-releases");
}
std::string claudeMirrorBase() { return appconfig::CNMirrorOrigin(); }
std::string codexReleaseSite() { return baseFrom("KAVRA_CODEX_RELEASE_URL", "https://chatgpt.com"); }
std::string codexChannelURL() { return codexReleaseSite() + "/codex/channels/latest"; }
std::string codexGitHubLatestURL() {
  return baseFrom("KAVRA_GITHUB_API_URL", "https://api.github.com") + "/repos/openai/codex/releases/latest";
}

// The whole string must match: "1.2.3" and "1.2.3-beta.1" pass, "1.2" and "v1.2.3" do not.
// Versions become part of URLs and file names, and this form admits no slash or blank.
bool releaseVersionOK(const std::string& v) {
  static const std::regex re(R"(^\d+\.\d+\.\d+(-[0-9A-Za-z.]+)?$)");
  return std::regex_match(v, re);
}

Result<ip::Artifact> claudeResolver(const Context& ctx, const ip::Deps& d) {
  const ClaudePlatform p = claudePlatform(d.GOOS, d.GOARCH);
  if (!p.supported) return Fail(Errorf("unsupported platform %s/%s", d.GOOS, d.GOARCH));
  const std::string base = claudeReleaseBase();
  auto pointer = d.FetchText(ctx, base + "/latest", kPointerLimit);
  if (!pointer) return Fail(pointer.error());
  const std::string version(TrimSpace(*pointer));
  // The pointer goes into the next URL, so a reply that is not a bare version, such as an error
  // page, has to stop here.
  if (!releaseVersionOK(version)) {
    return Fail(Errorf("unexpected version pointer %q (service unreachable or not available in this region)",
                       tailString(version, 40)));
  }
  auto text = d.FetchText(ctx, base + "/" + version + "/manifest.json", kManifestLimit);
  if (!text) return Fail(text.error());
  // With the last argument false a syntax error yields a discarded value instead of an exception.
  Json manifest = Json::parse(*text, nullptr, false);
  if (manifest.is_discarded()) return Fail(Errorf("manifest is not valid JSON: %w", Error("parse error")));
  const Json* entry = nullptr;
  if (manifest.is_object() && manifest.contains("platforms") && manifest["platforms"].is_object() &&
      manifest["platforms"].contains(p.platform)) {
    // Points into `manifest`, which must outlive it unchanged. The contains() checks come first
    // because operator[] on a mutable object would insert a missing key.
    entry = &manifest["platforms"][p.platform];
  }
  // An entry without a checksum is treated like a missing platform, so a resolved Artifact has a
  // non-empty SHA256. is_object() is tested first because value() throws on other types.
  if (!entry || !entry->is_object() || stringOf(entry->value("checksum", Json())).empty()) {
    return Fail(Errorf("platform %s not found in the manifest", p.platform));
  }
  std::string binary = stringOf(entry->value("binary", Json()));
  if (binary.empty()) binary = p.binary;
  ip::Artifact a;
  a.Version = version;
  // The local name carries version and platform, e.g. "claude-1.2.3-win32-x64.exe"; the URL ends
  // in the manifest's own binary name instead.
  a.Name = "claude-" + version + "-" + p.platform + (d.GOOS == "windows" ? ".exe" : "");
  a.URL = base + "/" + version + "/" + p.platform + "/" + binary;
  a.SHA256 = stringOf((*entry)["checksum"]);
  a.Size = sizeOf(entry->value("size", Json()));
  return a;
}

std::vector<ip::MirrorSource> claudeMirrorSources(const ip::Artifact& a, const ip::Deps& d) {
  const ClaudePlatform p = claudePlatform(d.GOOS, d.GOARCH);
  // An empty list means the mirror has nothing to offer for this Artifact; the version is checked
  // again because it becomes part of the URL.
  if (!p.supported || !releaseVersionOK(a.Version)) return {};
  const std::string pkg = "claude-code-" + p.platform;
  // npm's tarball path repeats the package name without its scope: version 1.2.3 on windows/amd64
  // ends in "claude-code-win32-x64-1.2.3.tgz", and the program inside is package/claude.exe.
  return {{claudeMirrorBase() + "/@anthropic-ai/" + pkg + "/-/" + pkg + "-" + a.Version + ".tgz", "tgz",
           "package/" + p.binary}};
}

Result<ip::Artifact> codexArtifactFrom(const Context& ctx, const ip::Deps& d, const std::string& source,
                                       const std::string& asset) {
  auto text = d.FetchText(ctx, source, kCodexDocLimit);
  if (!text) return Fail(text.error());
  Json doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Fail(Errorf("release metadata is not valid JSON: %w", Error("not a JSON object")));
  }
  const std::string tag = stringOf(doc.value("tag_name", Json()));
  std::string version = tag;
  // The order matters: "rust-v1.2.3" loses "rust-" first, which brings the "v" to the front for
  // the next line, and "1.2.3" remains.
  if (HasPrefix(version, "rust-")) version = version.substr(5);
  if (HasPrefix(version, "v")) version = version.substr(1);
  if (!releaseVersionOK(version)) return Fail(Errorf("unexpected release tag %q", tailString(tag, 40)));
  const Json assets = doc.value("assets", Json::array());
  // A value that is not an array is walked as an empty one and ends in the "has no asset" error
  // below.
  for (const auto& item : assets.is_array() ? assets : Json::array()) {
    if (!item.is_object() || stringOf(item.value("name", Json())) != asset) continue;
    const std::string url = stringOf(item.value("browser_download_url", Json()));
    // The first asset with the right name decides: a URL elsewhere fails the call and no later
    // asset is tried. Both prefixes run past the host into the path, so a longer host name that
    // merely begins the same does not match. The first prefix follows the configured release site,
    // the second is fixed.
    if (!HasPrefix(url, codexReleaseSite() + "/codex/") &&
        !HasPrefix(url, githubWebHost() + "/openai/codex/releases/download/")) {
      return Fail(Error("installer URL is outside the vendor's release hosts"));
    }
    ip::Artifact a;
    a.Version = version;
    a.Name = "codex-" + version + "-" + asset;
    a.URL = url;
    a.SHA256 = stringOf(item.value("digest", Json()));
    a.Size = sizeOf(item.value("size", Json()));
    return a;
  }
  return Fail(Errorf("release %s has no %s asset", version, asset));
}

Result<ip::Artifact> codexResolver(const Context& ctx, const ip::Deps& d, const std::vector<std::string>& sources) {
  if (d.GOOS != "windows") return Fail(Errorf("no verified installer for %s", d.GOOS));
  std::optional<Error> first;
  for (const auto& src : sources) {
    if (src.empty()) continue;
    auto a = codexArtifactFrom(ctx, d, src, "install.ps1");
    if (a) return a;
    // The first error is the one reported, since the sources come in order of preference and a
    // later failure would hide why the preferred one did not work.
    if (!first) first = a.error();
    // After a cancellation the remaining sources are not asked.
    if (ctx.Done()) break;
  }
  if (first) return Fail(*first);
  return Fail(Error("no release source configured"));
}

std::string codexPowerShell(const ip::Deps& d) {
  // Getenv may be an empty function, and calling that would throw.
  const std::string root = d.Getenv ? d.Getenv("SystemRoot") : "";
  if (!root.empty()) {
    const std::string p = JoinPath(root, "System32/WindowsPowerShell/v1.0/powershell.exe");
    if (Stat(p)) return p;
  }
  // Without a usable SystemRoot the bare name leaves the search to whatever starts the process.
  return "powershell.exe";
}

std::vector<std::string> claudeFootprint() {
  auto home = userHomeDir();
  if (!home) return {};
  // The vendor's command is claude.exe on Windows and plain claude here.
  return {JoinPath(*home, ".local/bin/claude.exe"), JoinPath(*home, ".local/bin/claude"),
          JoinPath(*home, ".local/share/claude")};
}

std::vector<std::string> codexFootprint() {
  auto home = userHomeDir();
  if (!home) return {};
  std::vector<std::string> out = {
      JoinPath(codexenv::Home(*home, [](std::string_view k) { return Getenv(k); }), "packages/standalone")};
  // An empty value is skipped like an unset one; joined as it is, it would not name a folder under
  // the user's profile.
  if (auto local = Getenv("LOCALAPPDATA"); local && !local->empty()) {
    out.push_back(JoinPath(*local, "Programs/OpenAI/Codex"));
  }
  return out;
}

namespace {

// The path is lowered and its backslashes turned before the search, so `parts` must be written in
// lower case with "/": "C:\Users\x\.local\bin\Claude.exe" matches "/.local/bin/claude".
bool pathHas(const std::string& path, std::initializer_list<std::string_view> parts) {
  const std::string p = ToLowerASCII(ReplaceAll(path, "\\", "/"));
  for (auto part : parts) {
    if (p.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool claudeIsNativePath(const std::string& path) {
  // The first part has no closing slash, so that it matches claude and claude.exe alike; the
  // second matches only what lies inside its folder.
  return pathHas(path, {"/.local/bin/claude", "/.local/share/claude/"});
}
bool codexIsNativePath(const std::string& path) {
  return pathHas(path, {"/programs/openai/codex/", "/.codex/packages/standalone/"});
}

ip::NativeSpec claudeNativeSpec() {
  ip::NativeSpec n;
  n.Platforms = {"windows/amd64", "windows/arm64", "darwin/amd64", "darwin/arm64"};
  n.ProbeURL = claudeReleaseBase() + "/latest";
  n.MirrorProbeURL = claudeMirrorBase() + "/@anthropic-ai/claude-code-win32-x64";
  n.Resolve = claudeResolver;
  // The downloaded file is itself the installer, so it is run directly with its own install
  // command.
  n.Command = [](const ip::Artifact&, const std::string& file, const ip::Deps&) {
    return ip::ExecSpec{.Name = file, .Args = {"install", "latest"}};
  };
  n.MirrorSources = claudeMirrorSources;
  n.WritesUserPath = true;
  n.Footprint = claudeFootprint;
  return n;
}

ip::NativeSpec codexNativeSpec() {
  ip::NativeSpec n;
  n.Platforms = {"windows/amd64", "windows/arm64"};
  n.ProbeURL = codexChannelURL();
  // The vendor's channel comes first and GitHub's release list is the fallback. The lambda keeps
  // its own copy, so both addresses are fixed when the spec is built.
  const std::vector<std::string> sources = {codexChannelURL(), codexGitHubLatestURL()};
  n.Resolve = [sources](const Context& ctx, const ip::Deps& d) { return codexResolver(ctx, d, sources); };
  n.Command = [](const ip::Artifact& a, const std::string& file, const ip::Deps& d) {
    // The download is a script, so PowerShell runs it. Bypass applies to this one process and is
    // needed where the machine's policy blocks script files. CODEX_RELEASE passes on the resolved
    // version, so the script is told the same release the plan names.
    return ip::ExecSpec{.Name = codexPowerShell(d),
                        .Args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", file},
                        .Env = {"CODEX_NON_INTERACTIVE=1", "CODEX_RELEASE=" + a.Version}};
  };
  n.WritesUserPath = true;
  n.Footprint = codexFootprint;
  return n;
}

}  // namespace deck::installer
