// The channel, token and user operations, each one or two requests over the
// request path.
#include <cmath>

#include "base/fmt.h"
#include "hub/admin/admin.h"

namespace deck::hub::admin {

namespace {

template <class T>
using FromJSON = Result<T> (*)(const Json&);

Error decodeError(const Error& cause) { return Errorf("hub admin: decode data: %w", cause); }

template <class T>
Result<T> decodeOne(const Json& data, FromJSON<T> from) {
  auto v = from(data);
  if (!v) return Fail(decodeError(v.error()));
  return v;
}

template <class T>
Result<std::vector<T>> decodeList(const Json& data, FromJSON<T> from) {
  std::vector<T> out;
  if (data.is_null()) return out;
  if (!data.is_array()) {
    return Fail(decodeError(Errorf("cannot unmarshal %s into a list", std::string(data.type_name()))));
  }
  for (const auto& item : data) {
    auto v = from(item);
    if (!v) return Fail(decodeError(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

Result<int64_t> intMember(const Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return int64_t{0};
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float() && std::trunc(it->get<double>()) == it->get<double>()) {
    return static_cast<int64_t>(it->get<double>());
  }
  return Fail(decodeError(Errorf("cannot unmarshal %s into page.%s", std::string(it->type_name()), key)));
}

template <class T>
Result<Page<T>> decodePage(const Json& data, FromJSON<T> from) {
  Page<T> p;
  if (data.is_null()) return p;
  if (!data.is_object()) {
    return Fail(decodeError(Errorf("cannot unmarshal %s into a page", std::string(data.type_name()))));
  }
  auto items = decodeList<T>(data.contains("items") ? data["items"] : Json(), from);
  if (!items) return Fail(items.error());
  p.Items = std::move(*items);
  for (auto [key, field] : {std::pair{"page", &p.PageNo}, {"page_size", &p.PageSize}, {"total", &p.Total}}) {
    auto v = intMember(data, key);
    if (!v) return Fail(v.error());
    *field = *v;
  }
  return p;
}

Json idList(const std::vector<int64_t>& ids) {
  Json list = Json::array();
  for (int64_t id : ids) list.push_back(id);
  return list;
}

Query keywordQuery(std::string_view keyword) {
  Query q;
  if (!keyword.empty()) q["keyword"] = std::string(keyword);
  return q;
}

// A request whose reply carries nothing the caller needs.
Result<void> send(const Client& c, const Context& ctx, std::string_view method, std::string path,
                  const Json* body = nullptr, const Query* query = nullptr) {
  return c.requestFull(ctx, method, path, query, body, nullptr);
}

}  // namespace

// Channels.

Result<ChannelPage> Client::ListChannels(const Context& ctx, const ListOpts* opts) const {
  const Query q = pageQuery(opts);
  Json data;
  if (auto r = requestFull(ctx, "GET", "/api/channel/", &q, nullptr, &data); !r) return Fail(r.error());
  return decodePage<Channel>(data, ChannelFromJSON);
}

Result<std::vector<Channel>> Client::SearchChannels(const Context& ctx, std::string_view keyword) const {
  const Query q = keywordQuery(keyword);
  Json data;
  if (auto r = requestFull(ctx, "GET", "/api/channel/search", &q, nullptr, &data); !r) return Fail(r.error());
  return decodeList<Channel>(data, ChannelFromJSON);
}

Result<Channel> Client::GetChannel(const Context& ctx, int64_t id) const {
  Json data;
  if (auto r = requestFull(ctx, "GET", Sprintf("/api/channel/%d", id), nullptr, nullptr, &data); !r) {
    return Fail(r.error());
  }
  return decodeOne<Channel>(data, ChannelFromJSON);
}

Result<void> Client::AddChannel(const Context& ctx, const CreateChannelInput& input) const {
  const Json body{{"channel", input}};
  return send(*this, ctx, "POST", "/api/channel/", &body);
}

Result<void> Client::AddChannelSingle(const Context& ctx, const CreateChannelInput& input) const {
  const Json body{{"mode", "single"}, {"channel", input}};
  return send(*this, ctx, "POST", "/api/channel/", &body);
}

Result<void> Client::UpdateChannel(const Context& ctx, const Json& fields) const {
  return send(*this, ctx, "PUT", "/api/channel/", &fields);
}

Result<void> Client::DeleteChannel(const Context& ctx, int64_t id) const {
  return send(*this, ctx, "DELETE", Sprintf("/api/channel/%d", id));
}

Result<void> Client::DeleteChannelBatch(const Context& ctx, const std::vector<int64_t>& ids) const {
  const Json body{{"ids", idList(ids)}};
  return send(*this, ctx, "POST", "/api/channel/batch", &body);
}

Result<void> Client::TestChannel(const Context& ctx, int64_t id, std::string_view model) const {
  Query q;
  if (!model.empty()) q["model"] = std::string(model);
  return send(*this, ctx, "GET", Sprintf("/api/channel/test/%d", id), nullptr, &q);
}

Result<std::chrono::nanoseconds> Client::TestChannelLatency(const Context& ctx, int64_t id,
                                                            std::string_view model) const {
  Query q;
  if (!model.empty()) q["model"] = std::string(model);
  Json whole;
  if (auto r = requestFull(ctx, "GET", Sprintf("/api/channel/test/%d", id), &q, nullptr, nullptr, &whole); !r) {
    return Fail(r.error());
  }
  auto it = whole.find("time");
  if (it == whole.end() || it->is_null()) return std::chrono::nanoseconds{0};
  if (!it->is_number()) {
    return Fail(Errorf("hub admin: decode response: cannot unmarshal %s into time", std::string(it->type_name())));
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(it->get<double>() * 1e9));
}

Result<void> Client::CopyChannel(const Context& ctx, int64_t id) const {
  return send(*this, ctx, "POST", Sprintf("/api/channel/copy/%d", id));
}

Result<void> Client::BatchSetChannelTag(const Context& ctx, const std::vector<int64_t>& ids,
                                        std::string_view tag) const {
  const Json body{{"ids", idList(ids)}, {"tag", std::string(tag)}};
  return send(*this, ctx, "POST", "/api/channel/batch/tag", &body);
}

Result<void> Client::EnableChannelsByTag(const Context& ctx, std::string_view tag) const {
  const Json body{{"tag", std::string(tag)}};
  return send(*this, ctx, "POST", "/api/channel/tag/enabled", &body);
}

Result<void> Client::DisableChannelsByTag(const Context& ctx, std::string_view tag) const {
  const Json body{{"tag", std::string(tag)}};
  return send(*this, ctx, "POST", "/api/channel/tag/disabled", &body);
}

Result<void> Client::EditChannelTag(const Context& ctx, std::string_view tag, std::string_view newTag) const {
  const Json body{{"tag", std::string(tag)}, {"new_tag", std::string(newTag)}};
  return send(*this, ctx, "PUT", "/api/channel/tag", &body);
}

Result<std::vector<std::string>> Client::FetchChannelModels(const Context& ctx, int64_t id) const {
  Json data;
  if (auto r = requestFull(ctx, "GET", Sprintf("/api/channel/fetch_models/%d", id), nullptr, nullptr, &data); !r) {
    return Fail(r.error());
  }
  std::vector<std::string> out;
  if (data.is_null()) return out;
  if (!data.is_array()) return Fail(decodeError(Error("cannot unmarshal " + std::string(data.type_name()) + " into a list")));
  for (const auto& m : data) {
    if (!m.is_string()) return Fail(decodeError(Error("cannot unmarshal " + std::string(m.type_name()) + " into string")));
    out.push_back(m.get<std::string>());
  }
  return out;
}

Result<void> Client::FixChannelAbilities(const Context& ctx) const {
  return send(*this, ctx, "POST", "/api/channel/fix");
}

// Tokens.

Result<TokenPage> Client::ListTokens(const Context& ctx, const ListOpts* opts) const {
  const Query q = pageQuery(opts);
  Json data;
  if (auto r = requestFull(ctx, "GET", "/api/token/", &q, nullptr, &data); !r) return Fail(r.error());
  return decodePage<Token>(data, TokenFromJSON);
}

Result<std::vector<Token>> Client::SearchTokens(const Context& ctx, std::string_view keyword) const {
  const Query q = keywordQuery(keyword);
  Json data;
  if (auto r = requestFull(ctx, "GET", "/api/token/search", &q, nullptr, &data); !r) return Fail(r.error());
  return decodeList<Token>(data, TokenFromJSON);
}

Result<Token> Client::GetToken(const Context& ctx, int64_t id) const {
  Json data;
  if (auto r = requestFull(ctx, "GET", Sprintf("/api/token/%d", id), nullptr, nullptr, &data); !r) {
    return Fail(r.error());
  }
  return decodeOne<Token>(data, TokenFromJSON);
}

Result<void> Client::AddToken(const Context& ctx, const CreateTokenInput& input) const {
  return send(*this, ctx, "POST", "/api/token/", &input);
}

Result<void> Client::UpdateToken(const Context& ctx, const Json& fields) const {
  return send(*this, ctx, "PUT", "/api/token/", &fields);
}

Result<void> Client::DeleteToken(const Context& ctx, int64_t id) const {
  return send(*this, ctx, "DELETE", Sprintf("/api/token/%d", id));
}

Result<void> Client::DeleteTokenBatch(const Context& ctx, const std::vector<int64_t>& ids) const {
  const Json body{{"ids", idList(ids)}};
  return send(*this, ctx, "POST", "/api/token/batch", &body);
}

Result<std::string> Client::GetTokenKey(const Context& ctx, int64_t id) const {
  Json data;
  if (auto r = requestFull(ctx, "POST", Sprintf("/api/token/%d/key", id), nullptr, nullptr, &data); !r) {
    return Fail(r.error());
  }
  std::string key;
  if (data.is_object()) {
    auto it = data.find("key");
    if (it != data.end() && it->is_string()) key = it->get<std::string>();
  }
  if (key.empty()) return Fail(MakeHubError(0, "token key missing in response"));
  return key;
}

Result<void> Client::SetTokenStatus(const Context& ctx, int64_t id, int64_t status) const {
  const Query q{{"status_only", "true"}};
  const Json body{{"id", id}, {"status", status}};
  return send(*this, ctx, "PUT", "/api/token/", &body, &q);
}

Result<void> Client::UpdateTokenMerged(const Context& ctx, int64_t id, const Json& fields) const {
  Json current;
  if (auto r = requestFull(ctx, "GET", Sprintf("/api/token/%d", id), nullptr, nullptr, &current); !r) {
    return Fail(r.error());
  }
  if (!current.is_object() || current.empty()) return Fail(MakeHubError(0, Sprintf("token %d not found", id)));
  current.erase("key");
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) current[it.key()] = it.value();
  }
  current["id"] = id;
  return send(*this, ctx, "PUT", "/api/token/", &current);
}

// Users.

Result<UserPage> Client::ListUsers(const Context& ctx, const ListOpts* opts) const {
  const Query q = pageQuery(opts);
  Json data;
  if (auto r = requestFull(ctx, "GET", "/api/user/", &q, nullptr, &data); !r) return Fail(r.error());
  return decodePage<User>(data, UserFromJSON);
}

Result<std::vector<User>> Client::SearchUsers(const Context& ctx, std::string_view keyword) const {
  const Query q = keywordQuery(keyword);
  Json data;
  if (auto r = requestFull(ctx, "GET", "/api/user/search", &q, nullptr, &data); !r) return Fail(r.error());
  return decodeList<User>(data, UserFromJSON);
}

Result<User> Client::GetUser(const Context& ctx, int64_t id) const {
  Json data;
  if (auto r = requestFull(ctx, "GET", Sprintf("/api/user/%d", id), nullptr, nullptr, &data); !r) {
    return Fail(r.error());
  }
  return decodeOne<User>(data, UserFromJSON);
}

Result<User> Client::GetSelf(const Context& ctx) const {
  Json data;
  if (auto r = requestFull(ctx, "GET", "/api/user/self", nullptr, nullptr, &data); !r) return Fail(r.error());
  return decodeOne<User>(data, UserFromJSON);
}

Result<int64_t> userIDFromChanges(const Json& changes) {
  auto it = changes.is_object() ? changes.find("id") : changes.end();
  if (!changes.is_object() || it == changes.end()) {
    return Fail(Error("hub admin: update requires an \"id\" field"));
  }
  const Json& v = *it;
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > 0 && v.get<uint64_t>() <= uint64_t(INT64_MAX)) return v.get<int64_t>();
  } else if (v.is_number_integer()) {
    if (v.get<int64_t>() > 0) return v.get<int64_t>();
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d > 0 && d < 9.3e18) return static_cast<int64_t>(d);
  }
  // Shown as a value is printed: a text bare, anything else as JSON.
  std::string shown = v.is_string() ? v.get<std::string>() : v.is_null() ? "<nil>" : v.dump();
  return Fail(Errorf("hub admin: update has an unusable \"id\": %s", shown));
}

