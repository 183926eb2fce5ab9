// Grouping what the readers found, comparing it with the targets' entries,
// and writing ticked groups into channels or custom providers.
#include <arpa/inet.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "base/encoding.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "provimport/internal.h"

namespace deck::provimport {
namespace {

constexpr std::string_view kRetryNote = "。来源文件未被改动,可稍后重试";
// Channels forward in the OpenAI Chat dialect or Anthropic Messages only.
constexpr std::string_view kResponsesNote =
    "。注意:这是 Responses 协议的地址,渠道按 Chat 协议转发请求,可能无法使用;请确认该服务也提供 Chat 接口";

std::mutex& importLockRef() {
  static std::mutex mu;
  return mu;
}

std::string runePrefix(std::string_view s, size_t n) {
  std::string out;
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    DecodedRune d = DecodeRune(s, i);
    out.append(s.substr(i, d.size));
    i += d.size;
  }
  return out;
}

std::string runeSuffix(std::string_view s, size_t n) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size();) {
    starts.push_back(i);
    i += DecodeRune(s, i).size;
  }
  if (n >= starts.size()) return std::string(s);
  return std::string(s.substr(starts[starts.size() - n]));
}

bool hasControlRune(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (d.rune < 0x20 || (d.rune >= 0x7f && d.rune <= 0x9f)) return true;
    i += d.size;
  }
  return false;
}

// The typed name or the group's, checked; an empty text on failure with the reason.
struct CleanName {
  std::string name;
  std::string problem;
};
CleanName cleanName(std::string_view typed, std::string_view groupName) {
  std::string n(TrimSpace(typed));
  if (n.empty()) n = std::string(TrimSpace(groupName));
  if (n.empty()) return {"", "名称不能为空"};
  if (!ValidUTF8(n) || hasControlRune(n) || Contains(n, "<") || Contains(n, ">")) return {"", "名称含有不允许的字符"};
  if (RuneCount(n) > kMaxNameRunes) n = runePrefix(n, kMaxNameRunes);
  return {n, ""};
}

ItemResult failed(std::string_view name, std::string message) {
  return ItemResult{"", std::string(name), "failed", "", 0, std::move(message)};
}

std::string description(const group& g) {
  return Sprintf("从 %s 导入 · 主机 %s", Join(g.froms, "、"), g.host);
}

std::vector<std::string> groupKeys(const group& g) {
  std::vector<std::string> keys;
  for (const auto& k : g.keys) keys.push_back(k.key);
  return keys;
}

