// The hub console's front-end methods: reads and plain writes are one client
// call each; channel and token writes are checked, journalled with the state
// before them (secrets masked, the hub named) and undone in hub_undo.cpp.
#include <chrono>

#include "app/app.h"
#include "app/hub/register.h"
#include "app/services.h"
#include "appconfig/settings.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "capability/capability.h"

namespace deck::bind {

template <>
struct TsRecord<hub::admin::Channel> {
  static constexpr std::string_view kName = "HubChannel";
  static std::string Declaration() {
    return "export interface HubChannel {\n"
           "  id: number\n  name: string\n  type: number\n  status: number\n  group: string\n  models: string\n"
           "  weight: number | null\n  priority: number | null\n  base_url: string | null\n  balance: number\n"
           "  used_quota: number\n  tag: string | null\n  remark: string | null\n  created_time: number\n"
           "  test_time: number\n  response_time: number\n}\n";
  }
};
template <>
struct TsRecord<hub::admin::Token> {
  static constexpr std::string_view kName = "HubToken";
  static std::string Declaration() {
    return "export interface HubToken {\n"
           "  id: number\n  user_id: number\n  key: string\n  name: string\n  status: number\n  used_quota: number\n"
           "  remain_quota: number\n  unlimited_quota: boolean\n  expired_time: number\n  created_time: number\n"
           "  accessed_time: number\n  model_limits: string\n  group: string\n  model_limits_enabled: boolean\n"
           "  allow_ips: string | null\n}\n";
  }
};
template <>
struct TsRecord<hub::admin::User> {
  static constexpr std::string_view kName = "HubUser";
  static std::string Declaration() {
    return "export interface HubUser {\n"
           "  id: number\n  username: string\n  display_name: string\n  role: number\n  status: number\n"
           "  email: string\n  group: string\n  quota: number\n  used_quota: number\n  request_count: number\n"
           "  aff_code: string\n  inviter_id: number\n  created_time: number\n  remark?: string\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app::hubconsole {

HubClientFactory hubClientFactory = defaultHubClient;

Result<ClientPtr> defaultHubClient() {
  auto s = appconfig::LoadAppSettings();
  if (!s) return Fail(Errorf("load app settings: %w", s.error()));
  if (s->reseller.hubUrl.empty()) return Fail(Error("Hub URL 未配置 — 请先在 Reseller 设置中填写"));
  if (s->reseller.adminToken.empty()) return Fail(Error("Hub 管理员 Token 未配置"));
  return admin::New(s->reseller.hubUrl, s->reseller.adminToken);
}

Error wrapHubClientErr(const Error& err) {
  const std::string& text = err.message();
  if (Contains(text, "BaseURL is required") || Contains(text, "Hub URL 未配置")) {
    return Errorf("Hub 地址未配置，请先在经销商设置中填写 Hub 地址: %w", err);
  }
  return Errorf("连接 Hub 失败: %w", err);
}

Context hubContext() {
  if (App* app = ActiveApp()) return Context(app->StopToken());
  return Context();
}

namespace {

admin::ListOpts listOpts(int page, int pageSize, const std::string& status) {
  admin::ListOpts o;
  o.Page = page;
  o.PageSize = pageSize;
  if (!status.empty()) o.Extra["status"] = status;
  return o;
}

// The journal keeps no secrets: a recorded channel or token key is masked.
Json maskKey(Json v) {
  if (v.is_object()) {
    auto it = v.find("key");
    if (it != v.end() && !(it->is_null() || (it->is_string() && it->get<std::string>().empty()))) *it = "***";
  } else if (v.is_array()) {
    for (auto& item : v) item = maskKey(std::move(item));
  }
  return v;
}

// The id of an update's fields when it is a number above 0 (a text has none).
std::optional<int64_t> numericID(const Json& fields) {
  if (!fields.is_object()) return std::nullopt;
  auto it = fields.find("id");
  if (it == fields.end()) return std::nullopt;
  if (it->is_number_integer() && it->get<int64_t>() > 0) return it->get<int64_t>();
  if (it->is_number_float() && it->get<double>() >= 1) return static_cast<int64_t>(it->get<double>());
  return std::nullopt;
}

struct WriteSpec {
  std::string_view cap;
  std::string_view operation;
  std::string_view denial;  // the refusal's wrapper
  bool hasBefore;           // updates and deletes record the state before
};

using ReadBefore = std::function<Json(const admin::Client&, const Context&)>;
using Operation = std::function<Result<void>(const admin::Client&, const Context&)>;

// Check, build the client, read the state before, act, and record the outcome
// on every way out after the check.
Result<void> journalledWrite(const WriteSpec& spec, const std::string& target, const Json& payload,
                             const ReadBefore& readBefore, const Operation& op) {
  audit::Journal* journal = Core().auditJournal.get();
  const Json recorded = maskKey(payload);
  if (auto r = audit::RequireAndAudit(journal, spec.cap, spec.operation, target, audit::Value(recorded)); !r) {
    return Fail(Errorf(std::string(spec.denial), r.error()));
  }
  auto client = hubClientFactory();
  if (!client) {
    Error wrapped = wrapHubClientErr(client.error());
    if (spec.hasBefore) {
      audit::RecordOutcomeFull(journal, spec.operation, target, nullptr, audit::Value(recorded), client.error());
    } else {
      audit::RecordOutcome(journal, spec.operation, target, audit::Value(recorded), wrapped);
    }
    return Fail(wrapped);
  }
  const Context ctx = hubContext();
  audit::JsonPtr before;
  if (readBefore) {
    Json state = readBefore(**client, ctx);
    if (!state.is_null()) before = audit::Value(maskKey(std::move(state)));
  }
  auto r = op(**client, ctx);
  Json after = recorded.is_object() ? recorded : Json{{"payload", recorded}};
  after[std::string(kHubURLMember)] = (*client)->baseURL();
  std::optional<Error> err;
  if (!r) err = r.error();
  if (spec.hasBefore) {
    audit::RecordOutcomeFull(journal, spec.operation, target, before, audit::Value(after), err);
  } else {
    audit::RecordOutcome(journal, spec.operation, target, audit::Value(after), err);
  }
  return r;
}

template <class Get>
ReadBefore readOne(Get get, int64_t id) {
  return [get, id](const admin::Client& c, const Context& ctx) -> Json {
    auto v = (c.*get)(ctx, id);
    return v ? Json(*v) : Json();
  };
}

template <class Get>
ReadBefore readMany(Get get, std::vector<int64_t> ids) {
  return [get, ids](const admin::Client& c, const Context& ctx) -> Json {
    Json list = Json::array();
    for (int64_t id : ids) {
      if (auto v = (c.*get)(ctx, id)) list.push_back(Json(*v));
    }
    return list;
  };
}

constexpr WriteSpec kAddChannel{capability::kChannelWrite, "channel.create", "创建渠道权限校验失败: %w", false};
constexpr WriteSpec kUpdateChannel{capability::kChannelWrite, "channel.update", "更新渠道权限校验失败: %w", true};
constexpr WriteSpec kDeleteChannel{capability::kChannelWrite, "channel.delete", "删除渠道权限校验失败: %w", true};
constexpr WriteSpec kDeleteChannels{capability::kChannelWrite, "channel.delete_batch", "批量删除渠道权限校验失败: %w",
                                    true};
constexpr WriteSpec kAddToken{capability::kTokenCreate, "token.create", "创建令牌权限校验失败: %w", false};
// Tokens have no update permission of their own: creating covers changing.
constexpr WriteSpec kUpdateToken{capability::kTokenCreate, "token.update", "更新令牌权限校验失败: %w", true};
constexpr WriteSpec kDeleteToken{capability::kTokenRevoke, "token.delete", "删除令牌权限校验失败: %w", true};
constexpr WriteSpec kDeleteTokens{capability::kTokenRevoke, "token.delete_batch", "批量删除令牌权限校验失败: %w", true};

Json idsPayload(const std::vector<int64_t>& ids) {
  Json list = Json::array();
  for (int64_t id : ids) list.push_back(id);
  return Json{{"ids", list}};
}

}  // namespace

// Reads and plain writes.

Result<admin::ChannelPage> HubListChannels(int page, int pageSize, const std::string& status) {
  return withClient([&](const admin::Client& c, const Context& ctx) {
    const admin::ListOpts o = listOpts(page, pageSize, status);
    return c.ListChannels(ctx, &o);
  });
}
Result<admin::Channel> HubGetChannel(int64_t id) {
  return withClient([&](const admin::Client& c, const Context& ctx) { return c.GetChannel(ctx, id); });
}
Result<std::vector<admin::Channel>> HubSearchChannels(const std::string& keyword) {
  return withClient([&](const admin::Client& c, const Context& ctx) { return c.SearchChannels(ctx, keyword); });
}
Result<void> HubCopyChannel(int64_t id) {
  return withClient([&](const admin::Client& c, const Context& ctx) { return c.CopyChannel(ctx, id); });
}
Result<double> HubTestChannel(int64_t id, const std::string& model) {
  return withClient([&](const admin::Client& c, const Context& ctx) -> Result<double> {
    auto took = c.TestChannelLatency(ctx, id, model);
    if (!took) return Fail(took.error());
    return std::chrono::duration<double, std::milli>(*took).count();
  });
}
Result<void> HubBatchSetChannelTag(const std::vector<int64_t>& ids, const std::string& tag) {
  return withClient([&](const admin::Client& c, const Context& ctx) { return c.BatchSetChannelTag(ctx, ids, tag); });
}
Result<void> HubEnableChannelsByTag(const std::string& tag) {
  return withClient([&](const admin::Client& c, const Context& ctx) { return c.EnableChannelsByTag(ctx, tag); });
}
Result<void> HubDisableChannelsByTag(const std::string& tag) {
  return withClient([&](const admin::Client& c, const Context& ctx) { return c.DisableChannelsByTag(ctx, tag); });
}
Result<void> HubEditChannelTag(const std::string& tag, const std::string& newTag) {
  return withClient([&](const admin::Client& c, const Context& ctx) { return c.EditChannelTag(ctx, tag, newTag); });
}
Result<std::vector<std::string>> HubFetchChannelModels(int64_t id) {
  return withClient([&](const admin::Client& c, const Context& ctx) { return c.FetchChannelModels(ctx, id); });
}
Result<void> HubFixChannelAbilities() {
  return withClient([&](const admin::Client& c, const Context& ctx) { return c.FixChannelAbilities(ctx); });
}
Result<admin::TokenPage> HubListTokens(int page, int pageSize) {
  return withClient([&](const admin::Client& c, const Context& ctx) {
    const admin::ListOpts o = listOpts(page, pageSize, "");
    return c.ListTokens(ctx, &o);
  });
}
Result<std::string> HubGetTokenKey(int64_t id) {
  return withClient([&](const admin::Client& c, const Context& ctx) { return c.GetTokenKey(ctx, id); });
}
Result<admin::UserPage> HubListUsers(int page, int pageSize, const std::string& status) {
  return withClient([&](const admin::Client& c, const Context& ctx) {
    const admin::ListOpts o = listOpts(page, pageSize, status);
    return c.ListUsers(ctx, &o);
  });
}
Result<std::vector<admin::User>> HubSearchUsers(const std::string& keyword) {
  return withClient([&](const admin::Client& c, const Context& ctx) { return c.SearchUsers(ctx, keyword); });
}
Result<admin::User> HubGetUser(int64_t id) {
  return withClient([&](const admin::Client& c, const Context& ctx) { return c.GetUser(ctx, id); });
}
Result<void> HubUpdateUser(const Json& fields) {
  return withClient([&](const admin::Client& c, const Context& ctx) { return c.UpdateUser(ctx, fields); });
}
Result<void> HubSetUserStatus(int64_t id, int64_t status) {
  return withClient([&](const admin::Client& c, const Context& ctx) {
    return c.UpdateUser(ctx, Json{{"id", id}, {"status", status}});
  });
}
Result<void> HubSetUserQuota(int64_t id, int64_t quota) {
  return withClient([&](const admin::Client& c, const Context& ctx) {
    return c.UpdateUser(ctx, Json{{"id", id}, {"quota", quota}});
  });
}

// Journalled writes.

Result<void> HubAddChannel(const Json& fields) {
  return journalledWrite(kAddChannel, "", fields, nullptr,
                         [&](const admin::Client& c, const Context& ctx) { return c.AddChannel(ctx, fields); });
}

Result<void> HubUpdateChannel(const Json& fields) {
  const auto id = numericID(fields);
  return journalledWrite(kUpdateChannel, audit::StringField(fields, "id"), fields,
                         id ? readOne(&admin::Client::GetChannel, *id) : ReadBefore(),
                         [&](const admin::Client& c, const Context& ctx) { return c.UpdateChannel(ctx, fields); });
}

Result<void> HubDeleteChannel(int64_t id) {
  return journalledWrite(kDeleteChannel, audit::Itoa(id), Json{{"id", id}}, readOne(&admin::Client::GetChannel, id),
                         [&](const admin::Client& c, const Context& ctx) { return c.DeleteChannel(ctx, id); });
}

Result<void> HubDeleteChannelBatch(const std::vector<int64_t>& ids) {
  return journalledWrite(kDeleteChannels, "", idsPayload(ids), readMany(&admin::Client::GetChannel, ids),
                         [&](const admin::Client& c, const Context& ctx) { return c.DeleteChannelBatch(ctx, ids); });
}

Result<void> HubAddToken(const Json& fields) {
  return journalledWrite(kAddToken, "", fields, nullptr,
                         [&](const admin::Client& c, const Context& ctx) { return c.AddToken(ctx, fields); });
}

Result<void> HubUpdateToken(const Json& fields) {
  const auto id = numericID(fields);
  return journalledWrite(kUpdateToken, audit::StringField(fields, "id"), fields,
                         id ? readOne(&admin::Client::GetToken, *id) : ReadBefore(),
                         [&](const admin::Client& c, const Context& ctx) { return c.UpdateToken(ctx, fields); });
}

Result<void> HubDeleteToken(int64_t id) {
  return journalledWrite(kDeleteToken, audit::Itoa(id), Json{{"id", id}}, readOne(&admin::Client::GetToken, id),
                         [&](const admin::Client& c, const Context& ctx) { return c.DeleteToken(ctx, id); });
}

Result<void> HubDeleteTokenBatch(const std::vector<int64_t>& ids) {
  return journalledWrite(kDeleteTokens, "", idsPayload(ids), readMany(&admin::Client::GetToken, ids),
                         [&](const admin::Client& c, const Context& ctx) { return c.DeleteTokenBatch(ctx, ids); });
}

}  // namespace deck::app::hubconsole

namespace deck::app {

namespace {

template <class T>
struct PageName;
template <>
struct PageName<hub::admin::Channel> {
  static constexpr std::string_view kName = "HubChannelPage";
};
template <>
struct PageName<hub::admin::Token> {
  static constexpr std::string_view kName = "HubTokenPage";
};
template <>
struct PageName<hub::admin::User> {
  static constexpr std::string_view kName = "HubUserPage";
};

// A page as the front-end receives it, under the hub's keys; declared field by
// field so the page's item record is declared for the page too.
template <class T>
struct HubPage {
  std::vector<T> items;
  int64_t page = 0;
  int64_t page_size = 0;
  int64_t total = 0;

