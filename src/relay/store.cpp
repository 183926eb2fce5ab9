#include "relay/store.h"

#include <algorithm>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/dpapi/dpapi.h"
#include "provider/decode.h"
#include "secretbox/secretbox.h"

#ifndef DECK_KAVRA_GATEWAY_URL
#define DECK_KAVRA_GATEWAY_URL "https://api.kavra.ai/v1"
#endif

namespace deck::relay {
namespace {

using Json = nlohmann::ordered_json;
namespace decode = provider::decode;

constexpr auto kLatencyFlushEvery = std::chrono::seconds(5);

constexpr const char* kListUnreadable =
    "渠道列表 %s 无法读取,已按空列表启动(原文件保留,下次保存时另存为 .bad-*;可从 .bak 或导出的配置还原): %w";
constexpr const char* kMappingUnreadable =
    "工具与渠道的对应关系 %s 无法读取,已按空处理(原文件保留,下次保存时另存为 .bad-*;可从 .bak 或导出的配置还原): %w";
constexpr const char* kKeyForeign =
    "渠道「%s」的密钥无法解密(文件可能来自另一台电脑或另一个系统账户),已按未填写处理;请到「渠道」页重新填写该渠道的密钥";
// The key source (key file, keyring) failed rather than the sealed text: the
// text is kept, and the key comes back once the source does.
constexpr const char* kKeySourceUnavailable =
    "渠道「%s」的密钥暂时无法解密(本机的密钥来源不可用: %v),已按未填写处理;原密文已保留,密钥来源恢复后重新启动即可,无需重新填写";
constexpr const char* kWireInvalidOnLoad =
    "渠道「%s」的线上模型名/自定义请求体设置不合法(%v),已忽略这两项;请到「渠道」页重新设置后保存";

// One record of relay-endpoints.json.
struct DiskEndpoint {
  std::string id, name, kind, url;
  std::string apiKeySealed, apiKey;
  std::vector<std::string> extraKeysSealed, extraKeys;
  std::string description, servesOnlyModelPrefix, upstreamProtocol;
  provider::WireSpec wire;
  int64_t latencyMs = 0;
  bool healthy = false;
  std::string lastChecked;
};

// Extra body values as compact text, whatever layout the file had.
void CompactExtraBody(provider::WireSpec& w) {
  json::EncodeOptions compact;
  compact.escape_html = false;
  for (auto& [k, raw] : w.ExtraBody) {
    if (auto v = json::ParseValue(raw)) raw = json::Encode(*v, compact);
  }
}

Result<DiskEndpoint> DecodeDisk(const json::Value& v, std::string_view src) {
  static const std::vector<std::string_view> kFields = {
      "id",          "name",        "kind",     "url",     "apiKeySealed",
      "apiKey",      "extraKeysSealed", "extraKeys", "description", "servesOnlyModelPrefix",
      "upstreamProtocol", "latencyMs", "healthy", "lastChecked"};
  DiskEndpoint d;
  auto r = decode::Object(v, decode::Ctx{src, "diskEndpoint"}, kFields, [&](size_t f, const json::Value& x) {
    decode::Ctx c{src, "diskEndpoint." + std::string(kFields[f])};
    switch (f) {
      case 0: return decode::String(x, c, d.id);
      case 1: return decode::String(x, c, d.name);
      case 2: return decode::String(x, c, d.kind);
      case 3: return decode::String(x, c, d.url);
      case 4: return decode::String(x, c, d.apiKeySealed);
      case 5: return decode::String(x, c, d.apiKey);
      case 6: return decode::StringList(x, c, d.extraKeysSealed);
      case 7: return decode::StringList(x, c, d.extraKeys);
      case 8: return decode::String(x, c, d.description);
      case 9: return decode::String(x, c, d.servesOnlyModelPrefix);
      case 10: return decode::String(x, c, d.upstreamProtocol);
      case 11: return decode::Int(x, c, d.latencyMs, INT64_MIN, INT64_MAX, "int64");
      case 12: return decode::Bool(x, c, d.healthy);
      default: return decode::String(x, c, d.lastChecked);
    }
  });
  if (!r) return Fail(r.error());
  auto wire = provider::WireSpecFromRecord(v, src);
  if (!wire) return Fail(wire.error());
  d.wire = std::move(*wire);
  CompactExtraBody(d.wire);
  return d;
}

Result<json::Value> ParseRoot(std::string_view data) {
  json::ParseOptions opts;
  opts.allow_bom = true;
  return json::ParseValue(data, opts);
}

Result<std::vector<DiskEndpoint>> ParseDiskList(std::string_view data) {
  auto root = ParseRoot(data);
  if (!root) return Fail(root.error());
  std::vector<DiskEndpoint> out;
  auto r = decode::Array(*root, decode::Ctx{data, "[]diskEndpoint"}, [&](const json::Value& item) -> Result<void> {
    auto d = DecodeDisk(item, data);
    if (!d) return Fail(d.error());
    out.push_back(std::move(*d));
    return {};
  });
  if (!r) return Fail(r.error());
  return out;
}

Result<ToolRelayMapping> ParseMapping(std::string_view data) {
  auto root = ParseRoot(data);
  if (!root) return Fail(root.error());
  ToolRelayMapping m;
  if (auto r = decode::StringMap(*root, decode::Ctx{data, "relay.ToolRelayMapping"}, m); !r) return Fail(r.error());
  return m;
}

Error Unreadable(const std::string& path, const Error& reason) {
  atomicfile::UnreadableError rec{path, reason};
  Error causes(rec.Error(), std::vector<Error>{atomicfile::ErrUnreadable(), reason});
  return Error::Typed(std::move(rec), std::move(causes));
}

// The file's bytes when they are valid JSON that decodes, else the last-good
// copy's when that does; the not-exist error passes through unchanged.
template <class T>
Result<T> readJSONLastGood(const std::string& path, Result<T> (*parse)(std::string_view)) {
  auto data = atomicfile::ReadLastGood(path, atomicfile::JSONValid);
  if (!data) return Fail(data.error());
  if (auto v = parse(*data)) return v;
  auto bak = atomicfile::FallbackLastGood(path, std::nullopt, [parse](std::string_view b) {
    return atomicfile::JSONValid(b) && parse(b).has_value();
  });
  if (!bak) {
    if (As<atomicfile::UnreadableError>(bak.error()) != nullptr) {
      return Fail(Unreadable(path, Error("内容无法解析")));
    }
    return Fail(bak.error());
  }
  return parse(*bak);
}

// Why a sealed key did not open: the text itself (another account or
// machine, or damage) or this machine's key source.
enum class OpenFailure { kNone, kForeign, kSourceUnavailable };

OpenFailure Classify(const Error& err) {
  if (Is(err, platform::dpapi::ErrBadKeyState()) || Is(err, platform::dpapi::ErrInvalidData())) {
    return OpenFailure::kForeign;
  }
  return OpenFailure::kSourceUnavailable;
}

Result<std::string> SystemRandom(size_t n) { return RandomBytes(n); }

json::Value StringList(const std::vector<std::string>& v) {
  json::Value arr = json::Value::Array();
  for (const auto& s : v) arr.Push(json::Value::String(s));
  return arr;
}

}  // namespace

// KAVRA_GATEWAY_URL, when set (even empty), replaces the built-in address:
// tests and private deployments point the hosted channel elsewhere.
std::string DefaultBuiltinURL() {
  if (auto url = Getenv("KAVRA_GATEWAY_URL")) return *url;
  return DECK_KAVRA_GATEWAY_URL;
}

bool IsHostedChannel(const RelayEndpoint& e) { return e.ID == kBuiltinEndpointID; }

Result<void> CheckEndpointForm(const RelayEndpoint& e) {
  const std::string url(TrimSpace(e.URL));
  if (!url.empty()) {
    const size_t sep = url.find("://");
    const std::string scheme = sep == std::string::npos ? "" : ToLowerASCII(url.substr(0, sep));
    const std::string host = sep == std::string::npos ? "" : url.substr(sep + 3, url.find_first_of("/?#", sep + 3) - (sep + 3));
    if ((scheme != "http" && scheme != "https") || host.empty()) {
      return Fail(Errorf("url: 渠道地址 %q 无效：请填写以 http:// 或 https:// 开头的完整地址", e.URL));
    }
  }
  const std::string protocol = ToLowerASCII(TrimSpace(e.UpstreamProtocol));
  if (!protocol.empty() && protocol != "openai" && protocol != "anthropic") {
    return Fail(Errorf("upstreamProtocol: 不认识的上游协议 %q：请从 openai / anthropic 中选一个", e.UpstreamProtocol));
  }
  return {};
}

std::vector<std::string> NormalizeKeys(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& k : keys) {
    std::string t(TrimSpace(k));
    if (t.empty() || seen.contains(t)) continue;
    seen.insert(t);
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> RelayEndpoint::Keys() const {
  std::vector<std::string> all;
  all.reserve(1 + ExtraKeys.size());
  all.push_back(APIKey);
  all.insert(all.end(), ExtraKeys.begin(), ExtraKeys.end());
  return NormalizeKeys(all);
}

std::string NormalizeUpstreamProtocol(std::string_view protocol) {
  return ToLowerASCII(TrimSpace(protocol)) == "anthropic" ? "anthropic" : "openai";
}

Json RelayEndpointToJSON(const RelayEndpoint& e) {
  Json out = Json::object();
  out["id"] = e.ID;
  out["name"] = e.Name;
  out["kind"] = e.Kind;
  out["url"] = e.URL;
  out["apiKey"] = e.APIKey;
  if (!e.Description.empty()) out["description"] = e.Description;
  if (!e.ExtraKeys.empty()) out["extraKeys"] = e.ExtraKeys;
  if (!e.ServesOnlyModelPrefix.empty()) out["servesOnlyModelPrefix"] = e.ServesOnlyModelPrefix;
  if (!e.UpstreamProtocol.empty()) out["upstreamProtocol"] = e.UpstreamProtocol;
  const Json wire = provider::WireSpecToJSON(e);
  for (auto it = wire.begin(); it != wire.end(); ++it) out[it.key()] = it.value();
  out["latencyMs"] = e.LatencyMs;
  out["healthy"] = e.Healthy;
  if (!e.LastChecked.empty()) out["lastChecked"] = e.LastChecked;
  return out;
}

Result<RelayEndpoint> DecodeRelayEndpoint(const json::Value& v, std::string_view src) {
  static const std::vector<std::string_view> kFields = {
      "id",       "name",    "kind",       "url",        "apiKey",          "description",
      "extraKeys", "servesOnlyModelPrefix", "upstreamProtocol", "latencyMs", "healthy", "lastChecked"};
  RelayEndpoint e;
  auto r = decode::Object(v, decode::Ctx{src, "RelayEndpoint"}, kFields, [&](size_t f, const json::Value& x) {
    decode::Ctx c{src, "RelayEndpoint." + std::string(kFields[f])};
    switch (f) {
      case 0: return decode::String(x, c, e.ID);
      case 1: return decode::String(x, c, e.Name);
      case 2: return decode::String(x, c, e.Kind);
      case 3: return decode::String(x, c, e.URL);
      case 4: return decode::String(x, c, e.APIKey);
      case 5: return decode::String(x, c, e.Description);
      case 6: return decode::StringList(x, c, e.ExtraKeys);
      case 7: return decode::String(x, c, e.ServesOnlyModelPrefix);
      case 8: return decode::String(x, c, e.UpstreamProtocol);
      case 9: return decode::Int(x, c, e.LatencyMs, INT64_MIN, INT64_MAX, "int64");
      case 10: return decode::Bool(x, c, e.Healthy);
      default: return decode::String(x, c, e.LastChecked);
    }
  });
  if (!r) return Fail(r.error());
  auto wire = provider::WireSpecFromRecord(v, src);
  if (!wire) return Fail(wire.error());
  static_cast<provider::WireSpec&>(e) = std::move(*wire);
  CompactExtraBody(e);
  return e;
}

Result<RelayEndpoint> RelayEndpointFromJSON(const Json& j) {
  const std::string text = json::Marshal(j, json::MarshalOptions{.indent = "", .escape_html = false});
  auto v = json::ParseValue(text);
  if (!v) return Fail(v.error());
  return DecodeRelayEndpoint(*v, text);
}

// --- Store -------------------------------------------------------------------

Store::Store(std::string data_dir, StoreOptions opts) : dataDir_(std::move(data_dir)), opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = &SystemClock();
  if (!opts_.seal) opts_.seal = [](std::string_view s) { return secretbox::Seal(s); };
  if (!opts_.open) opts_.open = [](std::string_view s) { return secretbox::Open(s); };
  if (!opts_.random) opts_.random = SystemRandom;
  if (opts_.builtinURL.empty()) opts_.builtinURL = DefaultBuiltinURL();
}

Result<std::unique_ptr<Store>> NewStore(std::string_view data_dir, StoreOptions opts) {
  if (auto r = MkdirAll(data_dir, 0700); !r) return Fail(Errorf("relay store: create dir: %w", r.error()));
  std::unique_ptr<Store> s(new Store(std::string(data_dir), std::move(opts)));
  RelayEndpoint b;
  b.ID = std::string(kBuiltinEndpointID);
  b.Name = "Kavra 官方网关";
  b.Kind = "kavra";
  b.URL = s->opts_.builtinURL;
  b.Description = "全格式 AI 网关，支持 OpenAI/Claude/Gemini，30+ 模型供应商";
  s->builtin_.push_back(std::move(b));
  s->load();
  if (s->legacyPlain_) {
    // A file from before sealing: sealed now, not at the user's next save.
    std::lock_guard w(s->writeMu_);
    if (auto r = s->persistEndpointsLocked(s->endpoints_); !r) {
      s->loadWarnings_.push_back(Sprintf("relay store: seal stored secrets: %v", r.error()));
    }
  }
  return s;
}

void Store::load() {
  const std::string list_path = JoinPath(dataDir_, kRelayEndpointsFile);
  auto disk = readJSONLastGood<std::vector<DiskEndpoint>>(list_path, ParseDiskList);
  if (!disk) {
    if (!Is(disk.error(), ErrNotExist())) {
      loadWarnings_.push_back(Sprintf(kListUnreadable, kRelayEndpointsFile, disk.error()));
    }
  } else {
    for (auto& d : *disk) {
      RelayEndpoint e;
      e.ID = std::move(d.id);
      e.Name = std::move(d.name);
      e.Kind = std::move(d.kind);
      e.URL = std::move(d.url);
      e.Description = std::move(d.description);
      e.ServesOnlyModelPrefix = std::move(d.servesOnlyModelPrefix);
      e.UpstreamProtocol = std::move(d.upstreamProtocol);
      static_cast<provider::WireSpec&>(e) = std::move(d.wire);
      e.LatencyMs = d.latencyMs;
      e.Healthy = d.healthy;
      e.LastChecked = std::move(d.lastChecked);

      OpenFailure worst = OpenFailure::kNone;
      std::optional<Error> source_err;
      // One key from its sealed and clear forms; a text that does not open
      // is handed to `keep` so it can be written back unchanged.
      auto openKey = [&](const std::string& sealed, const std::string& clear, std::string& out,
                         const std::function<void(const std::string&)>& keep) {
        const std::string* text = nullptr;
        if (!sealed.empty()) {
          text = &sealed;
        } else if (clear.empty()) {
          return;
        } else if (secretbox::IsSealed(clear)) {
          text = &clear;
        } else {
          out = clear;
          legacyPlain_ = true;
          return;
        }
        auto opened = opts_.open(*text);
        if (opened) {
          out = std::move(*opened);
          return;
        }
        keep(*text);
        OpenFailure why = Classify(opened.error());
        if (why == OpenFailure::kSourceUnavailable && !source_err) source_err = opened.error();
        if (worst != OpenFailure::kSourceUnavailable) worst = why;
      };
      openKey(d.apiKeySealed, d.apiKey, e.APIKey, [&](const std::string& t) { e.UnopenedKeySealed = t; });
      // Extra body values may carry credentials: each is stored sealed, as a
      // JSON string. One that does not open is dropped with the warning.
      for (auto it = e.ExtraBody.begin(); it != e.ExtraBody.end();) {
        auto v = json::ParseValue(it->second);
        if (!v || !v->is_string() || !secretbox::IsSealed(v->text())) {
          legacyPlain_ = true;
          ++it;
          continue;
        }
        std::string raw;
        openKey(v->text(), "", raw, [](const std::string&) {});
        if (raw.empty()) {
          it = e.ExtraBody.erase(it);
          continue;
        }
        it->second = std::move(raw);
        ++it;
      }
      CompactExtraBody(e);
      const size_t n = std::max(d.extraKeysSealed.size(), d.extraKeys.size());
      for (size_t i = 0; i < n; ++i) {
        const std::string none;
        const std::string& sealed = i < d.extraKeysSealed.size() ? d.extraKeysSealed[i] : none;
        const std::string& clear = i < d.extraKeys.size() ? d.extraKeys[i] : none;
        std::string key;
        openKey(sealed, clear, key, [&](const std::string& t) { e.UnopenedExtraSealed.push_back(t); });
        if (!key.empty()) e.ExtraKeys.push_back(std::move(key));
      }
      if (worst == OpenFailure::kForeign) loadWarnings_.push_back(Sprintf(kKeyForeign, e.Name));
      if (worst == OpenFailure::kSourceUnavailable) {
        loadWarnings_.push_back(Sprintf(kKeySourceUnavailable, e.Name, *source_err));
      }
      if (auto v = e.Validate(); !v) {
        e.WireNames.clear();
        e.ExtraBody.clear();
        loadWarnings_.push_back(Sprintf(kWireInvalidOnLoad, e.Name, v.error()));
      }
      endpoints_.push_back(std::move(e));
    }
  }

  const std::string map_path = JoinPath(dataDir_, kRelayMappingFile);
  auto mapping = readJSONLastGood<ToolRelayMapping>(map_path, ParseMapping);
  if (mapping) {
    mapping_ = std::move(*mapping);
  } else if (!Is(mapping.error(), ErrNotExist())) {
    loadWarnings_.push_back(Sprintf(kMappingUnreadable, kRelayMappingFile, mapping.error()));
  }
}

std::vector<std::string> Store::LoadWarnings() const {
  std::shared_lock lock(mu_);
  return loadWarnings_;
}

Result<std::vector<RelayEndpoint>> Store::ListEndpoints() const {
  std::shared_lock lock(mu_);
  std::vector<RelayEndpoint> out;
  out.reserve(builtin_.size() + endpoints_.size());
  out.insert(out.end(), builtin_.begin(), builtin_.end());
  out.insert(out.end(), endpoints_.begin(), endpoints_.end());
  std::lock_guard reports(latMu_);
  applyLatenciesLocked(out);
  return out;
}

void Store::applyLatenciesLocked(std::vector<RelayEndpoint>& list) const {
  if (latencies_.empty()) return;
  for (auto& e : list) {
    auto it = latencies_.find(e.ID);
    if (it == latencies_.end()) continue;
    e.LatencyMs = it->second.ms;
    e.Healthy = true;
    e.LastChecked = FormatRFC3339(it->second.at.Local());
  }
}

void Store::SetEndpointSavedHook(std::function<void(const RelayEndpoint&)> hook) {
  std::lock_guard w(writeMu_);
  onSaved_ = std::move(hook);
}

Result<std::string> Store::newID() {
  auto bytes = opts_.random(8);
  if (!bytes) return Fail(Errorf("generate endpoint ID: %w", bytes.error()));
  return "relay-" + HexEncode(*bytes);
}

Result<void> Store::SaveEndpoint(RelayEndpoint e) {
  if (auto v = e.Validate(); !v) {
    return Fail(Errorf("渠道「%s」的线上模型名/自定义请求体设置不合法,未保存: %w", e.Name, v.error()));
  }
  std::function<void(const RelayEndpoint&)> hook;
  {
    std::lock_guard w(writeMu_);
    if (e.ID.empty()) {
      auto id = newID();
      if (!id) return Fail(id.error());
      e.ID = std::move(*id);
    }
    std::vector<RelayEndpoint> next = endpoints_;
    auto it = std::find_if(next.begin(), next.end(), [&](const RelayEndpoint& x) { return x.ID == e.ID; });
    if (it != next.end()) {
      // A key that could not be opened stays until the user gives one in
      // its place: the front-end never sees the sealed text, so a record
      // coming back with the key fields as loaded keeps it.
      if (e.APIKey.empty() && e.UnopenedKeySealed.empty()) e.UnopenedKeySealed = it->UnopenedKeySealed;
      if (e.UnopenedExtraSealed.empty() && e.ExtraKeys == it->ExtraKeys) {
        e.UnopenedExtraSealed = it->UnopenedExtraSealed;
      }
    }
    if (!e.APIKey.empty()) e.UnopenedKeySealed.clear();
    if (it != next.end()) {
      *it = e;
    } else {
      next.push_back(e);
    }
    if (auto r = persistEndpointsLocked(next); !r) return r;
    {
      std::unique_lock lock(mu_);
      endpoints_ = std::move(next);
    }
    hook = onSaved_;
  }
  if (hook) hook(e);
  return {};
}

// Called after every answer a channel gives, on the request's thread: the
// report waits in memory and the background task writes it.
Result<void> Store::UpdateEndpointLatency(std::string_view id, int64_t latency_ms) {
  if (id.empty()) return {};
  {
    std::shared_lock lock(mu_);
    if (std::none_of(endpoints_.begin(), endpoints_.end(), [&](const RelayEndpoint& x) { return x.ID == id; }))
      return {};
  }
  const Time now = opts_.clock->Now();
  bool hand_over = false;
  {
    std::lock_guard lock(latMu_);
    auto it = latencies_.find(id);
    if (it == latencies_.end()) it = latencies_.emplace(std::string(id), LatencyReport{}).first;
    it->second = LatencyReport{latency_ms, now};
    if (!latencyTaskDue_) {
      latencyTaskDue_ = true;
      hand_over = true;
      if (!opts_.background && !latencyWriter_.joinable()) {
        latencyWriter_ = std::jthread([this](std::stop_token stop) { latencyLoop(std::move(stop)); });
      }
    }
  }
  if (!hand_over) return {};
  if (opts_.background) {
    opts_.background([this] { writeLatencies(); });
  } else {
    latencyCv_.notify_one();
  }
  return {};
}

void Store::latencyLoop(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(latMu_);
      if (!latencyCv_.wait(lock, stop, [&] { return latencyTaskDue_; })) return;
    }
    writeLatencies();
  }
}

