// The one-click server methods: the server catalogue, an edge server ordered
// through the hub, its state written into the tunnel settings once ready, and
// its release. The order is kept in edge-order.json until it is settled, so a
// retry or a restart never orders a second paid server.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include <openssl/rand.h>

#include "app/app.h"
#include "app/remote/register.h"
#include "app/services.h"
#include "app/team/teamlock.h"
#include "atomicfile/atomicfile.h"
#include "auth/provision.h"
#include "auth/session.h"
#include "base/files.h"
#include "base/strings.h"
#include "edge/edge.h"

namespace deck::bind {

template <>
struct TsRecord<edge::Catalog> {
  static constexpr std::string_view kName = "EdgeCatalog";
  static std::string Declaration() { return edge::CatalogTsDeclaration(); }
};
template <>
struct TsRecord<edge::Instance> {
  static constexpr std::string_view kName = "EdgeInstance";
  static std::string Declaration() { return edge::InstanceTsDeclaration(); }
};

}  // namespace deck::bind

namespace deck::app::remote {

namespace {

using Json = nlohmann::ordered_json;

Context edgeContext(std::chrono::seconds limit) {
  const Context base = ActiveAppContext();
  return base.WithTimeout(limit);
}

// The kept order: the key it was sent with, what it asked for, and the
// instance id once the hub answered.
struct keptOrder {
  std::string key, region, sku, instanceID;
};

std::mutex g_orderMu;

std::string orderPath() { return (std::filesystem::path(tunnelDataDir()) / "edge-order.json").string(); }

std::optional<keptOrder> loadOrder() {
  auto raw = ReadFile(orderPath());
  if (!raw) return std::nullopt;
  try {
    const Json j = Json::parse(*raw);
    keptOrder o;
    o.key = j.value("idempotencyKey", "");
    o.region = j.value("region", "");
    o.sku = j.value("sku", "");
    o.instanceID = j.value("instanceId", "");
    if (o.key.empty()) return std::nullopt;
    return o;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void saveOrder(const keptOrder& o) {
  Json j = Json::object();
  j["idempotencyKey"] = o.key;
  j["region"] = o.region;
  j["sku"] = o.sku;
  if (!o.instanceID.empty()) j["instanceId"] = o.instanceID;
  (void)atomicfile::WriteFile(orderPath(), j.dump(2) + "\n", 0600);
}

// The order is settled once its instance is applied or released.
void settleOrder(std::string_view instanceID) {
  std::lock_guard lock(g_orderMu);
  auto o = loadOrder();
  if (o && !instanceID.empty() && o->instanceID == instanceID) std::remove(orderPath().c_str());
}

edge::Instance forFrontEnd(edge::Instance inst) {
  // The one-time password goes only into the sealed tunnel settings.
  inst.BootstrapSecret.clear();
  return inst;
}

}  // namespace

edge::Client edgeClient() {
  edge::Client c;
  std::string base(TrimSpace(auth::DefaultHubURL()));
  while (!base.empty() && base.back() == '/') base.pop_back();
  c.BaseURL = base + "/api/v2/deck/edge";
  auth::Session* session = Core().authSession.get();
  c.Token = session ? session->GetAccessToken() : "";
  c.UserAgent = "kavra-deck-edge";
  return c;
}

std::string edgeReferral() {
  auth::Session* session = Core().authSession.get();
  if (!session) return "";
  const auth::AuthState st = session->GetAuthState();
  return st.User ? st.User->Sub : "";
}

std::string newIdemKey() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    return "edge-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : b) {
    out += kHex[ch >> 4];
    out += kHex[ch & 15];
  }
  return out;
}

Result<void> applyEdgeInstance(const edge::Instance& inst) {
  auto m = tunnelManager();
  const frp::Config cur = m->GetConfig();
  frp::Config next;
  next.Purpose = cur.Purpose;
  next.DualHang = cur.DualHang;
  next.Host = inst.Host;
  next.SSHPort = inst.SSHPort == 0 ? 22 : inst.SSHPort;
  next.User = inst.User.empty() ? "root" : inst.User;
  next.AuthMethod = "password";
  next.Password = inst.BootstrapSecret;
  next.Domain = cur.Domain;
  next.Email = cur.Email;
  next.CloudInstanceID = inst.ID;
  auto r = m->SaveConfig(next);
  if (!r) return Fail(r.error());
  return {};
}

Result<edge::Catalog> EdgeCatalog() {
  if (team::teamLocked()) return Fail(lockedError());
  return edgeClient().FetchCatalog(edgeContext(std::chrono::seconds(15)), edgeReferral());
}

Result<edge::Instance> EdgeCreateInstance(const std::string& region, const std::string& sku,
                                          const std::string& purposeHint) {
  if (team::teamLocked()) return Fail(lockedError());
  const edge::Client c = edgeClient();
  edge::CreateRequest req{region.empty() ? "auto" : region, sku.empty() ? "edge-s" : sku, purposeHint};
  std::string key;
  {
    std::lock_guard lock(g_orderMu);
    auto kept = loadOrder();
    // An order the hub has not answered yet is the same order when retried.
    if (kept && kept->instanceID.empty() && kept->region == req.Region && kept->sku == req.SKU) {
      key = kept->key;
    } else {
      key = newIdemKey();
    }
    // Only an order that can be sent is kept, and never over an answered one
    // still open: that server bills until it is applied or released.
    const bool openAnswered = kept && !kept->instanceID.empty();
    if (!openAnswered && !TrimSpace(c.BaseURL).empty() && !TrimSpace(c.Token).empty()) {
      saveOrder({key, req.Region, req.SKU, ""});
    }
  }
  auto inst = c.CreateInstance(edgeContext(std::chrono::seconds(120)), req, key);
  if (!inst) {
    // The hub said no to this order: a later try is a new order.
    const auto* ue = inst.error().As<edge::UserError>();
    if (ue && (ue->Code == "provision.payment_required" || ue->Code == "provision.region_sold_out")) {
      std::lock_guard lock(g_orderMu);
      auto kept = loadOrder();
      if (kept && kept->key == key) std::remove(orderPath().c_str());
    }
    return Fail(inst.error());
  }
  if (!inst->ID.empty()) {
    std::lock_guard lock(g_orderMu);
    auto kept = loadOrder();
    if (kept && kept->key == key) saveOrder({key, req.Region, req.SKU, inst->ID});
  }
  return forFrontEnd(std::move(*inst));
}

Result<edge::Instance> EdgeGetInstance(const std::string& idIn) {
  if (team::teamLocked()) return Fail(lockedError());
  std::string id(TrimSpace(idIn));
  if (id.empty()) {
    // After a restart the page asks for the order still open, if any.
    std::lock_guard lock(g_orderMu);
    auto kept = loadOrder();
    if (!kept || kept->instanceID.empty()) return edge::Instance{};
    id = kept->instanceID;
  }
  auto inst = edgeClient().GetInstance(edgeContext(std::chrono::seconds(15)), id);
  if (!inst) return Fail(inst.error());
  if (inst->Status == edge::kStatusReady && !inst->Host.empty()) {
    if (auto r = applyEdgeInstance(*inst); !r) return Fail(r.error());
    settleOrder(inst->ID);
  }
  return forFrontEnd(std::move(*inst));
}

Result<void> EdgeReleaseInstance(const std::string& idIn) {
  if (team::teamLocked()) return Fail(lockedError());
  const std::string id(TrimSpace(idIn));
  auto m = tunnelManager();
  // Only the instance the tunnel uses takes the tunnel with it.
  const bool inUse = !id.empty() && m->GetConfig().CloudInstanceID == id;
  if (inUse) (void)m->Stop();
  if (auto r = edgeClient().ReleaseInstance(edgeContext(std::chrono::seconds(120)), id); !r) return Fail(r.error());
  settleOrder(id);
  if (inUse) {
    const frp::Config cur = m->GetConfig();
    if (cur.CloudInstanceID == id) {
      frp::Config next;
      next.Purpose = cur.Purpose;
      next.DualHang = cur.DualHang;
      next.Host = cur.Host;
      next.SSHPort = cur.SSHPort;
      next.User = cur.User;
      next.AuthMethod = cur.AuthMethod;
      next.Domain = cur.Domain;
      next.Email = cur.Email;
      // Empty credentials keep the stored ones.
      (void)m->SaveConfig(next);
    }
  }
  return {};
}

Result<frp::Config> EdgeSetPurpose(const std::string& purpose, bool dualHang) {
  if (team::teamLocked()) return Fail(lockedError());
  auto m = tunnelManager();
  frp::Config cfg = m->GetConfig();
  cfg.Purpose = purpose;
  cfg.DualHang = dualHang;
  return m->SaveConfig(cfg);
}

std::map<std::string, std::string> EdgeOfficialRelayHint() {
  return {
      {"id", "kavra-official-relay"},
      {"status", "planned"},
      {"title", "Kavra 官方中转(二期)"},
      {"body", "无需自备 VPS:登录后由平台分配子域名。涉及带宽与备案,尚未开放;当前请用自备边或 Tailscale。"},
      {"titleEn", "Kavra official relay (phase 2)"},
      {"bodyEn", "No BYO VPS: platform assigns a subdomain after login. Not shipping yet — use BYO Edge or Tailscale for now."},
  };
}

Result<void> registerEdgeBindings(bind::BindingTable& table) {
  if (auto r = table.Register("EdgeCatalog", EdgeCatalog); !r) return r;
  if (auto r = table.Register(
          "EdgeCreateInstance",
          [](std::string region, std::string sku, std::string purposeHint) {
            return EdgeCreateInstance(region, sku, purposeHint);
          },
          {"region", "sku", "purposeHint"});
      !r) {
    return r;
  }
  if (auto r = table.Register("EdgeGetInstance", [](std::string id) { return EdgeGetInstance(id); }, {"id"}); !r) {
    return r;
  }
  if (auto r = table.Register("EdgeReleaseInstance", [](std::string id) { return EdgeReleaseInstance(id); }, {"id"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "EdgeSetPurpose", [](std::string purpose, bool dualHang) { return EdgeSetPurpose(purpose, dualHang); },
          {"purpose", "dualHang"});
      !r) {
    return r;
  }
  return table.Register("EdgeOfficialRelayHint", EdgeOfficialRelayHint);
}

}  // namespace deck::app::remote
