// The model catalogue: one list of models with relative prices, vendor, tags
// and a recommended mark for the front-end's model pickers. It comes from the
// pricing API of the user's gateway or relay (GET {base}/api/pricing), is
// held for an hour in memory and in model-catalog.json, and falls back to a
// built-in list priced from the model price table.
#pragma once

#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace deck::platform::http {
class Transport;
}

namespace deck::modelcatalog {

struct Model {
  std::string ID;
  std::string DisplayName;
  std::string Provider;  // vendor display name, or "Other"
  double InputRatio = 0;
  double OutputRatio = 0;
  std::vector<std::string> Tags;  // region first, then capabilities
  bool Recommended = false;
};

struct Catalog {
  std::vector<Model> Models;
  Time FetchedAt;
  bool Stale = false;
  std::string Source;  // "api", "cache" or "builtin"
};

inline constexpr std::string_view kCacheFile = "model-catalog.json";

nlohmann::ordered_json ToJSON(const Catalog& c);
Result<Catalog> CatalogFromJSON(std::string_view text);

// One row of the vendor registry.
struct providerMeta {
  std::string DisplayName;
  std::string Region;  // "domestic" or "international"
  std::vector<std::string> Aliases;
};
// The 17 vendors, keyed; in a fixed order, which decides between aliases of
// equal length.
const std::vector<std::pair<std::string, providerMeta>>& Registry();

// The vendor display name for a model name ("Other" when none matches).
std::string VendorOf(std::string_view name);
// The region tag, then the capability tags, for a model name.
std::vector<std::string> TagsOf(std::string_view name);
// Scores the models and marks at most five recommended.
void Recommend(std::vector<Model>& models);
// Models from a pricing API answer body.
Result<std::vector<Model>> ParsePricing(std::string_view body);

// The built-in catalogue, priced now; a new one on every call.
Catalog DefaultCatalog();

class Manager {
 public:
  // cache_dir holds model-catalog.json; a null clock is the wall clock, a
  // null transport the process's default HTTP transport.
  explicit Manager(std::string cache_dir, const Clock* clock = nullptr,
                   std::shared_ptr<platform::http::Transport> transport = nullptr);

  // The current catalogue; every failure ends in an older or the built-in
  // one. cancel bounds the network fetch, which has its own 10 s deadline.
  std::shared_ptr<const Catalog> Fetch(std::stop_token cancel, const std::string& base, const std::string& token);
  // The catalogue held, or a fresh built-in one (not kept); never fetches.
  std::shared_ptr<const Catalog> GetCatalog() const;

 private:
  Result<Catalog> fetchPricing(std::stop_token cancel, const std::string& base, const std::string& token) const;
  Result<Catalog> readFile() const;
  void writeFile(const Catalog& c) const;
  Time now() const;

  mutable std::shared_mutex mu_;
  std::string cache_dir_;
  std::shared_ptr<const Catalog> current_;
  Time retry_at_;  // zero when not set
  const Clock* clock_;
  std::shared_ptr<platform::http::Transport> transport_;
};

}  // namespace deck::modelcatalog
