#include "frp/manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "frp/deploy/sshkey.h"
#include "frp/frp_test_util.h"
#include "secretbox/secretbox.h"

namespace deck::frp {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using std::chrono::hours;

// The sealing key of these tests lives in a private folder, never the user's.
class PrivateKeys : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<testutil::TempDir>("frp-keys");
    ::setenv("XDG_DATA_HOME", dir_->path().c_str(), 1);
    ::setenv("HOME", dir_->path().c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<testutil::TempDir> dir_;
};
const auto* const kKeys = ::testing::AddGlobalTestEnvironment(new PrivateKeys);

const Time kNow = Time::FromUnix(1760000000);

using testing::modeOf;

std::string text(const std::string& path) {
  auto r = ReadFile(path);
  return r ? *r : "";
}

using testing::testOpen;
using testing::testSeal;

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_.Set(kNow); }

  Options opts(bool realSeal = false) {
    Options o;
    o.DataDir = dir() + "/edge";
    if (!realSeal) {
      o.Seal = testSeal;
      o.Open = testOpen;
    }
    o.Now = &clock_;
    return o;
  }
  std::string dir() const { return tmp_.path(); }
  std::string statePath() const { return dir() + "/edge/tunnel.json"; }

  static Config form(std::string host = "203.0.113.10") {
    Config c;
    c.Host = std::move(host);
    c.User = "root";
    c.AuthMethod = "password";
    c.Password = "vps-password-1";
    return c;
  }

  // The state the file holds, its secrets opened.
  Json secretsOnDisk() {
    auto doc = json::Unmarshal(text(statePath()));
    EXPECT_TRUE(doc.has_value());
    auto plain = testOpen((*doc)["sealed"].get<std::string>());
    EXPECT_TRUE(plain.has_value());
    return Json::parse(*plain);
  }

  // Writes a state straight into tunnel.json.
  void store(const state& st) { ASSERT_TRUE(saveState(statePath(), testSeal, st).has_value()); }

  FakeClock clock_;
  testutil::TempDir tmp_{"frp-manager"};
};

std::string fieldMsg(const Result<Config>& r, std::string* field = nullptr) {
  if (r) return "";
  if (field != nullptr) {
    const FieldError* f = r.error().As<FieldError>();
    *field = f ? f->Field : "";
  }
  return r.error().message();
}

TEST_F(ManagerTest, NothingStoredYet) {
  Manager m(opts());
  frp::Status s = m.Status();
  EXPECT_EQ(s.Purpose, "team_door");
  EXPECT_FALSE(s.Configured);
  EXPECT_FALSE(s.Deployed);
  EXPECT_FALSE(s.NeedsRedeploy);
  EXPECT_EQ(s.LastError, "");
  EXPECT_EQ(s.PublicURL, "");
  EXPECT_EQ(s.LogPath, dir() + "/edge/logs/frpc.log");
  EXPECT_FALSE(s.BinaryInstalled);
  EXPECT_EQ(s.Version, "");
  // Constructing and reading create nothing.
  EXPECT_FALSE(fs::exists(dir() + "/edge"));
}

TEST_F(ManagerTest, ABadFieldWritesNothing) {
  Manager m(opts());
  std::string field;
  auto r = m.SaveConfig(form("127.0.0.1"));
  EXPECT_EQ(fieldMsg(r, &field), "VPS 地址不能是本机或保留地址,请填写云服务器控制台里显示的公网 IP");
  EXPECT_EQ(field, "host");
  EXPECT_FALSE(fs::exists(dir() + "/edge"));
}

