// The read side of pricing: name normalisation, table lookup, rule matching,
// Resolve and the cost functions. Nothing here takes a lock.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "pricing/state.h"

namespace deck::pricing {
namespace internal {

// The feed in force. Readers take a null Load as no feed and use the built-in table. As a
// function-local static it is initialised on first use, even when called during static
// initialisation.
Published<Overlay>& ActiveOverlay() {
  static Published<Overlay> p;
  return p;
}

Published<CompiledRules>& ActiveRules() {
  static Published<CompiledRules> p;
  return p;
}

std::atomic<uint64_t> g_generation{0};

// Call it after publishing the new state. The increment pairs with the acquire load in Generation,
// so a reader that sees the new number also sees what was written before it.
void BumpGeneration() { g_generation.fetch_add(1, std::memory_order_acq_rel); }
void ResetGenerationForTest() { g_generation.store(0); }

// Picks the yuan rate: user rules first, then the feed, then the built-in value. Either pointer
// may be null, and a rate of zero or less counts as not set, which keeps such a value out of the
// division in ToUSD.
double CNYRate(const CompiledRules* rules, const Overlay* ov) {
  if (rules && rules->cnyPerUSD > 0) return rules->cnyPerUSD;
  if (ov && ov->fx && ov->fx->CNYPerUSD > 0) return ov->fx->CNYPerUSD;
  return kBuiltinCNYPerUSD;
}

// Divides by a rate in yuan per dollar: 14.4 yuan at 7.2 gives 2 dollars. The rate must not be
// zero.
Price ToUSD(const Price& p, bool cny, double rate) {
  if (!cny) return p;
  const double f = 1 / rate;
  return Price{p.InputPerMTok * f, p.OutputPerMTok * f, p.CacheCreatePerMTok * f, p.CacheReadPerMTok * f};
}

void PrefixIndex::Build(const std::vector<Row>& rows) {
  at_.clear();
  at_.reserve(rows.size());
  max_len_ = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    // emplace keeps the first row when a prefix repeats, the same choice lookupNormalized makes.
    // The map stores positions, so the index is valid only for the row order it was built from.
    at_.emplace(rows[i].entry.Prefix, static_cast<int>(i));
    max_len_ = std::max(max_len_, rows[i].entry.Prefix.size());
  }
}

const PrefixIndex& BaseIndex() {
  static const PrefixIndex index = [] {
    PrefixIndex x;
    x.Build(BaseTable());
    return x;
  }();
  return index;
}

}  // namespace internal

using namespace internal;
using internal::g_generation;

namespace {

// The byte after a matched prefix must not continue the name: "gpt-5" must not
// match "gpt-5.1" or "gpt-50", while "-", "_" and ":" start a suffix.
bool boundaryOK(std::string_view model, size_t prefix_len) {
  // Must come first: at full length there is no following byte to read. The prefix must not be
  // longer than the model.
  if (model.size() == prefix_len) return true;
  const char c = model[prefix_len];
  // Only lower-case letters are tested, so names have to be normalised before they get here.
  return !((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.');
}

bool customMatches(std::string_view rule_model, std::string_view model) {
  if (rule_model == model) return true;
  return HasPrefix(model, rule_model) && boundaryOK(model, rule_model.size());
}

std::string normChannel(std::string_view channel) { return ToLower(TrimSpace(channel)); }

}  // namespace

// Every table and rule lookup goes through this form. " vendor/Claude-Opus-4.5 " becomes
// "claude-opus-4-5": trimmed, lowered, cut after the last slash, then dots turned to dashes. Other
// names keep their dots, which boundaryOK needs to tell gpt-5 from gpt-5.1.
std::string normalize(std::string_view model) {
  std::string s = ToLower(TrimSpace(model));
  if (auto slash = s.rfind('/'); slash != std::string::npos) s.erase(0, slash + 1);
  if (s.size() > 6 && HasPrefix(s, "claude-")) std::replace(s.begin(), s.end(), '.', '-');
  return s;
}

namespace {
// Longest matching prefix by a plain scan, for rows that have no index. Equal lengths keep the
// earlier row, and an empty prefix can't win because best_len starts at 0.
int lookupNormalized(const std::vector<Row>& rows, std::string_view m) {
  if (m.empty()) return -1;
  int best = -1;
  size_t best_len = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string& p = rows[i].entry.Prefix;
    if (p.size() <= best_len || p.size() > m.size()) continue;
    if (!HasPrefix(m, p) || !boundaryOK(m, p.size())) continue;
    best = static_cast<int>(i);
    best_len = p.size();
  }
  return best;
}
}  // namespace

int lookupIn(const std::vector<Row>& rows, std::string_view model) { return lookupNormalized(rows, normalize(model)); }

int internal::PrefixIndex::Find(std::string_view m) const {
  // Tries lengths from long to short, so the first hit is the longest prefix. For
  // "claude-opus-5-x" the cut before "x" fails the boundary test, and the next one down,
  // "claude-opus-5", can match. An empty name never enters the loop.
  for (size_t len = std::min(m.size(), max_len_); len > 0; --len) {
    if (!boundaryOK(m, len)) continue;
    if (auto it = at_.find(m.substr(0, len)); it != at_.end()) return it->second;
  }
  return -1;
}

// Rules bound to the given channel win over rules without one, even if they come later in the
// list. Within each pass the first match wins, not the longest, so the order of custom matters.
// The result points into this object and must not outlive it.
const CompiledCustom* CompiledRules::matchCustom(std::string_view model, std::string_view channel) const {
  const std::string ch = normChannel(channel);
  if (!ch.empty()) {
    for (const auto& c : custom) {
      if (c.channel == ch && customMatches(c.model, model)) return &c;
    }
  }
  for (const auto& c : custom) {
    if (c.channel.empty() && customMatches(c.model, model)) return &c;
  }
  return nullptr;
}

std::vector<std::string> Prefixes() {
  const auto& rows = ActiveRows(ActiveOverlay().Load());
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.entry.Prefix);
  return out;
}

