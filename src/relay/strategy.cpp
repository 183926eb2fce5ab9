/*
 * Turns the routing settings file into checked settings and uses them to order channels, while a
 * separate table keeps recent round decisions. On load, the text passes through
 * RoutingSettingsFromJSON for its shape and Normalize for its values; a failure in either goes to
 * recoverBadSettings, which renames the file and returns defaults with a note. strategyState
 * guards the rotation cursor, the weighted counters and the usage rings with one mutex, and
 * usageTracker relies on that lock because it has none. roundTable has its own mutex and keeps a
 * map and a list that must change together.
 */
#include "relay/strategy.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "cfgedit/toolfile.h"

namespace deck::relay {

namespace {

// Used both to name set-aside copies and to find them for pruning, so any regular file in the data
// folder whose name starts this way may be deleted.
constexpr std::string_view kBadPrefix = "relay-routing.json.bad-";

// The member named key exactly, else one named so ignoring case; the last
// one wins, as Go's decoder keeps it.
const json::Value* Member(const json::Value& obj, std::string_view key) {
  // An exact match wins even over a later member that differs in case: with "order" followed by
  // "Order", the first is read.
  if (const json::Value* v = obj.FindLast(key)) return v;
  const json::Value* found = nullptr;
  for (const auto& m : obj.members()) {
    if (EqualFold(m.key, key)) found = &m.value;
  }
  return found;
}

Error ShapeError(std::string_view field) { return Error(Sprintf("json: wrong type for field %s", field)); }

// "20260315-142530.123" in the local zone.
std::string BadStamp(const Time& t) {
  // Fixed widths, largest unit first, make the stamps sort as text in time order, which
  // pruneBadSettings depends on. 123456789 ns becomes 123.
  const Time local = t.Local();
  const CivilTime c = local.Civil();
  return Sprintf("%04d%02d%02d-%02d%02d%02d.%03d", c.year, c.month, c.day, c.hour, c.minute, c.second,
                 c.nanosecond / 1000000);
}

// Rounds down for times before 1970 too: -1 s gives -1 and -61 s gives -2. Plain division would
// put -59 to 59 s into one minute 0.
int64_t MinuteOf(const Time& t) {
  const int64_t s = t.Unix();
  return s >= 0 ? s / 60 : -((-s + 59) / 60);
}

}  // namespace

// Case matters, so "Latency" is refused. Empty passes because Normalize replaces it with
// "latency".
bool Strategy::Valid() const {
  return empty() || *this == "latency" || *this == "order" || *this == "rotate" || *this == "weight" ||
         *this == "usage";
}

RoutingSettings DefaultRoutingSettings() {
  RoutingSettings s;
  s.Strategy = "latency";
  s.Stickiness = std::string(kStickAuto);
  return s;
}

// Fills a fresh object instead of editing a copy, so Recovery is left behind and a new field is
// lost on load unless it is carried over here. The error texts also end up inside the note that
// recoverBadSettings builds.
Result<RoutingSettings> RoutingSettings::Normalize() const {
  RoutingSettings out;
  // The type needs its namespace here, as the member of the same name hides it.
  out.Strategy = Strategy.empty() ? relay::Strategy("latency") : Strategy;
  if (!out.Strategy.Valid()) {
    return Fail(Sprintf("不认识的路由模式 %q：请从 latency / order / rotate / weight / usage 中选一个",
                        std::string(Strategy)));
  }
  out.Stickiness = Stickiness.empty() ? std::string(kStickAuto) : Stickiness;
  out.HostedChannel = HostedChannel;
  if (!StickModeValid(out.Stickiness)) {
    return Fail(Sprintf("不认识的会话粘滞档位 %q：请从 auto / session / off 中选一个", Stickiness));
  }
  // Counts are checked before duplicates are dropped, so 257 entries fail even if they name one
  // channel. The limit also bounds the linear search in the order loop.
  if (Weights.size() > kMaxSettingsEntries || Order.size() > kMaxSettingsEntries) {
    return Fail(Sprintf("路由设置条目过多（最多 %d 条）：请删减不用的渠道后重试", kMaxSettingsEntries));
  }
  for (const auto& [id, w] : Weights) {
    // The limit is in bytes, not characters: 128 bytes hold at most 42 three-byte UTF-8
    // characters.
    if (id.empty() || id.size() > kMaxSettingsIDBytes) {
      return Fail(std::string("权重表里有无效的渠道 ID：请刷新渠道列表后重新设置"));
    }
    if (w < kMinWeight || w > kMaxWeight) {
      return Fail(Sprintf("渠道 %q 的权重 %d 超出范围：请填 1 到 %d 之间的整数", id, w, kMaxWeight));
    }
    out.Weights.emplace(id, w);
  }
  for (const auto& id : Order) {
    if (id.empty() || id.size() > kMaxSettingsIDBytes) {
      return Fail(std::string("顺序表里有无效的渠道 ID：请刷新渠道列表后重新排序"));
    }
    // The first place of a repeated ID counts; later ones are dropped silently.
    if (std::find(out.Order.begin(), out.Order.end(), id) == out.Order.end()) out.Order.push_back(id);
  }
  return out;
}

// Also copes with settings that skipped Normalize: the result lies within 1 to 1000 whatever the
// map holds. A stored 0 gives the default 100, not the smallest weight.
int64_t RoutingSettings::weightOf(std::string_view id) const {
  auto it = Weights.find(id);
  if (it == Weights.end() || it->second < kMinWeight) return kDefaultWeight;
  return std::min(it->second, kMaxWeight);
}

nlohmann::ordered_json ToJSON(const RoutingSettings& s, bool with_recovery) {
  // ordered_json keeps insertion order, so the order of the statements below is the key order in
  // the saved file.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["strategy"] = std::string(s.Strategy);
  if (!s.Weights.empty()) {
    nlohmann::ordered_json w = nlohmann::ordered_json::object();
    for (const auto& [id, v] : s.Weights) w[id] = v;  // std::map: sorted
    j["weights"] = std::move(w);
  }
  if (!s.Order.empty()) j["order"] = s.Order;
  j["stickiness"] = s.Stickiness;
  // Leaving out true loses nothing, since a missing key keeps the struct's default of true when
  // read back.
  if (!s.HostedChannel) j["hostedChannel"] = false;
  if (with_recovery && s.Recovery) {
    nlohmann::ordered_json r = nlohmann::ordered_json::object();
    r["message"] = s.Recovery->Message;
    if (!s.Recovery->Backup.empty()) r["backup"] = s.Recovery->Backup;
    j["recovery"] = std::move(r);
  }
  return j;
}

// Checks types only; names, ranges and sizes are left to Normalize. Absent or null fields stay at
// the struct's initial values, so the result may hold an empty strategy and stickiness.
Result<RoutingSettings> RoutingSettingsFromJSON(std::string_view text) {
  auto parsed = json::ParseValue(text);
  if (!parsed) return Fail(parsed.error());
  const json::Value& v = *parsed;
  RoutingSettings s;
  // A file holding just null counts as empty settings and loads as the defaults without a note.
  if (v.is_null()) return s;
  if (!v.is_object()) return Fail(ShapeError("RoutingSettings"));
  if (const json::Value* f = Member(v, "strategy"); f && !f->is_null()) {
    if (!f->is_string()) return Fail(ShapeError("strategy"));
    s.Strategy = f->text();
  }
  if (const json::Value* f = Member(v, "weights"); f && !f->is_null()) {
    if (!f->is_object()) return Fail(ShapeError("weights"));
    for (const auto& m : f->members()) {
      if (!m.value.is_null()) {
        // A number with no int64 value, such as 1.5, fails the whole text instead of being
        // rounded.
        if (!m.value.is_number() || !m.value.Int64()) return Fail(ShapeError("weights"));
        s.Weights[m.key] = *m.value.Int64();
      } else {
        // A null weight becomes 0, which Normalize then refuses as out of range, so a file with
        // one is set aside on load.
        s.Weights[m.key] = 0;
      }
    }
  }
  if (const json::Value* f = Member(v, "order"); f && !f->is_null()) {
    if (!f->is_array()) return Fail(ShapeError("order"));
    for (const auto& item : f->items()) {
      if (item.is_null()) {
        // A null item becomes an empty ID, which Normalize refuses as well.
        s.Order.emplace_back();
        continue;
      }
      if (!item.is_string()) return Fail(ShapeError("order"));
      s.Order.push_back(item.text());
    }
  }
  if (const json::Value* f = Member(v, "stickiness"); f && !f->is_null()) {
    if (!f->is_string()) return Fail(ShapeError("stickiness"));
    s.Stickiness = f->text();
  }
  if (const json::Value* f = Member(v, "hostedChannel"); f && !f->is_null()) {
    if (!f->is_bool()) return Fail(ShapeError("hostedChannel"));
    s.HostedChannel = f->boolean();
  }
  return s;
}

// ---- the settings file ----

RoutingSettings loadRoutingSettings(std::string_view dataDir, const settingsFileOps& ops) {
  const std::string path = JoinPath(dataDir, kRoutingSettingsFile);
  auto data = ReadFile(path);
  if (!data) {
    RoutingSettings s = DefaultRoutingSettings();
    // Only a missing file is a normal start. Any other read error says nothing about the content,
    // so the file is not renamed and the note asks the user to fix access first.
    if (data.error().Is(ErrNotExist())) return s;
    s.Recovery = SettingsRecovery{
        Sprintf("路由设置文件读取失败（%v），已暂时使用出厂设置：请检查 %s 的权限、关闭占用它的程序，然后重启 Deck；"
                "在此之前不要保存路由设置。",
                data.error(), path),
        ""};
    return s;
  }
  auto parsed = RoutingSettingsFromJSON(*data);
  if (!parsed) return recoverBadSettings(dataDir, path, "内容不是有效的设置", ops);
  auto norm = parsed->Normalize();
  if (!norm) return recoverBadSettings(dataDir, path, norm.error().message(), ops);
  return std::move(*norm);
}

// The rename comes before pruning, so the new copy counts among those kept, and a failed rename
// deletes no older copy. Backup is filled only when a copy really exists under that name.
RoutingSettings recoverBadSettings(std::string_view dataDir, std::string_view path, std::string_view reason,
                                   const settingsFileOps& ops) {
  RoutingSettings s = DefaultRoutingSettings();
  const Time now = ops.now ? ops.now() : Now();
  const std::string stem = std::string(kBadPrefix) + BadStamp(now);
  // Two starts within one millisecond must not overwrite an earlier copy.
  std::string name = stem;
  // Tries the bare stamp first, then "-2", "-3" and so on, since rename would replace an existing
  // file without an error.
  for (int n = 2; Exists(JoinPath(dataDir, name)) && n < 1000; ++n) name = stem + "-" + std::to_string(n);
  const std::string dest = JoinPath(dataDir, name);
  const std::string from(path);
  if (::rename(from.c_str(), dest.c_str()) != 0) {
    const Error err = ErrnoError("rename " + from + " " + dest, errno);
    s.Recovery = SettingsRecovery{
        Sprintf("路由设置文件已损坏（%s），且无法改名留底（%v）：已暂时使用出厂设置。请先手动备份 %s，再重新设置；"
                "下一次保存会覆盖它。",
                reason, err, path),
        ""};
    return s;
  }
  pruneBadSettings(dataDir);
  s.Recovery = SettingsRecovery{
      Sprintf("路由设置文件已损坏（%s），已暂时使用出厂设置。原文件保留为 %s（在 Deck 数据目录里），可手动查看；"
              "重新设置并保存后本提示消失。",
              reason, name),
      name};
  return s;
}

// Best effort: if the folder can't be listed or a file can't be removed, the extra copies stay and
// the load goes on.
void pruneBadSettings(std::string_view dataDir) {
  auto entries = ListDir(dataDir);
  if (!entries) return;
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    if (!e.is_dir && std::string_view(e.name).starts_with(kBadPrefix)) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  if (names.size() <= kKeptBadSettings) return;
  // Adding on the left avoids an unsigned subtraction. With four names and three kept, i = 0
  // passes (3 < 4) and i = 1 stops (4 < 4), so just the oldest goes.
  for (size_t i = 0; i + kKeptBadSettings < names.size(); ++i) {
    const std::string p = JoinPath(dataDir, names[i]);
    (void)::unlink(p.c_str());
  }
}

// Writes the settings as given, without checking them. Pass the result of Normalize; a weight of
// 0, for instance, would be saved here and then refused as damage on the next load.
Result<void> saveRoutingSettings(std::string_view dataDir, const RoutingSettings& s) {
  json::MarshalOptions opts;
  opts.indent = "  ";
  const std::string text = json::Marshal(ToJSON(s, false), opts);
  const std::string path = JoinPath(dataDir, kRoutingSettingsFile);
  if (auto r = cfgedit::WriteAtomic(path, text, 0600); !r) {
    return Fail(Errorf("保存路由设置失败（无法写入 %s）：请检查数据目录权限、关闭占用该文件的程序后重试：%w",
                       std::string(dataDir), r.error()));
  }
  return {};
}

// ---- usage rings ----

void usageTracker::add(std::string_view id, int64_t tokens, int64_t picks, const Time& t) {
  const int64_t m = MinuteOf(t);
  auto it = byEndpoint_.find(std::string(id));
  if (it == byEndpoint_.end()) {
    // At the limit an arbitrary ring makes room, not the oldest, and that channel's counts start
    // again from zero.
    if (byEndpoint_.size() >= kMaxRings) byEndpoint_.erase(byEndpoint_.begin());
    it = byEndpoint_.emplace(std::string(id), usageRing(kBuckets)).first;
  }
  // Minutes sixty apart share a bucket. The second modulo keeps the index in range for negative
  // minutes: -1 gives 59.
  usageBucket& b = it->second[static_cast<size_t>(((m % kBuckets) + kBuckets) % kBuckets)];
  // Old counts are cleared only here, when their bucket is needed for another minute, so no timer
  // is required.
  if (b.minute != m) b = usageBucket{m, 0, 0};
  b.tokens += tokens;
  b.picks += picks;
}

std::pair<int64_t, int64_t> usageTracker::recent(std::string_view id, const Time& t) const {
  auto it = byEndpoint_.find(std::string(id));
  if (it == byEndpoint_.end()) return {0, 0};
  const int64_t m = MinuteOf(t);
  int64_t tokens = 0;
  int64_t picks = 0;
  for (const auto& b : it->second) {
    // Buckets of idle channels keep old counts, so each one's minute must be checked. At minute
    // 100 this accepts 41 to 100.
    if (b.minute > m - kBuckets && b.minute <= m) {
      tokens += b.tokens;
      picks += b.picks;
    }
  }
  return {tokens, picks};
}

// ---- strategies ----

std::vector<size_t> strategyState::orderIndices(const std::vector<ChannelRef>& chans, bool record, const Time& now,
                                                const RoutingSettings& s) {
  // Starts in the caller's order; the stable sorts below keep that order for ties.
  std::vector<size_t> idx(chans.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  const std::string& strat = s.Strategy;
  // With at most one channel there is nothing to order, and the rotation cursor and weighted
  // counters stay untouched. "usage" goes on, because its pick must still be counted.
  if (chans.size() <= 1 && strat != "usage") return idx;

  if (strat == "order") {
    auto place = [&](size_t i) {
      auto it = std::find(s.Order.begin(), s.Order.end(), chans[i].ID);
      return static_cast<size_t>(it - s.Order.begin());  // unlisted: after the last listed one
    };
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return place(a) < place(b); });
    return idx;
  }
  if (strat == "rotate") {
    uint64_t k;
    {
      std::lock_guard lock(mu_);
      // Only the cursor needs the lock. It is never reset when the number of channels changes; the
      // modulo fits it to the current list.
      k = rr_;
      if (record) ++rr_;
    }
    k %= chans.size();
    std::rotate(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k), idx.end());
    return idx;
  }
  if (strat == "weight") {
    std::lock_guard lock(mu_);
    return weightedLocked(chans, record, s);
  }
  if (strat == "usage") {
    std::lock_guard lock(mu_);
    std::vector<std::pair<int64_t, int64_t>> use(chans.size());
    // Usage is read once per channel before sorting, so the comparison works on fixed values.
    // Pairs compare tokens first, then picks.
    for (size_t i = 0; i < chans.size(); ++i) use[i] = usage_.recent(chans[i].ID, now);
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return use[a] < use[b]; });
    if (record && !idx.empty()) usage_.add(chans[idx.front()].ID, 0, 1, now);
    return idx;
  }
  // "latency" and anything else: fastest measured first, unmeasured (0) before all.
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return chans[a].LatencyMs < chans[b].LatencyMs; });
  return idx;
}

