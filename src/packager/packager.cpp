#include "packager/packager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "downloader/downloader.h"
#include "platform/http/client.h"
#include "platform/process/process.h"
#include "runtimepaths/runtimepaths.h"

namespace deck::packager {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kPackageJSON = R"({
  "name": "claude-code-custom",
  "version": "1.0.0",
  "type": "module",
  "dependencies": {}
}
)";

bool isArm64() {
  struct utsname u {};
  if (::uname(&u) != 0) return false;
  std::string_view m = u.machine;
  return m == "aarch64" || m == "arm64";
}

std::string firstExisting(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (auto st = Stat(c); st && st->IsRegular()) return c;
  }
  return "";
}

std::string jsString(std::string_view s) { return json::Marshal(Json(std::string(s)), {.indent = ""}); }

Result<void> writeText(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Fail(ErrnoError("open " + path, errno));
  out << text;
  out.close();
  if (!out) return Fail(ErrnoError("write " + path, errno));
  return {};
}

// Removes a folder and everything in it when the scope ends.
struct RemoveAll {
  std::string dir;
  ~RemoveAll() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

Result<std::string> makeTempDir(std::string_view pattern) {
  std::string base = Getenv("TMPDIR").value_or("");
  if (base.empty()) base = "/tmp";
  std::string tmpl = JoinPath(base, std::string(pattern) + "XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(ErrnoError("mkdtemp " + tmpl, errno));
  return tmpl;
}

std::string pathEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string platformSuffix() { return isArm64() ? "linux-arm64" : "linux-x64"; }
std::string platformKey() { return isArm64() ? "linux/arm64" : "linux/amd64"; }

Result<std::string> findBun() {
  if (auto p = platform::process::LookPath("bun")) return *p;
  auto home = HomeDir();
  if (!home) return Fail(Errorf("failed to get home directory: %w", home.error()));
  std::vector<std::string> candidates{JoinPath(*home, ".bun/bin/bun")};
  if (auto node = runtimepaths::PortableNodeBinDir()) candidates.push_back(JoinPath(*node, "bun"));
  if (auto found = firstExisting(candidates); !found.empty()) return found;
  return Fail(Errorf("bun not found - please install Bun (%s)", kBunWebsite));
}

Result<std::string> findNpx() {
  if (auto p = platform::process::LookPath("npx")) return *p;
  std::vector<std::string> candidates;
  if (auto node = runtimepaths::PortableNodeBinDir()) candidates.push_back(JoinPath(*node, "npx"));
  auto home = HomeDir();
  if (!home) return Fail(Errorf("failed to get home directory: %w", home.error()));
  candidates.push_back(JoinPath(*home, ".bun/bin/npx"));
  if (auto found = firstExisting(candidates); !found.empty()) return found;
  return Fail(Errorf("npx not found - please install Bun (%s) or Node.js", kBunWebsite));
}

bool IsNodeInstalled() { return findBun().has_value() || findNpx().has_value(); }

std::string packageName(std::string_view output) {
  std::string name(output.substr(output.find_last_of('/') == std::string_view::npos ? 0 : output.find_last_of('/') + 1));
  for (char& c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) c = '-';
  }
  if (name.empty() || name == "." || name == "..") name = "claude-custom";
  return name;
}

Result<std::string> BunPackager::generateWrapper(const std::string& configDir, const std::string& name) const {
  Json settings = Json::object();
  if (auto text = ReadFile(JoinPath(configDir, "settings.json"))) {
    if (auto doc = json::Unmarshal(*text); doc && doc->is_object()) settings = std::move(*doc);
  }
  // Every value reaches the script as a JSON literal, so no quote or
  // backslash in a path or a setting can end the string early.
  std::string s;
  s += "#!/usr/bin/env bun\n";
  s += "import { spawnSync } from \"child_process\";\n";
  s += "import { existsSync, mkdirSync, readFileSync, writeFileSync } from \"fs\";\n";
  s += "import { join } from \"path\";\n";
  s += "import { homedir } from \"os\";\n\n";
  s += "const BUILT_CONFIG_DIR = " + jsString(configDir) + ";\n";
  s += "const PACKAGE_NAME = " + jsString(name) + ";\n";
  s += "const SETTINGS = " + json::Marshal(settings, {.indent = ""}) + ";\n\n";
  s += R"(// The folder it was built from while that still exists, else its own
// folder under the home folder, seeded with the settings it carries.
function configDir() {
  if (existsSync(join(BUILT_CONFIG_DIR, "settings.json"))) return BUILT_CONFIG_DIR;
  const dir = join(homedir(), ".claude-packaged", PACKAGE_NAME);
  const file = join(dir, "settings.json");
  if (!existsSync(file)) {
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    writeFileSync(file, JSON.stringify(SETTINGS, null, 2) + "\n", { mode: 0o600 });
  }
  return dir;
}

try {
  const CONFIG_DIR = configDir();
  const settingsPath = join(CONFIG_DIR, "settings.json");
  if (!existsSync(settingsPath)) {
    console.error("Error: Configuration file not found at", settingsPath);
    process.exit(1);
  }
  const settings = JSON.parse(readFileSync(settingsPath, "utf8"));
  let args = process.argv.slice(2);
  if (typeof settings.model === "string" && settings.model !== "" && !args.includes("--model")) {
    args = ["--model", settings.model, ...args];
  }
  const env = { ...process.env, CLAUDE_CONFIG_DIR: CONFIG_DIR };
  if (typeof settings.apiKey === "string" && settings.apiKey !== "") env.ANTHROPIC_API_KEY = settings.apiKey;
  const child = spawnSync("claude", args, { stdio: "inherit", env });
  if (child.error) throw child.error;
  process.exit(child.status ?? 0);
} catch (err) {
  console.error("Error:", err instanceof Error ? err.message : String(err));
  process.exit(1);
}
)";
  return s;
}