ItemResult applyRelay(const group& g, const std::string& name, const existing* match, RelaySink* relay) {
  if (g.keys.empty()) return failed(name, "没有可用的 key,渠道不能无 key 导入。请改选「自定义供应商」或补上 key");
  std::string note = g.headers.empty() ? "" : "(该条目的自定义请求头渠道无法保存,未导入;如必需请改用「自定义供应商」)";
  if (match != nullptr) {
    auto list = relay->ListEndpoints();
    if (!list) return failed(name, "读取现有渠道失败:" + list.error().message() + "。请稍后重试");
    auto it = std::find_if(list->begin(), list->end(), [&](const RelayChannel& c) { return c.ID == match->id; });
    if (it == list->end()) return failed(name, "现有渠道在导入过程中被删除了。请重新扫描后再导入");
    RelayChannel ch = *it;
    const std::vector<std::string> have = ch.Keys();
    std::vector<std::string> fresh;
    for (const auto& k : g.keys) {
      if (std::find(have.begin(), have.end(), k.key) == have.end()) fresh.push_back(k.key);
    }
    if (fresh.empty()) return ItemResult{"", ch.Name, "skipped", ch.ID, 0, "这个渠道里已经有这些 key,无需导入"};
    size_t next = 0;
    if (TrimSpace(ch.APIKey).empty()) ch.APIKey = fresh[next++];
    std::vector<std::string> extra = ch.ExtraKeys;
    extra.insert(extra.end(), fresh.begin() + static_cast<std::ptrdiff_t>(next), fresh.end());
    ch.ExtraKeys = NormalizeKeys(extra);
    if (auto r = relay->SaveEndpoint(ch); !r) {
      return failed(name, "保存渠道失败:" + r.error().message() + std::string(kRetryNote));
    }
    const int added = static_cast<int>(fresh.size());
    return ItemResult{"", ch.Name, "merged", ch.ID, added,
                      Sprintf("已并入现有渠道「%s」,新增 %d 个备用 key%s", ch.Name, added, note)};
  }
  auto id = newRelayID();
  if (!id) return failed(name, "生成渠道 ID 失败:" + id.error().message());
  RelayChannel ch;
  ch.ID = *id;
  ch.Name = name;
  ch.Kind = "custom";
  ch.URL = g.baseURL;
  const std::vector<std::string> keys = groupKeys(g);
  ch.APIKey = keys.front();
  ch.ExtraKeys = NormalizeKeys(std::vector<std::string>(keys.begin() + 1, keys.end()));
  ch.Description = description(g);
  // An empty upstream protocol means OpenAI Chat: a Messages endpoint would
  // then fail every request it is sent.
  if (g.proto == Protocol::kMessages) ch.UpstreamProtocol = "anthropic";
  if (auto r = relay->SaveEndpoint(ch); !r) {
    return failed(name, "保存渠道失败:" + r.error().message() + std::string(kRetryNote));
  }
  const int added = static_cast<int>(keys.size());
  std::string msg = Sprintf("已新建渠道「%s」,含 %d 个 key%s", name, added, note);
  if (g.proto == Protocol::kResponses) msg += std::string(kResponsesNote);
  return ItemResult{"", name, "added", ch.ID, added, msg};
}

ItemResult applyCustom(const group& g, const std::string& name, const existing* match, CustomSink* custom) {
  if (match != nullptr) {
    const std::string held = match->keys.empty() ? "" : match->keys.front();
    std::string msg;
    if (g.keys.empty()) {
      msg = "自定义供应商里已有这个地址,无需导入";
    } else if (std::any_of(g.keys.begin(), g.keys.end(), [&](const keyRec& k) { return k.key == held; })) {
      msg = "自定义供应商里已有这个地址和 key,无需导入";
    } else {
      return ItemResult{"", match->name, "failed", match->id, 0,
                        "自定义供应商里已有这个地址但 key 不同,而它只能存一个 key。要合并多个 key,请改用「渠道」导入"};
    }
    return ItemResult{"", match->name, "skipped", match->id, 0, msg};
  }
  provider::CustomProvider p;
  p.Name = name;
  p.BaseURL = g.baseURL;
  if (!g.keys.empty()) p.APIKey = g.keys.front().key;
  p.DefaultModels = g.models;
  p.Description = description(g);
  std::vector<std::string> dropped;
  for (const auto& [k, v] : g.headers) {
    if (sensitiveHeaderName(k)) {
      dropped.push_back(k);
    } else {
      p.Headers[k] = v;
    }
  }
  auto saved = custom->Save(p);
  if (!saved) return failed(name, "保存自定义供应商失败:" + saved.error().message() + std::string(kRetryNote));
  std::string msg = g.keys.empty() ? Sprintf("已新建自定义供应商「%s」,还没有 key,请在「自定义供应商」里补上", name)
                                   : Sprintf("已新建自定义供应商「%s」(key 已加密保存)", name);
  if (g.keys.size() >= 2) {
    msg += Sprintf("。它只能存一个 key,另外 %d 个没有导入;想保留全部请改用「渠道」", static_cast<int>(g.keys.size() - 1));
  }
  if (!dropped.empty()) {
    std::sort(dropped.begin(), dropped.end());
    msg += Sprintf("。请求头 %s 看起来是凭据,Deck 不把它明文落盘,没有导入;如必需,请把凭据作为 key 填写",
                   Join(dropped, "、"));
  }
  return ItemResult{"", name, "added", saved->ID, g.keys.empty() ? 0 : 1, msg};
}

}  // namespace