TEST_F(ManagerTest, SavesSettingsWithTheSecretsSealed) {
  Manager m(opts(/*realSeal=*/true));
  Config in = form(" 203.0.113.10 ");
  auto view = m.SaveConfig(in);
  ASSERT_TRUE(view.has_value()) << view.error().message();
  EXPECT_EQ(view->Host, "203.0.113.10");
  EXPECT_EQ(view->SSHPort, 22);
  EXPECT_EQ(view->AuthMethod, "password");
  EXPECT_TRUE(view->HasPassword);
  EXPECT_FALSE(view->HasPrivateKey);
  EXPECT_EQ(view->Password, "");

  EXPECT_EQ(modeOf(statePath()), 0600u);
  EXPECT_EQ(modeOf(dir() + "/edge"), 0700u);
  const std::string file = text(statePath());
  auto doc = json::Unmarshal(file);
  ASSERT_TRUE(doc.has_value());
  std::vector<std::string> keys;
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "config", "sealed"}));
  EXPECT_EQ((*doc)["version"], 1);
  EXPECT_TRUE(HasPrefix((*doc)["sealed"].get<std::string>(), "sbx1:"));
  EXPECT_EQ(file.find("vps-password-1"), std::string::npos);
  auto secrets = secretbox::Open((*doc)["sealed"].get<std::string>());
  ASSERT_TRUE(secrets.has_value());
  const std::string token = Json::parse(*secrets)["token"].get<std::string>();
  EXPECT_EQ(token.size(), 40u);
  EXPECT_TRUE(validToken(token));
  EXPECT_EQ(file.find(token), std::string::npos);
  EXPECT_EQ(Json::parse(*secrets)["password"], "vps-password-1");
  EXPECT_EQ((*doc)["config"].dump(),
            R"({"purpose":"team_door","host":"203.0.113.10","sshPort":22,"user":"root","authMethod":"password",)"
            R"("domain":"","email":""})");

  frp::Status s = m.Status();
  EXPECT_TRUE(s.Configured);
  EXPECT_EQ(s.PublicURL, "http://203.0.113.10");
  EXPECT_TRUE(s.Plaintext);

  // A second save without a password keeps it; the token stays.
  Config again = form("203.0.113.10");
  again.Password = "";
  auto second = m.SaveConfig(again);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->HasPassword);
  auto reopened = secretbox::Open(json::Unmarshal(text(statePath()))->at("sealed").get<std::string>());
  EXPECT_EQ(Json::parse(*reopened)["token"], token);

  // A fresh manager reads the same back.
  Manager read(opts(true));
  EXPECT_TRUE(read.GetConfig().HasPassword);
  EXPECT_TRUE(read.Status().Configured);
}

TEST_F(ManagerTest, AnEncryptedKeyWithoutPassphraseLeavesTheFileAlone) {
  Manager m(opts());
  ASSERT_TRUE(m.SaveConfig(form()).has_value());
  const std::string before = text(statePath());
  Options o = opts();
  o.CheckPrivateKey = [](std::string_view, std::string_view) -> Result<void> {
    return Fail(deploy::ErrPrivateKeyEncrypted());
  };
  Manager keyed(o);
  Config in = form();
  in.AuthMethod = "key";
  in.PrivateKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nlocked\n-----END OPENSSH PRIVATE KEY-----\n";
  std::string field;
  EXPECT_EQ(fieldMsg(keyed.SaveConfig(in), &field), "私钥无法读取:这是加密私钥,请同时填写私钥口令");
  EXPECT_EQ(field, "privateKey");
  // With a passphrase the same refusal means the key or passphrase is wrong.
  in.KeyPassphrase = "guess";
  EXPECT_EQ(fieldMsg(keyed.SaveConfig(in)),
            "私钥无法读取:请粘贴完整的 OpenSSH/PEM 私钥(以 -----BEGIN 开头),并确认口令正确");
  EXPECT_EQ(text(statePath()), before);
  EXPECT_TRUE(keyed.GetConfig().HasPassword);
}

