#include <nlohmann/json.hpp>
#include <sstream>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/http/client.h"
#include "toolmanifest/manifest.h"

namespace deck::toolmanifest {

using Json = nlohmann::ordered_json;

namespace {

constexpr auto kCacheTTL = std::chrono::hours(6);
constexpr auto kFetchTimeout = std::chrono::seconds(5);

// Keeps only what an installer may act on, telling the log what was dropped.
void Sanitize(std::map<std::string, ToolEntry>& tools, std::string_view layer) {
  int dropped = 0;
  for (auto& [id, entry] : tools) entry = SafeEntry(entry, &dropped);
  if (dropped > 0) {
    logLine(Sprintf("toolmanifest: ignored %d unsafe value(s) of the %s (downloads need https and a SHA-256)", dropped,
                    layer));
  }
}

}  // namespace

Result<CacheRecord> readCache(std::string_view path) {
  auto data = ReadFile(path);
  if (!data) return Fail(data.error());
  auto j = json::Unmarshal(*data);
  if (!j) return Fail(Errorf("corrupt cache: %w", j.error()));
  if (!j->is_object()) return Fail(Errorf("corrupt cache: %w", Error("json: cannot unmarshal into cache record")));
  CacheRecord rec;
  if (auto it = j->find("fetched_at"); it != j->end() && !it->is_null()) {
    if (!it->is_string()) return Fail(Errorf("corrupt cache: %w", Error("fetched_at is not a string")));
    rec.fetched_at = it->get<std::string>();
  }
  if (auto it = j->find("manifest"); it != j->end() && !it->is_null()) {
    auto m = ManifestFromJSON(*it);
    if (!m) return Fail(Errorf("corrupt cache: %w", m.error()));
    rec.manifest = std::move(*m);
  }
  return rec;
}

Result<void> writeCache(std::string_view path, const Manifest& manifest) {
  if (auto r = MkdirAll(ParentDir(path), 0700); !r) return r;
  Json rec = Json::object();
  rec["fetched_at"] = FormatRFC3339Nano(clockNow().UTC());
  rec["manifest"] = manifest;
  return atomicfile::WriteFile(path, json::Marshal(rec, {.indent = ""}), 0600);
}

Result<Manifest> fetchHTTP(const Context& ctx, std::string_view api_base) {
  const std::string url = std::string(api_base) + std::string(kManifestPath);
  platform::http::ClientRequest req;
  req.method = "GET";
  req.url = url;
  req.header.Set("User-Agent", "kavra-deck/1.0");
  auto limited = ctx.WithTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(kFetchTimeout));
  req.timeout = limited.Remaining().value_or(std::chrono::milliseconds(0));
  if (req.timeout.count() == 0) return Fail(Errorf("http get %s: %w", url, limited.Err().value_or(Error("timeout"))));
  req.cancel = ctx.token();
  if (!HasPrefix(url, "http://") && !HasPrefix(url, "https://")) {
    return Fail(Errorf("build request: %w", Errorf("unsupported address %q", url)));
  }
  auto resp = platform::http::Client().Do(req);
  if (!resp) return Fail(Errorf("http get %s: %w", url, resp.error()));
  auto& r = **resp;
  if (r.status != 200) {
    r.Close();
    return Fail(Errorf("unexpected HTTP %d from %s", r.status, url));
  }
  auto body = r.ReadAll(kMaxManifestBody);
  r.Close();
  if (!body) return Fail(Errorf("decode manifest: %w", body.error()));
  // The first JSON value of the body; whatever follows it is not read.
  Json j;
  try {
    std::istringstream in(*body);
    in >> j;
  } catch (const std::exception& e) {
    return Fail(Errorf("decode manifest: %w", Error(e.what())));
  }
  auto m = ManifestFromJSON(j);
  if (!m) return Fail(Errorf("decode manifest: %w", m.error()));
  return m;
}

ManifestPtr fetchBase(const Context& ctx, std::string_view api_base, std::string_view data_dir) {
  const std::string cache_path = JoinPath(data_dir, kCacheFile);
  if (auto rec = readCache(cache_path)) {
    if (auto at = ParseRFC3339(rec->fetched_at); at && clockNow().Sub(*at) < kCacheTTL) {
      return std::make_shared<const Manifest>(std::move(rec->manifest));
    }
  }
  const std::string base = api_base.empty() ? DefaultAPIBase() : std::string(api_base);
  if (auto m = fetchHTTP(ctx, base)) {
    (void)writeCache(cache_path, *m);
    return std::make_shared<const Manifest>(std::move(*m));
  }
  if (auto rec = readCache(cache_path)) return std::make_shared<const Manifest>(std::move(rec->manifest));
  return Builtin();
}

ManifestPtr Fetch(const Context& ctx, std::string_view api_base, std::string_view data_dir) {
  ManifestPtr base = fetchBase(ctx, api_base, data_dir);
  // Always a copy: the shared built-in manifest is never written into.
  Manifest held = base ? *base : Manifest{};
  Sanitize(held.tools, "download manifest");
  for (const auto& [id, entry] : Builtin()->tools) {
    if (entry.status != kComingSoon) continue;
    auto it = held.tools.find(id);
    if (it == held.tools.end()) {
      held.tools[id] = entry;
      continue;
    }
    it->second.status = std::string(kComingSoon);
    it->second.platforms.clear();
  }
  auto overrides = LoadOverrides(data_dir);
  if (!overrides) return std::make_shared<const Manifest>(Merge(&held, nullptr));
  Sanitize(overrides->tools, "overrides file");
  return std::make_shared<const Manifest>(Merge(&held, &*overrides));
}

}  // namespace deck::toolmanifest
