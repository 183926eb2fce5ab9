// Running commands on the user's own server over SSH (libssh). The server's
// host key is pinned: the user confirms the fingerprint a probe showed, and a
// connection is only made with a confirmed fingerprint and only kept when the
// server presents exactly that key. Used by the hub deployment and the tunnel
// server deployment.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace deck::frp::deploy {

// "host key not confirmed", compared by identity: a blank pin is refused
// before any connection is opened.
const Error& ErrHostKeyNotConfirmed();

// The server presented a key other than the pinned one. Pinned is the pin as
// the caller gave it.
struct HostKeyMismatchError {
  std::string Pinned;
  std::string Got;
  std::string Error() const { return "host key mismatch: pinned " + Pinned + ", got " + Got; }
};

// The login failed; the cause (ErrPrivateKeyEncrypted among them) stays
// reachable through the error's wrap chain.
struct AuthError {
  std::string Cause;
  std::string Error() const { return "ssh auth failed: " + Cause; }
};
Error authError(const Error& cause);

// The limits of one connection's steps.
inline constexpr std::chrono::seconds kDialTimeout{15};
inline constexpr std::chrono::seconds kHandshakeTimeout{15};
inline constexpr std::chrono::minutes kRunTimeout{10};
// Each captured output past kOutputCap keeps only its last kOutputKeep bytes.
inline constexpr size_t kOutputCap = size_t{256} << 10;
inline constexpr size_t kOutputKeep = size_t{128} << 10;

// A server key as the probe saw it: the SHA-256 fingerprint in OpenSSH's form
// ("SHA256:" and unpadded base64, as `ssh-keygen -lf` prints it) and the key
// type ("ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...).
struct HostKey {
  std::string Fingerprint;
  std::string Type;
};

// Connects to host:port (0 means 22) and handshakes as user "probe" only to
// read the server's host key; no login is tried.
Result<HostKey> ProbeHostKey(const Context& ctx, std::string_view host, int port);

struct Target {
  std::string Host;
  int Port = 0;  // 0 means 22
  std::string User;
  std::string Password;
  std::string PrivateKey;  // OpenSSH or PEM text
  std::string Passphrase;
  std::string Pinned;  // the confirmed host-key fingerprint
};

// What a remote command printed, and how it ended (nullopt: exit status 0).
struct RunResult {
  std::string Stdout;
  std::string Stderr;
  std::optional<Error> Err;
};

// How commands reach a server (Client is one), so the script runner can be
// tested without SSH.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual RunResult Run(const Context& ctx, std::string_view command, std::string_view stdinText) = 0;
};

class Client;

// Opens a logged-in connection: the pin checked first, then the dial, the
// handshake, the host key compared with the pin ("host key mismatch: pinned
// %s, got %s"), and the login with the private key and/or the password
// ("ssh auth failed: " and the cause).
Result<std::unique_ptr<Client>> Dial(const Context& ctx, const Target& target);

// One open connection; destroying it (or Close) ends the connection.
class Client final : public Runner {
 public:
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs the command in a new session with stdinText on its standard input
  // (closed after it). After the run limit the command gets KILL and the error
  // is "command timed out after %s"; when ctx ends it gets KILL and the error
  // is the context's. A non-zero exit is "Process exited with status %d".
  RunResult Run(const Context& ctx, std::string_view command, std::string_view stdinText) override;

  void Close();

  // Tests shorten the run limit.
  void SetRunTimeout(std::chrono::milliseconds d) { runTimeout_ = d; }

 private:
  friend Result<std::unique_ptr<Client>> Dial(const Context& ctx, const Target& target);
  struct Session;
  explicit Client(std::unique_ptr<Session> s);

  std::unique_ptr<Session> s_;
  std::chrono::milliseconds runTimeout_ = kRunTimeout;
};

// One captured output: once more than kOutputCap bytes came, only the last
// kOutputKeep remain (the cut moved forward to the start of a UTF-8 character).
struct CappedOutput {
  std::string text;
  bool over = false;

  void Append(std::string_view data);
  std::string Take();
};

}  // namespace deck::frp::deploy
