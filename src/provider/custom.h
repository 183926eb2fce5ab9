// The user's own providers, kept in "custom-providers.json" in the data
// folder with every key sealed for the current user, a last-good copy beside
// it, and a guarded start when the file is damaged; plus the model listing
// over the OpenAI-compatible /models route that tests a provider.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"
#include "platform/http/client.h"

namespace deck::provider {

inline constexpr std::string_view kCustomProvidersFile = "custom-providers.json";

struct CustomProvider {
  std::string ID;
  std::string Name;
  std::string BaseURL;
  std::string APIKey;  // in clear: only in memory and toward the front-end
  std::vector<std::string> DefaultModels;
  std::map<std::string, std::string> Headers;
  std::string DocsURL;
  std::string Description;
  Time CreatedAt;

  // A stored sealed key this user could not open (sealed by another user, or
  // damaged). It is kept as it is and written back, so the key is not lost.
  std::string UnopenedKeySealed;
};

// {"id", "name", "baseUrl", "apiKey", "defaultModels", "headers"?, "docsUrl"?,
// "description"?, "createdAt"}; the front-end's form.
nlohmann::ordered_json CustomProviderToJSON(const CustomProvider& p);
// Keys matched exactly or ignoring case; null and absent keys leave defaults.
Result<CustomProvider> CustomProviderFromJSON(const nlohmann::ordered_json& j);
std::string CustomProviderTsDeclaration();
// What the audit journal keeps of a record: the key only as "set" or "absent".
nlohmann::ordered_json CustomProviderSummary(const CustomProvider& p);

// What the store needs from outside; the defaults are the real ones.
struct CustomStoreOptions {
  const Clock* clock = &SystemClock();
  std::function<Result<std::string>(std::string_view)> seal;
  std::function<Result<std::string>(std::string_view)> open;
  // Random numbers for new ids; the system's generator when empty.
  std::function<uint64_t()> random;
};

class CustomStore;
Result<std::unique_ptr<CustomStore>> NewCustomStore(std::string_view app_data_dir, CustomStoreOptions opts = {});

class CustomStore {
 public:
  CustomStore(const CustomStore&) = delete;
  CustomStore& operator=(const CustomStore&) = delete;

  const std::string& path() const { return path_; }
  std::vector<std::string> LoadWarnings() const;
  // Ascending by creation time.
  std::vector<CustomProvider> List() const;
  std::optional<CustomProvider> Get(std::string_view id) const;
  Result<CustomProvider> Save(CustomProvider p);
  Result<void> Delete(std::string_view id);

 private:
  friend Result<std::unique_ptr<CustomStore>> NewCustomStore(std::string_view, CustomStoreOptions);
  CustomStore(std::string path, CustomStoreOptions opts);

  Result<void> Load();
  Result<void> persist();
  std::string newCustomID(std::string_view name, std::string_view base_url) const;

  const std::string path_;
  CustomStoreOptions opts_;
  mutable std::shared_mutex mu_;
  std::map<std::string, CustomProvider, std::less<>> records_;
  std::vector<std::string> warnings_;
};

// Lower-case ASCII letters and digits, other runs as one hyphen.
std::string slugify(std::string_view s);
// The text after "://" up to the first "/" or ":".
std::string hostFromURL(std::string_view url);

// The model-list address of a base address.
std::string modelsEndpoint(std::string_view base_url);
// Sorted, de-duplicated model ids from GET <base>/models.
Result<std::vector<std::string>> FetchModels(std::stop_token cancel, std::string_view base_url,
                                             std::string_view api_key,
                                             const platform::http::Client& client = platform::http::Client());

}  // namespace deck::provider
