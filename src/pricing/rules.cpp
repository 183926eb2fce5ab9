// The user's pricing rules: validation with the messages the front-end shows,
// the rules file in the data folder, and loading at start.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "pricing/godecode.h"
#include "pricing/state.h"

namespace deck::pricing {

using namespace internal;
using Json = nlohmann::ordered_json;

namespace {

// Both ends are allowed: 0 marks a free model. The limit applies to the number as typed, in the
// rule's own currency and before any conversion, so 100000 yuan and 100000 dollars both just pass.
constexpr double kMaxPrice = 100000;
constexpr size_t kMaxModelBytes = 200;
constexpr double kMaxMultiplier = 100;

// Guards only g_data_dir. It is shared because saves and other readers just copy the path out,
// while InitFromDir is the one writer outside tests.
std::shared_mutex g_dir_mu;
std::string g_data_dir;

// Holds the text InitWarning returns: empty when the last load or save went well, otherwise one
// message per failure.
std::mutex g_warning_mu;
std::string g_warning;

void setWarning(std::string w) {
  std::lock_guard lock(g_warning_mu);
  g_warning = std::move(w);
}

// The rules are stored before the generation moves. The other way round, a caller that recomputes
// on a new generation could still load the old rules and keep the result under the new number.
void publish(CompiledRules compiled) {
  ActiveRules().Store(std::make_unique<const CompiledRules>(std::move(compiled)));
  BumpGeneration();
}

// Prefixes the message with model and what, so what starts with its own space. NaN, infinities and
// negative numbers are refused along with prices over the limit.
Result<void> checkPrice(const std::string& model, const char* what, double v) {
  if (std::isfinite(v) && v >= 0 && v <= kMaxPrice) return {};
  return Fail(Errorf("%s 必须是 0 到 %.0f 之间的数(每百万 token),现在是 %v", model + what, kMaxPrice, v));
}

// Checks types only; ranges, currencies and empty names are left to compile. The two cache prices
// stay optional, because a missing one is derived from the input price while an explicit 0 means
// free.
Result<CustomPrice> decodeCustom(const Json& v) {
  if (!v.is_object()) {
    return Fail(Errorf("json: cannot unmarshal %s into Go struct field Rules.custom of type pricing.CustomPrice",
                       KindText(v)));
  }
  ObjectDecoder d(v, "Rules.custom");
  CustomPrice c;
  Result<void> r;
  if (!(r = d.String("model", c.Model))) return Fail(r.error());
  if (!(r = d.String("channel", c.Channel))) return Fail(r.error());
  if (!(r = d.String("currency", c.Currency))) return Fail(r.error());
  if (!(r = d.Float("inputPerMTok", c.InputPerMTok))) return Fail(r.error());
  if (!(r = d.Float("outputPerMTok", c.OutputPerMTok))) return Fail(r.error());
  if (!(r = d.OptFloat("cacheCreatePerMTok", c.CacheCreatePerMTok))) return Fail(r.error());
  if (!(r = d.OptFloat("cacheReadPerMTok", c.CacheReadPerMTok))) return Fail(r.error());
  if (!(r = d.String("note", c.Note))) return Fail(r.error());
  return c;
}

// Shared by the rules file and the front-end text, so both accept the same shape. A missing list
// or map leaves that part of the rules empty.
Result<Rules> decodeRules(const Json& v, std::string_view type_name) {
  if (!v.is_object()) return Fail(NotObjectError(v, type_name));
  ObjectDecoder d(v, "Rules");
  Rules rules;
  if (const Json* list = d.Find("custom")) {
    if (!list->is_array()) return Fail(d.TypeError("custom", *list, "[]pricing.CustomPrice"));
    for (const auto& e : *list) {
      // A null element still takes its place as a blank rule. compile then refuses it for the
      // empty model name, and the position in that message matches the user's list.
      if (e.is_null()) {
        rules.Custom.emplace_back();
        continue;
      }
      auto c = decodeCustom(e);
      if (!c) return Fail(c.error());
      rules.Custom.push_back(std::move(*c));
    }
  }
  if (const Json* m = d.Find("channelMultipliers")) {
    if (!m->is_object()) return Fail(d.TypeError("channelMultipliers", *m, "map[string]float64"));
    for (auto it = m->begin(); it != m->end(); ++it) {
      // A null multiplier reads as 0, which compile refuses because a multiplier must be greater
      // than 0.
      if (it.value().is_null()) {
        rules.ChannelMultipliers[it.key()] = 0;
        continue;
      }
      if (!it.value().is_number()) return Fail(d.TypeError("channelMultipliers", it.value(), "float64"));
      rules.ChannelMultipliers[it.key()] = it.value().get<double>();
    }
  }
  Result<void> r;
  if (!(r = d.String("displayCurrency", rules.DisplayCurrency))) return Fail(r.error());
  if (!(r = d.Float("cnyPerUsd", rules.CNYPerUSD))) return Fail(r.error());
  return rules;
}

// The content of the rules file; its "schema" is not looked at.
Result<Rules> decodeRulesFile(std::string_view data) {
  auto root = json::Unmarshal(data, {.allow_bom = true});
  if (!root) return Fail(root.error());
  if (!root->is_object()) return Fail(NotObjectError(*root, "pricing.rulesFile"));
  ObjectDecoder d(*root, "rulesFile");
  if (const Json* r = d.Find("rules")) return decodeRules(*r, "pricing.Rules");
  // An object without rules counts as an empty rule set, not as an error; compile accepts it with
  // USD as the display currency.
  return Rules{};
}

// Optional fields are written only when set. A missing cache price must stay missing, so that the
// next load derives it from the input price again instead of fixing today's result.
Json customToJSON(const CustomPrice& c) {
  Json j{{"model", c.Model}};
  if (!c.Channel.empty()) j["channel"] = c.Channel;
  if (!c.Currency.empty()) j["currency"] = c.Currency;
  j["inputPerMTok"] = c.InputPerMTok;
  j["outputPerMTok"] = c.OutputPerMTok;
  if (c.CacheCreatePerMTok) j["cacheCreatePerMTok"] = *c.CacheCreatePerMTok;
  if (c.CacheReadPerMTok) j["cacheReadPerMTok"] = *c.CacheReadPerMTok;
  if (!c.Note.empty()) j["note"] = c.Note;
  return j;
}

}  // namespace

namespace internal {

// Returns a copy, so the caller can use the path after the lock is gone.
std::string DataDirShared() {
  std::shared_lock lock(g_dir_mu);
  return g_data_dir;
}

void ResetRulesForTest() {
  // Clear only drops the current pointer. Earlier rule sets stay allocated, so a pointer loaded
  // before the reset remains valid.
  ActiveRules().Clear();
  {
    std::unique_lock lock(g_dir_mu);
    g_data_dir.clear();
  }
  setWarning("");
}

}  // namespace internal

// Builds two views of the rules in one pass: raw, which is saved and shown, and the normalised
// custom and mult used for lookups. It stops at the first problem and changes no shared state, so
// callers can run it before committing anything.
Result<CompiledRules> compile(const Rules& rules) {
  if (rules.Custom.size() > kMaxCustomRules) {
    return Fail(Errorf("自定义单价最多 %d 条,请删掉不用的再保存", kMaxCustomRules));
  }
  if (rules.ChannelMultipliers.size() > kMaxMultipliers) {
    return Fail(Errorf("渠道倍率最多 %d 条,请删掉不用的再保存", kMaxMultipliers));
  }
  CompiledRules out;
  out.raw.Custom.reserve(rules.Custom.size());
  out.custom.reserve(rules.Custom.size());
  std::set<std::pair<std::string, std::string>> seen;
  for (size_t i = 0; i < rules.Custom.size(); ++i) {
    const CustomPrice& c = rules.Custom[i];
    const size_t n = i + 1;
    const std::string model(TrimSpace(c.Model));
    if (model.empty()) return Fail(Errorf("第 %d 条自定义单价没有填模型名,请填写模型 ID 后再保存", n));
    // Measured after trimming, so surrounding spaces do not count towards the limit.
    if (model.size() > kMaxModelBytes) {
      return Fail(Errorf("第 %d 条自定义单价的模型名过长(上限 %d 字符)", n, kMaxModelBytes));
    }
    const auto cur = normCurrency(c.Currency);
    if (!cur) return Fail(Errorf("第 %d 条自定义单价的币种 %q 不支持,请选 USD 或 CNY", n, c.Currency));
    if (auto r = checkPrice(model, " 的输入价", c.InputPerMTok); !r) return Fail(r.error());
    if (auto r = checkPrice(model, " 的输出价", c.OutputPerMTok); !r) return Fail(r.error());
    if (c.CacheCreatePerMTok) {
      if (auto r = checkPrice(model, " 的缓存写入价", *c.CacheCreatePerMTok); !r) return Fail(r.error());
    }
    if (c.CacheReadPerMTok) {
      if (auto r = checkPrice(model, " 的缓存读取价", *c.CacheReadPerMTok); !r) return Fail(r.error());
    }
    CompiledCustom cc;
    cc.model = normalize(model);
    cc.channel = ToLower(TrimSpace(c.Channel));
    cc.cur = *cur;
    // Missing cache prices are filled in here, still in the rule's own currency: an input price of
    // 4 gives 5 for cache writes and 0.4 for cache reads.
    cc.price = Price{c.InputPerMTok, c.OutputPerMTok, CacheWriteOr(c.CacheCreatePerMTok, c.InputPerMTok),
                     CacheReadOr(c.CacheReadPerMTok, c.InputPerMTok)};
    // The key is the normalised model and channel, without the currency. "claude-sonnet-4.5" on
    // "R" and "claude-sonnet-4-5" on " r " therefore collide, and so would a USD and a CNY price
    // for the same pair.
    if (!seen.emplace(cc.model, cc.channel).second) {
      return Fail(Errorf("模型 %q(渠道 %q)重复定价,请合并为一条", model, c.Channel));
    }
    // The saved copy is trimmed but keeps the user's letter case, and its missing cache prices
    // stay missing; only cc carries the derived values.
    CustomPrice saved = c;
    saved.Model = model;
    saved.Channel = std::string(TrimSpace(c.Channel));
    saved.Currency = *cur;
    out.raw.Custom.push_back(std::move(saved));
    out.custom.push_back(std::move(cc));
  }
  for (const auto& [name, value] : rules.ChannelMultipliers) {
    const std::string key = ToLower(TrimSpace(name));
    if (key.empty()) return Fail("渠道倍率里有空的渠道名,请填写渠道名称或删掉该行");
    if (!(std::isfinite(value) && value > 0 && value <= kMaxMultiplier)) {
      return Fail(Errorf("渠道 %q 的倍率必须大于 0 且不超过 %.0f(现在是 %v);要标成免费请改用自定义单价填 0", name,
                         kMaxMultiplier, value));
    }
    // Names that differ only in case or outer spaces meet here, since the input map treats them as
    // separate keys.
    if (!out.mult.emplace(key, value).second) {
      return Fail(Errorf("渠道 %q 的倍率重复(名称忽略大小写和首尾空格),请合并", name));
    }
  }
  // Unlike the custom rules, multipliers are saved under their normalised names, so " Relay-A "
  // comes back as "relay-a".
  out.raw.ChannelMultipliers = out.mult;
  const auto display = normCurrency(rules.DisplayCurrency);
  if (!display) return Fail(Errorf("展示币种 %q 不支持,请选 USD 或 CNY", rules.DisplayCurrency));
  out.raw.DisplayCurrency = *display;
  const double rate = rules.CNYPerUSD;
  // 0 skips the range check because it means the user set no rate. NaN compares unequal to 0, so
  // it does reach the check and is refused.
  if (rate != 0 && !(std::isfinite(rate) && rate >= 1 && rate <= 50)) {
    return Fail(Errorf("汇率必须在 %.0f 到 %.0f 之间(1 美元兑人民币),现在是 %v;留空则使用默认汇率", 1.0, 50.0, rate));
  }
  out.raw.CNYPerUSD = rate;
  out.cnyPerUSD = rate;
  // Only the lookup list is sorted; raw keeps the user's order. Rules for the same model on
  // different channels compare equal, and the stable sort leaves them in the order entered.
  std::stable_sort(out.custom.begin(), out.custom.end(), [](const CompiledCustom& a, const CompiledCustom& b) {
    if (a.model.size() != b.model.size()) return a.model.size() > b.model.size();
    return a.model < b.model;
  });
  return out;
}

// Changes memory only: the rules file and the start warning stay as they are. Rules that fail to
// compile leave the active ones in force.
Result<void> SetRules(const Rules& rules) {
  auto compiled = compile(rules);
  if (!compiled) return Fail(compiled.error());
  publish(std::move(*compiled));
  return {};
}

// Rules and feed cache load independently, so a failure in one does not stop the other. Rules that
// cannot be used are not published, and whatever was active before stays active.
Result<void> InitFromDir(const std::string& data_dir) {
  {
    std::unique_lock lock(g_dir_mu);
    // Recorded before any file is read, so SaveRules works even after a failed load and can
    // replace the bad file.
    g_data_dir = data_dir;
  }
  std::vector<Error> failures;
  const std::string path = JoinPath(data_dir, kRulesFile);
  auto data = atomicfile::ReadLastGood(path, atomicfile::JSONValid);
  if (!data) {
    // A missing rules file is the normal first start and gives no warning.
    if (!data.error().Is(ErrNotExist())) failures.push_back(data.error());
  } else {
    Result<Rules> rules = decodeRulesFile(*data);
    if (!rules) {
      failures.push_back(Errorf("计价规则文件解析失败,暂不应用自定义计价:%w", rules.error()));
    } else if (auto compiled = compile(*rules); !compiled) {
      failures.push_back(Errorf("计价规则文件内容不合法,暂不应用自定义计价:%w", compiled.error()));
    } else {
      publish(std::move(*compiled));
    }
  }
  if (auto feed = LoadFeedCache(FeedCachePath()); !feed) failures.push_back(feed.error());

  if (failures.empty()) {
    setWarning("");
    return {};
  }
  std::vector<std::string> lines;
  // Failures were added rules first, feed second, and the warning keeps that order, one per line.
  for (const auto& f : failures) lines.push_back(f.message());
  std::string text = Join(lines, "\n");
  setWarning(text);
  return Fail(Error(std::move(text), std::move(failures)));
}

std::string InitWarning() {
  std::lock_guard lock(g_warning_mu);
  return g_warning;
}

// The order is check, write, publish. Until the file is written the old rules stay in force, so a
// failed save never leaves prices active that a restart would lose.
Result<void> SaveRules(const Rules& rules) {
  const std::string dir = DataDirShared();
  if (dir.empty()) return Fail("价目规则存储尚未初始化,请重启 Deck 后再试");
  auto compiled = compile(rules);
  if (!compiled) return Fail(compiled.error());
  // Writes the compiled raw form, not the caller's input, so the file holds trimmed names and
  // currencies as "USD" or "CNY".
  const Json file{{"schema", 1}, {"rules", ToJSON(compiled->raw)}};
  const std::string text = json::Marshal(file);
  if (auto mk = MkdirAll(dir, 0700); !mk) return Fail(Errorf("无法创建数据目录:%w", mk.error()));
  if (auto w = atomicfile::WriteWithBak(JoinPath(dir, kRulesFile), text, 0600, atomicfile::JSONValid); !w) {
    return Fail(Errorf("计价规则保存失败,未生效:%w", w.error()));
  }
  publish(std::move(*compiled));
  setWarning("");
  return {};
}

Rules GetRules() {
  // Hands out a copy, so callers can edit it without touching the published value.
  if (const CompiledRules* r = ActiveRules().Load()) return r->raw;
  Rules empty;
  // Matches what compile makes of an empty display currency, so callers see "USD" either way.
  empty.DisplayCurrency = "USD";
  return empty;
}

nlohmann::ordered_json ToJSON(const Rules& r) {
  // Starting from an explicit array and object makes empty rules come out as [] and {} instead of
  // null.
  Json custom = Json::array();
  for (const auto& c : r.Custom) custom.push_back(customToJSON(c));
  Json mult = Json::object();
  for (const auto& [k, v] : r.ChannelMultipliers) mult[k] = v;
  Json j{{"custom", std::move(custom)}, {"channelMultipliers", std::move(mult)}, {"displayCurrency", r.DisplayCurrency}};
  // Left out at 0, where the feed's or the built-in rate applies.
  if (r.CNYPerUSD != 0) j["cnyPerUsd"] = r.CNYPerUSD;
  return j;
}

// Only decodes. A multiplier of 500 passes here and is refused when the result goes to SetRules or
// SaveRules.
Result<Rules> RulesFromJSON(std::string_view text) {
  auto root = json::Unmarshal(text, {.allow_bom = true});
  if (!root) return Fail(root.error());
  return decodeRules(*root, "pricing.Rules");
}

void ResetForTest() {
  ResetFeedForTest();
  ResetRulesForTest();
  ResetGenerationForTest();
}

}  // namespace deck::pricing