std::vector<size_t> strategyState::weightedIndices(const std::vector<ChannelRef>& chans, bool record,
                                                   const RoutingSettings& s) {
  std::lock_guard lock(mu_);
  return weightedLocked(chans, record, s);
}

// Smooth weighted round robin; the caller must hold mu_. Each counter gains its channel's weight,
// the highest leads, and the leader then pays back the total. With weights 5, 1, 1 the first call
// reaches 5, 1, 1, picks the first channel and leaves -2, 1, 1.
std::vector<size_t> strategyState::weightedLocked(const std::vector<ChannelRef>& chans, bool record,
                                                  const RoutingSettings& s) {
  std::vector<size_t> idx(chans.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  if (chans.empty()) return idx;
  // A preview works on a copy, so it leaves no trace.
  std::unordered_map<std::string, int64_t> scratch;
  if (!record) scratch = cur_;
  // Both choices are lvalues of one type, so this binds to cur_ itself when recording and the
  // updates persist.
  auto& counters = record ? cur_ : scratch;
  // Channels absent from this call keep their counters until the map outgrows the limit, 24 for
  // two channels, so a brief absence doesn't reset their share.
  if (record && counters.size() > 4 * chans.size() + 16) {
    std::erase_if(counters, [&](const auto& kv) {
      return std::none_of(chans.begin(), chans.end(), [&](const ChannelRef& c) { return c.ID == kv.first; });
    });
  }
  std::vector<int64_t> weight(chans.size());
  int64_t total = 0;
  size_t best = 0;
  int64_t bestVal = 0;
  for (size_t i = 0; i < chans.size(); ++i) {
    weight[i] = s.weightOf(chans[i].ID);
    const int64_t v = (counters[chans[i].ID] += weight[i]);
    total += weight[i];
    // The first channel always seeds the maximum, as values may be negative. The strict comparison
    // gives ties to the earlier channel.
    if (i == 0 || v > bestVal) {
      best = i;
      bestVal = v;
    }
  }
  counters[chans[best].ID] -= total;
  // The leader is taken out so that the rest can be sorted by weight alone, then put back in
  // front.
  idx.erase(idx.begin() + static_cast<std::ptrdiff_t>(best));
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return weight[a] > weight[b]; });
  idx.insert(idx.begin(), best);
  return idx;
}

