// The account platform's billing client as the container keeps it: where to
// reach the platform, for which tenant, with whose token. Saving the
// endpoint settings replaces it (or drops it when no one is signed in).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace deck::app::billing {

struct Client {
  std::string baseURL;  // trailing slashes removed
  std::string tenantSlug;
  std::string token;
  std::chrono::seconds httpTimeout{15};
};

std::shared_ptr<const Client> NewClient(std::string_view base_url, std::string_view tenant_slug, std::string_view token);

// The container's client and the lock that guards it.
struct Holder {
  std::shared_ptr<const Client> Get() const {
    std::lock_guard lock(mu);
    return client;
  }
  void Set(std::shared_ptr<const Client> c) {
    std::lock_guard lock(mu);
    client = std::move(c);
  }

  mutable std::mutex mu;
  std::shared_ptr<const Client> client;
};

}  // namespace deck::app::billing