std::mutex& importLock() { return importLockRef(); }

std::vector<std::string> NormalizeKeys(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) {
    std::string t(TrimSpace(k));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> RelayChannel::Keys() const {
  std::vector<std::string> all{APIKey};
  all.insert(all.end(), ExtraKeys.begin(), ExtraKeys.end());
  return NormalizeKeys(all);
}

std::vector<provider::CustomProvider> CustomStoreSink::List() {
  return store_ ? store_->List() : std::vector<provider::CustomProvider>{};
}

deck::Result<provider::CustomProvider> CustomStoreSink::Save(const provider::CustomProvider& p) {
  if (!store_) return Fail("custom provider store not initialized");
  return store_->Save(p);
}

std::string groupID(Protocol proto, std::string_view base_url) {
  auto d = Sha256(std::string(ProtocolID(proto)) + "|" + ToLower(base_url));
  return "pi-" + HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 6));
}

std::string normURL(std::string_view url) { return ToLower(TrimRight(TrimSpace(url), "/")); }

std::string hostOnly(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t end = host.find(']');
    return std::string(host.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  if (std::count(host.begin(), host.end(), ':') == 1) return std::string(host.substr(0, host.find(':')));
  return std::string(host);
}

bool isLocalHost(std::string_view host) {
  const std::string h = ToLowerASCII(host);
  if (h == "localhost" || HasSuffix(h, ".localhost") || HasSuffix(h, ".local")) return true;
  unsigned char b[16];
  if (inet_pton(AF_INET, h.c_str(), b) == 1) {
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  if (inet_pton(AF_INET6, h.c_str(), b) == 1) {
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(b, b + 16, loop)) return true;
    if ((b[0] & 0xfe) == 0xfc) return true;
    // IPv4-mapped addresses are judged as the IPv4 address they carry.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(b, b + 12, mapped)) {
      return b[12] == 127 || b[12] == 10 || (b[12] == 172 && (b[13] & 0xf0) == 16) || (b[12] == 192 && b[13] == 168);
    }
  }
  return false;
}

bool sensitiveHeaderName(std::string_view name) {
  const std::string n = ToLower(name);
  for (std::string_view w : {"auth", "key", "token", "secret", "cookie", "password", "credential", "signature"}) {
    if (Contains(n, w)) return true;
  }
  return false;
}

std::string maskKey(std::string_view key) {
  const size_t n = RuneCount(key);
  if (n == 0) return "";
  if (n <= 8) return runePrefix(key, 1) + "****";
  if (n <= 16) return runePrefix(key, 3) + "…" + runeSuffix(key, 2);
  return runePrefix(key, 4) + "…" + runeSuffix(key, 4);
}

std::function<deck::Result<std::string>()> newRelayIDSource;

deck::Result<std::string> newRelayID() {
  if (newRelayIDSource) return newRelayIDSource();
  auto b = RandomBytes(8);
  if (!b) return Fail(b.error());
  return "relay-" + HexEncode(*b);
}

std::vector<group> groupEntries(const std::vector<entry>& entries) {
  std::vector<group> groups;
  std::map<std::string, size_t> index;
  for (const entry& e : entries) {
    const std::string id = groupID(e.proto, e.baseURL);
    auto [it, fresh] = index.emplace(id, groups.size());
    if (fresh) {
      group g;
      g.id = id;
      g.name = e.name;
      g.proto = e.proto;
      g.baseURL = e.baseURL;
      g.host = hostOf(e.baseURL);
      groups.push_back(std::move(g));
    }
    group& g = groups[it->second];
    if (g.name.empty()) g.name = e.name;
    if (!e.key.empty() &&
        std::none_of(g.keys.begin(), g.keys.end(), [&](const keyRec& k) { return k.key == e.key; })) {
      if (g.keys.size() < kMaxGroupKeys) {
        g.keys.push_back(keyRec{e.key, e.from});
      } else {
        g.keysOver = true;
      }
    }
    if (std::find(g.froms.begin(), g.froms.end(), e.from) == g.froms.end()) g.froms.push_back(e.from);
    std::vector<std::string> models = g.models;
    models.insert(models.end(), e.models.begin(), e.models.end());
    g.models = dedupStrings(models, kMaxModels);
    if (g.headers.empty() && !e.headers.empty()) g.headers = e.headers;
  }
  return groups;
}

