// The server catalogue for the tunnel and the client of the hub's edge API,
// which orders, reads and releases one-click servers billed to the user's
// account. The package keeps no state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "platform/http/client.h"

namespace deck::edge {

struct CatalogItem {
  std::string ID;
  std::string Name;
  std::string NameEN;
  std::vector<std::string> Regions;
  std::string MinSKU;
  std::string PriceHint;
  bool PublicIP = false;
  std::string ICPNote;
  std::vector<int64_t> Ports;
  std::string BuyURL;  // empty for the one-click choice
  bool OneClick = false;
  std::vector<std::string> Checklist;
  friend bool operator==(const CatalogItem&, const CatalogItem&) = default;
};

struct Catalog {
  std::vector<CatalogItem> Items;
  std::string Ref;
  std::string Source;  // "embedded" or "hub"
  friend bool operator==(const Catalog&, const Catalog&) = default;
};

struct CreateRequest {
  std::string Region;
  std::string SKU;
  std::string PurposeHint;
};

// The hub's view of one ordered server.
struct Instance {
  std::string ID;
  std::string Status;  // "ready" when usable; the other values are the hub's
  std::string Host;
  int64_t SSHPort = 0;  // 0 means 22
  std::string User;     // empty means "root"
  std::string BootstrapSecret;
  std::string ErrorCode;
  std::string ErrorMessage;
  std::string Region;
  std::string SKU;
  friend bool operator==(const Instance&, const Instance&) = default;
};

void to_json(nlohmann::ordered_json& j, const CatalogItem& c);
void from_json(const nlohmann::ordered_json& j, CatalogItem& c);
void to_json(nlohmann::ordered_json& j, const Catalog& c);
void from_json(const nlohmann::ordered_json& j, Catalog& c);
void to_json(nlohmann::ordered_json& j, const CreateRequest& r);
void to_json(nlohmann::ordered_json& j, const Instance& i);
void from_json(const nlohmann::ordered_json& j, Instance& i);
std::string CatalogTsDeclaration();
std::string InstanceTsDeclaration();

// A failure for the user: its text is Msg, or Msg + "。" + Hint.
struct UserError {
  std::string Code;
  std::string Msg;
  std::string Hint;
  std::string Error() const;
};
deck::Error userError(std::string code, std::string msg, std::string hint);

inline constexpr std::string_view kStatusReady = "ready";

Catalog EmbeddedCatalog(std::string_view ref);
std::string withRef(std::string_view url, std::string_view ref);
Catalog ApplyRef(Catalog c, std::string_view ref);
// The instance of a response, or the UserError its failure status says.
Result<Instance> decodeInstance(platform::http::ClientResponse& resp);

struct Client {
  std::string BaseURL;
  std::string Token;
  // Absent: each request has a 30 s limit over the process-wide transport.
  std::shared_ptr<platform::http::Transport> HTTP;
  std::string UserAgent;

  // Never fails: any problem gives the built-in catalogue.
  Catalog FetchCatalog(const Context& ctx, std::string_view ref) const;
  Result<Instance> CreateInstance(const Context& ctx, const CreateRequest& req, std::string_view idemKey) const;
  Result<Instance> GetInstance(const Context& ctx, std::string_view id) const;
  // 200, 204 and 404 (already gone) are success.
  Result<void> ReleaseInstance(const Context& ctx, std::string_view id) const;

 private:
  void auth(platform::http::ClientRequest& req) const;
  Result<std::unique_ptr<platform::http::ClientResponse>> send(const Context& ctx,
                                                               platform::http::ClientRequest req) const;
  bool offline() const;
};

}  // namespace deck::edge
