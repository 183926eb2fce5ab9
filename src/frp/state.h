// The tunnel's persistent state and its file tunnel.json: the settings
// without secrets, the host-key pin, the deployment mark and the public half
// of the control certificates in clear, every secret (auth token, SSH
// password, private key and passphrase, both TLS keys) inside one sealed text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "frp/config.h"
#include "frp/tls.h"

namespace deck::frp {

struct secretSet {
  std::string Token;  // shared with frps
  std::string Password;
  std::string PrivateKey;
  std::string KeyPassphrase;
  friend bool operator==(const secretSet&, const secretSet&) = default;
};

// What the last successful deployment put on the server.
struct deployedMark {
  std::string host;
  std::string domain;
  std::string purpose;
  bool dualHang = false;
  Time at;
  std::string caFingerprint;  // empty for a deployment without a verified control channel
  Time certNotAfter;          // zero when none was recorded
  friend bool operator==(const deployedMark&, const deployedMark&) = default;
};

struct state {
  Config cfg;  // normalised; no secrets, no output fields
  secretSet sec;
  std::string hostKey;
  std::optional<deployedMark> deployed;
  controlTLS tls;
  friend bool operator==(const state&, const state&) = default;
};

// The host, port and host key a deployment preview read from the server.
struct probeResult {
  std::string host;
  int64_t port = 0;
  std::string hostKey;
};

using OpenFunc = std::function<Result<std::string>(std::string_view)>;
using RandomFunc = std::function<Result<void>(unsigned char* out, size_t n)>;

// "sealed secrets unreadable": the sealed text is not this user's, or damaged.
const Error& ErrSealedUnreadable();

// Normalised empty settings: purpose "team_door", SSH port 22, method "password".
state defaultState();

struct loadedState {
  state st;
  std::optional<Error> err;
  // The file was read but its content (or its sealed part) is unusable.
  bool damaged = false;
};
// A missing file is the default state without failure; a damaged one the
// default state (or, when only the sealed part fails, the settings and pin)
// with the failure.
loadedState loadState(const std::string& path, const OpenFunc& open);
// The one writer of tunnel.json: two-space JSON, mode 0600, crash-safe.
Result<void> saveState(const std::string& path, const OpenFunc& seal, const state& st);
// The stored settings object as a normalised Config.
Config fromPersisted(const nlohmann::ordered_json& stored);
// 40 letters and digits, each of the 62 equally likely.
Result<std::string> newToken(const RandomFunc& random);
// RAND_bytes.
Result<void> secureRandom(unsigned char* out, size_t n);

}  // namespace deck::frp