std::vector<existing> loadExisting(RelaySink* relay, CustomSink* custom) {
  std::vector<existing> out;
  if (relay != nullptr) {
    if (auto list = relay->ListEndpoints()) {
      for (const RelayChannel& c : *list) {
        if (c.Kind == "kavra") continue;
        out.push_back(existing{"relay", c.ID, c.Name, normURL(c.URL), c.Keys()});
      }
    }
  }
  if (custom != nullptr) {
    for (const provider::CustomProvider& p : custom->List()) {
      existing e{"custom", p.ID, p.Name, normURL(p.BaseURL), {}};
      std::string k(TrimSpace(p.APIKey));
      if (!k.empty()) e.keys.push_back(k);
      out.push_back(std::move(e));
    }
  }
  return out;
}

const existing* matchExisting(const std::vector<existing>& held, std::string_view base_url, std::string_view target) {
  const std::string want = normURL(base_url);
  for (const existing& e : held) {
    if (e.url == want && (target.empty() || e.target == target)) return &e;
  }
  return nullptr;
}

Candidate candidateOf(const group& g, const std::vector<existing>& held) {
  Candidate c;
  c.ID = g.id;
  c.Name = g.name;
  c.ProtocolName = std::string(ProtocolID(g.proto));
  c.Host = g.host;
  for (const keyRec& k : g.keys) c.Keys.push_back(KeyView{maskKey(k.key), k.from});
  c.From = g.froms;
  c.Models = g.models;
  c.Status = "new";
  c.NewKeys = static_cast<int>(g.keys.size());
  if (const existing* m = matchExisting(held, g.baseURL, "")) {
    c.Existing = m->name;
    int missing = 0;
    for (const keyRec& k : g.keys) {
      if (std::find(m->keys.begin(), m->keys.end(), k.key) == m->keys.end()) ++missing;
    }
    c.NewKeys = missing;
    c.Status = missing > 0 ? "merge" : "same";
  }
  std::vector<std::string> warnings;
  if (c.Status == "new" && std::any_of(held.begin(), held.end(), [&](const existing& e) {
        return !e.name.empty() && EqualFold(e.name, g.name);
      })) {
    warnings.emplace_back("Deck 里已有同名的条目(地址不同),导入后请注意区分");
  }
  if (HasPrefix(g.baseURL, "http://") && !isLocalHost(hostOnly(g.host))) {
    warnings.emplace_back("地址是明文 http,key 会明文传输");
  }
  if (!g.headers.empty()) warnings.emplace_back("含自定义请求头,只有「自定义供应商」能保存;选「渠道」会丢掉它们");
  if (g.keysOver) warnings.push_back(Sprintf("key 超过 %d 个,只取了前 %d 个", kMaxGroupKeys, kMaxGroupKeys));
  // Channels forward in the OpenAI Chat dialect or Anthropic Messages only.
  if (g.proto == Protocol::kResponses) {
    warnings.emplace_back("这是 Responses 协议的地址,渠道按 Chat 协议转发请求,选「渠道」导入后可能无法使用;请确认该服务也提供 Chat 接口");
  }
  c.Warning = Join(warnings, ";");
  return c;
}