Result<void> Client::UpdateUser(const Context& ctx, const Json& changes) const {
  auto id = userIDFromChanges(changes);
  if (!id) return Fail(id.error());
  auto current = GetUser(ctx, *id);
  if (!current) return Fail(current.error());
  Json update = Json::object();
  update["id"] = current->ID;
  update["username"] = current->Username;
  update["display_name"] = current->DisplayName;
  update["group"] = current->Group;
  update["quota"] = current->Quota;
  update["remark"] = current->Remark;
  update["role"] = current->Role;
  update["status"] = current->Status;
  for (auto it = changes.begin(); it != changes.end(); ++it) update[it.key()] = it.value();
  return send(*this, ctx, "PUT", "/api/user/", &update);
}

Result<void> Client::SetUserStatus(const Context& ctx, int64_t id, int64_t status) const {
  return UpdateUser(ctx, Json{{"id", id}, {"status", status}});
}

Result<void> Client::SetUserQuota(const Context& ctx, int64_t id, int64_t quota) const {
  return UpdateUser(ctx, Json{{"id", id}, {"quota", quota}});
}

Result<void> Client::ManageUserQuota(const Context& ctx, int64_t id, std::string_view mode, int64_t value) const {
  if (id <= 0) return Fail(Error("hub admin: manage quota requires a positive user id"));
  if (mode == "add" || mode == "subtract") {
    if (value <= 0) return Fail(Error("hub admin: quota delta must be positive"));
  } else if (mode == "override") {
    if (value < 0) return Fail(Error("hub admin: override quota must not be negative"));
  } else {
    return Fail(Errorf("hub admin: unknown quota mode %q", mode));
  }
  const Json body{{"id", id}, {"action", "add_quota"}, {"mode", std::string(mode)}, {"value", value}};
  return send(*this, ctx, "POST", "/api/user/manage", &body);
}

}  // namespace deck::hub::admin
