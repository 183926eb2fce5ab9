#include "sysprofile/public_network.h"

#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace deck::sysprofile {

namespace http = platform::http;

void to_json(Json& j, const PublicNetwork& v) {
  j = Json{{"ip", v.IP}, {"country", v.Country}};
  if (!v.Region.empty()) j["region"] = v.Region;
  if (!v.City.empty()) j["city"] = v.City;
  if (!v.Org.empty()) j["org"] = v.Org;
  if (!v.Error.empty()) j["error"] = v.Error;
}

std::string publicNetworkOrigin() {
  auto v = Getenv("KAVRA_IPINFO_URL");
  std::string origin = v && !v->empty() ? *v : std::string("https://ipinfo.io");
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

PublicNetwork ProbePublicNetwork(const Context& ctx, const http::Client* client) {
  const http::Client fallback;
  const http::Client& c = client ? *client : fallback;
  const Context limited = ctx.WithTimeout(std::chrono::seconds(3));
  PublicNetwork out;
  http::ClientRequest req;
  req.method = "GET";
  req.url = publicNetworkOrigin() + "/json";
  req.header.Set("Accept", "application/json");
  req.cancel = limited.token();
  req.timeout = limited.Remaining().value_or(std::chrono::milliseconds(3000));
  auto resp = c.Do(req);
  if (!resp) {
    out.Error = resp.error().message();
    return out;
  }
  auto& r = **resp;
  if (r.status != 200) {
    out.Error = std::to_string(r.status) + (r.reason.empty() ? "" : " " + r.reason);
    r.Close();
    return out;
  }
  // At most 64 KiB of the answer is read.
  std::string body;
  char buf[8192];
  while (body.size() < 65536) {
    auto n = r.Read(buf, std::min<std::size_t>(sizeof buf, 65536 - body.size()));
    if (!n) {
      out.Error = n.error().message();
      r.Close();
      return out;
    }
    if (*n == 0) break;
    body.append(buf, *n);
  }
  r.Close();
  auto doc = json::Unmarshal(body);
  if (!doc) {
    out.Error = doc.error().message();
    return out;
  }
  if (!doc->is_object()) {
    out.Error = "public network: the answer is not a JSON object";
    return out;
  }
  auto text = [&](const char* key) -> Result<std::string> {
    const Json* v = json::MemberValue(*doc, key);
    if (!v) return std::string();
    if (!v->is_string()) return Fail(Errorf("public network: %q is not a text", key));
    return v->get<std::string>();
  };
  std::string* fields[] = {&out.IP, &out.Country, &out.Region, &out.City, &out.Org};
  const char* keys[] = {"ip", "country", "region", "city", "org"};
  for (int i = 0; i < 5; ++i) {
    auto v = text(keys[i]);
    if (!v) {
      PublicNetwork bad;
      bad.Error = v.error().message();
      return bad;
    }
    *fields[i] = *v;
  }
  return out;
}

}  // namespace deck::sysprofile
