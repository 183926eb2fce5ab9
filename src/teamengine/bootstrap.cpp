// Making a started engine the program's own: its administrator from the
// sealed credentials (created on the first run), the admin login, the run
// options written once, and the raw requests these go through.
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "teamengine/internal.h"

namespace deck::teamengine {

namespace {

using Json = teamapi::Json;
using ClientPtr = std::shared_ptr<const hub::admin::Client>;
using namespace std::chrono_literals;

constexpr auto kLoopbackLimit = 90s;
constexpr size_t kMaxAnswer = size_t{4} << 20;
constexpr std::string_view kRetryHint = "稍后重试;若反复出现,在小队长页面打开引擎日志查看原因,或停止后重新启动引擎";
constexpr std::string_view kDiskHint = "检查磁盘空间与目录权限后重试";
constexpr std::string_view kNoSessionHint = "停止并重新启动引擎;若反复出现,重新安装引擎";

// The engine's answer frame.
struct envelope {
  bool Success = false;
  std::string Message;
  Json Data;  // null when absent
};

Result<envelope> decodeEnvelope(const Json& j) {
  if (!j.is_object()) return Fail(Errorf("cannot unmarshal %s into an envelope", std::string(j.type_name())));
  envelope e;
  if (auto it = j.find("success"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(Errorf("cannot unmarshal %s into envelope.success", std::string(it->type_name())));
    e.Success = it->get<bool>();
  }
  if (auto it = j.find("message"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(Errorf("cannot unmarshal %s into envelope.message", std::string(it->type_name())));
    e.Message = it->get<std::string>();
  }
  if (auto it = j.find("data"); it != j.end()) e.Data = *it;
  return e;
}

// Members of a decoded answer; a member of the wrong kind fails as a typed
// decoder would, an absent or null one keeps its zero value.
Result<bool> boolMember(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return false;
  if (!it->is_boolean()) return Fail(Errorf("cannot unmarshal %s into %s", std::string(it->type_name()), key));
  return it->get<bool>();
}
Result<int64_t> intMember(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return int64_t{0};
  if (!it->is_number_integer()) return Fail(Errorf("cannot unmarshal %s into %s", std::string(it->type_name()), key));
  return it->get<int64_t>();
}
Result<std::string> textMember(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Errorf("cannot unmarshal %s into %s", std::string(it->type_name()), key));
  return it->get<std::string>();
}
Result<void> wantObject(const Json& j) {
  if (j.is_null() || j.is_object()) return {};
  return Fail(Errorf("cannot unmarshal %s into an object", std::string(j.type_name())));
}

Result<void> decodeSetup(const Json& data, bool& status, bool& rootInit) {
  if (auto r = wantObject(data); !r) return r;
  if (data.is_null()) return {};
  auto s = boolMember(data, "status");
  if (!s) return Fail(s.error());
  auto ri = boolMember(data, "root_init");
  if (!ri) return Fail(ri.error());
  status = *s;
  rootInit = *ri;
  return {};
}

struct loginAnswer {
  int64_t id = 0;
  bool require2FA = false;
  std::string accessToken;
  int64_t expiresAt = 0;
  int64_t userID = 0;
};

Result<void> decodeLogin(const Json& data, loginAnswer& a) {
  if (auto r = wantObject(data); !r) return r;
  if (data.is_null()) return {};
  auto id = intMember(data, "id");
  if (!id) return Fail(id.error());
  auto twoFactor = boolMember(data, "require_2fa");
  if (!twoFactor) return Fail(twoFactor.error());
  auto token = textMember(data, "access_token");
  if (!token) return Fail(token.error());
  auto expires = intMember(data, "access_expires_at");
  if (!expires) return Fail(expires.error());
  if (auto it = data.find("user"); it != data.end()) {
    if (auto r = wantObject(*it); !r) return r;
    if (it->is_object()) {
      auto uid = intMember(*it, "id");
      if (!uid) return Fail(uid.error());
      a.userID = *uid;
    }
  }
  a.id = *id;
  a.require2FA = *twoFactor;
  a.accessToken = *token;
  a.expiresAt = *expires;
  return {};
}

// An answer the engine sent with an HTTP status: it was reached and said no.
bool engineRefused(const Error& err) {
  const auto* h = err.As<hub::admin::HubError>();
  return h && h->HTTPStatus != 0;
}

}  // namespace

std::string Manager::resetHint() const {
  return "如果换过电脑或 Windows 账号,或手动动过引擎文件,请先停止引擎,删除 " + dataDir_ +
         " 下的 engine.db 与 engine.json 后重新启动(会清空已发放的队员 key,队员需要重新领取)";
}

Result<Manager::RawResponse> Manager::rawJSON(const Context& ctx, std::string_view method, std::string_view path,
                                              const Json* body, std::string_view cookie,
                                              std::string_view authorization, int64_t userID, Json* out) {
  platform::http::ClientRequest req;
  req.method = std::string(method);
  req.url = BaseURL() + std::string(path);
  if (body) {
    json::MarshalOptions compact;
    compact.indent = "";
    req.body = json::Marshal(*body, compact);
    req.header.Set("Content-Type", "application/json");
  }
  req.header.Set("Accept", "application/json");
  if (!cookie.empty()) req.header.Set("Cookie", std::string(cookie));
  if (!authorization.empty()) req.header.Set("Authorization", std::string(authorization));
  if (userID > 0) req.header.Set("New-Api-User", std::to_string(userID));
  req.proxy = platform::http::Proxy{};
  req.cancel = ctx.token();
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kLoopbackLimit);
  if (auto left = ctx.Remaining(); left && *left < req.timeout) req.timeout = std::max(*left, 1ms);
  if (auto err = ctx.Err()) return Fail(*err);