  static constexpr std::string_view kTsName = PageName<T>::kName;
  static constexpr auto Fields() {
    return std::tuple{bind::Field("items", &HubPage::items), bind::Field("page", &HubPage::page),
                      bind::Field("page_size", &HubPage::page_size), bind::Field("total", &HubPage::total)};
  }
};

template <class T>
Result<HubPage<T>> forPage(Result<hub::admin::Page<T>> r) {
  if (!r) return Fail(r.error());
  return HubPage<T>{std::move(r->Items), r->PageNo, r->PageSize, r->Total};
}

}  // namespace

Result<void> RegisterHubBindings(bind::BindingTable& table) {
  using namespace hubconsole;
  using IDs = std::vector<int64_t>;
  if (auto r = table.Register(
          "HubListChannels",
          [](int page, int pageSize, std::string status) { return forPage(HubListChannels(page, pageSize, status)); },
          {"page", "pageSize", "status"});
      !r) {
    return r;
  }
  if (auto r = table.Register("HubGetChannel", HubGetChannel, {"id"}); !r) return r;
  if (auto r = table.Register("HubSearchChannels", HubSearchChannels, {"keyword"}); !r) return r;
  if (auto r = table.Register("HubCopyChannel", HubCopyChannel, {"id"}); !r) return r;
  if (auto r = table.Register("HubTestChannel", HubTestChannel, {"id", "model"}); !r) return r;
  if (auto r = table.Register("HubBatchSetChannelTag", [](IDs ids, std::string tag) { return HubBatchSetChannelTag(ids, tag); },
                              {"ids", "tag"});
      !r) {
    return r;
  }
  if (auto r = table.Register("HubEnableChannelsByTag", HubEnableChannelsByTag, {"tag"}); !r) return r;
  if (auto r = table.Register("HubDisableChannelsByTag", HubDisableChannelsByTag, {"tag"}); !r) return r;
  if (auto r = table.Register("HubEditChannelTag", HubEditChannelTag, {"tag", "newTag"}); !r) return r;
  if (auto r = table.Register("HubFetchChannelModels", HubFetchChannelModels, {"id"}); !r) return r;
  if (auto r = table.Register("HubFixChannelAbilities", HubFixChannelAbilities); !r) return r;
  if (auto r = table.Register("HubAddChannel", [](Json fields) { return HubAddChannel(fields); }, {"fields"}); !r) {
    return r;
  }
  if (auto r = table.Register("HubUpdateChannel", [](Json fields) { return HubUpdateChannel(fields); }, {"fields"}); !r) {
    return r;
  }
  if (auto r = table.Register("HubDeleteChannel", HubDeleteChannel, {"id"}); !r) return r;
  if (auto r = table.Register("HubDeleteChannelBatch", [](IDs ids) { return HubDeleteChannelBatch(ids); }, {"ids"}); !r) {
    return r;
  }
  if (auto r = table.Register(
          "HubListTokens", [](int page, int pageSize) { return forPage(HubListTokens(page, pageSize)); },
          {"page", "pageSize"});
      !r) {
    return r;
  }
  if (auto r = table.Register("HubGetTokenKey", HubGetTokenKey, {"id"}); !r) return r;
  if (auto r = table.Register("HubAddToken", [](Json fields) { return HubAddToken(fields); }, {"fields"}); !r) return r;
  if (auto r = table.Register("HubUpdateToken", [](Json fields) { return HubUpdateToken(fields); }, {"fields"}); !r) {
    return r;
  }
  if (auto r = table.Register("HubDeleteToken", HubDeleteToken, {"id"}); !r) return r;
  if (auto r = table.Register("HubDeleteTokenBatch", [](IDs ids) { return HubDeleteTokenBatch(ids); }, {"ids"}); !r) {
    return r;
  }
  if (auto r = table.Register(
          "HubListUsers",
          [](int page, int pageSize, std::string status) { return forPage(HubListUsers(page, pageSize, status)); },
          {"page", "pageSize", "status"});
      !r) {
    return r;
  }
  if (auto r = table.Register("HubSearchUsers", HubSearchUsers, {"keyword"}); !r) return r;
  if (auto r = table.Register("HubGetUser", HubGetUser, {"id"}); !r) return r;
  if (auto r = table.Register("HubUpdateUser", [](Json fields) { return HubUpdateUser(fields); }, {"fields"}); !r) {
    return r;
  }
  if (auto r = table.Register("HubSetUserStatus", HubSetUserStatus, {"id", "status"}); !r) return r;
  if (auto r = table.Register("HubSetUserQuota", HubSetUserQuota, {"id", "quota"}); !r) return r;
  if (auto r = registerHubReportBindings(table); !r) return r;
  return registerHubAuditBindings(table);
}

}  // namespace deck::app