void strategyState::AddUsage(std::string_view id, int64_t tokens, const Time& now) {
  std::lock_guard lock(mu_);
  // Adds no pick, because orderIndices already counted it when the channel was chosen.
  usage_.add(id, tokens, 0, now);
}

std::pair<int64_t, int64_t> strategyState::RecentUsage(std::string_view id, const Time& now) const {
  std::lock_guard lock(mu_);
  return usage_.recent(id, now);
}

size_t strategyState::WeightCounters() const {
  std::lock_guard lock(mu_);
  return cur_.size();
}

// ---- round table ----

std::optional<std::string> roundTable::get(std::string_view key, const Time& now) {
  if (key.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = items_.find(std::string(key));
  if (it == items_.end()) return std::nullopt;
  // An entry exactly 20 s old is still valid. Reading neither renews the time nor moves the entry,
  // so its life runs from the last put.
  if (now - it->second->at > kTTL) {
    // The list node goes first, while the map entry still holds the iterator to it.
    lru_.erase(it->second);
    items_.erase(it);
    return std::nullopt;
  }
  return it->second->sig;
}

void roundTable::put(std::string_view key, std::string_view sig, const Time& now) {
  if (key.empty()) return;
  std::lock_guard lock(mu_);
  const std::string k(key);
  if (auto it = items_.find(k); it != items_.end()) {
    it->second->sig = std::string(sig);
    it->second->at = now;
    // Splicing moves the node without invalidating the iterator stored in items_.
    lru_.splice(lru_.begin(), lru_, it->second);
  } else {
    lru_.push_front(roundEntry{k, std::string(sig), now});
    items_[k] = lru_.begin();
  }
  // Entries are ordered by write time as long as now doesn't run backwards, so the loop can stop
  // at the first one from the back that is neither expired nor over the limit.
  while (!lru_.empty() && (now - lru_.back().at > kTTL || lru_.size() > kMaxEntries)) {
    // The map entry must go before pop_back, which destroys the hash used to find it.
    items_.erase(lru_.back().hash);
    lru_.pop_back();
  }
}

size_t roundTable::Len() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

std::string ruleSig(const Rule& r) {
  const Sha256Digest d = Sha256(RuleJSON(r));
  // Keeps the first 8 of the digest's 32 bytes, two hex digits each.
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 8));
}

}  // namespace deck::relay
