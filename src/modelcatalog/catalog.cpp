// The catalogue manager: the pricing API fetch, the cache file, the refresh
// rules, and the recommendation step over fetched lists.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "modelcatalog/modelcatalog.h"
#include "platform/http/client.h"

namespace deck::modelcatalog {

using Json = nlohmann::ordered_json;
namespace http = platform::http;
using namespace std::chrono_literals;

namespace {

constexpr auto kFresh = 1h;
constexpr auto kRetryAfter = 60s;
constexpr auto kFetchTimeout = 10s;
constexpr size_t kMaxBody = size_t{16} << 20;

const Json* findMember(const Json& obj, std::string_view key) {
  const Json* exact = nullptr;
  const Json* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) exact = &it.value();
    else if (EqualFold(it.key(), key)) folded = &it.value();
  }
  return exact ? exact : folded;
}

std::string kindOf(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  if (v.is_number()) return "number";
  return "null";
}

Result<double> number(const Json& rec, std::string_view key) {
  const Json* v = findMember(rec, key);
  if (!v || v->is_null()) return 0.0;
  if (!v->is_number()) {
    return Fail(Errorf("json: cannot unmarshal %s into Go struct field rawPricingModel.%s of type float64", kindOf(*v),
                       key));
  }
  return v->get<double>();
}

Result<std::vector<Model>> decodeRecords(const Json& arr) {
  std::vector<Model> out;
  for (const auto& rec : arr) {
    if (rec.is_null()) continue;
    if (!rec.is_object()) {
      return Fail(Errorf("json: cannot unmarshal %s into Go value of type modelcatalog.rawPricingModel", kindOf(rec)));
    }
    std::string name;
    if (const Json* n = findMember(rec, "model_name"); n && !n->is_null()) {
      if (!n->is_string()) {
        return Fail(Errorf(
            "json: cannot unmarshal %s into Go struct field rawPricingModel.model_name of type string", kindOf(*n)));
      }
      name = n->get<std::string>();
    }
    auto ratio = number(rec, "model_ratio");
    if (!ratio) return Fail(ratio.error());
    auto ratio2 = number(rec, "model_ratio_2");
    if (!ratio2) return Fail(ratio2.error());
    auto completion = number(rec, "completion_ratio");
    if (!completion) return Fail(completion.error());
    if (auto group = number(rec, "group_ratio"); !group) return Fail(group.error());
    if (TrimSpace(name).empty()) continue;
    Model m;
    m.ID = name;
    m.DisplayName = name;
    m.Provider = VendorOf(name);
    m.InputRatio = *ratio;
    if (*ratio2 > 0) {
      m.OutputRatio = *ratio2;
    } else if (*completion > 0) {
      m.OutputRatio = *completion * *ratio;
    } else {
      m.OutputRatio = *ratio;
    }
    m.Tags = TagsOf(name);
    out.push_back(std::move(m));
  }
  return out;
}

bool containsAny(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return Contains(s, w); });
}

Json modelToJSON(const Model& m) {
  return Json{{"id", m.ID},
              {"displayName", m.DisplayName},
              {"provider", m.Provider},
              {"inputRatio", m.InputRatio},
              {"outputRatio", m.OutputRatio},
              {"tags", m.Tags},
              {"recommended", m.Recommended}};
}

}  // namespace

Result<std::vector<Model>> ParsePricing(std::string_view body) {
  body = TrimSpace(body);
  if (body.empty()) return Fail("parse pricing response: empty body");
  if (body.front() != '[' && body.front() != '{') return Fail("parse pricing response: unexpected body");
  auto root = json::Unmarshal(body);
  if (!root) return Fail(Errorf("parse pricing response: %w", root.error()));
  const Json* list = nullptr;
  if (root->is_array()) {
    list = &*root;
  } else {
    for (const char* key : {"data", "models"}) {
      const Json* v = findMember(*root, key);
      if (v && v->is_array()) {
        list = v;
        break;
      }
    }
    if (!list) return Fail("parse pricing response: no data/models array");
  }
  auto models = decodeRecords(*list);
  if (!models) return Fail(Errorf("parse pricing response: %w", models.error()));
  if (models->empty()) return Fail("pricing API returned no models");
  Recommend(*models);
  return models;
}