bool IsRetired(std::string_view model) {
  // Loaded once, so the rows and the index come from the same table; a second load could return
  // another overlay whose positions don't fit.
  const Overlay* ov = ActiveOverlay().Load();
  const auto& rows = ActiveRows(ov);
  const int i = ActiveIndex(ov).Find(normalize(model));
  return i >= 0 && rows[static_cast<size_t>(i)].entry.status == kRetired;
}

TableMeta Meta() {
  const Overlay* ov = ActiveOverlay().Load();
  return TableMeta{ov ? ov->info.Version : std::string(kBuiltinVersion), static_cast<int>(ActiveRows(ov).size()),
                   std::string(kTableCurrency)};
}

// Tries a custom rule, then the table, then the fallback price. Rules and overlay are each loaded
// once, so the rate, the row and the index used in one call agree with each other.
Resolution Resolve(std::string_view model, std::string_view channel) {
  const CompiledRules* rules = ActiveRules().Load();
  const Overlay* ov = ActiveOverlay().Load();
  const double rate = CNYRate(rules, ov);
  const std::string m = normalize(model);

  if (rules && !m.empty()) {
    if (const CompiledCustom* c = rules->matchCustom(m, channel)) {
      // A custom price is final: it is converted to dollars if given in yuan, but the channel
      // multiplier is not applied on top.
      return Resolution{ToUSD(c->price, c->cur == "CNY", rate), std::string(source::kCustom), true, 1};
    }
  }
  const auto& rows = ActiveRows(ov);
  const int i = ActiveIndex(ov).Find(m);
  // Unknown names still get a usable price, marked as not priced so callers can tell it from a
  // real one. No multiplier applies here either.
  if (i < 0) return Resolution{kFallbackPrice, std::string(source::kFallback), false, 1};
  const Row& row = rows[static_cast<size_t>(i)];
  Resolution res{ToUSD(row.entry.price, row.CNY, rate),
                 std::string(row.FromFeed ? source::kFeed : source::kBuiltin), true, 1};
  if (rules) {
    const std::string ch = normChannel(channel);
    if (!ch.empty()) {
      // A multiplier of 1 is skipped, so Source goes on naming the table the price came from. With
      // 1.5, an input price of 4 becomes 6 and Source changes to the channel.
      if (auto it = rules->mult.find(ch); it != rules->mult.end() && it->second != 1) {
        const double k = it->second;
        res.price = Price{res.price.InputPerMTok * k, res.price.OutputPerMTok * k, res.price.CacheCreatePerMTok * k,
                          res.price.CacheReadPerMTok * k};
        res.Source = source::kChannel;
        res.Multiplier = k;
      }
    }
  }
  return res;
}

Price PriceFor(std::string_view model) { return Resolve(model, "").price; }

// Asks without a channel, so a custom rule bound to a channel doesn't make a model known.
bool Known(std::string_view model) { return Resolve(model, "").Priced; }