Result<void> BunPackager::Package(const std::string& configDir, const std::string& output) const {
  auto tmp = makeTempDir("claude-package-");
  if (!tmp) return Fail(Errorf("failed to create temp directory: %w", tmp.error()));
  RemoveAll cleanup{*tmp};
  const std::string script = JoinPath(*tmp, "claude-wrapper.ts");
  auto text = generateWrapper(configDir, packageName(output));
  if (!text) return Fail(Errorf("failed to write wrapper script: %w", text.error()));
  if (auto r = writeText(script, *text); !r) return Fail(Errorf("failed to write wrapper script: %w", r.error()));
  if (auto r = writeText(JoinPath(*tmp, "package.json"), kPackageJSON); !r) {
    return Fail(Errorf("failed to write package.json: %w", r.error()));
  }
  platform::process::Command cmd;
  cmd.path = bun_;
  cmd.args = {"build", "--compile", "--target", "bun-" + platformSuffix(), script, "--outfile", output};
  cmd.dir = *tmp;
  cmd.merge_stderr = true;
  auto out = platform::process::Run(cmd);
  if (!out) return Fail(Errorf("failed to compile with Bun: %w", out.error()));
  if (!out->stdout_data.empty()) std::fwrite(out->stdout_data.data(), 1, out->stdout_data.size(), stderr);
  if (out->exit_code != 0) {
    std::string status = out->signal ? Sprintf("signal %d", out->signal) : Sprintf("exit status %d", out->exit_code);
    return Fail(Errorf("failed to compile with Bun: %w", Error(status)));
  }
  return {};
}

bool safeName(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-')) return false;
  }
  return true;
}

std::string githubAPIBase() {
  std::string base = Getenv("KAVRA_GITHUB_API_URL").value_or("");
  if (base.empty()) base = "https://api.github.com";
  while (HasSuffix(base, "/")) base.pop_back();
  return base;
}

Result<std::string> getCacheDir() { return downloader::GetCacheDir(); }

Result<RustPackager> NewRustPackagerWithConfig(std::string owner, std::string repo, std::string binary) {
  if (binary.empty()) binary = repo;
  if (owner.empty() || repo.empty()) return Fail("rust packager: owner and repo are required");
  for (const auto& [what, value] : {std::pair{"owner", &owner}, {"repo", &repo}, {"binary name", &binary}}) {
    if (!safeName(*value)) return Fail(Errorf("rust packager: invalid %s: %q", what, *value));
  }
  auto cache = getCacheDir();
  if (!cache) return Fail(cache.error());
  RustPackager p;
  p.cacheDir_ = *cache;
  p.cfg_ = RustToolConfig{std::move(owner), std::move(repo), std::move(binary)};
  p.apiBase_ = githubAPIBase();
  return p;
}