void Store::writeLatencies() {
  std::lock_guard w(writeMu_);
  Time latest;
  {
    std::unique_lock lock(mu_);
    std::lock_guard reports(latMu_);
    latencyTaskDue_ = false;
    if (latencies_.empty()) return;
    applyLatenciesLocked(endpoints_);
    for (const auto& [id, r] : latencies_) latest = std::max(latest, r.at);
    latencies_.clear();
  }
  // The first report is written at once, later ones at most every 5 s.
  if (latencyFlushed_ && latest - lastLatencyFlush_ < kLatencyFlushEvery) return;
  if (auto r = persistEndpointsLocked(endpoints_); !r) return;
  lastLatencyFlush_ = latest;
  latencyFlushed_ = true;
}

Store::~Store() {
  if (latencyWriter_.joinable()) {
    latencyWriter_.request_stop();
    latencyWriter_.join();
  }
  writeLatencies();
}

Result<int> Store::MigrateLegacyFallbacks(const std::vector<LegacyFallback>& fallbacks) {
  if (fallbacks.empty()) return 0;
  std::lock_guard w(writeMu_);
  if (!endpoints_.empty()) return 0;
  std::vector<RelayEndpoint> made;
  for (const auto& f : fallbacks) {
    if (f.URL.empty()) continue;
    auto id = newID();
    if (!id) return Fail(id.error());
    RelayEndpoint e;
    e.ID = std::move(*id);
    e.Name = f.Name.empty() ? "migrated" : f.Name;
    e.Kind = "custom";
    e.URL = f.URL;
    e.APIKey = f.Token;
    e.Description = "migrated from legacy gateway fallbacks";
    made.push_back(std::move(e));
  }
  if (made.empty()) return 0;
  const int count = static_cast<int>(made.size());
  if (auto r = persistEndpointsLocked(made); !r) return Fail(r.error());
  std::unique_lock lock(mu_);
  endpoints_ = std::move(made);
  return count;
}

