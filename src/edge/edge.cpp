#include "edge/edge.h"

#include <algorithm>
#include <cctype>

#include "base/fmt.h"
#include "base/strings.h"

namespace deck::edge {

namespace http = platform::http;
using Json = nlohmann::ordered_json;

namespace {

constexpr size_t kMaxBody = size_t{1} << 20;
constexpr std::chrono::seconds kRequestLimit{30};

template <class T>
void readKey(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}

void putIf(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

std::string trimSlash(std::string_view s) {
  s = TrimSpace(s);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

std::string hintFor(std::string_view code) {
  if (code == "provision.timeout") return "可继续等待轮询,或取消后改自助购买";
  if (code == "provision.region_sold_out") return "换一个区域再试,或改用自助购买";
  if (code == "provision.payment_required") return "去账户充值,或改用自助购买一台云服务器";
  return "稍后重试;一直失败请改用自助购买并填入已有服务器";
}

// What was read of the body, at most kMaxBody bytes; a failure keeps the part read.
std::string readBody(http::ClientResponse& resp) {
  std::string out;
  char buf[16384];
  while (out.size() < kMaxBody) {
    auto n = resp.Read(buf, std::min(sizeof buf, kMaxBody - out.size()));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// The instance id as one path segment: an id from the page never reaches
// another path of the hub.
std::string instanceURL(std::string_view base, std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = trimSlash(base) + "/instances/";
  for (unsigned char ch : id) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

}  // namespace

void to_json(Json& j, const CatalogItem& c) {
  j = Json::object();
  j["id"] = c.ID;
  j["name"] = c.Name;
  putIf(j, "nameEn", c.NameEN);
  j["regions"] = c.Regions;
  j["minSku"] = c.MinSKU;
  j["priceHint"] = c.PriceHint;
  j["publicIP"] = c.PublicIP;
  putIf(j, "icpNote", c.ICPNote);
  j["ports"] = c.Ports;
  j["buyURL"] = c.BuyURL;
  j["oneClick"] = c.OneClick;
  if (!c.Checklist.empty()) j["checklist"] = c.Checklist;
}

void from_json(const Json& j, CatalogItem& c) {
  readKey(j, "id", c.ID);
  readKey(j, "name", c.Name);
  readKey(j, "nameEn", c.NameEN);
  readKey(j, "regions", c.Regions);
  readKey(j, "minSku", c.MinSKU);
  readKey(j, "priceHint", c.PriceHint);
  readKey(j, "publicIP", c.PublicIP);
  readKey(j, "icpNote", c.ICPNote);
  readKey(j, "ports", c.Ports);
  readKey(j, "buyURL", c.BuyURL);
  readKey(j, "oneClick", c.OneClick);
  readKey(j, "checklist", c.Checklist);
}

void to_json(Json& j, const Catalog& c) {
  j = Json::object();
  j["items"] = c.Items;
  putIf(j, "ref", c.Ref);
  j["source"] = c.Source;
}

void from_json(const Json& j, Catalog& c) {
  if (!j.is_object()) throw Json::type_error::create(302, "catalog is not an object", &j);
  readKey(j, "items", c.Items);
  readKey(j, "ref", c.Ref);
  readKey(j, "source", c.Source);
}

void to_json(Json& j, const CreateRequest& r) {
  j = Json::object();
  j["region"] = r.Region;
  j["sku"] = r.SKU;
  putIf(j, "purposeHint", r.PurposeHint);
}

void to_json(Json& j, const Instance& i) {
  j = Json::object();
  j["id"] = i.ID;
  j["status"] = i.Status;
  putIf(j, "host", i.Host);
  if (i.SSHPort != 0) j["sshPort"] = i.SSHPort;
  putIf(j, "user", i.User);
  putIf(j, "bootstrapSecret", i.BootstrapSecret);
  putIf(j, "errorCode", i.ErrorCode);
  putIf(j, "errorMessage", i.ErrorMessage);
  putIf(j, "region", i.Region);
  putIf(j, "sku", i.SKU);
}

void from_json(const Json& j, Instance& i) {
  if (!j.is_object()) throw Json::type_error::create(302, "instance is not an object", &j);
  readKey(j, "id", i.ID);
  readKey(j, "status", i.Status);
  readKey(j, "host", i.Host);
  readKey(j, "sshPort", i.SSHPort);
  readKey(j, "user", i.User);
  readKey(j, "bootstrapSecret", i.BootstrapSecret);
  readKey(j, "errorCode", i.ErrorCode);
  readKey(j, "errorMessage", i.ErrorMessage);
  readKey(j, "region", i.Region);
  readKey(j, "sku", i.SKU);
}

std::string CatalogTsDeclaration() {
  return "export interface EdgeCatalogItem {\n"
         "  id: string\n  name: string\n  nameEn?: string\n  regions: string[]\n  minSku: string\n"
         "  priceHint: string\n  publicIP: boolean\n  icpNote?: string\n  ports: number[]\n  buyURL: string\n"
         "  oneClick: boolean\n  checklist?: string[]\n}\n"
         "export interface EdgeCatalog {\n  items: EdgeCatalogItem[]\n  ref?: string\n  source: string\n}\n";
}

std::string InstanceTsDeclaration() {
  return "export interface EdgeInstance {\n"
         "  id: string\n  status: string\n  host?: string\n  sshPort?: number\n  user?: string\n"
         "  bootstrapSecret?: string\n  errorCode?: string\n  errorMessage?: string\n  region?: string\n"
         "  sku?: string\n}\n";
}

std::string UserError::Error() const { return Hint.empty() ? Msg : Msg + "。" + Hint; }

deck::Error userError(std::string code, std::string msg, std::string hint) {
  return deck::Error::Typed(UserError{std::move(code), std::move(msg), std::move(hint)});
}

std::string withRef(std::string_view url, std::string_view ref) {
  if (ref.empty()) return std::string(url);
  std::string out(url);
  out += url.find('?') == std::string_view::npos ? "?" : "&";
  out += "ref=";
  out += ref;
  return out;
}

Catalog EmbeddedCatalog(std::string_view refIn) {
  const std::string ref(TrimSpace(refIn));
  const std::vector<int64_t> ports{22, 80, 443, 7000};
  Catalog c;
  c.Items.push_back(CatalogItem{
      .ID = "cn-light-generic",
      .Name = "国内轻量云(自助)",
      .NameEN = "CN lightweight VPS (BYO)",
      .Regions = {"cn-east", "cn-south"},
      .MinSKU = "1C1G",
      .PriceHint = "约 ¥20–40/月",
      .PublicIP = true,
      .ICPNote = "用域名对外且落中国大陆机房需备案;可先用 IP 明文 http(有风险警告)",
      .Ports = ports,
      .BuyURL = withRef("https://www.aliyun.com/product/swas", ref),
      .OneClick = false,
      .Checklist = {"选「有公网 IP」的轻量/云服务器,系统选 Ubuntu 22.04+", "安全组放行 TCP 22、80、443、7000",
                    "记下公网 IP 与 root(或可 sudo)登录方式", "回到 Deck 填入地址并一键部署中继"},
  });
  c.Items.push_back(CatalogItem{
      .ID = "global-budget-vps",
      .Name = "海外预算 VPS(自助)",
      .NameEN = "Budget VPS (global)",
      .Regions = {"sg", "jp", "us"},
      .MinSKU = "1C1G",
      .PriceHint = "~$3–6/mo",
      .PublicIP = true,
      .ICPNote = "海外机房一般无需 ICP;对中国大陆访客延迟较高",
      .Ports = ports,
      .BuyURL = withRef("https://www.vultr.com/products/cloud-compute/", ref),
      .OneClick = false,
      .Checklist = {"Create a VM with a public IPv4, Ubuntu 22.04+", "Open TCP 22, 80, 443, 7000 in the firewall",
                    "Copy the public IP and root/SSH key", "Paste into Deck and deploy the relay"},
  });
  c.Items.push_back(CatalogItem{
      .ID = "kavra-oneclick",
      .Name = "Kavra 一键开通",
      .NameEN = "Kavra one-click edge",
      .Regions = {"auto"},
      .MinSKU = "edge-s",
      .PriceHint = "按账号余额计费",
      .PublicIP = true,
      .ICPNote = "",
      .Ports = ports,
      .BuyURL = "",
      .OneClick = true,
      .Checklist = {"需登录 Kavra 账号且余额充足", "开通后自动回填公网地址与一次性登录凭据",
                    "不用的实例请在本页释放,避免持续扣费"},
  });
  c.Ref = ref;
  c.Source = "embedded";
  return c;
}

Catalog ApplyRef(Catalog c, std::string_view refIn) {
  const std::string ref(TrimSpace(refIn));
  for (CatalogItem& it : c.Items) {
    if (it.BuyURL.empty()) continue;
    it.BuyURL = replaceAll(std::move(it.BuyURL), "{ref}", ref);
    if (!ref.empty() && it.BuyURL.find("ref=") == std::string::npos) it.BuyURL = withRef(it.BuyURL, ref);
  }
  c.Ref = ref;
  return c;
}

Result<Instance> decodeInstance(http::ClientResponse& resp) {
  const std::string body = readBody(resp);
  if (resp.status >= 200 && resp.status <= 299) {
    try {
      return Json::parse(body).get<Instance>();
    } catch (const std::exception& e) {
      return Fail(Errorf("decode instance: %s", e.what()));
    }
  }
  std::string code, msg, plain;
  try {
    const Json j = Json::parse(body);
    if (j.is_object()) {
      readKey(j, "errorCode", code);
      readKey(j, "errorMessage", msg);
      readKey(j, "error", plain);
    }
  } catch (const std::exception&) {
    // A failure body that is not JSON says no more than its status.
  }
  if (code.empty()) {
    code = resp.status == 402   ? "provision.payment_required"
           : resp.status == 409 ? "provision.region_sold_out"
                                : "provision.partner_error";
  }
  if (msg.empty()) msg = plain;
  if (msg.empty()) msg = "开通失败(HTTP " + std::to_string(resp.status) + ")";
  std::string hint = hintFor(code);
  return Fail(userError(std::move(code), std::move(msg), std::move(hint)));
}

bool Client::offline() const { return TrimSpace(BaseURL).empty() || TrimSpace(Token).empty(); }

void Client::auth(http::ClientRequest& req) const {
  if (!Token.empty()) req.header.Set("Authorization", "Bearer " + Token);
  if (!UserAgent.empty()) req.header.Set("User-Agent", UserAgent);
}

Result<std::unique_ptr<http::ClientResponse>> Client::send(const Context& ctx, http::ClientRequest req) const {
  if (auto e = ctx.Err()) return Fail(*e);
  auth(req);
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit);
  if (auto left = ctx.Remaining()) limit = std::min(limit, std::max(*left, std::chrono::milliseconds(1)));
  req.timeout = limit;
  req.cancel = ctx.token();
  const http::Client c = HTTP ? http::Client(HTTP) : http::Client();
  return c.Do(req);
}

Catalog Client::FetchCatalog(const Context& ctx, std::string_view ref) const {
  if (offline()) return EmbeddedCatalog(ref);
  http::ClientRequest req;
  req.url = trimSlash(BaseURL) + "/catalog";
  auto resp = send(ctx, std::move(req));
  if (!resp || (*resp)->status != 200) return EmbeddedCatalog(ref);
  Catalog c;
  try {
    c = Json::parse(readBody(**resp)).get<Catalog>();
  } catch (const std::exception&) {
    return EmbeddedCatalog(ref);
  }
  c.Source = "hub";
  return ApplyRef(std::move(c), ref);
}

Result<Instance> Client::CreateInstance(const Context& ctx, const CreateRequest& body, std::string_view idemKey) const {
  if (offline()) {
    return Fail(userError("acquire.catalog_offline", "一键开通需要登录 Kavra 并连接 Hub",
                          "请先登录,或改用「自助购买」填入已有服务器"));
  }
  http::ClientRequest req;
  req.method = "POST";
  req.url = trimSlash(BaseURL) + "/instances";
  req.body = Json(body).dump();
  req.header.Set("Content-Type", "application/json");
  if (!idemKey.empty()) req.header.Set("Idempotency-Key", std::string(idemKey));
  auto resp = send(ctx, std::move(req));
  if (!resp) {
    return Fail(userError("provision.partner_error", "无法联系开通服务:" + resp.error().message(),
                          "检查网络后重试,或改用自助购买"));
  }
  return decodeInstance(**resp);
}

Result<Instance> Client::GetInstance(const Context& ctx, std::string_view id) const {
  if (offline()) return Fail(userError("acquire.catalog_offline", "未连接 Hub", "登录后再查看开通进度"));
  http::ClientRequest req;
  req.url = instanceURL(BaseURL, id);
  auto resp = send(ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  return decodeInstance(**resp);
}

Result<void> Client::ReleaseInstance(const Context& ctx, std::string_view id) const {
  if (offline()) return Fail(userError("acquire.catalog_offline", "未连接 Hub", "登录后再释放实例"));
  http::ClientRequest req;
  req.method = "DELETE";
  req.url = instanceURL(BaseURL, id);
  auto resp = send(ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  const int st = (*resp)->status;
  if (st == 200 || st == 204 || st == 404) return {};
  auto decoded = decodeInstance(**resp);
  if (!decoded) return Fail(decoded.error());
  // A 3xx or 1xx that decodes is still no release.
  return Fail(userError("provision.partner_error", "开通失败(HTTP " + std::to_string(st) + ")", hintFor("")));
}

}  // namespace deck::edge
