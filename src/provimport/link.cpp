// Importing the provider of a share link with the rules of a scan import.
#include <mutex>
#include <set>

#include "base/fmt.h"
#include "base/strings.h"
#include "provimport/internal.h"

namespace deck::provimport {

deck::Result<void> CheckLinkNotLoopback(const Env& env, const LinkProvider& link) {
  for (const std::string* url : {&link.BaseURL, &link.ResponsesURL, &link.AnthropicURL}) {
    if (url->empty()) continue;
    if (env.PointsAtGatewayURL(*url)) {
      return Fail("这条链接指向 Deck 自己的本机网关(" + *url + "),导入会让请求绕回自己。请向发链接的人要一个指向真实服务商的链接");
    }
  }
  return {};
}

deck::Result<Result> ImportLink(RelaySink* relay, CustomSink* custom, std::string_view target, std::string_view name,
                                const LinkProvider& link) {
  const std::string tgt = target.empty() ? "relay" : std::string(target);
  const std::string key(TrimSpace(link.APIKey));
  if (tgt == "relay" && key.empty()) {
    return Fail(
        "这条链接里没有 key。渠道必须带 key,否则网关会改用你自己的令牌去访问链接里的主机。请让发链接的人提供带 key "
        "的链接,或改选「自定义供应商」后自己填 key");
  }
  if (link.BaseURL.empty()) return Fail("链接里没有接口地址,请向发链接的人要一个新链接");

  std::vector<std::pair<Protocol, std::string>> endpoints;
  Protocol primary = Protocol::kChat;
  if (link.PrimaryProtocol == "messages") primary = Protocol::kMessages;
  if (link.PrimaryProtocol == "responses") primary = Protocol::kResponses;
  endpoints.emplace_back(primary, link.BaseURL);
  if (!link.ResponsesURL.empty()) endpoints.emplace_back(Protocol::kResponses, link.ResponsesURL);
  if (!link.AnthropicURL.empty()) endpoints.emplace_back(Protocol::kMessages, link.AnthropicURL);
  if (tgt == "custom") endpoints.resize(1);

  const std::vector<std::string> models = dedupStrings(Split(link.Models, ","), kMaxModels);
  std::lock_guard lock(importLock());
  std::string display(TrimSpace(name));
  if (display.empty()) display = link.Name;

  Result res;
  std::set<std::string> handled;
  for (const auto& [proto, url] : endpoints) {
    if (!handled.insert(url).second) continue;
    group g;
    g.id = groupID(proto, url);
    g.name = link.Name;
    g.proto = proto;
    g.baseURL = url;
    g.host = hostOf(url);
    g.froms = {"供应商链接"};
    g.models = models;
    if (!key.empty()) g.keys.push_back(keyRec{key, "供应商链接"});
    const std::string itemName =
        res.Items.empty() ? display : Sprintf("%s · %s", display, std::string(ProtocolLabel(proto)));
    ItemResult item = applyOne(g, g.id, tgt, itemName, relay, custom);
    countItem(res, item);
    res.Items.push_back(std::move(item));
  }
  return res;
}

}  // namespace deck::provimport
