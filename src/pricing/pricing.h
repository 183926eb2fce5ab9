// Model prices: the built-in table, the remote price feed laid over it, the
// user's own price rules and channel multipliers, and the cost of a request.
//
// All state is process-wide. Readers never lock: the active table and the
// active rules are immutable values published through atomic pointers, so a
// price question on the request path never waits for a feed refresh or a
// rule save. Every amount leaves this package in US dollars; FromUSD converts
// for display.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace deck::pricing {

// ---- prices and the table --------------------------------------------------

// USD per million tokens.
struct Price {
  double InputPerMTok = 0;
  double OutputPerMTok = 0;
  double CacheCreatePerMTok = 0;  // cache write
  double CacheReadPerMTok = 0;

  friend bool operator==(const Price&, const Price&) = default;
};

// Row status; only kRetired makes a model "retired", only kActive makes a row
// a candidate cheaper alternative.
enum Status : int { kActive = 0, kLegacy = 1, kRetired = 2 };

// One price-table row as authored.
struct Entry {
  std::string Prefix;  // lower-case model-name prefix
  std::string Family;  // provider family; may be empty
  int Tier = 0;        // higher is a more capable, dearer class within a family
  Price price;
  int status = kActive;
};

// A row of the active table.
struct Row {
  Entry entry;
  bool CNY = false;       // prices are in yuan, converted at lookup time
  bool FromFeed = false;  // the row came from the remote feed
};

inline constexpr std::string_view kBuiltinVersion = "2026-09-30";
inline constexpr std::string_view kTableCurrency = "USD";
inline constexpr Price kFallbackPrice{3, 15, 3.75, 0.3};
inline constexpr double kBuiltinCNYPerUSD = 7.2;
inline constexpr std::string_view kBuiltinFXAsOf = "2026-10-13";

// Where a price came from.
namespace source {
inline constexpr std::string_view kCustom = "custom";
inline constexpr std::string_view kChannel = "channel";
inline constexpr std::string_view kFeed = "feed";
inline constexpr std::string_view kBuiltin = "builtin";
inline constexpr std::string_view kFallback = "fallback";
}  // namespace source

// The answer of Resolve.
struct Resolution {
  Price price;
  std::string Source;
  bool Priced = false;  // false only for the fallback price
  double Multiplier = 1;
};

// The lookup form of a model name: trimmed, lower case, the part after the
// last "/", and for claude names every "." as "-".
std::string normalize(std::string_view model);
// Index of the row whose prefix matches the model (longest prefix ending at a
// name boundary; the earlier row on equal length), or -1.
int lookupIn(const std::vector<Row>& rows, std::string_view model);
// The built-in rows in table order (built once).
const std::vector<Row>& BaseTable();

std::vector<std::string> Prefixes();
bool IsRetired(std::string_view model);

struct TableMeta {
  std::string Version;
  int Entries = 0;
  std::string Currency;
};
TableMeta Meta();

Resolution Resolve(std::string_view model, std::string_view channel);
Price PriceFor(std::string_view model);
bool Known(std::string_view model);
// Priced without a channel, or matched by any user rule of any channel.
bool ModelPriced(std::string_view model);

double Cost(std::string_view model, int64_t input, int64_t output, int64_t cache_write, int64_t cache_read);
struct CostResult {
  Resolution resolution;
  double USD = 0;
};
CostResult CostFor(std::string_view model, std::string_view channel, int64_t input, int64_t output,
                   int64_t cache_write, int64_t cache_read);
// (cost, true) when the resolution is priced, (0, false) otherwise.
std::pair<double, bool> CostPriced(std::string_view model, std::string_view channel, int64_t input, int64_t output,
                                   int64_t cache_write, int64_t cache_read);

struct Alternative {
  std::string Prefix;
  bool Found = false;
  Price price;
};
// A cheaper active model of the same family, one or more tiers down.
Alternative CheaperAlternative(std::string_view model);

// Incremented after every successful feed apply and rules change.
uint64_t Generation();

// ---- price feed and exchange rate -------------------------------------------

struct FeedFX {
  double CNYPerUSD = 0;
  std::string AsOf;
  std::string Note;
};

struct FeedEntry {
  std::string Prefix;
  std::string Family;
  int64_t Tier = 0;
  std::string Status;
  std::string Currency;
  double Input = 0;
  double Output = 0;
  std::optional<double> CacheCreate;
  std::optional<double> CacheRead;
};

struct Feed {
  int64_t Schema = 0;
  std::string Version;
  std::optional<FeedFX> FX;
  std::vector<FeedEntry> Entries;
};

