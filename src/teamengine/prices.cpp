// The engine's price tables for the shared models: prices for the models the
// engine has none for, updates of prices this program wrote and the engine
// still holds unchanged, and the rest left alone ("released") once somebody
// changed them in the engine. Entries this program does not touch are written
// back exactly as read.
#include <charconv>
#include <cmath>
#include <set>

#include "applog/applog.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "teamengine/internal.h"

namespace deck::teamengine {

namespace {

using Json = teamapi::Json;

constexpr std::string_view kRestartHint = "在小队长页面重启引擎后重试;若反复出现,打开引擎日志查看原因";

// One price run at a time in the process: two runs reading the same tables
// would write over each other.
std::mutex& priceMu() {
  static std::mutex mu;
  return mu;
}

struct familyRule {
  std::string_view prefix;
  std::string_view key;
};

// Families the engine prices under one wildcard key for their thinking variants.
constexpr familyRule kThinking[] = {{"gemini-2.5-flash-lite", "gemini-2.5-flash-lite-thinking-*"},
                                    {"gemini-2.5-flash", "gemini-2.5-flash-thinking-*"},
                                    {"gemini-2.5-pro", "gemini-2.5-pro-thinking-*"}};
// Families the engine prices under one wildcard key whatever follows.
constexpr familyRule kWildcard[] = {{"gpt-4-gizmo", "gpt-4-gizmo-*"}, {"gpt-4o-gizmo", "gpt-4o-gizmo-*"}};

std::string encodeTable(const std::map<std::string, std::string>& table) {
  std::string out = "{";
  for (const auto& [key, raw] : table) {
    if (out.size() > 1) out += ",";
    json::AppendJSONString(out, key);
    out += ":";
    out += raw;
  }
  return out + "}";
}

}  // namespace

double round9(double v) { return std::round(v * 1e9) / 1e9; }

std::string jsonNumber(double v) {
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

std::string engineModelKey(std::string_view model) {
  std::string name(TrimSpace(model));
  for (const auto& rule : kThinking) {
    if (HasPrefix(name, rule.prefix)) {
      if (Contains(name, "-thinking-")) name = std::string(rule.key);
      break;
    }
  }
  for (const auto& rule : kWildcard) {
    if (HasPrefix(name, rule.prefix)) name = std::string(rule.key);
  }
  return name;
}

std::vector<pricePlan> planPrices(const std::map<std::string, teamapi::ModelPrice>& prices) {
  std::vector<pricePlan> out;
  std::set<std::string> planned;
  for (const auto& [raw, price] : prices) {
    const std::string name(TrimSpace(raw));
    if (name.empty()) continue;
    const double in = price.InputPerMTokUSD, outp = price.OutputPerMTokUSD;
    if (!std::isfinite(in) || !std::isfinite(outp) || in < 0 || outp < 0) {
      applog::Printf("teamengine: 模型「%s」的价格不合法(输入 %v、输出 %v),跳过补价", name, in, outp);
      continue;
    }
    if (in == 0) {
      applog::Printf("teamengine: 模型「%s」输入价为 0,无法换算成引擎倍率,跳过补价(该模型仍按引擎默认倍率计费)", name);
      continue;
    }
    const std::string key = engineModelKey(name);
    if (planned.contains(key)) continue;
    const double ratio = round9(in * 0.5);
    if (ratio <= 0) {
      applog::Printf("teamengine: 模型「%s」输入价过低(%v),换算后倍率为 0,跳过补价", name, in);
      continue;
    }
    planned.insert(key);
    out.push_back(pricePlan{key, ratio, round9(outp / in), price});
  }
  return out;
}

std::map<std::string, teamapi::ModelPrice> normalizeFollow(const std::map<std::string, teamapi::ModelPrice>& follow) {
  std::map<std::string, teamapi::ModelPrice> out;
  for (const auto& [name, price] : follow) {
    std::string key = engineModelKey(name);
    if (key.empty()) continue;
    out.emplace(std::move(key), price);  // the first name of a key in byte order keeps it
  }
  return out;
}

std::optional<double> rawFloat(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  auto v = json::ParseValue(raw);
  if (!v || !v->is_number()) return std::nullopt;
  auto f = v->Float64();
  if (!f || !std::isfinite(*f)) return std::nullopt;
  return f;
}

bool engineMatchesFollow(const priceTablesData& t, const std::string& key, const teamapi::ModelPrice& price) {
  const auto plans = planPrices({{key, price}});
  if (plans.size() != 1) return false;
  auto r = t.ratio.find(key);
  auto c = t.completion.find(key);
  if (r == t.ratio.end() || c == t.completion.end()) return false;
  auto rv = rawFloat(r->second), cv = rawFloat(c->second);
  return rv && cv && *rv == plans[0].ratio && *cv == plans[0].completion;
}

priceClasses classifyPlans(const std::vector<pricePlan>& plans, const priceTablesData& t,
                           const std::map<std::string, teamapi::ModelPrice>& follow) {
  priceClasses out;
  for (const auto& plan : plans) {
    auto mode = t.mode.find(plan.key);
    const bool tiered = mode != t.mode.end() && mode->second == "tiered_expr";
    if (!t.ratio.contains(plan.key) && !t.price.contains(plan.key) && !tiered) {
      out.missing.push_back(plan);
      continue;
    }
    auto f = follow.find(plan.key);
    if (f == follow.end()) continue;  // somebody else's price
    if (!engineMatchesFollow(t, plan.key, f->second)) {
      out.released.push_back(plan.key);
      continue;
    }
    const pricePlan was = planPrices({{plan.key, f->second}})[0];
    if (was.ratio != plan.ratio || was.completion != plan.completion) out.updated.push_back(plan);
  }
  return out;
}

bool applyCompletion(std::map<std::string, std::string>& table, const std::vector<pricePlan>& plans, bool overwrite) {
  bool changed = false;
  for (const auto& plan : plans) {
    if (overwrite || !table.contains(plan.key)) {
      table[plan.key] = jsonNumber(plan.completion);
      changed = true;
    }
  }
  return changed;
}

Result<std::map<std::string, std::string>> numberTable(const std::map<std::string, std::string>& options,
                                                        const std::string& key) {
  auto it = options.find(key);
  if (it == options.end()) {
    return Fail(MakeUserError("引擎没有返回价目表 " + key + ",为避免抹掉已有价格已停止补价",
                              "确认队伍引擎是官方版本并在运行;重启引擎后重试"));
  }
  std::map<std::string, std::string> out;
  if (TrimSpace(it->second).empty()) return out;
  auto doc = json::Parse(it->second);
  auto malformed = [&](const Error& cause) {
    return Fail(MakeUserError("引擎的价目表 " + key + " 格式异常,为避免误改价格已停止补价", std::string(kRestartHint), cause));
  };
  if (!doc) return malformed(doc.error());
  if (!doc->root.is_object()) return malformed(Error("value is not a JSON object"));
  for (const auto& m : doc->root.members()) {
    // A number keeps its literal; anything else is written back compact.
    out[m.key] = m.value.is_number() ? std::string(doc->raw(m.value)) : json::Encode(m.value);
  }
  return out;
}

void Manager::adminAuth(std::string& cookie, std::string& authorization, int64_t& rootID) {
  std::lock_guard auth(authMu_);
  std::lock_guard lock(mu_);
  cookie.clear();
  authorization = cred_ ? cred_->AccessToken : "";
  rootID = cred_ ? cred_->RootID : 0;
}

Result<priceTablesData> Manager::readPriceTables(const Context& ctx) {
  std::map<std::string, std::string> options;
  auto r = api(ctx, "读取引擎价目表", [&](const hub::admin::Client&) -> Result<void> {
    std::string cookie, authorization;
    int64_t root = 0;
    adminAuth(cookie, authorization, root);
    Json data;
    if (auto got = rawEnvelope(ctx, "GET", "/api/option/", nullptr, cookie, authorization, root, &data); !got) {
      return Fail(got.error());
    }
    options.clear();
    if (!data.is_array()) return {};
    for (const auto& item : data) {
      if (!item.is_object() || !item.contains("key") || !item["key"].is_string()) continue;
      const auto& v = item.contains("value") ? item["value"] : Json();
      options[item["key"].get<std::string>()] = v.is_string() ? v.get<std::string>() : (v.is_null() ? "" : v.dump());
    }
    return {};
  });
  if (!r) return Fail(r.error());
  priceTablesData t;
  auto ratio = numberTable(options, "ModelRatio");
  if (!ratio) return Fail(ratio.error());
  auto completion = numberTable(options, "CompletionRatio");
  if (!completion) return Fail(completion.error());
  auto price = numberTable(options, "ModelPrice");
  if (!price) return Fail(price.error());
  t.ratio = std::move(*ratio);
  t.completion = std::move(*completion);
  t.price = std::move(*price);
  if (auto it = options.find("billing_setting.billing_mode"); it != options.end() && !TrimSpace(it->second).empty()) {
    auto modes = json::Unmarshal(it->second);
    std::optional<Error> bad;
    if (!modes) {
      bad = modes.error();
    } else if (!modes->is_object()) {
      bad = Error("billing modes are not a JSON object of texts");
    } else {
      for (auto m = modes->begin(); m != modes->end(); ++m) {
        if (!m.value().is_string()) {
          bad = Error("billing modes are not a JSON object of texts");
          break;
        }
        t.mode[m.key()] = m.value().get<std::string>();
      }
    }
    if (bad) {
      return Fail(MakeUserError("引擎的计费方式表格式异常,为避免误改价格已停止补价", std::string(kRestartHint), *bad));
    }
  }
  return t;
}

Result<void> Manager::putPriceTable(const Context& ctx, const std::string& key,
                                    const std::map<std::string, std::string>& table) {
  const Json body{{"key", key}, {"value", encodeTable(table)}};
  return api(ctx, "写入引擎价目表 " + key, [&](const hub::admin::Client&) -> Result<void> {
    std::string cookie, authorization;
    int64_t root = 0;
    adminAuth(cookie, authorization, root);
    if (auto r = rawEnvelope(ctx, "PUT", "/api/option/", &body, cookie, authorization, root, nullptr); !r) {
      return Fail(r.error());
    }
    return {};
  });
}

Result<teamapi::ModelPriceSync> Manager::EnsureModelPrices(const Context& ctx,
                                                           const std::map<std::string, teamapi::ModelPrice>& want,
                                                           const std::map<std::string, teamapi::ModelPrice>& followed) {
  const auto plans = planPrices(want);
  if (plans.empty()) return teamapi::ModelPriceSync{};
  const auto follow = normalizeFollow(followed);
  std::lock_guard lock(priceMu());

  auto tables = readPriceTables(ctx);
  if (!tables) return Fail(tables.error());
  const priceClasses first = classifyPlans(plans, *tables, follow);
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  if (first.missing.empty() && first.updated.empty()) {
    teamapi::ModelPriceSync out;
    out.Released = sorted(first.released);
    return out;
  }
  std::vector<pricePlan> all = first.missing;
  all.insert(all.end(), first.updated.begin(), first.updated.end());

  // The output ratios of the new models first: the engine then never holds
  // an input ratio without its output ratio. Updated models are not touched
  // here, so the second reading still classifies them as updated.
  if (applyCompletion(tables->completion, first.missing, false)) {
    if (auto r = putPriceTable(ctx, "CompletionRatio", tables->completion); !r) return Fail(r.error());
  }
  tables = readPriceTables(ctx);
  if (!tables) return Fail(tables.error());
  const priceClasses second = classifyPlans(all, *tables, follow);
  std::vector<std::string> released = first.released;
  for (const auto& k : second.released) {
    if (std::find(released.begin(), released.end(), k) == released.end()) released.push_back(k);
  }
  teamapi::ModelPriceSync out;
  out.Released = sorted(released);
  if (second.missing.empty() && second.updated.empty()) return out;

  if (applyCompletion(tables->completion, second.updated, true)) {
    if (auto r = putPriceTable(ctx, "CompletionRatio", tables->completion); !r) return Fail(r.error());
  }
  if (applyCompletion(tables->completion, second.missing, false)) {
    if (auto r = putPriceTable(ctx, "CompletionRatio", tables->completion); !r) return Fail(r.error());
  }
  for (const auto& plan : second.missing) {
    tables->ratio[plan.key] = jsonNumber(plan.ratio);
    out.Written[plan.key] = plan.want;
    out.Added.push_back(plan.key);
  }
  for (const auto& plan : second.updated) {
    tables->ratio[plan.key] = jsonNumber(plan.ratio);
    out.Written[plan.key] = plan.want;
    out.Updated.push_back(plan.key);
  }
  if (auto r = putPriceTable(ctx, "ModelRatio", tables->ratio); !r) return Fail(r.error());
  out.Added = sorted(out.Added);
  out.Updated = sorted(out.Updated);
  return out;
}

}  // namespace deck::teamengine
