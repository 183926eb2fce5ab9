// Deploying the reseller's hub onto the user's own server over SSH: the
// host-key probe the user confirms first, the deployment with the wait for the
// hub, the saved reseller section and lane, and the one-click hint. The
// installation's database password prefix lives sealed in hub-deploy.json.
#include <cstdlib>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/delivery/register.h"
#include "appconfig/settings.h"
#include "applog/applog.h"
#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "datadir/datadir.h"
#include "secretbox/secretbox.h"

namespace deck::app {

namespace {

namespace deploy = hub::deploy;
using Json = nlohmann::ordered_json;

// Covers the host-key probe only; the deployment runs under kDeployLimit.
constexpr std::chrono::seconds kProbeLimit{20};
// One budget for all the remote work of a deployment: ApplyViaSSH and the wait for the hub share a
// single context, so a slow apply leaves less time for the wait.
constexpr std::chrono::minutes kDeployLimit{15};
constexpr std::string_view kEndUserRefusal = "白标模式下不能部署 Hub";
constexpr std::string_view kPrefixKey = "postgresPasswordPrefix";

// Held for the whole of ensureHubDeployPrefix, so two deployments starting together cannot each
// make a prefix and overwrite the other's file.
std::mutex& prefixMu() {
  static std::mutex mu;
  return mu;
}

// Accepts exactly the shape newPrefix makes: nine ASCII letters or digits, then "-". "abc123XYZ-"
// passes, "abc123XYZ" fails on its length and "abc-23XYZ-" on the inner "-".
bool prefixShaped(std::string_view p) {
  if (p.size() != 10 || p.back() != '-') return false;
  for (char c : p.substr(0, 9)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Nine letters and digits, each drawn without bias from the random source, and "-".
Result<std::string> newPrefix() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  while (out.size() < 9) {
    auto b = RandomBytes(16);
    if (!b) return Fail(b.error());
    for (unsigned char c : *b) {
      // The alphabet has 62 characters and 248 is 4 * 62, so bytes 248 to 255 are dropped; keeping
      // them would make the first eight letters come up more often. Byte 65 gives 65 % 62 = 3, the
      // letter "d". The size test is repeated here because one block of 16 bytes can hold more
      // than the nine characters wanted.
      if (c < 248 && out.size() < 9) out += kAlphabet[c % kAlphabet.size()];
    }
  }
  return out + "-";
}

// The stored prefix; nullopt when the file is missing or cannot be used.
std::optional<std::string> storedPrefix(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  // With exceptions switched off, bad JSON comes back as a discarded value, which the next test
  // turns into nullopt.
  Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains(kPrefixKey) || !j[kPrefixKey].is_string()) {
    return std::nullopt;
  }
  auto opened = secretbox::Open(j[kPrefixKey].get<std::string>());
  // The opened text must still have the right shape; otherwise the file counts as unusable and
  // ensureHubDeployPrefix makes a new prefix.
  if (!opened || !prefixShaped(*opened)) return std::nullopt;
  return *opened;
}

}  // namespace

// Sets the process-wide default prefix from the first source that has one: the value already in
// memory, the stored file, or a newly made prefix. Once it has succeeded, later calls return at
// the first test without touching the disk.
Result<void> ensureHubDeployPrefix() {
  std::lock_guard lock(prefixMu());
  if (!deploy::DefaultPostgresPasswordPrefix().empty()) return {};
  const std::string path = datadir::AppDataBaseDir() + "/" + std::string(kHubDeployFileName);
  if (auto p = storedPrefix(path)) {
    deploy::SetDefaultPostgresPasswordPrefix(*p);
    return {};
  }
  // A file that is there but unusable is kept aside before a new value replaces it.
  if (Exists(path)) {
    auto kept = atomicfile::BackupCorrupt(path, Now());
    applog::Printf("[hub-deploy] %s unusable, a new database password prefix is made%s", kHubDeployFileName,
                   kept ? " (the old file kept as " + *kept + ")" : std::string());
  }
  auto prefix = newPrefix();
  if (!prefix) return Fail(Errorf("hub deploy: database password prefix: %w", prefix.error()));
  auto sealed = secretbox::Seal(*prefix);
  if (!sealed) return Fail(Errorf("hub deploy: seal database password prefix: %w", sealed.error()));
  Json j = Json::object();
  j[std::string(kPrefixKey)] = *sealed;
  // The file is written before the default is set. If the write fails the default stays empty, so
  // no deployment uses a prefix that would be lost at the next start, and the next call tries
  // again.
  if (auto r = atomicfile::WriteFile(path, j.dump(2) + "\n", 0600); !r) return Fail(r.error());
  deploy::SetDefaultPostgresPasswordPrefix(*prefix);
  return {};
}

// 24 random bytes become 48 hex digits, so a token is 52 characters long with its "hub_" prefix.
Result<std::string> randomAdminToken() {
  auto b = RandomBytes(24);
  if (!b) return Fail(Errorf("admin token: %w", b.error()));
  return "hub_" + HexEncode(*b);
}

deploy::Verifier hubVerifier() {
  deploy::Verifier v;
  if (auto ms = Getenv("KAVRA_HUB_VERIFY_TIMEOUT_MS")) {
    char* end = nullptr;
    const long long n = std::strtoll(ms->c_str(), &end, 10);
    // The whole text must be a positive number. "500" sets 500 ms; "500ms", "0" and an empty value
    // leave the verifier's own timeout in place.
    if (end && *end == '\0' && n > 0) v.Timeout = std::chrono::milliseconds(n);
  }
  return v;
}

// Stores nothing. The fingerprint and type go back to the caller, and a later deployment takes its
// pinned key from its own request.
Result<HubSSHHostKey> HubProbeSSHHostKey(const std::string& host, int64_t port) {
  if (auto r = refuseInEndUser(kEndUserRefusal); !r) return Fail(r.error());
  auto k = deploy::ProbeHubSSHHostKey(ActiveAppContext().WithTimeout(kProbeLimit), host, static_cast<int>(port));
  if (!k) return Fail(k.error());
  return HubSSHHostKey{k->Fingerprint, k->Type};
}

Result<DeliveryStatus> HubDeployViaSSH(const HubSSHDeployRequest& req) {
  if (auto r = refuseInEndUser(kEndUserRefusal); !r) return Fail(r.error());
  const std::string slug(TrimSpace(req.TenantSlug));
  if (slug.empty()) return Fail(Error("TenantSlug 必填"));
  if (auto r = deploy::checkTenantSlug(slug); !r) return Fail(r.error());
  // A blank token is replaced by a generated one. It is handed to ApplyViaSSH, and the token in
  // the apply result is the one saved.
  std::string token(TrimSpace(req.AdminToken));
  if (token.empty()) {
    auto t = randomAdminToken();
    if (!t) return Fail(t.error());
    token = *t;
  }
  // Done before the server is contacted, so a failure here ends the call with nothing changed
  // there.
  if (auto r = ensureHubDeployPrefix(); !r) return Fail(r.error());

  std::optional<activity::Op> op;
  if (App* app = ActiveApp()) op.emplace(app->activityBus().Op("hub-ssh-deploy", "部署 Hub 到服务器", "Deploying the Hub over SSH"));
  // Closes the activity with the error's text and returns the same error. Every failure after the
  // activity is opened goes through here, so none leaves it running.
  auto failed = [&](const Error& e) {
    if (op) op->Error(e.message());
    return Fail(e);
  };
  const Context ctx = ActiveAppContext().WithTimeout(kDeployLimit);
  if (op) op->Progress("连接服务器，写入并启动 compose", "Connecting, writing and starting the compose file", 10, 3, 1);
  deploy::SSHApplyInputs in;
  in.Host = req.Host;
  in.Port = static_cast<int>(req.Port);
  in.User = req.User;
  in.Password = req.Password;
  in.PrivateKey = req.PrivateKey;
  in.Passphrase = req.Passphrase;
  in.PinnedHostKey = req.PinnedHostKey;
  in.PublicBaseURL = req.PublicBaseURL;
  in.TenantSlug = slug;
  in.AdminToken = token;
  in.DisplayName = req.DisplayName;
  in.ImageRef = req.ImageRef;
  in.Domain = req.Domain;
  auto applied = deploy::ApplyViaSSH(ctx, in);
  if (!applied) return failed(applied.error());

  if (op) op->Progress("等待 Hub 就绪", "Waiting for the Hub to answer", 60, 3, 2);
  auto [health, verifyErr] = hubVerifier().Verify(ctx, applied->HubURL);
  (void)verifyErr;  // its message is in the result

  if (op) op->Progress("写入本地配置", "Saving the connection", 90, 3, 3);
  const std::string name(TrimSpace(req.DisplayName));
  {
    // Held from load to save, so a change made by another holder of this lock in between is not
    // overwritten.
    std::lock_guard lock(appconfig::AppSettingsMu());
    auto s = appconfig::LoadAppSettings();
    if (!s) return failed(s.error());
    s->reseller.hubUrl = applied->HubURL;
    s->reseller.adminToken = applied->AdminToken;
    s->reseller.tenantSlug = applied->TenantSlug;
    s->reseller.displayName = name;
    // Clients are pointed at a hub only once it answers; the URL and the
    // (possibly generated) token are kept either way.
    if (health.Healthy) s->deliveryLane = appconfig::LaneHostedHub.String();
    if (auto r = appconfig::SaveAppSettings(&*s); !r) return failed(r.error());
  }
  // Tested only after the save, so the URL and token are already stored when this error says so.
  if (!health.Healthy) {
    return failed(Errorf("hub deployed at %s but not healthy: %s; its URL and admin token are saved, the delivery "
                         "lane is unchanged",
                         applied->HubURL, health.Message));
  }
  // Reached only with a healthy hub. The hook runs as a separate task that may outlive this call,
  // so it captures copies and not references to the local result.
  if (const SiteAfterHubSave& site = siteAfterResellerProvisionHook()) {
    if (App* app = ActiveApp()) {
      app->Go("site-after-hub-ssh", [site, url = applied->HubURL, slug = applied->TenantSlug, name](std::stop_token) {
        site(url, slug, name);
      });
    }
  }
  if (op) op->Done(health.Message, health.Message);
  return GetDeliveryStatus();
}

std::map<std::string, std::string> HubComposeOneClickHint(const std::string& tenantSlug) {
  std::string slug(TrimSpace(tenantSlug));
  // A slug that could not name a folder falls back like a blank one.
  if (!deploy::ValidTenantSlug(slug)) slug = "deck";
  const std::string dir = "/opt/kavra-gantry-" + slug;
  return {{"image", std::string(deploy::kDefaultHubImage)},
          {"note", "将 Deck 生成的 docker-compose.yml 放到该目录后执行 command"},
          {"command", deploy::ComposeOneClickCommand(dir)},
          {"dir", dir}};
}

// The first registration to fail ends the call with its error, and the names after it are not
// registered.
Result<void> RegisterHubSSHBindings(bind::BindingTable& table) {
  if (auto r = table.Register("HubProbeSSHHostKey",
                              [](const std::string& host, int64_t port) { return HubProbeSSHHostKey(host, port); });
      !r) {
    return r;
  }
  if (auto r = table.Register("HubDeployViaSSH", [](const HubSSHDeployRequest& req) { return HubDeployViaSSH(req); });
      !r) {
    return r;
  }
  return table.Register("HubComposeOneClickHint", [](const std::string& slug) { return HubComposeOneClickHint(slug); });
}

}  // namespace deck::app