TEST_F(ManagerTest, KeyAndPasswordSecretsMerge) {
  Options o = opts();
  std::vector<std::string> checked;
  o.CheckPrivateKey = [&](std::string_view key, std::string_view) -> Result<void> {
    checked.emplace_back(key);
    return {};
  };
  Manager m(o);
  Config key = form();
  key.AuthMethod = "key";
  key.Password = "";
  key.PrivateKey = "\n  -----BEGIN KEY-----\nabc\n-----END KEY-----  \n\n";
  key.KeyPassphrase = "pp";
  auto v = m.SaveConfig(key);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(checked, std::vector<std::string>{key.PrivateKey});  // the key as entered
  EXPECT_TRUE(v->HasPrivateKey);
  EXPECT_EQ(secretsOnDisk()["privateKey"], "-----BEGIN KEY-----\nabc\n-----END KEY-----\n");
  EXPECT_EQ(secretsOnDisk()["keyPassphrase"], "pp");

  // Empty key and passphrase keep both; a blank key is not checked.
  key.PrivateKey = "  \n";
  key.KeyPassphrase = "";
  ASSERT_TRUE(m.SaveConfig(key).has_value());
  EXPECT_EQ(checked.size(), 1u);
  EXPECT_EQ(secretsOnDisk()["privateKey"], "-----BEGIN KEY-----\nabc\n-----END KEY-----\n");
  EXPECT_EQ(secretsOnDisk()["keyPassphrase"], "pp");
  // A new passphrase alone replaces the stored one.
  key.KeyPassphrase = "pp2";
  ASSERT_TRUE(m.SaveConfig(key).has_value());
  EXPECT_EQ(secretsOnDisk()["keyPassphrase"], "pp2");
  // A new key with an empty passphrase drops the old passphrase.
  key.PrivateKey = "-----BEGIN KEY-----\nnew\n-----END KEY-----";
  key.KeyPassphrase = "";
  ASSERT_TRUE(m.SaveConfig(key).has_value());
  EXPECT_FALSE(secretsOnDisk().contains("keyPassphrase"));
  EXPECT_TRUE(m.Status().Configured);

  // To password with an empty password: the key goes, no password is left.
  Config pw = form();
  pw.Password = "";
  auto p = m.SaveConfig(pw);
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->HasPrivateKey);
  EXPECT_FALSE(p->HasPassword);
  EXPECT_FALSE(m.Status().Configured);
  EXPECT_FALSE(secretsOnDisk().contains("privateKey"));
}

TEST_F(ManagerTest, DomainSettingsAndTheirAddresses) {
  Manager m(opts());
  Config in = form();
  in.Domain = " Example.COM. ";
  in.Purpose = "local_gateway";
  in.DualHang = true;
  auto v = m.SaveConfig(in);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->Domain, "example.com");
  frp::Status s = m.Status();
  EXPECT_EQ(s.PublicURL, "https://example.com");
  EXPECT_EQ(s.GatewayURL, "https://example.com");
  EXPECT_FALSE(s.Plaintext);
  EXPECT_EQ(s.Purpose, "local_gateway");
  EXPECT_TRUE(s.DualHang);
  Json stored = json::Unmarshal(text(statePath()))->at("config");
  EXPECT_EQ(stored["domain"], "example.com");
  EXPECT_EQ(stored["purpose"], "local_gateway");
  EXPECT_EQ(stored["dualHang"], true);
}