// Also true when a custom rule for any channel covers the model, which Known can't see.
bool ModelPriced(std::string_view model) {
  if (Known(model)) return true;
  const CompiledRules* rules = ActiveRules().Load();
  if (!rules) return false;
  const std::string m = normalize(model);
  if (m.empty()) return false;
  return std::any_of(rules->custom.begin(), rules->custom.end(),
                     [&](const CompiledCustom& c) { return customMatches(c.model, m); });
}

namespace {
// Prices are per million tokens: 500000 input tokens at 4 cost 0.5 * 4 = 2. The cast comes before
// the division, which integers would truncate.
double costAt(const Price& p, int64_t input, int64_t output, int64_t cache_write, int64_t cache_read) {
  double c = static_cast<double>(input) / 1e6 * p.InputPerMTok;
  c += static_cast<double>(output) / 1e6 * p.OutputPerMTok;
  c += static_cast<double>(cache_write) / 1e6 * p.CacheCreatePerMTok;
  c += static_cast<double>(cache_read) / 1e6 * p.CacheReadPerMTok;
  return c;
}
}  // namespace

// Charges the fallback price for unknown models; use CostPriced where that must be told apart.
double Cost(std::string_view model, int64_t input, int64_t output, int64_t cache_write, int64_t cache_read) {
  return costAt(PriceFor(model), input, output, cache_write, cache_read);
}

CostResult CostFor(std::string_view model, std::string_view channel, int64_t input, int64_t output,
                   int64_t cache_write, int64_t cache_read) {
  Resolution r = Resolve(model, channel);
  const double usd = costAt(r.price, input, output, cache_write, cache_read);
  // r may be moved only now that costAt has read its price.
  return CostResult{std::move(r), usd};
}

std::pair<double, bool> CostPriced(std::string_view model, std::string_view channel, int64_t input, int64_t output,
                                   int64_t cache_write, int64_t cache_read) {
  auto r = CostFor(model, channel, input, output, cache_write, cache_read);
  // Reports 0 and false instead of an amount based on the fallback price. A true result can also
  // carry 0, for instance with no tokens.
  if (!r.resolution.Priced) return {0, false};
  return {r.USD, true};
}

// Finds an active row of the same family with a lower tier and a strictly lower input price. Only
// input prices in dollars are compared; custom prices and channel multipliers play no part, though
// a user's exchange rate does. An unknown model or one without a family gives an empty result.
Alternative CheaperAlternative(std::string_view model) {
  const Overlay* ov = ActiveOverlay().Load();
  const double rate = CNYRate(ActiveRules().Load(), ov);
  const auto& rows = ActiveRows(ov);
  const int self = ActiveIndex(ov).Find(normalize(model));
  if (self < 0) return {};
  const Row& me = rows[static_cast<size_t>(self)];
  if (me.entry.Family.empty()) return {};
  const double ref = ToUSD(me.entry.price, me.CNY, rate).InputPerMTok;
  const Row* kept = nullptr;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (static_cast<int>(i) == self) continue;
    const Row& r = rows[i];
    if (r.entry.Family != me.entry.Family || r.entry.status != kActive || r.entry.Tier >= me.entry.Tier) continue;
    if (ToUSD(r.entry.price, r.CNY, rate).InputPerMTok >= ref) continue;
    // Keeps the closest step down: for a tier 3 model with cheaper rows in tiers 1 and 2, the tier
    // 2 row wins. On equal tiers the earlier row stays.
    if (!kept || r.entry.Tier > kept->entry.Tier) kept = &r;
  }
  if (!kept) return {};
  return Alternative{kept->entry.Prefix, true, ToUSD(kept->entry.price, kept->CNY, rate)};
}

uint64_t Generation() { return g_generation.load(std::memory_order_acquire); }

// The ordered type writes the keys in the order listed here, so moving a line changes the output
// text.
nlohmann::ordered_json ToJSON(const Price& p) {
  return nlohmann::ordered_json{{"InputPerMTok", p.InputPerMTok},
                                {"OutputPerMTok", p.OutputPerMTok},
                                {"CacheCreatePerMTok", p.CacheCreatePerMTok},
                                {"CacheReadPerMTok", p.CacheReadPerMTok}};
}

nlohmann::ordered_json ToJSON(const Resolution& r) {
  return nlohmann::ordered_json{
      {"price", ToJSON(r.price)}, {"source", r.Source}, {"priced", r.Priced}, {"multiplier", r.Multiplier}};
}

}  // namespace deck::pricing