std::string RustPackager::releaseURL(std::string_view version) const {
  if (version.empty() || version == "latest") {
    return Sprintf("%s/repos/%s/%s/releases/latest", apiBase_, pathEscape(cfg_.Owner), pathEscape(cfg_.Repo));
  }
  return Sprintf("%s/repos/%s/%s/releases/tags/%s", apiBase_, pathEscape(cfg_.Owner), pathEscape(cfg_.Repo),
                 pathEscape(version));
}

bool RustPackager::matchesAsset(std::string_view name) const {
  const std::string n = ToLowerASCII(name);
  if (!Contains(n, "linux") || Contains(n, "darwin")) return false;
  if (isArm64()) return Contains(n, "arm64") || Contains(n, "aarch64");
  return Contains(n, "x64") || Contains(n, "amd64") || Contains(n, "x86_64");
}

Result<std::string> RustPackager::DownloadCodex(std::string_view version_in) const {
  const std::string version = version_in.empty() ? "latest" : std::string(version_in);
  if (!safeName(version)) return Fail(Errorf("invalid version: %q", version));
  const std::string asset = cfg_.BinaryName + "-" + platformSuffix();
  const std::string dir = JoinPath(JoinPath(cacheDir_, cfg_.BinaryName), version);
  const std::string path = JoinPath(dir, asset);
  if (Exists(path)) return path;

  platform::http::ClientRequest req;
  req.url = releaseURL(version);
  req.timeout = std::chrono::seconds(30);
  req.header.Set("Accept", "application/vnd.github+json");
  auto resp = platform::http::Client().Do(req);
  if (!resp) return Fail(Errorf("failed to fetch release info: %w", resp.error()));
  if ((*resp)->status != 200) return Fail(Errorf("failed to fetch release info: HTTP %d", (*resp)->status));
  auto body = (*resp)->ReadAll(size_t{16} << 20);
  if (!body) return Fail(Errorf("failed to fetch release info: %w", body.error()));
  auto doc = json::Unmarshal(*body);
  if (!doc) return Fail(Errorf("failed to parse release info: %w", doc.error()));
  std::string url;
  if (auto assets = doc->find("assets"); doc->is_object() && assets != doc->end() && assets->is_array()) {
    for (const auto& a : *assets) {
      if (!a.is_object()) continue;
      const std::string name = a.value("name", "");
      if (Contains(name, asset) || matchesAsset(name)) {
        url = a.value("browser_download_url", "");
        break;
      }
    }
  } else if (!doc->is_object()) {
    return Fail(Errorf("failed to parse release info: %w", Error("not an object")));
  }
  if (url.empty()) return Fail(Errorf("no matching asset found for platform: %s", platformKey()));
  if (auto r = MkdirAll(dir, 0755); !r) return Fail(Errorf("failed to create cache directory: %w", r.error()));
  if (auto r = downloadFile(url, path); !r) return Fail(r.error());
  return path;
}

Result<void> RustPackager::downloadFile(const std::string& url, const std::string& dest) const {
  platform::http::ClientRequest req;
  req.url = url;
  req.timeout = std::chrono::minutes(30);
  auto resp = platform::http::Client().Do(req);
  if (!resp) return Fail(Errorf("failed to download: %w", resp.error()));
  if ((*resp)->status != 200) return Fail(Errorf("failed to download: HTTP %d", (*resp)->status));
  // Written under a temporary name and renamed at the end: a cut-off
  // download never shows up as the cached program.
  std::string tmpl = JoinPath(ParentDir(dest), "." + std::string(dest.substr(dest.find_last_of('/') + 1)) + ".part-XXXXXX");
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(Errorf("failed to create file: %w", ErrnoError("create " + tmpl, errno)));
  auto fail = [&](Error e) -> Result<void> {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(Errorf("failed to write file: %w", e));
  };
  for (;;) {
    auto chunk = (*resp)->ReadChunk();
    if (!chunk) return fail(chunk.error());
    if (!*chunk) break;
    std::string_view data = **chunk;
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(ErrnoError("write " + tmpl, errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Executable, as a program from a release is.
  if (::fchmod(fd, 0755) != 0 || ::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    return Fail(Errorf("failed to write file: %w", ErrnoError("close " + tmpl, errno)));
  }
  if (std::rename(tmpl.c_str(), dest.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(Errorf("failed to write file: %w", ErrnoError("rename " + dest, err)));
  }
  return {};
}

}  // namespace deck::packager
