#include "frp/state.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "frp/jsonread.h"

namespace deck::frp {

using Json = nlohmann::ordered_json;

namespace {

// A member of the wrong type makes the whole file unreadable, as any other
// damage does.
std::string str(const Json& obj, std::string_view key) {
  std::string out;
  jsonread::String(obj, key, out);
  return out;
}

bool flag(const Json& obj, std::string_view key) {
  bool out = false;
  jsonread::Bool(obj, key, out);
  return out;
}

[[noreturn]] void badMember(std::string_view key, std::string_view want) {
  throw std::runtime_error("json: " + std::string(key) + " is not " + std::string(want));
}

Time timeMember(const Json& obj, std::string_view key) {
  const std::string text = str(obj, key);
  if (text.empty()) return Time();
  auto t = ParseRFC3339(text);
  if (!t) badMember(key, "an RFC 3339 time");
  return *t;
}

const Json* object(const Json& obj, std::string_view key) {
  const Json* v = json::MemberValue(obj, key);
  if (v != nullptr && !v->is_object()) badMember(key, "an object");
  return v;
}

Json configJSON(const Config& c) {
  Json j = Json::object();
  if (!c.Purpose.empty()) j["purpose"] = c.Purpose;
  if (c.DualHang) j["dualHang"] = true;
  j["host"] = c.Host;
  j["sshPort"] = c.SSHPort;
  j["user"] = c.User;
  j["authMethod"] = c.AuthMethod;
  j["domain"] = c.Domain;
  j["email"] = c.Email;
  if (!c.CloudInstanceID.empty()) j["cloudInstanceId"] = c.CloudInstanceID;
  return j;
}

Json markJSON(const deployedMark& m) {
  Json j = Json::object();
  j["host"] = m.host;
  j["domain"] = m.domain;
  if (!m.purpose.empty()) j["purpose"] = m.purpose;
  if (m.dualHang) j["dualHang"] = true;
  j["at"] = FormatRFC3339Nano(m.at.UTC());
  if (!m.caFingerprint.empty()) j["caFingerprint"] = m.caFingerprint;
  j["certNotAfter"] = FormatRFC3339Nano(m.certNotAfter.UTC());
  return j;
}

deployedMark markFrom(const Json& j) {
  deployedMark m;
  m.host = str(j, "host");
  m.domain = str(j, "domain");
  m.purpose = str(j, "purpose");
  m.dualHang = flag(j, "dualHang");
  m.at = timeMember(j, "at");
  m.caFingerprint = str(j, "caFingerprint");
  m.certNotAfter = timeMember(j, "certNotAfter");
  return m;
}

// What the file keeps besides the secrets.
struct persisted {
  state st;  // settings, pin, mark
  std::string sealed;
  std::string caCert, serverCert, serverName;
  bool hasTLS = false;
};

persisted parsePersisted(const Json& doc) {
  if (!doc.is_object()) throw std::runtime_error("json: tunnel.json is not an object");
  persisted p;
  p.st = defaultState();
  if (const Json* cfg = object(doc, "config")) p.st.cfg = fromPersisted(*cfg);
  p.st.hostKey = str(doc, "hostKey");
  if (const Json* mark = object(doc, "deployed")) p.st.deployed = markFrom(*mark);
  if (const Json* tls = object(doc, "tls")) {
    p.hasTLS = true;
    p.caCert = str(*tls, "caCert");
    p.serverCert = str(*tls, "serverCert");
    p.serverName = str(*tls, "serverName");
  }
  p.sealed = str(doc, "sealed");
  return p;
}

}  // namespace

const Error& ErrSealedUnreadable() {
  static const Error& e = *new Error("sealed secrets unreadable");
  return e;
}

state defaultState() {
  state st;
  st.cfg = normalize(Config{});
  return st;
}

Config fromPersisted(const Json& stored) {
  // The page's record has the same keys; only the stored ones count here.
  Config c = stored.get<Config>();
  Config kept;
  kept.Purpose = c.Purpose;
  kept.DualHang = c.DualHang;
  kept.Host = c.Host;
  kept.SSHPort = c.SSHPort;
  kept.User = c.User;
  kept.AuthMethod = c.AuthMethod;
  kept.Domain = c.Domain;
  kept.Email = c.Email;
  kept.CloudInstanceID = c.CloudInstanceID;
  return normalize(std::move(kept));
}

loadedState loadState(const std::string& path, const OpenFunc& open) {
  loadedState out{defaultState(), std::nullopt};
  auto data = ReadFile(path);
  if (!data) {
    if (!data.error().Is(ErrNotExist())) out.err = data.error();
    return out;
  }
  persisted p;
  try {
    auto doc = json::Unmarshal(*data);
    if (!doc) {
      out.err = Errorf("parse tunnel.json: %w", doc.error());
      out.damaged = true;
      return out;
    }
    p = parsePersisted(*doc);
  } catch (const std::exception& e) {
    out.err = Errorf("parse tunnel.json: %w", Error(e.what()));
    out.damaged = true;
    return out;
  }
  out.st = p.st;
  if (p.sealed.empty()) return out;

  // Settings and pin survive secrets this user cannot open; the mark does
  // not, since the token it was made with is gone.
  auto fail = [&] {
    out.st.deployed.reset();
    out.err = ErrSealedUnreadable();
    out.damaged = true;
    return out;
  };
  auto plain = open(p.sealed);
  if (!plain) return fail();
  std::string caKey, serverKey;
  try {
    auto doc = json::Unmarshal(*plain);
    if (!doc || !doc->is_object()) return fail();
    out.st.sec.Token = str(*doc, "token");
    out.st.sec.Password = str(*doc, "password");
    out.st.sec.PrivateKey = str(*doc, "privateKey");
    out.st.sec.KeyPassphrase = str(*doc, "keyPassphrase");
    caKey = str(*doc, "tlsCaKey");
    serverKey = str(*doc, "tlsServerKey");
  } catch (const std::exception&) {
    out.st.sec = secretSet{};
    return fail();
  }
  if (p.hasTLS) {
    controlTLS t{p.caCert, caKey, p.serverCert, serverKey, p.serverName};
    const bool whole = !t.CACert.empty() && !t.CAKey.empty() && !t.ServerCert.empty() && !t.ServerKey.empty() &&
                       !t.ServerName.empty();
    if (whole) out.st.tls = std::move(t);
  }
  return out;
}

Result<void> saveState(const std::string& path, const OpenFunc& seal, const state& st) {
  Json file = Json::object();
  file["version"] = 1;
  file["config"] = configJSON(st.cfg);
  if (!st.hostKey.empty()) file["hostKey"] = st.hostKey;
  if (st.deployed) file["deployed"] = markJSON(*st.deployed);

  Json secrets = Json::object();
  secrets["token"] = st.sec.Token;
  if (!st.sec.Password.empty()) secrets["password"] = st.sec.Password;
  if (!st.sec.PrivateKey.empty()) secrets["privateKey"] = st.sec.PrivateKey;
  if (!st.sec.KeyPassphrase.empty()) secrets["keyPassphrase"] = st.sec.KeyPassphrase;
  if (!st.tls.CACert.empty()) {
    Json tls = Json::object();
    tls["caCert"] = st.tls.CACert;
    tls["serverCert"] = st.tls.ServerCert;
    tls["serverName"] = st.tls.ServerName;
    file["tls"] = std::move(tls);
    if (!st.tls.CAKey.empty()) secrets["tlsCaKey"] = st.tls.CAKey;
    if (!st.tls.ServerKey.empty()) secrets["tlsServerKey"] = st.tls.ServerKey;
  }
  auto sealed = seal(json::Marshal(secrets, {.indent = ""}));
  if (!sealed) return Fail(Errorf("seal secrets: %w", sealed.error()));
  file["sealed"] = *sealed;
  return atomicfile::WriteFile(path, json::Marshal(file), 0600);
}

Result<void> secureRandom(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    ERR_clear_error();
    return Fail("crypto/rand: the secure random source failed");
  }
  return {};
}

Result<std::string> newToken(const RandomFunc& random) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string token;
  unsigned char buf[64];
  while (token.size() < 40) {
    if (auto r = random(buf, sizeof buf); !r) return Fail(r.error());
    for (unsigned char b : buf) {
      // 248 = 4 * 62: the bytes above it would favour the first letters.
      if (b >= 248) continue;
      token += kAlphabet[b % 62];
      if (token.size() == 40) break;
    }
  }
  return token;
}

}  // namespace deck::frp