void Recommend(std::vector<Model>& models) {
  std::vector<double> outs;
  for (const auto& m : models) {
    if (m.OutputRatio > 0) outs.push_back(m.OutputRatio);
  }
  std::sort(outs.begin(), outs.end());
  double median = 0;
  if (!outs.empty()) {
    const size_t n = outs.size();
    median = n % 2 ? outs[n / 2] : (outs[n / 2 - 1] + outs[n / 2]) / 2;
  }
  struct scored {
    size_t index;
    double score;
  };
  std::vector<scored> order;
  order.reserve(models.size());
  for (size_t i = 0; i < models.size(); ++i) {
    const Model& m = models[i];
    const std::string id = ToLower(m.ID);
    double s = 0;
    if (containsAny(id, {"plus", "pro", "max", "ultra", "opus", "sonnet", "4o", "-4-", "v3", "r1"})) s += 2;
    if (containsAny(id, {"mini", "nano", "lite", "haiku", "small"})) s -= 1;
    if (median > 0 && m.OutputRatio > 0) {
      if (m.OutputRatio <= median) {
        s += 1.5;
      } else if (m.OutputRatio > 4 * median) {
        s -= 1;
      }
    }
    for (const auto& t : m.Tags) {
      if (t == "coding" || t == "quality" || t == "reasoning") s += 1;
    }
    order.push_back({i, s});
  }
  std::stable_sort(order.begin(), order.end(), [](const scored& a, const scored& b) { return a.score > b.score; });
  int marked = 0;
  for (size_t k = 0; k < order.size() && marked < 5; ++k) {
    if (k == 0 || order[k].score > 0) {
      models[order[k].index].Recommended = true;
      ++marked;
    }
  }
}

nlohmann::ordered_json ToJSON(const Catalog& c) {
  Json models = Json::array();
  for (const auto& m : c.Models) models.push_back(modelToJSON(m));
  return Json{{"models", std::move(models)},
              {"fetchedAt", FormatRFC3339Nano(c.FetchedAt)},
              {"stale", c.Stale},
              {"source", c.Source}};
}

Result<Catalog> CatalogFromJSON(std::string_view text) {
  auto root = json::Unmarshal(text);
  if (!root) return Fail(root.error());
  if (!root->is_object()) return Fail("model catalog: not an object");
  Catalog c;
  try {
    if (const Json* models = findMember(*root, "models"); models && !models->is_null()) {
      for (const auto& m : models->get_ref<const Json::array_t&>()) {
        Model out;
        auto str = [&](const char* k, std::string& dst) {
          if (const Json* v = findMember(m, k); v && !v->is_null()) dst = v->get<std::string>();
        };
        auto num = [&](const char* k, double& dst) {
          if (const Json* v = findMember(m, k); v && !v->is_null()) dst = v->get<double>();
        };
        str("id", out.ID);
        str("displayName", out.DisplayName);
        str("provider", out.Provider);
        num("inputRatio", out.InputRatio);
        num("outputRatio", out.OutputRatio);
        if (const Json* v = findMember(m, "tags"); v && !v->is_null()) out.Tags = v->get<std::vector<std::string>>();
        if (const Json* v = findMember(m, "recommended"); v && !v->is_null()) out.Recommended = v->get<bool>();
        c.Models.push_back(std::move(out));
      }
    }
    if (const Json* v = findMember(*root, "fetchedAt"); v && !v->is_null()) {
      auto t = ParseRFC3339(v->get<std::string>());
      if (!t) return Fail(t.error());
      c.FetchedAt = *t;
    }
    if (const Json* v = findMember(*root, "stale"); v && !v->is_null()) c.Stale = v->get<bool>();
    if (const Json* v = findMember(*root, "source"); v && !v->is_null()) c.Source = v->get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("model catalog: %s", e.what()));
  }
  return c;
}