TEST_F(ManagerTest, SecretsSealedForSomeoneElse) {
  {
    Manager m(opts());
    ASSERT_TRUE(m.SaveConfig(form()).has_value());
  }
  state st = loadState(statePath(), testOpen).st;
  st.hostKey = "SHA256:pin";
  st.deployed = deployedMark{"203.0.113.10", "", "", false, kNow, "", Time()};
  store(st);
  const std::string damaged = text(statePath());
  const std::string oldToken = st.sec.Token;

  Options o = opts();
  o.Open = [](std::string_view) -> Result<std::string> { return Fail("Key not valid for use in specified state."); };
  Manager m(o);
  frp::Status s = m.Status();
  EXPECT_EQ(s.LastError, "保存的 VPS 登录凭据无法在这台电脑/这个 Windows 用户下解密");
  EXPECT_EQ(s.LastErrorHint, "重新填写 VPS 口令或私钥并保存,然后重新部署一次");
  EXPECT_FALSE(s.Deployed);
  EXPECT_FALSE(s.NeedsRedeploy);
  Config view = m.GetConfig();
  EXPECT_EQ(view.Host, "203.0.113.10");
  EXPECT_EQ(view.User, "root");
  EXPECT_EQ(view.HostKeyFingerprint, "SHA256:pin");
  EXPECT_FALSE(view.HasPassword);
  EXPECT_FALSE(view.HasPrivateKey);

  auto saved = m.SaveConfig(form());
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(m.Status().LastError, "");
  EXPECT_EQ(m.Status().LastErrorHint, "");
  // The blob its owner could still open is kept aside, once.
  auto copies = atomicfile::CorruptBackups(statePath());
  ASSERT_TRUE(copies.has_value());
  ASSERT_EQ(copies->size(), 1u);
  EXPECT_EQ(text(copies->front()), damaged);
  EXPECT_NE(copies->front().find("tunnel.json.corrupt-"), std::string::npos);
  const std::string newToken = secretsOnDisk()["token"].get<std::string>();
  EXPECT_TRUE(validToken(newToken));
  EXPECT_NE(newToken, oldToken);
  ASSERT_TRUE(m.SaveConfig(form()).has_value());
  EXPECT_EQ(atomicfile::CorruptBackups(statePath())->size(), 1u);
}

TEST_F(ManagerTest, ADamagedFileIsReportedAndKeptAside) {
  fs::create_directories(dir() + "/edge");
  std::ofstream(statePath()) << "{\"version\": 1, \"config\": ";
  Manager m(opts());
  EXPECT_TRUE(HasPrefix(m.Status().LastError, "隧道配置文件损坏:parse tunnel.json: ")) << m.Status().LastError;
  EXPECT_EQ(m.Status().LastErrorHint, "重新填写 VPS 信息并保存即可覆盖");
  EXPECT_EQ(m.GetConfig().Host, "");

  // A member of the wrong type is damage too.
  std::ofstream(statePath(), std::ios::trunc) << R"({"version": 1, "config": {"host": 5}})";
  Manager typed(opts());
  EXPECT_TRUE(HasPrefix(typed.Status().LastError, "隧道配置文件损坏:")) << typed.Status().LastError;

  ASSERT_TRUE(typed.SaveConfig(form()).has_value());
  EXPECT_EQ(typed.Status().LastError, "");
  auto copies = atomicfile::CorruptBackups(statePath());
  ASSERT_EQ(copies->size(), 1u);
  EXPECT_EQ(text(copies->front()), R"({"version": 1, "config": {"host": 5}})");
}

TEST_F(ManagerTest, TheDeploymentMarkAndItsVerdict) {
  state st = defaultState();
  st.cfg = normalize(form());
  st.sec.Password = "pw";
  st.sec.Token = std::string(40, 'k');
  st.hostKey = "SHA256:pin";
  st.deployed = deployedMark{"203.0.113.10", "", "", false, kNow, "", Time()};
  store(st);
  {
    Manager m(opts());
    EXPECT_TRUE(m.Status().Deployed);
    EXPECT_FALSE(m.Status().NeedsRedeploy);
    EXPECT_TRUE(m.GetConfig().Deployed);
    st.cfg = normalize(form("vps.example.com"));
    st.deployed->host = "vps.example.com";
    store(st);
  }
  {
    Manager m(opts());
    EXPECT_TRUE(m.Status().Deployed);
    // Only the letter case of the host: the pin stays, the mark no longer matches.
    auto v = m.SaveConfig(form("VPS.example.com"));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->HostKeyFingerprint, "SHA256:pin");
    EXPECT_TRUE(v->NeedsRedeploy);
    EXPECT_FALSE(v->Deployed);
    // Another host drops the pin.
    auto moved = m.SaveConfig(form("198.51.100.7"));
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->HostKeyFingerprint, "");
  }
  // A stored token of 31 characters: redeploy; the next save renews it and drops the mark.
  st.cfg = normalize(form());
  st.deployed->host = "203.0.113.10";
  st.sec.Token = std::string(31, 'k');
  store(st);
  Manager m(opts());
  EXPECT_FALSE(m.Status().Deployed);
  EXPECT_TRUE(m.Status().NeedsRedeploy);
  ASSERT_TRUE(m.SaveConfig(form()).has_value());
  EXPECT_FALSE(m.Status().NeedsRedeploy);
  EXPECT_FALSE(m.Status().Deployed);
  EXPECT_FALSE(json::Unmarshal(text(statePath()))->contains("deployed"));
  EXPECT_EQ(secretsOnDisk()["token"].get<std::string>().size(), 40u);
  // A port change drops the pin too.
  st = loadState(statePath(), testOpen).st;
  st.hostKey = "SHA256:pin";
  store(st);
  Manager again(opts());
  Config port = form();
  port.SSHPort = 2222;
  EXPECT_EQ(again.SaveConfig(port)->HostKeyFingerprint, "");
}