struct FeedInfo {
  bool Active = false;
  std::string Version;
  int Entries = 0;
  int Total = 0;
  bool HasFX = false;
};

struct FXInfo {
  double CNYPerUSD = 0;
  std::string Source;  // "user", "feed" or "default"
  std::string AsOf;
  std::string Note;
};

inline constexpr size_t kFeedMaxBytes = 1048576;
inline constexpr size_t kFeedMaxEntries = 2000;
inline constexpr std::string_view kFeedPath = "/pricing/pricing.json";
inline constexpr std::string_view kFeedCacheFile = "pricing-feed.json";

// The error of a feed whose version is older than the active one; recognise
// it with Is() through wrapping.
const Error& ErrStaleFeed();

// Fetches the feed document at url; the caller bounds it with its own timeout
// and cancellation.
using FetchFunc = std::function<Result<std::string>(std::stop_token cancel, const std::string& url)>;

// The host of the feed address; a setting (KAVRA_PRICING_FEED_HOST overrides
// the default). The address is https://<host>/pricing/pricing.json.
void SetFeedHost(std::string host);
std::string FeedURL();

// The fetch function the application installed (none by default).
void SetFetchFunc(FetchFunc fn);
FetchFunc GetFetchFunc();

Result<Feed> ParseFeed(std::string_view data);
Result<FeedInfo> ApplyFeed(std::string_view data);
FeedInfo CurrentFeed();
// On a failed cache write after a successful apply, both the new FeedInfo and
// the error are returned: the new prices are in force.
struct RefreshResult {
  std::optional<FeedInfo> info;
  std::optional<Error> error;
};
RefreshResult RefreshFeed(std::stop_token cancel, const FetchFunc& fetch, const std::string& cache_path);
Result<void> LoadFeedCache(const std::string& path);
std::string FeedCachePath();
FXInfo CurrentFX();
double FromUSD(std::string_view currency, double usd);

// "USD" or "CNY" for a recognised currency token (empty means USD).
std::optional<std::string> normCurrency(std::string_view token);

// The clock of the feed's date check; nullptr restores the system clock.
void SetClockForTest(const Clock* clock);

// ---- user pricing rules -----------------------------------------------------

struct CustomPrice {
  std::string Model;
  std::string Channel;   // empty: any channel
  std::string Currency;  // empty: USD
  double InputPerMTok = 0;
  double OutputPerMTok = 0;
  std::optional<double> CacheCreatePerMTok;
  std::optional<double> CacheReadPerMTok;
  std::string Note;
};

struct Rules {
  std::vector<CustomPrice> Custom;
  std::map<std::string, double> ChannelMultipliers;
  std::string DisplayCurrency;
  double CNYPerUSD = 0;  // 0: the feed's or the built-in rate
};

inline constexpr size_t kMaxCustomRules = 500;
inline constexpr size_t kMaxMultipliers = 200;
inline constexpr std::string_view kRulesFile = "pricing-rules.json";

struct CompiledCustom {
  std::string model;    // normalised
  std::string channel;  // trimmed, lower case; empty: any channel
  std::string cur;      // "USD" or "CNY"
  Price price;          // complete, in cur
};

struct CompiledRules {
  Rules raw;  // as saved
  std::vector<CompiledCustom> custom;  // longest model first, then ascending
  std::map<std::string, double> mult;  // normalised channel -> multiplier
  double cnyPerUSD = 0;

  // The rule for an already normalised model: channel-specific rules first,
  // then rules for any channel; nullptr when none matches.
  const CompiledCustom* matchCustom(std::string_view model, std::string_view channel) const;
};

Result<CompiledRules> compile(const Rules& rules);
Result<void> SetRules(const Rules& rules);
Result<void> InitFromDir(const std::string& data_dir);
std::string InitWarning();
Result<void> SaveRules(const Rules& rules);
Rules GetRules();

// ---- JSON forms ---------------------------------------------------------------

nlohmann::ordered_json ToJSON(const Price& p);
nlohmann::ordered_json ToJSON(const Resolution& r);
nlohmann::ordered_json ToJSON(const FeedInfo& f);
nlohmann::ordered_json ToJSON(const FXInfo& f);
nlohmann::ordered_json ToJSON(const Rules& r);
// Reads rules as sent by the front-end or stored in the file.
Result<Rules> RulesFromJSON(std::string_view text);

// Puts the process-wide state back to the start (no feed, no rules, no data
// folder, no warning, no fetch function, default host and clock).
void ResetForTest();

}  // namespace deck::pricing