ScanOut scan(const Env& env, RelaySink* relay, CustomSink* custom) {
  ScanOut out;
  std::vector<entry> all;
  for (const SourceDef& src : Sources()) {
    ReadResult r = safeRead(src.read, env);
    SourceResult row;
    row.ID = std::string(src.id);
    row.Name = std::string(src.label);
    row.Path = r.path;
    row.Found = r.found;
    if (r.err) row.Error = r.err->message();
    if (r.out.overflow) {
      row.Error = std::string(TrimSpace(row.Error + Sprintf(" 记录超过 %d 条,只读取了前 %d 条。", kMaxEntries, kMaxEntries)));
    }
    row.SkippedList = std::move(r.out.skipped);
    row.Entries = static_cast<int>(r.out.entries.size());
    out.preview.Sources.push_back(std::move(row));
    all.insert(all.end(), std::make_move_iterator(r.out.entries.begin()), std::make_move_iterator(r.out.entries.end()));
  }
  const std::vector<group> groups = groupEntries(all);
  const std::vector<existing> held = loadExisting(relay, custom);
  for (const group& g : groups) {
    out.preview.Candidates.push_back(candidateOf(g, held));
    out.groups.emplace(g.id, g);
  }
  return out;
}

Preview Scan(const Env& env, RelaySink* relay, CustomSink* custom) { return scan(env, relay, custom).preview; }

ItemResult applyOne(const group& g, std::string_view id, std::string_view target, std::string_view name,
                    RelaySink* relay, CustomSink* custom) {
  ItemResult r;
  CleanName cn = cleanName(name, g.name);
  if (!cn.problem.empty()) {
    r = failed(g.name, cn.problem + "。请在预览里改个名称再导入");
  } else {
    const std::string tgt = target.empty() ? "relay" : std::string(target);
    const std::vector<existing> held = loadExisting(relay, custom);
    const existing* match = matchExisting(held, g.baseURL, tgt);
    if (tgt == "relay") {
      r = relay == nullptr ? failed(cn.name, "渠道存储还没有初始化,请重启 Deck 后再试")
                           : applyRelay(g, cn.name, match, relay);
    } else if (tgt == "custom") {
      r = custom == nullptr ? failed(cn.name, "自定义供应商存储还没有初始化,请重启 Deck 后再试")
                            : applyCustom(g, cn.name, match, custom);
    } else {
      r = failed(cn.name, Sprintf("未知的导入目标 %q,请选「渠道」或「自定义供应商」", tgt));
    }
  }
  r.ID = std::string(id);
  return r;
}

void countItem(Result& res, const ItemResult& item) {
  if (item.Action == "added") ++res.Added;
  if (item.Action == "merged") ++res.Merged;
  if (item.Action == "failed") ++res.Failed;
}

deck::Result<Result> Import(const Env& env, const std::vector<Pick>& picks, RelaySink* relay, CustomSink* custom) {
  if (picks.empty()) return Fail("没有勾选任何条目。请先在预览里勾选要导入的供应商");
  if (picks.size() > kMaxPicks) return Fail(Errorf("一次最多导入 %d 条,请分批勾选", kMaxPicks));
  std::lock_guard lock(importLock());
  const ScanOut s = scan(env, relay, custom);
  Result res;
  std::set<std::string> done;  // ids applied without failing in this call
  for (const Pick& p : picks) {
    ItemResult item;
    if (done.contains(p.ID)) {
      item = ItemResult{p.ID, "", "skipped", "", 0, "这一条在本次勾选里出现了不止一次,已忽略重复项"};
    } else if (auto g = s.groups.find(p.ID); g == s.groups.end()) {
      item = ItemResult{p.ID, "", "failed", "", 0,
                        "来源里已经找不到这一条(对方工具的配置在预览之后变了)。请关闭预览后重新扫描再勾选"};
    } else {
      item = applyOne(g->second, p.ID, p.Target, p.Name, relay, custom);
    }
    if (item.Action != "failed") done.insert(p.ID);
    countItem(res, item);
    res.Items.push_back(std::move(item));
  }
  return res;
}

}  // namespace deck::provimport