Result<void> Store::DeleteEndpoint(std::string_view id) {
  std::lock_guard w(writeMu_);
  std::vector<RelayEndpoint> next;
  next.reserve(endpoints_.size());
  for (const auto& e : endpoints_) {
    if (e.ID != id) next.push_back(e);
  }
  if (auto r = persistEndpointsLocked(next); !r) return r;
  {
    std::unique_lock lock(mu_);
    endpoints_ = std::move(next);
  }
  // The backup must not bring the deleted channel back.
  syncBakToCurrentLocked(JoinPath(dataDir_, kRelayEndpointsFile));
  return {};
}

Result<ToolRelayMapping> Store::GetToolMapping() const {
  std::shared_lock lock(mu_);
  return mapping_;
}

Result<void> Store::SaveToolMapping(const ToolRelayMapping& mapping) {
  std::lock_guard w(writeMu_);
  if (auto r = persistMappingLocked(mapping); !r) return r;
  ToolRelayMapping copy = mapping;
  std::unique_lock lock(mu_);
  mapping_ = std::move(copy);
  return {};
}

bool Store::hasUserEndpoints() const {
  std::shared_lock lock(mu_);
  return !endpoints_.empty();
}

Result<void> Store::persistEndpointsLocked(const std::vector<RelayEndpoint>& list) {
  json::Value arr = json::Value::Array();
  for (const auto& e : list) {
    json::Value rec = json::Value::Object();
    rec.Append("id", json::Value::String(e.ID));
    rec.Append("name", json::Value::String(e.Name));
    rec.Append("kind", json::Value::String(e.Kind));
    rec.Append("url", json::Value::String(e.URL));
    if (!e.APIKey.empty()) {
      auto sealed = opts_.seal(e.APIKey);
      if (!sealed) return Fail(Errorf("渠道「%s」的密钥无法加密保存(未写入任何明文): %w", e.Name, sealed.error()));
      rec.Append("apiKeySealed", json::Value::String(std::move(*sealed)));
    } else if (!e.UnopenedKeySealed.empty()) {
      rec.Append("apiKeySealed", json::Value::String(e.UnopenedKeySealed));
    }
    std::vector<std::string> extras;
    for (const auto& k : e.ExtraKeys) {
      if (k.empty()) continue;
      auto sealed = opts_.seal(k);
      if (!sealed) {
        return Fail(Errorf("渠道「%s」的备用密钥无法加密保存(未写入任何明文): %w", e.Name, sealed.error()));
      }
      extras.push_back(std::move(*sealed));
    }
    for (const auto& t : e.UnopenedExtraSealed) {
      if (!t.empty()) extras.push_back(t);
    }
    if (!extras.empty()) rec.Append("extraKeysSealed", StringList(extras));
    if (!e.Description.empty()) rec.Append("description", json::Value::String(e.Description));
    if (!e.ServesOnlyModelPrefix.empty()) {
      rec.Append("servesOnlyModelPrefix", json::Value::String(e.ServesOnlyModelPrefix));
    }
    if (!e.UpstreamProtocol.empty()) rec.Append("upstreamProtocol", json::Value::String(e.UpstreamProtocol));
    provider::WireSpec wire = e;
    for (auto& [k, raw] : wire.ExtraBody) {
      auto sealed = opts_.seal(raw);
      if (!sealed) {
        return Fail(Errorf("渠道「%s」的自定义请求体无法加密保存(未写入任何明文): %w", e.Name, sealed.error()));
      }
      raw = json::QuoteJSONString(*sealed);
    }
    provider::AppendWireSpec(rec, wire);
    rec.Append("latencyMs", json::Value::Int(e.LatencyMs));
    rec.Append("healthy", json::Value::Bool(e.Healthy));
    if (!e.LastChecked.empty()) rec.Append("lastChecked", json::Value::String(e.LastChecked));
    arr.Push(std::move(rec));
  }
  const std::string data = json::Encode(arr, json::EncodeOptions{.indent = "  "});
  const std::string path = JoinPath(dataDir_, kRelayEndpointsFile);
  if (auto r = atomicfile::WriteWithBak(path, data, 0600, atomicfile::JSONValid); !r) return r;
  if (legacyPlain_ && syncBakToCurrentLocked(path)) legacyPlain_ = false;
  return {};
}

Result<void> Store::persistMappingLocked(const ToolRelayMapping& mapping) {
  json::Value obj = json::Value::Object();
  for (const auto& [tool, id] : mapping) obj.Append(tool, json::Value::String(id));
  const std::string data = json::Encode(obj, json::EncodeOptions{.indent = "  "});
  return atomicfile::WriteWithBak(JoinPath(dataDir_, kRelayMappingFile), data, 0600, atomicfile::JSONValid);
}

bool Store::syncBakToCurrentLocked(const std::string& path) {
  auto data = ReadFile(path);
  if (!data || !atomicfile::JSONValid(*data)) return false;
  return atomicfile::WriteFile(path + ".bak", *data, 0600).has_value();
}

}  // namespace deck::relay
