#include "app/gateway/billing_client.h"

namespace deck::app::billing {

std::shared_ptr<const Client> NewClient(std::string_view base_url, std::string_view tenant_slug, std::string_view token) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  auto c = std::make_shared<Client>();
  c->baseURL = std::string(base_url);
  c->tenantSlug = std::string(tenant_slug);
  c->token = std::string(token);
  return c;
}

}  // namespace deck::app::billing