TEST_F(ManagerTest, ControlChannelNotices) {
  const controlTLS tls = ensureControlTLS("203.0.113.10", kNow, controlTLS{}).tls;
  ASSERT_FALSE(tls.CACert.empty());
  state st = defaultState();
  st.cfg = normalize(form());
  st.sec.Password = "pw";
  st.sec.Token = std::string(40, 'k');
  st.tls = tls;
  st.deployed = deployedMark{"203.0.113.10", "", "", false, kNow, certFingerprint(tls.CACert), Time()};
  testutil::ScopedTZ tz("UTC");
  struct Case {
    std::string name;
    Time certNotAfter;
    std::string caFingerprint;
    bool verified;
    std::string notice;
  };
  const Time end = Time::FromUnix(1762560000);  // 2025-11-08T00:00:00Z
  const std::string fp = certFingerprint(tls.CACert);
  for (const auto& c : std::vector<Case>{
           {"no expiry recorded", Time(), fp, true, ""},
           {"31 days left", end, fp, true, ""},
           {"exactly 30 days left", end, fp, true,
            "隧道控制连接的证书将于 2025-11-08 到期;请在此之前点「重新部署」部署一次以续期"},
           {"expired", end, fp, true, "隧道控制连接的证书已于 2025-11-08 过期,隧道会连不上;点「重新部署」部署一次即可续期"},
           {"old deployment", end, "", false,
            "隧道控制连接还没有校验 VPS 的证书(旧版部署),有被冒充的风险;建议点「重新部署」部署一次,之后自动启用校验"},
           {"CA replaced", end, std::string(64, 'a'), false,
            "本机保存的隧道 CA 证书已更换或丢失,与 VPS 上的证书不配套,隧道会连不上;点「重新部署」部署一次即可恢复"},
       }) {
    st.deployed->certNotAfter = c.certNotAfter;
    st.deployed->caFingerprint = c.caFingerprint;
    store(st);
    if (c.name == "31 days left") clock_.Set(end - 31 * hours(24));
    if (c.name == "exactly 30 days left") clock_.Set(end - 30 * hours(24));
    if (c.name == "expired") clock_.Set(end + hours(1));
    Manager m(opts());
    frp::Status s = m.Status();
    EXPECT_EQ(s.ControlTLSVerified, c.verified) << c.name;
    EXPECT_EQ(s.ControlTLSNotice, c.notice) << c.name;
    EXPECT_EQ(s.ControlTLSNotAfter, c.verified && !c.certNotAfter.IsZero() ? "2025-11-08T00:00:00Z" : "") << c.name;
    EXPECT_EQ(s.Deployed, c.name != "CA replaced") << c.name;
  }
}

