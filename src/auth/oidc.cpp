#include "auth/oidc.h"

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "auth/issuer.h"
#include "auth/web.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/http/server.h"
#include "platform/process/process.h"

#ifndef DECK_AUTH_CLIENT_ID
#define DECK_AUTH_CLIENT_ID "318092751406583214"
#endif

namespace deck::auth {

namespace http = platform::http;
using Json = nlohmann::ordered_json;

namespace {

constexpr int kFirstCallbackPort = 31416;

std::mutex g_browser_mu;
BrowserOpener g_browser;

// $BROWSER (its first entry) when set, else xdg-open; detached, so the
// browser outlives neither the sign-in nor the program's process group.
Result<void> openBrowserDefault(const std::string& url) {
  std::string prog;
  if (auto b = Getenv("BROWSER"); b && !TrimSpace(*b).empty()) {
    prog = std::string(TrimSpace(Split(*b, ":").front()));
  } else {
    prog = "xdg-open";
  }
  auto path = platform::process::LookPath(prog);
  if (!path) return Fail(path.error());
  platform::process::Command cmd;
  cmd.path = *path;
  cmd.args = {url};
  if (auto r = platform::process::StartDetached(cmd); !r) return Fail(r.error());
  return {};
}

Result<void> openBrowser(const std::string& url) {
  BrowserOpener fn;
  {
    std::lock_guard lock(g_browser_mu);
    fn = g_browser;
  }
  return fn ? fn(url) : openBrowserDefault(url);
}

// The first result offered wins; later offers are dropped without waiting.
class ResultQueue {
 public:
  struct Item {
    std::string code;
    std::optional<Error> err;
  };
  void Offer(Item item) {
    {
      std::lock_guard lock(mu_);
      if (item_) return;
      item_ = std::move(item);
    }
    cv_.notify_all();
  }
  // nullopt when ctx ended first.
  std::optional<Item> Wait(const Context& ctx) {
    std::unique_lock lock(mu_);
    auto ready = [this] { return item_.has_value(); };
    if (ctx.deadline()) {
      cv_.wait_until(lock, ctx.token(), *ctx.deadline(), ready);
    } else {
      cv_.wait(lock, ctx.token(), ready);
    }
    if (!item_) return std::nullopt;
    return item_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Item> item_;
};

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string page(std::string_view title, std::string_view colour, std::string_view heading,
                 const std::vector<std::string>& paragraphs) {
  std::string body;
  for (const auto& p : paragraphs) body += "<p>" + p + "</p>";
  return Sprintf(
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>%s</title><style>"
      "body{margin:0;background:#f8fafc;font-family:system-ui,sans-serif;display:flex;"
      "align-items:center;justify-content:center;min-height:100vh}"
      ".card{background:#fff;border-radius:12px;padding:32px 40px;box-shadow:0 4px 16px rgba(0,0,0,.08);"
      "text-align:center}h1{color:%s;font-size:22px}p{color:#64748b}</style></head>"
      "<body><div class=\"card\"><h1>%s</h1>%s</div></body></html>",
      title, colour, heading, body);
}

void writeHTML(http::ResponseWriter& w, const std::string& html) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(html);
}

// The browser reaches the listener by the redirect URI's name or by the
// loopback address; any other Host is a page of another site replaying the
// redirect through DNS rebinding.
bool callbackHostAllowed(std::string_view host, int port) {
  const std::string p = std::to_string(port);
  return host == "localhost:" + p || host == "127.0.0.1:" + p || host == "[::1]:" + p;
}

Result<Json> parseObject(std::string_view body) {
  auto v = json::Unmarshal(body);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(Errorf("json: cannot unmarshal %s into an object", v->type_name()));
  return std::move(*v);
}

Result<void> readString(const Json& j, std::string_view key, std::string& out) {
  auto it = j.find(std::string(key));
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(Errorf("json: field %s: want string", key));
  out = it->get<std::string>();
  return {};
}

Result<TokenResponse> parseTokenResponse(std::string_view body) {
  auto j = parseObject(body);
  if (!j) return Fail(j.error());
  TokenResponse t;
  for (auto [key, field] : {std::pair{"access_token", &t.AccessToken}, std::pair{"token_type", &t.TokenType},
                            std::pair{"refresh_token", &t.RefreshToken}, std::pair{"id_token", &t.IDToken},
                            std::pair{"scope", &t.Scope}}) {
    if (auto r = readString(*j, key, *field); !r) return Fail(r.error());
  }
  if (auto it = j->find("expires_in"); it != j->end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail(Error("json: field expires_in: want integer"));
    t.ExpiresIn = it->get<int64_t>();
  }
  return t;
}

Result<oidcEndpoints> parseDiscovery(std::string_view body) {
  auto j = parseObject(body);
  if (!j) return Fail(j.error());
  oidcEndpoints ep;
  if (auto r = readString(*j, "authorization_endpoint", ep.authorization); !r) return Fail(r.error());
  if (auto r = readString(*j, "token_endpoint", ep.token); !r) return Fail(r.error());
  if (auto r = readString(*j, "userinfo_endpoint", ep.userinfo); !r) return Fail(r.error());
  return ep;
}

}  // namespace

const Error& ErrLoginCancelled() {
  static const Error& e = *new Error("login cancelled");
  return e;
}
const Error& ErrLoginTimedOut() {
  static const Error& e = *new Error("login timed out");
  return e;
}

std::string DefaultClientID() { return DECK_AUTH_CLIENT_ID; }

std::vector<int> callbackPorts() {
  int first = kFirstCallbackPort;
  if (auto v = Getenv("KAVRA_AUTH_CALLBACK_PORT")) {
    try {
      int p = std::stoi(std::string(TrimSpace(*v)));
      if (p > 0 && p <= 65532) first = p;
    } catch (...) {
    }
  }
  return {first, first + 1, first + 2, first + 3};
}

Config DefaultConfig() {
  return Config{
      .Issuer = DefaultIssuer(),
      .ClientID = DefaultClientID(),
      .RedirectURI = Sprintf("http://localhost:%d%s", callbackPorts().front(), kCallbackPath),
      .Scopes = {"openid", "profile", "email", "offline_access"},
  };
}

BrowserOpener SetBrowserOpenerForTest(BrowserOpener fn) {
  std::lock_guard lock(g_browser_mu);
  return std::exchange(g_browser, std::move(fn));
}

void to_json(Json& j, const UserInfo& u) {
  j = Json{{"sub", u.Sub}, {"name", u.Name}, {"email", u.Email}, {"picture", u.Picture}};
}

void from_json(const Json& j, UserInfo& u) {
  auto str = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  u = UserInfo{str("sub"), str("name"), str("email"), str("picture")};
}

Result<std::string> generateCodeVerifier() {
  auto b = RandomBytes(32);
  if (!b) return Fail(Errorf("generate random bytes: %w", b.error()));
  return RawURLEncoding.Encode(*b);
}

Result<std::string> generateState() {
  auto b = RandomBytes(16);
  if (!b) return Fail(Errorf("generate state: %w", b.error()));
  return RawURLEncoding.Encode(*b);
}

std::string generateCodeChallenge(std::string_view verifier) {
  Sha256Digest d = Sha256(verifier);
  return RawURLEncoding.Encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string formEncode(std::vector<std::pair<std::string, std::string>> kv) {
  std::sort(kv.begin(), kv.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : kv) {
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

Result<void> requireSecureBase(std::string_view base) {
  auto u = ParseURL(base);
  if (!u) return Fail(Errorf("invalid base URL %q: %w", base, u.error()));
  std::string scheme = ToLowerASCII(u->scheme);
  if (scheme == "https") return {};
  if (scheme == "http") {
    std::string host = u->Hostname();
    if (host == "localhost" || host == "127.0.0.1" || host == "::1") return {};
    return Fail(Errorf("refusing cleartext http base URL %q (https required)", base));
  }
  return Fail(Errorf("unsupported base URL scheme in %q (https required)", base));
}

std::string oauthErrorMessage(std::string_view body) {
  auto j = json::Unmarshal(body);
  if (!j || !j->is_object()) return "";
  for (const char* key : {"error_description", "error", "message"}) {
    auto it = j->find(key);
    if (it != j->end() && it->is_string() && !TrimSpace(it->get<std::string>()).empty()) {
      return it->get<std::string>();
    }
  }
  return "";
}

std::string oauthErrorDetail(std::string_view body) {
  if (std::string m = oauthErrorMessage(body); !m.empty()) return ": " + m;
  std::string_view t = TrimSpace(body);
  if (t.empty()) return "";
  std::string collapsed = Join(Fields(t), " ");
  if (collapsed.size() > 200) collapsed = collapsed.substr(0, 200) + "…";
  return ": " + collapsed;
}

Error ctxLoginError(const Context& ctx) {
  if (ctx.deadline() && Context::Clock::now() >= *ctx.deadline() && !ctx.token().stop_requested()) {
    return ErrLoginTimedOut();
  }
  return ErrLoginCancelled();
}

Result<oidcEndpoints> discoverEndpoints(const Context& parent, std::string_view issuer) {
  std::string base(TrimRight(issuer, "/"));
  if (auto r = requireSecureBase(base); !r) return Fail(Errorf("OIDC issuer: %w", r.error()));
  Context ctx = parent.WithTimeout(std::chrono::seconds(10));
  http::ClientRequest req;
  req.url = base + "/.well-known/openid-configuration";
  req.header.Set("Accept", "application/json");
  auto got = roundTrip(ctx, std::move(req), kUnlimitedBody);
  if (!got) {
    return Fail(describe(got.error(), "build discovery request: %w", "无法连接认证服务器（OIDC discovery）: %w",
                         "read discovery response: %w"));
  }
  if (got->status != 200) {
    return Fail(Errorf("OIDC discovery 失败（HTTP %d）%s", got->status, oauthErrorDetail(got->body)));
  }
  auto ep = parseDiscovery(got->body);
  if (!ep) return Fail(Errorf("parse discovery document: %w", ep.error()));
  if (ep->authorization.empty() || ep->token.empty()) {
    return Fail(Error("OIDC discovery document missing authorization_endpoint or token_endpoint"));
  }
  // A discovery document may not send the browser, the code or the tokens
  // anywhere in clear text.
  for (const std::string* u : {&ep->authorization, &ep->token, &ep->userinfo}) {
    if (u->empty()) continue;
    if (auto r = requireSecureBase(*u); !r) return Fail(Errorf("OIDC discovery: %w", r.error()));
  }
  return ep;
}

std::string redirectForPort(std::string_view redirectURI, int port) {
  auto u = ParseURL(redirectURI);
  if (!u) return std::string(redirectURI);
  std::string current = u->Port();
  if (current.empty() || current == std::to_string(port)) return std::string(redirectURI);
  // Only the authority changes; everything around it stays as written.
  std::string text(redirectURI);
  size_t at = text.find(u->host);
  if (at == std::string::npos) return text;
  text.replace(at, u->host.size(), JoinHostPort(u->Hostname(), std::to_string(port)));
  return text;
}

Result<UserInfo> fetchUserInfo(const Context& ctx, const std::string& url, const std::string& accessToken) {
  if (accessToken.empty()) return Fail(Error("userinfo: empty access_token"));
  http::ClientRequest req;
  req.url = url;
  req.header.Set("Authorization", "Bearer " + accessToken);
  req.header.Set("Accept", "application/json");
  auto got = roundTrip(ctx, std::move(req), kUnlimitedBody);
  if (!got) {
    return Fail(describe(got.error(), "userinfo: build request: %w", "userinfo: request: %w", "userinfo: read body: %w"));
  }
  if (got->status != 200) return Fail(Errorf("userinfo: HTTP %d%s", got->status, oauthErrorDetail(got->body)));
  auto j = parseObject(got->body);
  if (!j) return Fail(Errorf("userinfo: parse: %w", j.error()));
  UserInfo u;
  for (auto [key, field] : {std::pair{"sub", &u.Sub}, std::pair{"name", &u.Name}, std::pair{"email", &u.Email},
                            std::pair{"picture", &u.Picture}}) {
    if (auto r = readString(*j, key, *field); !r) return Fail(Errorf("userinfo: parse: %w", r.error()));
  }
  return u;
}

Result<TokenResponse> exchangeCode(const Context& ctx, const oidcEndpoints& ep, const std::string& code,
                                   const std::string& verifier, const Config& cfg) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = ep.token;
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = formEncode({{"client_id", cfg.ClientID},
                         {"code", code},
                         {"code_verifier", verifier},
                         {"grant_type", "authorization_code"},
                         {"redirect_uri", cfg.RedirectURI}});
  auto got = roundTrip(ctx, std::move(req), kUnlimitedBody);
  if (!got) {
    return Fail(describe(got.error(), "build token request: %w", "无法连接认证服务器: %w", "read token response: %w"));
  }
  if (got->status != 200) return Fail(Errorf("登录失败（HTTP %d）%s", got->status, oauthErrorDetail(got->body)));
  auto tok = parseTokenResponse(got->body);
  if (!tok) return Fail(Errorf("parse token response: %w", tok.error()));
  if (!ep.userinfo.empty()) {
    if (auto u = fetchUserInfo(ctx, ep.userinfo, tok->AccessToken)) tok->User = *u;
  }
  return tok;
}

Result<TokenResponse> RefreshAccessToken(const Context& ctx, const std::string& refreshToken, const Config& cfg) {
  auto ep = discoverEndpoints(ctx, cfg.Issuer);
  if (!ep) return Fail(ep.error());
  http::ClientRequest req;
  req.method = "POST";
  req.url = ep->token;
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = formEncode(
      {{"client_id", cfg.ClientID}, {"grant_type", "refresh_token"}, {"refresh_token", refreshToken}});
  auto got = roundTrip(ctx, std::move(req), kUnlimitedBody);
  if (!got) {
    return Fail(describe(got.error(), "build refresh request: %w", "refresh token: %w", "read refresh response: %w"));
  }
  if (got->status != 200) {
    return Fail(Error(Sprintf("token refresh failed (HTTP %d): %s", got->status, got->body),
                      Error::Typed(RefreshRefusal{got->status, got->body})));
  }
  auto tok = parseTokenResponse(got->body);
  if (!tok) return Fail(Errorf("parse refresh response: %w", tok.error()));
  return tok;
}

bool IsDefiniteRefusal(const Error& err) {
  const RefreshRefusal* r = err.As<RefreshRefusal>();
  if (!r) return false;
  if (r->status == 400 || r->status == 401) return true;
  return oauthErrorCode(r->body) == "invalid_grant";
}

std::string oauthErrorCode(std::string_view body) {
  auto j = json::Unmarshal(body);
  if (!j || !j->is_object()) return "";
  auto it = j->find("error");
  return it != j->end() && it->is_string() ? it->get<std::string>() : "";
}

namespace {

// One attempt's listeners and what the callback handler checks against.
struct Attempt {
  std::string state;
  int port = 0;
  ResultQueue results;
  std::vector<std::unique_ptr<http::Server>> servers;

  void shutdown() {
    for (auto& s : servers) {
      if (auto r = s->Shutdown(std::chrono::seconds(2)); !r) (void)s->Shutdown(std::chrono::milliseconds(0));
    }
    servers.clear();
  }
};

void handleCallback(Attempt& a, http::Request& req, http::ResponseWriter& w) {
  if (!callbackHostAllowed(req.host, a.port)) {
    http::WriteError(w, "Bad Host", 400);
    return;
  }
  if (req.Query("state") != a.state) {
    a.results.Offer({{}, Error("state mismatch: possible CSRF attack")});
    http::WriteError(w, "State mismatch", 400);
    return;
  }
  if (std::string e = req.Query("error"); !e.empty()) {
    std::string desc = req.Query("error_description");
    a.results.Offer({{}, Errorf("authorization error: %s — %s", e, desc)});
    writeHTML(w, page("Login Failed", "#dc2626", "&#10007; Login Failed",
                      {htmlEscape(e) + ": " + htmlEscape(desc), "Please close this page and try again."}));
    return;
  }
  if (std::string code = req.Query("code"); !code.empty()) {
    writeHTML(w, page("Login", "#16a34a", "&#10003; Login Successful",
                      {"You may close this page and return to Kavra Deck."}));
    a.results.Offer({code, std::nullopt});
    return;
  }
  a.results.Offer({{}, Error("no authorization code in callback")});
  http::WriteError(w, "Missing code", 400);
}

// Listens on the first free callback port: 127.0.0.1, and [::1] as well
// when this machine has it, since "localhost" may name either.
Result<int> listenCallback(const std::shared_ptr<Attempt>& a) {
  std::optional<Error> first;
  http::ServeMux mux;
  std::weak_ptr<Attempt> weak = a;
  (void)mux.Handle(std::string(kCallbackPath), [weak](http::Request& req, http::ResponseWriter& w) {
    if (auto at = weak.lock()) handleCallback(*at, req, w);
  });
  for (int port : callbackPorts()) {
    http::ServerOptions opts;
    opts.host = "127.0.0.1";
    opts.port = port;
    opts.handler = mux;
    opts.io_threads = 1;
    opts.read_header_timeout = std::chrono::seconds(10);
    opts.error_log = [](std::string_view) {};
    auto v4 = std::make_unique<http::Server>(opts);
    if (auto r = v4->Listen(); !r) {
      if (!first) first = r.error();
      continue;
    }
    a->port = port;
    a->servers.push_back(std::move(v4));
    opts.host = "::1";
    auto v6 = std::make_unique<http::Server>(opts);
    if (v6->Listen()) a->servers.push_back(std::move(v6));
    return port;
  }
  return Fail(*first);
}

}  // namespace

Result<TokenResponse> LoginWithPKCEOpts(const Context& ctx, const Config& cfg, const OnURL& onURL,
                                        const OnPortFallback& onPortFallback) {
  if (cfg.ClientID.empty()) return Fail(Error("auth client_id not configured — please set it in Settings"));
  auto verifier = generateCodeVerifier();
  if (!verifier) return Fail(verifier.error());
  std::string challenge = generateCodeChallenge(*verifier);
  auto state = generateState();
  if (!state) return Fail(state.error());
  auto ep = discoverEndpoints(ctx, cfg.Issuer);
  if (!ep) return Fail(ep.error());

  auto attempt = std::make_shared<Attempt>();
  attempt->state = *state;
  const int preferred = callbackPorts().front();
  auto port = listenCallback(attempt);
  if (!port) return Fail(Errorf("登录回调端口 %d 被占用，请关闭占用该端口的程序后重试: %w", preferred, port.error()));
  struct Closer {
    Attempt& a;
    ~Closer() { a.shutdown(); }
  } closer{*attempt};

  Config adjusted = cfg;
  adjusted.RedirectURI = redirectForPort(cfg.RedirectURI, *port);
  if (onPortFallback && *port != preferred) onPortFallback(preferred, *port);

  std::string url = ep->authorization + "?" +
                    formEncode({{"client_id", cfg.ClientID},
                                {"code_challenge", challenge},
                                {"code_challenge_method", "S256"},
                                {"redirect_uri", adjusted.RedirectURI},
                                {"response_type", "code"},
                                {"scope", Join(cfg.Scopes, " ")},
                                {"state", *state}});

  for (auto& s : attempt->servers) {
    if (auto r = s->Serve(); !r) attempt->results.Offer({{}, Errorf("callback server: %w", r.error())});
  }

  if (onURL) onURL(url);
  if (auto r = openBrowser(url); !r && !onURL) return Fail(Errorf("open browser: %w", r.error()));

  auto result = attempt->results.Wait(ctx);
  if (!result) return Fail(ctxLoginError(ctx));
  if (result->err) return Fail(*result->err);
  auto tok = exchangeCode(ctx, *ep, result->code, *verifier, adjusted);
  if (!tok && ctx.Done()) return Fail(ctxLoginError(ctx));
  return tok;
}

}  // namespace deck::auth
