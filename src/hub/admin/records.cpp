// The hub's channel, token and user records under the hub's own keys.
#include <cmath>
#include <limits>

#include "base/fmt.h"
#include "hub/admin/admin.h"

namespace deck::hub::admin {

namespace {

// Reads members the way a typed decoder does: null or absent keeps the
// default, a value of the wrong kind is the first error.
class Reader {
 public:
  Reader(const Json& j, std::string_view record) : j_(j), record_(record) {}

  void Int(std::string_view key, int64_t& out) {
    const Json* v = find(key);
    if (!v) return;
    if (v->is_number_integer()) {
      if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
        return wrong(key, *v, "int64");
      }
      out = v->get<int64_t>();
    } else if (v->is_number_float() && std::trunc(v->get<double>()) == v->get<double>()) {
      out = static_cast<int64_t>(v->get<double>());
    } else {
      wrong(key, *v, "int64");
    }
  }
  void Uint(std::string_view key, std::optional<uint64_t>& out) {
    const Json* v = find(key);
    if (!v) return;
    if (v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0)) {
      out = v->get<uint64_t>();
    } else {
      wrong(key, *v, "uint");
    }
  }
  void OptInt(std::string_view key, std::optional<int64_t>& out) {
    if (!find(key)) return;
    int64_t x = 0;
    Int(key, x);
    out = x;
  }
  void Float(std::string_view key, double& out) {
    const Json* v = find(key);
    if (!v) return;
    if (v->is_number()) {
      out = v->get<double>();
    } else {
      wrong(key, *v, "float64");
    }
  }
  void Str(std::string_view key, std::string& out) {
    const Json* v = find(key);
    if (!v) return;
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      wrong(key, *v, "string");
    }
  }
  void OptStr(std::string_view key, std::optional<std::string>& out) {
    if (!find(key)) return;
    std::string s;
    Str(key, s);
    out = std::move(s);
  }
  void Bool(std::string_view key, bool& out) {
    const Json* v = find(key);
    if (!v) return;
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      wrong(key, *v, "bool");
    }
  }

  Result<void> Done() const {
    if (!j_.is_object() && !j_.is_null()) {
      return Fail(Errorf("cannot unmarshal %s into %s", std::string(j_.type_name()), record_));
    }
    if (error_) return Fail(*error_);
    return {};
  }

 private:
  const Json* find(std::string_view key) const {
    if (!j_.is_object() || error_) return nullptr;
    auto it = j_.find(std::string(key));
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void wrong(std::string_view key, const Json& v, std::string_view want) {
    if (!error_) {
      error_ = Errorf("cannot unmarshal %s into %s.%s of type %s", std::string(v.type_name()), record_, key, want);
    }
  }

  const Json& j_;
  std::string record_;
  std::optional<Error> error_;
};

template <class T>
Json orNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

void to_json(Json& j, const Channel& c) {
  j = Json::object();
  j["id"] = c.ID;
  j["name"] = c.Name;
  j["type"] = c.Type;
  j["status"] = c.Status;
  j["group"] = c.Group;
  j["models"] = c.Models;
  j["weight"] = orNull(c.Weight);
  j["priority"] = orNull(c.Priority);
  j["base_url"] = orNull(c.BaseURL);
  j["balance"] = c.Balance;
  j["used_quota"] = c.UsedQuota;
  j["tag"] = orNull(c.Tag);
  j["remark"] = orNull(c.Remark);
  j["created_time"] = c.CreatedTime;
  j["test_time"] = c.TestTime;
  j["response_time"] = c.ResponseTime;
}

void to_json(Json& j, const Token& t) {
  j = Json::object();
  j["id"] = t.ID;
  j["user_id"] = t.UserID;
  j["key"] = t.Key;
  j["name"] = t.Name;
  j["status"] = t.Status;
  j["used_quota"] = t.UsedQuota;
  j["remain_quota"] = t.RemainQuota;
  j["unlimited_quota"] = t.UnlimitedQuota;
  j["expired_time"] = t.ExpiredTime;
  j["created_time"] = t.CreatedTime;
  j["accessed_time"] = t.AccessedTime;
  j["model_limits"] = t.ModelLimits;
  j["group"] = t.Group;
  j["model_limits_enabled"] = t.ModelLimitsEnabled;
  j["allow_ips"] = orNull(t.AllowIps);
}

void to_json(Json& j, const User& u) {
  j = Json::object();
  j["id"] = u.ID;
  j["username"] = u.Username;
  j["display_name"] = u.DisplayName;
  j["role"] = u.Role;
  j["status"] = u.Status;
  j["email"] = u.Email;
  j["group"] = u.Group;
  j["quota"] = u.Quota;
  j["used_quota"] = u.UsedQuota;
  j["request_count"] = u.RequestCount;
  j["aff_code"] = u.AffCode;
  j["inviter_id"] = u.InviterID;
  j["created_time"] = u.CreatedTime;
  if (!u.Remark.empty()) j["remark"] = u.Remark;
}

Result<Channel> ChannelFromJSON(const Json& j) {
  Channel c;
  Reader r(j, "Channel");
  r.Int("id", c.ID);
  r.Str("name", c.Name);
  r.Int("type", c.Type);
  r.Int("status", c.Status);
  r.Str("group", c.Group);
  r.Str("models", c.Models);
  r.Uint("weight", c.Weight);
  r.OptInt("priority", c.Priority);
  r.OptStr("base_url", c.BaseURL);
  r.Float("balance", c.Balance);
  r.Int("used_quota", c.UsedQuota);
  r.OptStr("tag", c.Tag);
  r.OptStr("remark", c.Remark);
  r.Int("created_time", c.CreatedTime);
  r.Int("test_time", c.TestTime);
  r.Int("response_time", c.ResponseTime);
  if (auto done = r.Done(); !done) return Fail(done.error());
  return c;
}

Result<Token> TokenFromJSON(const Json& j) {
  Token t;
  Reader r(j, "Token");
  r.Int("id", t.ID);
  r.Int("user_id", t.UserID);
  r.Str("key", t.Key);
  r.Str("name", t.Name);
  r.Int("status", t.Status);
  r.Int("used_quota", t.UsedQuota);
  r.Int("remain_quota", t.RemainQuota);
  r.Bool("unlimited_quota", t.UnlimitedQuota);
  r.Int("expired_time", t.ExpiredTime);
  r.Int("created_time", t.CreatedTime);
  r.Int("accessed_time", t.AccessedTime);
  r.Str("model_limits", t.ModelLimits);
  r.Str("group", t.Group);
  r.Bool("model_limits_enabled", t.ModelLimitsEnabled);
  r.OptStr("allow_ips", t.AllowIps);
  if (auto done = r.Done(); !done) return Fail(done.error());
  return t;
}

Result<User> UserFromJSON(const Json& j) {
  User u;
  Reader r(j, "User");
  r.Int("id", u.ID);
  r.Str("username", u.Username);
  r.Str("display_name", u.DisplayName);
  r.Int("role", u.Role);
  r.Int("status", u.Status);
  r.Str("email", u.Email);
  r.Str("group", u.Group);
  r.Int("quota", u.Quota);
  r.Int("used_quota", u.UsedQuota);
  r.Int("request_count", u.RequestCount);
  r.Str("aff_code", u.AffCode);
  r.Int("inviter_id", u.InviterID);
  r.Int("created_time", u.CreatedTime);
  r.Str("remark", u.Remark);
  if (auto done = r.Done(); !done) return Fail(done.error());
  return u;
}

}  // namespace deck::hub::admin