TEST_F(ManagerTest, PartialTLSMaterialIsDropped) {
  state st = defaultState();
  st.cfg = normalize(form());
  st.sec.Password = "pw";
  st.sec.Token = std::string(40, 'k');
  store(st);
  // A tls object whose private keys are not in the sealed part.
  Json doc = *json::Unmarshal(text(statePath()));
  Json tls = Json::object();
  tls["caCert"] = "CA";
  tls["serverCert"] = "SERVER";
  tls["serverName"] = "203.0.113.10";
  doc["tls"] = tls;
  std::ofstream(statePath(), std::ios::trunc) << doc.dump(2);
  EXPECT_EQ(loadState(statePath(), testOpen).st.tls, controlTLS{});
  Manager m(opts());
  EXPECT_EQ(m.Status().LastError, "");
  ASSERT_TRUE(m.SaveConfig(form()).has_value());
  EXPECT_FALSE(json::Unmarshal(text(statePath()))->contains("tls"));
}

TEST_F(ManagerTest, StateFileRoundTrip) {
  state st = defaultState();
  st.cfg = normalize(form());
  st.cfg.Domain = "example.com";
  st.cfg.DualHang = true;
  st.cfg.Purpose = "local_gateway";
  st.cfg.CloudInstanceID = "edge-1";
  st.cfg.Password.clear();  // never part of the stored settings
  st.sec = secretSet{std::string(40, 't'), "pw", "KEY\n", "pp"};
  st.hostKey = "SHA256:abc";
  st.deployed = deployedMark{"203.0.113.10", "example.com", "local_gateway", true, Time::FromUnix(1760000000, 5000),
                             "ff", Time::FromUnix(1800000000)};
  st.tls = controlTLS{"CA", "CAKEY", "SRV", "SRVKEY", "203.0.113.10"};
  store(st);
  const state read = loadState(statePath(), testOpen).st;
  EXPECT_EQ(read.cfg, st.cfg);
  EXPECT_EQ(read.sec, st.sec);
  EXPECT_EQ(read.hostKey, st.hostKey);
  EXPECT_EQ(read.deployed, st.deployed);
  EXPECT_EQ(read.tls, st.tls);
  Json doc = *json::Unmarshal(text(statePath()));
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "config", "hostKey", "deployed", "tls", "sealed"}));
  EXPECT_EQ(doc["deployed"].dump(),
            R"({"host":"203.0.113.10","domain":"example.com","purpose":"local_gateway","dualHang":true,)"
            R"("at":"2025-10-09T08:53:20.000005Z","caFingerprint":"ff","certNotAfter":"2027-01-15T08:00:00Z"})");
  EXPECT_EQ(doc["tls"].dump(), R"({"caCert":"CA","serverCert":"SRV","serverName":"203.0.113.10"})");
  EXPECT_EQ(testOpen(doc["sealed"].get<std::string>()).value(),
            R"({"token":")" + std::string(40, 't') +
                R"(","password":"pw","privateKey":"KEY\n","keyPassphrase":"pp","tlsCaKey":"CAKEY","tlsServerKey":"SRVKEY"})");
  // A mark without a recorded expiry writes the zero time.
  st.deployed->certNotAfter = Time();
  store(st);
  EXPECT_EQ(json::Unmarshal(text(statePath()))->at("deployed")["certNotAfter"], "0001-01-01T00:00:00Z");
}

TEST_F(ManagerTest, NoSaveWhileADeploymentRuns) {
  Options o = opts();
  Manager* self = nullptr;
  bool beginDeployment = false;
  o.CheckPrivateKey = [&](std::string_view, std::string_view) -> Result<void> {
    // A deployment starts while the key is being checked.
    if (beginDeployment) self->SetDeployingForTest(true);
    return {};
  };
  Manager m(o);
  self = &m;
  ASSERT_TRUE(m.SaveConfig(form()).has_value());
  const std::string before = text(statePath());

  m.SetDeployingForTest(true);
  EXPECT_EQ(fieldMsg(m.SaveConfig(form("198.51.100.7"))), "正在部署,不能修改配置。下一步:等部署结束后再保存");
  m.SetDeployingForTest(false);

  beginDeployment = true;
  Config key = form("198.51.100.7");
  key.AuthMethod = "key";
  key.PrivateKey = "-----BEGIN KEY-----\nk\n-----END KEY-----\n";
  auto r = m.SaveConfig(key);
  ASSERT_FALSE(r.has_value());
  const UserError* u = r.error().As<UserError>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Msg, "正在部署,不能修改配置");
  EXPECT_EQ(u->Hint, "等部署结束后再保存");
  EXPECT_EQ(text(statePath()), before);
  EXPECT_EQ(m.GetConfig().Host, "203.0.113.10");
}

