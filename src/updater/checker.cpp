/*
 * Finds out whether newer versions exist by asking a hub mirror, the GitHub releases API, the npm
 * registry or a cloud endpoint over HTTP. The checkers follow one path: build a URL, confirm that
 * it parses, send a GET, test the status, decode the JSON through Fields and fill an UpdateInfo or
 * a version map. checkUpdateWithFallback joins two of them, asking the hub first and GitHub when
 * the hub fails or offers no update. GitHub and npm turn a failed request into an "offline"
 * answer, while the hub and cloud checkers report it as an error. A download address from the hub
 * must pass validateMirrorDownloadURL before it is handed on.
 */
#include "updater/checker.h"

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/http/client.h"
#include "updater/version.h"

#ifndef DECK_RELEASE_OWNER
// Default for builds that do not define the macro; the same holds for the repository and the
// domain below.
#define DECK_RELEASE_OWNER "kavra-ai"
#endif
#ifndef DECK_RELEASE_REPO
#define DECK_RELEASE_REPO "kavra-deck"
#endif
#ifndef DECK_RELEASE_DOMAIN
#define DECK_RELEASE_DOMAIN "kavra.ai"
#endif

namespace deck::updater {

namespace http = platform::http;
using Json = nlohmann::ordered_json;

namespace {

// 1,048,576 bytes, the most that is kept of a hub or cloud answer.
constexpr size_t kCappedBody = size_t{1} << 20;

std::string TrimEndpoint(std::string_view endpoint) {
  // The trailing slash goes because callers append paths that begin with one. An endpoint of
  // blanks ends up empty, which CheckUpdate reports as not configured.
  return std::string(TrimRight(TrimSpace(endpoint), "/"));
}

std::string BaseFromEnv(std::string_view name, std::string_view fallback) {
  std::string v(TrimSpace(Getenv(name).value_or("")));
  // A variable that is unset, empty or only blanks gives the fallback.
  if (v.empty()) v = fallback;
  return std::string(TrimRight(v, "/"));
}

http::Client ClientOf(const std::shared_ptr<http::Transport>& transport) {
  // A given transport replaces the default one, which lets a caller supply its own way of
  // answering requests.
  return transport ? http::Client(transport) : http::Client();
}

// A plain GET with the checker's time limit and no cancellation of the caller.
Result<std::unique_ptr<http::ClientResponse>> Get(const std::shared_ptr<http::Transport>& transport,
                                                  const std::string& url, std::chrono::milliseconds timeout,
                                                  bool github_accept = false, std::stop_token cancel = {}) {
  http::ClientRequest req;
  req.url = url;
  req.timeout = timeout;
  req.cancel = std::move(cancel);
  if (github_accept) req.header.Set("Accept", "application/vnd.github.v3+json");
  return ClientOf(transport).Do(req);
}

// Up to `limit` bytes of the body; whatever follows is dropped unread.
Result<std::string> ReadCapped(http::ClientResponse& resp, size_t limit) {
  std::string out;
  while (out.size() < limit) {
    auto chunk = resp.ReadChunk();
    if (!chunk) return Fail(chunk.error());
    // No value in a successful chunk means the body has ended, so a short body is returned whole.
    if (!chunk->has_value()) return out;
    // Takes just the part that still fits: with a limit of 1,048,576 and 1,048,000 bytes held, a
    // chunk of 4,096 adds 576. A JSON object cut in the middle this way fails later in
    // ParseObject.
    out.append(**chunk, 0, std::min((*chunk)->size(), limit - out.size()));
  }
  // Reached when the limit is met, possibly with data still to come, so the response is closed
  // instead of being read to its end.
  resp.Close();
  return out;
}

// Reads one answer record: keys that are missing or null stay empty, a key
// of the wrong kind fails the whole decode.
class Fields {
 public:
  explicit Fields(const Json& obj) : obj_(obj) {}
  Result<void> Text(const char* key, std::string& out) const {
    const Json* v = Find(key);
    // out keeps what the caller put there, so its initial value serves as the default for a
    // missing or null key.
    if (v == nullptr) return {};
    if (!v->is_string()) return Fail(Errorf("json: cannot unmarshal %s into field %s of type string", Kind(*v), key));
    out = v->get<std::string>();
    return {};
  }
  Result<void> Bool(const char* key, bool& out) const {
    const Json* v = Find(key);
    if (v == nullptr) return {};
    if (!v->is_boolean()) return Fail(Errorf("json: cannot unmarshal %s into field %s of type bool", Kind(*v), key));
    out = v->get<bool>();
    return {};
  }
  const Json* Find(const char* key) const {
    // ParseObject lets a null document through, and asset entries are not checked for their kind;
    // in both cases each key simply counts as missing.
    if (!obj_.is_object()) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Names the JSON kind for error texts. Null has no case of its own and would read as "object",
  // but callers rule null out before they ask.
  static std::string_view Kind(const Json& v) {
    if (v.is_string()) return "string";
    if (v.is_number()) return "number";
    if (v.is_boolean()) return "bool";
    if (v.is_array()) return "array";
    return "object";
  }

 private:
  // Held by reference, so the parsed Json must outlive this reader and the pointers that Find
  // returns.
  const Json& obj_;
};

Result<Json> ParseObject(std::string_view body) {
  auto parsed = json::Unmarshal(body);
  if (!parsed) return Fail(parsed.error());
  // A bare null is accepted and reads as an object without keys; arrays, strings, numbers and
  // booleans are refused.
  if (!parsed->is_object() && !parsed->is_null()) {
    return Fail(Errorf("json: cannot unmarshal %s into an object", Fields::Kind(*parsed)));
  }
  return *parsed;
}

// The parts of a GitHub release that are used here; a text that is missing in the answer stays
// empty.
struct GitHubRelease {
  std::string tag, htmlURL, body;
  std::vector<std::pair<std::string, std::string>> assets;  // name, browser_download_url
};

// Reads the whole body without the cap used for the hub and cloud answers. Every failure carries
// the same prefix, so callers can pass the error on as it is.
Result<GitHubRelease> DecodeRelease(http::ClientResponse& resp) {
  auto body = resp.ReadAll();
  if (!body) return Fail(Errorf("failed to parse GitHub release: %w", body.error()));
  auto obj = ParseObject(*body);
  if (!obj) return Fail(Errorf("failed to parse GitHub release: %w", obj.error()));
  GitHubRelease rel;
  Fields f(*obj);
  // All three reads run before the first result is tested; if several fail, the earliest in this
  // order is reported.
  for (auto r : {f.Text("tag_name", rel.tag), f.Text("html_url", rel.htmlURL), f.Text("body", rel.body)}) {
    if (!r) return Fail(Errorf("failed to parse GitHub release: %w", r.error()));
  }
  // A release without assets is valid and leaves the list empty.
  if (const Json* assets = f.Find("assets")) {
    if (!assets->is_array()) return Fail(Error("failed to parse GitHub release: json: assets is not an array"));
    for (const auto& a : *assets) {
      std::string name, url;
      Fields af(a);
      if (auto r = af.Text("name", name); !r) return Fail(Errorf("failed to parse GitHub release: %w", r.error()));
      if (auto r = af.Text("browser_download_url", url); !r) {
        return Fail(Errorf("failed to parse GitHub release: %w", r.error()));
      }
      rel.assets.emplace_back(std::move(name), std::move(url));
    }
  }
  return rel;
}

// A successful answer with updateAvailable false, so a machine without a connection shows an
// unknown version and no error. current is kept for display.
UpdateInfo Offline(std::string_view name, std::string_view current) {
  return UpdateInfo{std::string(name), std::string(current), std::string(kUnknownOffline), false, "", ""};
}

// Run before the request so that a malformed address gives its own error. In the GitHub and npm
// checkers a failed request reads as being offline, which would hide a wrong base address.
Result<void> RequestBuildable(const std::string& url) {
  if (auto u = ParseURL(url); !u) return Fail(u.error());
  return {};
}

}  // namespace

std::string_view ReleaseOwner() { return DECK_RELEASE_OWNER; }
std::string_view ReleaseRepo() { return DECK_RELEASE_REPO; }
std::string_view OfficialReleaseDomain() { return DECK_RELEASE_DOMAIN; }
std::string GitHubAPIBase() { return BaseFromEnv("KAVRA_GITHUB_API_URL", "https://api.github.com"); }
std::string NpmRegistryBase() { return BaseFromEnv("KAVRA_NPM_REGISTRY_URL", "https://registry.npmjs.org"); }

std::string_view HostArch() {
#if defined(__aarch64__)
  // Chosen when the program is compiled, not when it runs; every target other than 64-bit ARM
  // reports amd64.
  return "arm64";
#else
  return "amd64";
#endif
}

Json ToJSON(const UpdateInfo& info) {
  Json j{{"name", info.name},
         {"currentVersion", info.currentVersion},
         {"latestVersion", info.latestVersion},
         {"updateAvailable", info.updateAvailable}};
  // Empty texts are left out, so a reader sees the key missing and not an empty string.
  if (!info.downloadUrl.empty()) j["downloadUrl"] = info.downloadUrl;
  if (!info.releaseNotes.empty()) j["releaseNotes"] = info.releaseNotes;
  return j;
}

bool updateAvailable(std::string_view latest, std::string_view current) {
  // An unknown version on either side means no update. A tool that is not installed has an empty
  // current version and is therefore not offered one.
  return !latest.empty() && !current.empty() && isNewer(latest, current);
}

// --- hub ---

HubReleaseChecker::HubReleaseChecker(std::string_view endpoint, std::shared_ptr<http::Transport> transport)
    : endpoint_(TrimEndpoint(endpoint)), transport_(std::move(transport)) {}

// Asks the mirror for the latest release. Unlike the GitHub and npm checkers it returns an error
// when the request fails, which makes checkUpdateWithFallback go on to GitHub.
Result<UpdateInfo> HubReleaseChecker::CheckUpdate(std::string_view name, std::string_view current) const {
  if (endpoint_.empty()) return Fail(Error("hub endpoint not configured"));
  const std::string url = endpoint_ + "/api/v2/deck/app/releases/latest";
  if (auto r = RequestBuildable(url); !r) return Fail(Errorf("create request: %w", r.error()));
  auto resp = Get(transport_, url, timeout);
  if (!resp) return Fail(Errorf("hub release mirror request failed: %w", resp.error()));
  // The body is read before the status is tested, so a broken transfer is reported as a read error
  // whatever the status was.
  auto body = ReadCapped(**resp, kCappedBody);
  if (!body) return Fail(Errorf("read hub release response: %w", body.error()));
  const int status = (*resp)->status;
  if (status == 404) return Fail(Error("hub release mirror not available (HTTP 404)"));
  if (status != 200) return Fail(Errorf("hub release mirror returned HTTP %d", status));
  auto obj = ParseObject(*body);
  if (!obj) return Fail(Errorf("parse hub release response: %w", obj.error()));
  // Starts as false, so an answer without the key counts as unsuccessful.
  bool success = false;
  std::string version, notes, download;
  Fields f(*obj);
  if (auto r = f.Bool("success", success); !r) return Fail(Errorf("parse hub release response: %w", r.error()));
  const Json* data = f.Find("data");
  if (data != nullptr) {
    if (!data->is_object()) return Fail(Error("parse hub release response: json: data is not an object"));
    Fields d(*data);
    // sha256 and sig_url are read from the sidecar files next to the download instead.
    for (auto r : {d.Text("version", version), d.Text("notes", notes), d.Text("download_url", download)}) {
      if (!r) return Fail(Errorf("parse hub release response: %w", r.error()));
    }
  }
  if (!success || data == nullptr || version.empty()) {
    return Fail(Error("hub release mirror returned an unsuccessful or incomplete response"));
  }
  if (download.empty()) return Fail(Error("hub release mirror response missing download_url"));
  // Must stay ahead of filling info: the address comes from the answer itself, and a host outside
  // the allow-list has to fail the whole check.
  if (auto r = validateMirrorDownloadURL(download, endpoint_); !r) {
    return Fail(Errorf("hub release mirror returned a disallowed download_url: %w", r.error()));
  }
  UpdateInfo info;
  info.name = name;
  info.currentVersion = current;
  // Release tags may begin with "v": "v2.1.0" is stored and compared as "2.1.0".
  info.latestVersion = TrimPrefix(version, "v");
  info.updateAvailable = updateAvailable(info.latestVersion, current);
  info.downloadUrl = download;
  info.releaseNotes = notes;
  return info;
}

// --- GitHub ---

GitHubChecker::GitHubChecker(std::string owner, std::string repo, std::string api_base,
                             std::shared_ptr<http::Transport> transport)
    : owner_(std::move(owner)),
      repo_(std::move(repo)),
      apiBase_(TrimRight(api_base, "/")),
      transport_(std::move(transport)) {}

Result<UpdateInfo> GitHubChecker::CheckUpdate(std::string_view name, std::string_view current) const {
  const std::string url = apiBase_ + Sprintf("/repos/%s/%s/releases/latest", owner_, repo_);
  if (auto r = RequestBuildable(url); !r) return Fail(Errorf("failed to create request: %w", r.error()));
  auto resp = Get(transport_, url, timeout, true);
  // Only a failed request counts as offline. Once GitHub has answered, a bad status or an
  // unreadable body is an error.
  if (!resp) return Offline(name, current);
  const int status = (*resp)->status;
  // Given its own text because the repository may not exist or may have no release yet, which a
  // bare status would not tell the user.
  if (status == 404) {
    return Fail(Errorf("更新仓库 %s/%s 不存在或暂未发布 Release（HTTP 404）", owner_, repo_));
  }
  if (status != 200) return Fail(Errorf("GitHub API returned HTTP %d for %s/%s", status, owner_, repo_));
  auto rel = DecodeRelease(**resp);
  if (!rel) return Fail(rel.error());
  UpdateInfo info;
  info.name = name;
  info.currentVersion = current;
  info.latestVersion = TrimPrefix(rel->tag, "v");
  info.updateAvailable = updateAvailable(info.latestVersion, current);
  // The release page is the default and stays if no asset fits this platform.
  info.downloadUrl = rel->htmlURL;
  for (const auto& [asset, link] : rel->assets) {
    if (matchesPlatformAsset(asset)) {
      info.downloadUrl = link;
      // The first matching asset wins, so the order in the answer decides when several fit.
      break;
    }
  }
  info.releaseNotes = rel->body;
  return info;
}

Result<std::string> GitHubChecker::FetchReleaseNotes(std::string_view version) const {
  // Blanks and a leading "v" are removed so that "v1.2.3" and "1.2.3" lead to the same two
  // lookups.
  std::string v(TrimPrefix(TrimSpace(version), "v"));
  if (v.empty()) return Fail(Error("empty version"));
  // The latest failure other than a 404; it decides at the end between an error and empty notes.
  std::optional<Error> last;
  // Tags are written both ways, so 1.2.3 is looked up as "v1.2.3" and then as "1.2.3". The first
  // release found ends the loop.
  for (const std::string& tag : {"v" + v, v}) {
    const std::string url = apiBase_ + Sprintf("/repos/%s/%s/releases/tags/%s", owner_, repo_, tag);
    if (auto r = RequestBuildable(url); !r) {
      last = Errorf("failed to create request: %w", r.error());
      continue;
    }
    auto resp = Get(transport_, url, timeout, true);
    if (!resp) {
      last = resp.error();
      continue;
    }
    const int status = (*resp)->status;
    // A 404 is not stored in last, since the other spelling may still exist.
    if (status == 404) continue;
    if (status != 200) {
      last = Errorf("GitHub API returned HTTP %d for tag %s", status, tag);
      continue;
    }
    auto rel = DecodeRelease(**resp);
    // An unreadable release ends the search at once; the other spelling is not tried.
    if (!rel) return Fail(rel.error());
    return rel->body;
  }
  if (last) return Fail(*last);
  // Both spellings gave 404: the release has no notes to show, which is not an error.
  return std::string();
}

// --- npm ---

NpmChecker::NpmChecker(std::string registry_base, std::shared_ptr<http::Transport> transport)
    : registryBase_(TrimRight(registry_base, "/")), transport_(std::move(transport)) {}

Result<UpdateInfo> NpmChecker::CheckUpdate(std::string_view pkg, std::string_view current) const {
  // A scoped package keeps its slash, so "@openai/codex" gives a path of "/@openai/codex/latest".
  const std::string url = Sprintf("%s/%s/latest", registryBase_, pkg);
  if (auto r = RequestBuildable(url); !r) return Fail(Errorf("failed to create request: %w", r.error()));
  auto resp = Get(transport_, url, timeout);
  if (!resp) return Offline(pkg, current);
  const int status = (*resp)->status;
  if (status != 200) return Fail(Errorf("npm registry returned HTTP %d for package %s", status, pkg));
  auto body = (*resp)->ReadAll();
  if (!body) return Fail(Errorf("failed to parse npm registry response: %w", body.error()));
  auto obj = ParseObject(*body);
  if (!obj) return Fail(Errorf("failed to parse npm registry response: %w", obj.error()));
  std::string version;
  if (auto r = Fields(*obj).Text("version", version); !r) {
    return Fail(Errorf("failed to parse npm registry response: %w", r.error()));
  }
  UpdateInfo info;
  info.name = pkg;
  info.currentVersion = current;
  info.latestVersion = version;
  // Equal texts are settled without comparing versions; an empty version on either side is handled
  // by updateAvailable.
  info.updateAvailable = version != current && updateAvailable(version, current);
  return info;
}

// Checks the fixed tools one after another and returns an entry for each of them, installed or
// not. Ids in installed that are not in the table are ignored.
std::map<std::string, UpdateInfo> NpmChecker::CheckAllTools(const std::map<std::string, std::string>& installed) const {
  static const std::pair<std::string_view, std::string_view> kTools[] = {
      {"claude", "@anthropic-ai/claude-code"},
      {"codex", "@openai/codex"},
      {"gemini", "@google/gemini-cli"},
      {"openclaw", "openclaw"},
  };
  std::map<std::string, UpdateInfo> out;
  for (const auto& [id, pkg] : kTools) {
    std::string current;
    if (auto it = installed.find(std::string(id)); it != installed.end()) current = it->second;
    auto r = CheckUpdate(pkg, current);
    // One failing package must not stop the rest, so its error becomes an entry with version
    // "unknown" and no update.
    UpdateInfo info = r ? *r : UpdateInfo{std::string(id), current, "unknown", false, "", ""};
    // CheckUpdate filled in the package name; callers know the tool by its id, so "@openai/codex"
    // becomes "codex".
    info.name = id;
    out[std::string(id)] = std::move(info);
  }
  return out;
}

// --- cloud tool versions ---

CloudVersionChecker::CloudVersionChecker(std::string_view endpoint, std::chrono::milliseconds timeout,
                                         std::shared_ptr<http::Transport> transport)
    : endpoint_(TrimRight(endpoint, "/")), timeout_(timeout), transport_(std::move(transport)) {}

// Fetches the versions of all tools in one request, as a map from key to version. This is the one
// checker here that follows the caller's context, through both its deadline and its cancel token.
Result<std::map<std::string, std::string>> CloudVersionChecker::FetchAllVersions(const Context& ctx) const {
  if (endpoint_.empty()) return Fail(Error("cloud endpoint not configured"));
  const std::string url = endpoint_ + "/api/v2/deck/tools/versions";
  if (auto r = RequestBuildable(url); !r) return Fail(Errorf("create request: %w", r.error()));
  std::chrono::milliseconds limit = timeout_;
  // The shorter of the checker's own limit and the caller's remaining time applies: with 10 s
  // configured and 3 s left it is 3 s. A deadline already passed is raised to 1 ms, so the limit
  // does not become zero or negative.
  if (auto left = ctx.Remaining()) limit = std::min(limit, std::max(*left, std::chrono::milliseconds(1)));
  // A context that has already ended is reported here, before any request is sent.
  if (auto err = ctx.Err()) return Fail(Errorf("cloud version request failed: %w", *err));
  auto resp = Get(transport_, url, limit, false, ctx.token());
  if (!resp) return Fail(Errorf("cloud version request failed: %w", resp.error()));
  auto body = ReadCapped(**resp, kCappedBody);
  if (!body) return Fail(Errorf("read response: %w", body.error()));
  if ((*resp)->status != 200) return Fail(Errorf("cloud endpoint returned HTTP %d", (*resp)->status));
  auto obj = ParseObject(*body);
  if (!obj) return Fail(Errorf("parse response: %w", obj.error()));
  Fields f(*obj);
  bool success = false;
  if (auto r = f.Bool("success", success); !r) return Fail(Errorf("parse response: %w", r.error()));
  const Json* data = f.Find("data");
  if (data != nullptr && !data->is_object()) return Fail(Error("parse response: json: data is not an object"));
  std::map<std::string, std::string> versions;
  if (data != nullptr) {
    for (auto it = data->begin(); it != data->end(); ++it) {
      if (it->is_null()) {
        // A null version keeps its key with an empty text, so the tool is still listed. Any other
        // kind that is not a string fails the whole fetch.
        versions[it.key()] = "";
        continue;
      }
      if (!it->is_string()) return Fail(Errorf("parse response: json: version of %s is not a string", it.key()));
      versions[it.key()] = it->get<std::string>();
    }
  }
  // Tested after decoding, so a malformed entry is reported as a parse error even when success is
  // false. An empty data object with success true gives an empty map.
  if (!success || data == nullptr) return Fail(Error("cloud endpoint returned unsuccessful response"));
  return versions;
}

// --- order and allow-list ---

Result<UpdateInfo> checkUpdateWithFallback(std::string_view name, std::string_view current, const Checker* hub,
                                           const Checker& github) {
  // Stays empty when there is no hub, which is told apart below from a hub that was asked and
  // failed.
  std::optional<Result<UpdateInfo>> from_hub;
  if (hub != nullptr) {
    from_hub = hub->CheckUpdate(name, current);
    // The hub's answer ends the check only if it offers an update; otherwise GitHub is asked too,
    // since the mirror may be behind.
    if (*from_hub && (*from_hub)->updateAvailable) return **from_hub;
  }
  auto from_github = github.CheckUpdate(name, current);
  if (from_github) return from_github;
  if (!from_hub) return Fail(Errorf("update check failed via GitHub: %w", from_github.error()));
  // GitHub failed but the hub did answer, so its "no update" is better than an error.
  if (*from_hub) return **from_hub;
  return Fail(Errorf("update check failed: hub mirror unavailable (%v) and GitHub unavailable (%v)",
                     from_hub->error(), from_github.error()));
}

// Accepts an https address whose host is the official domain, a subdomain of it, or the host of
// the hub endpoint itself. Anything else is refused with the reason in the error.
Result<void> validateMirrorDownloadURL(std::string_view download_url, std::string_view hub_endpoint,
                                       std::string_view official_domain) {
  auto u = ParseURL(download_url);
  if (!u) return Fail(Errorf("unparseable URL: %w", u.error()));
  if (ToLowerASCII(u->scheme) != "https") return Fail(Errorf("scheme %q not allowed (must be https)", u->scheme));
  const std::string host = u->Hostname();
  if (host.empty()) return Fail(Error("missing host"));
  if (!official_domain.empty() &&
      (host == official_domain || HasSuffix(host, "." + std::string(official_domain)))) {
    return {};
  }
  // Hostnames are compared, not whole addresses, so the path of the download may differ from that
  // of the hub. An endpoint that does not parse or has no host matches nothing.
  if (auto hub = ParseURL(hub_endpoint); hub && !hub->Hostname().empty() && hub->Hostname() == host) return {};
  return Fail(Errorf("host %q is neither the mirror host nor an official release host", host));
}

// Decides by file name whether an asset is for the given system and processor. The name is lowered
// but os and arch are used as given, so they have to be in lower case to match.
bool matchesPlatformAsset(std::string_view name, std::string_view os, std::string_view arch) {
  const std::string n = ToLowerASCII(name);
  // Checksums, signatures and text files often repeat the name of the package they belong to, so
  // they are refused before the platform words are looked for.
  for (std::string_view refused : {".sha256", ".sig", ".txt", ".asc"}) {
    if (HasSuffix(n, refused)) return false;
  }
  if (!Contains(n, os)) return false;
  if (arch == "arm64") return Contains(n, "arm64") || Contains(n, "aarch64");
  // Every arch other than arm64 is looked up under the two common names of 64-bit x86: for os
  // "linux" and arch "amd64", "deck-linux-x64.tar.gz" fits and "deck-linux-arm64.tar.gz" does not.
  return Contains(n, "x64") || Contains(n, "amd64");
}

}  // namespace deck::updater
