// Live model listing: asks a provider's own API which models an address and
// key can use. It tries a short list of candidate addresses, pages through
// the answer and learns how the key has to be sent; every failure comes back
// as one Chinese message for the user, with the key and key-like words
// replaced by ***.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace deck::platform::http {
class Transport;
}

namespace deck::modelcatalog {

// "openai", "anthropic" or "google".
using ListProtocol = std::string;

struct ListRequest {
  std::string BaseURL;
  std::string APIKey;
  ListProtocol Protocol;   // empty: openai
  std::string AuthHeader;  // empty (adaptive), "x-api-key" or "bearer"
  std::map<std::string, std::string> Headers;
};

struct ListedModel {
  std::string ID;
  std::string Name;  // a display name that differs from the id
  int64_t Context = 0;
  int64_t Output = 0;
};

struct ListResult {
  std::vector<ListedModel> Models;
  std::string ListURL;
  std::string AuthUsed;  // "bearer", "x-api-key", "both", or "" for the Gemini dialect
  int Pages = 0;

  std::vector<std::string> IDs() const;
};

nlohmann::ordered_json ToJSON(const ListResult& r);
// Keys as the front-end sends them ("baseUrl", "apiKey", ...).
Result<ListRequest> ListRequestFromJSON(const nlohmann::ordered_json& j);

// Marks an error that reports a list it could only read in part.
const Error& ErrListIncomplete();

// The listing; the transport is the process's default one when null. The
// whole listing, every candidate and page, ends within 20 s.
Result<ListResult> FetchLiveModels(const Context& ctx, const ListRequest& req,
                                   std::shared_ptr<platform::http::Transport> transport = nullptr);

// The key (when at least 6 characters) and words like "sk-..." replaced by ***.
std::string Redact(std::string_view text, std::string_view key);

// True when a path segment is "v" + digit + more ("/v1", "/v1beta", "/api/paas/v4").
bool isVersionedURL(std::string_view url);
// The candidate list-model addresses of a validated base address.
std::vector<std::string> candidateURLs(std::string_view base, std::string_view protocol);

}  // namespace deck::modelcatalog