TEST_F(ManagerTest, TokensAreUniformLettersAndDigits) {
  // Bytes 248 and above are skipped; the rest pick position byte mod 62.
  std::vector<unsigned char> feed = {248, 255, 0, 61, 62, 25, 26, 123};
  size_t at = 0;
  auto fake = [&](unsigned char* out, size_t n) -> Result<void> {
    for (size_t i = 0; i < n; ++i) out[i] = feed[at++ % feed.size()];
    return {};
  };
  auto token = newToken(fake);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->size(), 40u);
  EXPECT_EQ(token->substr(0, 6), "a9azA9");
  auto failing = [](unsigned char*, size_t) -> Result<void> { return Fail("entropy gone"); };
  EXPECT_FALSE(newToken(failing).has_value());

  Options o = opts();
  o.Random = failing;
  Manager m(o);
  auto r = m.SaveConfig(form());
  EXPECT_EQ(fieldMsg(r), "无法生成认证令牌:entropy gone。下一步:重试一次;仍失败请重启 Deck");
  EXPECT_FALSE(fs::exists(statePath()));
}

TEST_F(ManagerTest, TheClientProgramCountsOnlyAtThePinnedRelease) {
  Manager m(opts());
  fs::create_directories(dir() + "/edge/bin");
  std::ofstream(dir() + "/edge/bin/frpc") << "#!/bin/sh\n";
  EXPECT_FALSE(m.Status().BinaryInstalled);  // no marker
  std::ofstream(dir() + "/edge/bin/frpc.version") << "0.61.0\n";
  EXPECT_FALSE(m.Status().BinaryInstalled);
  std::ofstream(dir() + "/edge/bin/frpc.version", std::ios::trunc) << " 0.61.1\n";
  EXPECT_TRUE(m.Status().BinaryInstalled);
  EXPECT_EQ(m.Status().Version, "0.61.1");
  fs::remove(dir() + "/edge/bin/frpc");
  fs::create_directories(dir() + "/edge/bin/frpc");
  EXPECT_FALSE(m.Status().BinaryInstalled);  // a folder is no program
}

TEST_F(ManagerTest, WritesTheCAFile) {
  Manager m(opts());
  auto none = m.writeCAFile("");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "缺少隧道控制连接的 CA 证书。下一步:点「部署到 VPS」重新部署一次");
  auto path = m.writeCAFile("-----BEGIN CERTIFICATE-----\n");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, dir() + "/edge/frps-ca.crt");
  EXPECT_EQ(modeOf(*path), 0600u);
  EXPECT_EQ(modeOf(dir() + "/edge"), 0700u);
}

TEST(ResolveDataDir, MovesTheLegacyFolderOnce) {
  testutil::TempDir base("frp-resolve");
  const std::string b = base.path();
  EXPECT_EQ(ResolveDataDir(b), b + "/edge");
  EXPECT_FALSE(fs::exists(b + "/edge"));  // nothing is created

  fs::create_directories(b + "/team-tunnel");
  std::ofstream(b + "/team-tunnel/tunnel.json") << "{}";
  EXPECT_EQ(ResolveDataDir(b), b + "/edge");
  EXPECT_TRUE(fs::exists(b + "/edge/tunnel.json"));
  EXPECT_FALSE(fs::exists(b + "/team-tunnel"));

  // Both there: edge is used and the legacy folder stays as it is.
  fs::create_directories(b + "/team-tunnel");
  std::ofstream(b + "/team-tunnel/old") << "x";
  EXPECT_EQ(ResolveDataDir(b), b + "/edge");
  EXPECT_TRUE(fs::exists(b + "/team-tunnel/old"));
}

}  // namespace
}  // namespace deck::frp