Manager::Manager(std::string cache_dir, const Clock* clock, std::shared_ptr<http::Transport> transport)
    : cache_dir_(std::move(cache_dir)), clock_(clock), transport_(std::move(transport)) {}

Time Manager::now() const { return clock_ ? clock_->Now() : Now(); }

std::shared_ptr<const Catalog> Manager::GetCatalog() const {
  std::shared_lock lock(mu_);
  if (current_) return current_;
  return std::make_shared<const Catalog>(DefaultCatalog());
}

std::shared_ptr<const Catalog> Manager::Fetch(std::stop_token cancel, const std::string& base,
                                              const std::string& token) {
  std::unique_lock lock(mu_);
  const Time t = now();
  if (current_ && !current_->Stale && t - current_->FetchedAt < kFresh) return current_;
  if (current_ && current_->Stale && t < retry_at_) return current_;

  auto file = readFile();
  if (file && t - file->FetchedAt < kFresh) {
    file->Stale = false;
    file->Source = "cache";
    current_ = std::make_shared<const Catalog>(std::move(*file));
    retry_at_ = Time();
    return current_;
  }
  if (!base.empty()) {
    if (auto fetched = fetchPricing(cancel, base, token)) {
      fetched->FetchedAt = t;
      current_ = std::make_shared<const Catalog>(std::move(*fetched));
      retry_at_ = Time();
      writeFile(*current_);
      return current_;
    }
  }
  retry_at_ = t + kRetryAfter;
  if (file) {
    file->Stale = true;
    file->Source = "cache";
    current_ = std::make_shared<const Catalog>(std::move(*file));
  } else {
    current_ = std::make_shared<const Catalog>(DefaultCatalog());
  }
  return current_;
}

Result<Catalog> Manager::fetchPricing(std::stop_token cancel, const std::string& base, const std::string& token) const {
  const std::string url = std::string(TrimRight(base, "/")) + "/api/pricing";
  if (!HasPrefix(ToLower(url), "http://") && !HasPrefix(ToLower(url), "https://")) {
    return Fail(Errorf("build pricing request: %w", Errorf("unsupported address %q", url)));
  }
  http::ClientRequest req;
  req.method = "GET";
  req.url = url;
  if (!token.empty()) req.header.Set("Authorization", "Bearer " + token);
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kFetchTimeout);
  req.cancel = std::move(cancel);
  http::Client client(transport_ ? transport_ : http::DefaultTransport());
  auto resp = client.Do(req);
  if (!resp) return Fail(Errorf("fetch pricing: %w", resp.error()));
  if ((*resp)->status != 200) return Fail(Errorf("pricing API returned %d", (*resp)->status));
  std::string body;
  while (body.size() < kMaxBody) {
    auto chunk = (*resp)->ReadChunk();
    if (!chunk) return Fail(Errorf("read pricing response: %w", chunk.error()));
    if (!*chunk) break;
    body += **chunk;
  }
  (*resp)->Close();
  if (body.size() > kMaxBody) body.resize(kMaxBody);
  auto models = ParsePricing(body);
  if (!models) return Fail(models.error());
  Catalog c;
  c.Models = std::move(*models);
  c.Stale = false;
  c.Source = "api";
  return c;
}

Result<Catalog> Manager::readFile() const {
  auto data = ReadFile(JoinPath(cache_dir_, kCacheFile));
  if (!data) return Fail(data.error());
  return CatalogFromJSON(*data);
}

void Manager::writeFile(const Catalog& c) const {
  // A cache: a failed or torn write only means no cache next time.
  if (!MkdirAll(cache_dir_, 0700)) return;
  const std::string path = JoinPath(cache_dir_, kCacheFile);
  const std::string text = json::Marshal(ToJSON(c));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace deck::modelcatalog