  auto resp = platform::http::Client(loopback_).Do(req);
  if (!resp) return Fail(resp.error());
  RawResponse raw{(*resp)->status, (*resp)->header};
  auto data = (*resp)->ReadAll(kMaxAnswer);
  (*resp)->Close();
  if (!data) return Fail(data.error());
  if (raw.status < 200 || raw.status > 299) {
    std::string message;
    if (auto j = json::Unmarshal(*data)) {
      if (auto env = decodeEnvelope(*j)) message = env->Message;
    }
    return Fail(hub::admin::MakeHubError(raw.status, std::move(message)));
  }
  if (out) {
    auto j = json::Unmarshal(*data);
    if (!j) return Fail(Errorf("decode %s: %w", std::string(path), j.error()));
    *out = std::move(*j);
  }
  return raw;
}

Result<Manager::RawResponse> Manager::rawEnvelope(const Context& ctx, std::string_view method, std::string_view path,
                                                  const Json* body, std::string_view cookie,
                                                  std::string_view authorization, int64_t userID, Json* out) {
  Json whole;
  auto raw = rawJSON(ctx, method, path, body, cookie, authorization, userID, &whole);
  if (!raw) return raw;
  auto env = decodeEnvelope(whole);
  if (!env) return Fail(Errorf("decode %s: %w", std::string(path), env.error()));
  if (!env->Success) {
    return Fail(hub::admin::MakeHubError(raw->status, env->Message.empty() ? "request failed" : env->Message));
  }
  if (out && !env->Data.is_null()) *out = std::move(env->Data);
  return raw;
}

Result<credentials> Manager::loadOrInitCreds() {
  std::lock_guard auth(authMu_);
  auto loaded = creds_->load();
  if (!loaded) {
    const bool haveDB = Exists(dbPath_);
    if (loaded.error().Is(errCredentialsMissing())) {
      if (haveDB) return Fail(MakeUserError("找到了引擎数据库,但对应的凭据文件不见了", resetHint()));
    } else if (haveDB) {
      return Fail(MakeUserError("引擎凭据无法读取(" + loaded.error().message() + ")", resetHint(), loaded.error()));
    }
    auto fresh = newCredentials();
    if (!fresh) {
      return Fail(MakeUserError("生成引擎凭据失败:" + fresh.error().message(), std::string(kRetryHint), fresh.error()));
    }
    if (auto r = creds_->save(*fresh); !r) {
      return Fail(MakeUserError("保存引擎凭据失败:" + r.error().message(), std::string(kDiskHint), r.error()));
    }
    // A new administrator means a new engine generation for the team service.
    if (auto r = RotateInstanceID(); !r) {
      return Fail(MakeUserError("写入引擎代际标识失败:" + r.error().message(), std::string(kDiskHint), r.error()));
    }
    return fresh;
  }
  credentials c = std::move(*loaded);
  if (c.Username.empty()) c.Username = "captain";
  if (c.Password.empty() || c.SessionSecret.empty() || c.CryptoSecret.empty()) {
    return Fail(MakeUserError("引擎凭据文件不完整", resetHint()));
  }
  return c;
}

Result<void> Manager::saveCreds(const credentials& c) {
  if (auto r = creds_->save(c); !r) {
    return Fail(MakeUserError("保存引擎凭据失败:" + r.error().message(), std::string(kDiskHint), r.error()));
  }
  return {};
}

Result<ClientPtr> Manager::newAdminClient(const credentials& c) const {
  hub::admin::HTTPClient http{loopback_, std::chrono::duration_cast<std::chrono::milliseconds>(kLoopbackLimit)};
  auto client = hub::admin::New(BaseURL(), c.AccessToken, std::chrono::milliseconds(0), http, c.RootID);
  if (!client) {
    return Fail(MakeUserError("无法连接队伍引擎:" + client.error().message(), std::string(kRetryHint), client.error()));
  }
  return client;
}

Result<void> Manager::bootstrap(const Context& ctx, credentials c) {
  std::lock_guard auth(authMu_);
  Json setup;
  if (auto r = rawEnvelope(ctx, "GET", "/api/setup", nullptr, "", "", 0, &setup); !r) {
    return Fail(wrapCallErr("读取引擎初始化状态", r.error()));
  }
  bool status = false, rootInit = false;
  if (auto r = decodeSetup(setup, status, rootInit); !r) {
    return Fail(wrapCallErr("读取引擎初始化状态", Errorf("decode /api/setup data: %w", r.error())));
  }
  if (!status) {
    if (rootInit) return Fail(MakeUserError("引擎里已有管理员但没有完成初始化", resetHint()));
    const Json body{{"username", c.Username},
                    {"password", c.Password},
                    {"confirmPassword", c.Password},
                    {"SelfUseModeEnabled", true},
                    {"DemoSiteEnabled", false}};
    if (auto r = rawEnvelope(ctx, "POST", "/api/setup", &body, "", "", 0, nullptr); !r) {
      return Fail(wrapCallErr("初始化引擎管理员", r.error()));
    }
    c.RootID = 0;
    c.AccessToken.clear();
    c.OptionsApplied = 0;
    if (auto r = saveCreds(c); !r) return r;
  }

  ClientPtr client;
  if (!c.AccessToken.empty() && c.RootID > 0) {
    auto made = newAdminClient(c);
    if (!made) return Fail(made.error());
    if (auto self = (*made)->GetSelf(ctx); self) {
      client = *made;
    } else if (!engineRefused(self.error())) {
      return Fail(wrapCallErr("验证引擎登录态", self.error()));
    }
  }
  if (!client) {
    auto fresh = loginLocked(ctx, c);
    if (!fresh) return Fail(fresh.error());
    client = *fresh;
  }
  if (c.OptionsApplied <= 0) {
    if (auto r = applyEngineOptions(ctx, c); !r) return r;
    c.OptionsApplied = 1;
    if (auto r = saveCreds(c); !r) return r;
  }
  std::lock_guard lock(mu_);
  client_ = client;
  cred_ = std::make_unique<credentials>(c);
  rootID_ = c.RootID;
  return {};
}

Result<ClientPtr> Manager::loginLocked(const Context& ctx, credentials& c) {
  const Json body{{"username", c.Username}, {"password", c.Password}};
  Json data;
  auto resp = rawEnvelope(ctx, "POST", "/api/user/login", &body, "", "", 0, &data);
  if (!resp) {
    if (engineRefused(resp.error())) {
      return Fail(MakeUserError("引擎管理员登录失败(" + engineMessage(resp.error()) + ")", resetHint(), resp.error()));
    }
    return Fail(wrapCallErr("登录引擎", resp.error()));
  }
  loginAnswer answer;
  if (auto r = decodeLogin(data, answer); !r) {
    return Fail(wrapCallErr("登录引擎", Errorf("decode /api/user/login data: %w", r.error())));
  }
  const int64_t uid = answer.id > 0 ? answer.id : answer.userID;
  if (answer.require2FA || uid <= 0) return Fail(MakeUserError("引擎管理员账号状态异常,无法自动登录", resetHint()));

  const std::string bare(TrimSpace(answer.accessToken));
  if (!bare.empty()) {
    secrets_->add({bare, "Bearer " + bare}, true);
    c.RootID = uid;
    c.AccessToken = "Bearer " + bare;
    c.AccessExpiresAt = answer.expiresAt;
    if (auto r = saveCreds(c); !r) return Fail(r.error());
    return newAdminClient(c);
  }

  const std::string cookie = sessionCookieHeader(resp->header);
  if (cookie.empty()) return Fail(MakeUserError("引擎登录后没有返回会话", std::string(kNoSessionHint)));
  Json issued;
  if (auto r = rawEnvelope(ctx, "GET", "/api/user/token", nullptr, cookie, "", uid, &issued); !r) {
    return Fail(wrapCallErr("获取引擎管理令牌", r.error()));
  }
  if (!issued.is_null() && !issued.is_string()) {
    return Fail(wrapCallErr("获取引擎管理令牌", Errorf("decode /api/user/token data: %w",
                                                       Errorf("cannot unmarshal %s into a text",
                                                              std::string(issued.type_name())))));
  }
  const std::string adminToken(TrimSpace(issued.is_string() ? issued.get<std::string>() : std::string()));
  if (adminToken.empty()) return Fail(MakeUserError("引擎没有返回管理令牌", std::string(kNoSessionHint)));
  secrets_->add({adminToken}, true);
  c.RootID = uid;
  c.AccessToken = adminToken;
  c.AccessExpiresAt = 0;
  if (auto r = saveCreds(c); !r) return Fail(r.error());
  return newAdminClient(c);
}

Result<void> Manager::applyEngineOptions(const Context& ctx, const credentials& c) {
  static const std::pair<const char*, bool> kRunOptions[] = {{"RegisterEnabled", false},
                                                             {"PasswordRegisterEnabled", false},
                                                             {"SelfUseModeEnabled", true},
                                                             {"performance_setting.monitor_enabled", false}};
  for (const auto& [key, value] : kRunOptions) {
    const Json body{{"key", key}, {"value", value}};
    if (auto r = rawEnvelope(ctx, "PUT", "/api/option/", &body, "", c.AccessToken, c.RootID, nullptr); !r) {
      return Fail(wrapCallErr("写入引擎运行选项", r.error()));
    }
  }
  return {};
}

Result<ClientPtr> Manager::relogin(const Context& ctx, const ClientPtr& stale) {
  std::lock_guard auth(authMu_);
  credentials c;
  {
    std::lock_guard lock(mu_);
    if (!client_ || !cred_) return Fail(teamapi::ErrEngineNotReady());
    if (client_ != stale) return client_;
    c = *cred_;
  }
  auto fresh = loginLocked(ctx, c);
  if (!fresh) return Fail(fresh.error());
  std::lock_guard lock(mu_);
  if (client_ == stale) {
    client_ = *fresh;
    *cred_ = c;
    rootID_ = c.RootID;
  }
  return *fresh;
}

}  // namespace deck::teamengine
