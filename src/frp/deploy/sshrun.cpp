#include "frp/deploy/sshrun.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "frp/deploy/sshkey.h"

namespace deck::frp::deploy {

namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long one wait on the socket lasts before the context and the limits are
// looked at again.
constexpr milliseconds kPollSlice{50};

struct SessionFree {
  void operator()(ssh_session s) const {
    if (!s) return;
    ssh_disconnect(s);
    ssh_free(s);
  }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionFree>;

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

// The earlier of now + d and the context's deadline.
Steady::time_point limitOf(const Context& ctx, milliseconds d) {
  auto at = Steady::now() + d;
  if (ctx.deadline() && *ctx.deadline() < at) at = *ctx.deadline();
  return at;
}

enum class Wait { kReady, kIdle, kExpired, kDone };

// Waits for events on fd for at most one slice. kDone: the context ended
// (its deadline included); kExpired: `until` passed.
Wait waitFd(int fd, short events, const Context& ctx, Steady::time_point until) {
  if (ctx.Done()) return Wait::kDone;
  const auto now = Steady::now();
  if (now >= until) return Wait::kExpired;
  auto left = std::chrono::duration_cast<milliseconds>(until - now);
  if (left > kPollSlice) left = kPollSlice;
  pollfd p{fd, events, 0};
  const int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
  return n > 0 ? Wait::kReady : Wait::kIdle;
}

std::string addressOf(std::string_view host, int port) {
  return JoinHostPort(host, std::to_string(port == 0 ? 22 : port));
}

// A connected TCP socket, non-blocking, or the dial's failure in Go's words.
Result<int> dialTCP(const Context& ctx, std::string_view host, int port) {
  // "[::1]" as people write an IPv6 address next to a port.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string addr = addressOf(host, port);
  const std::string h(host);
  const std::string p = std::to_string(port == 0 ? 22 : port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &list); rc != 0) {
    return Fail(Errorf("dial tcp %s: lookup %s: %s", addr, h, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(list, ::freeaddrinfo);
  const auto until = limitOf(ctx, kDialTimeout);
  std::string why = "no address";
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      why = Sprintf("socket: %s", std::strerror(errno));
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      why = Sprintf("connect: %s", std::strerror(errno));
      ::close(fd);
      continue;
    }
    for (;;) {
      if (rc == 0) return fd;
      Wait w = waitFd(fd, POLLOUT, ctx, until);
      if (w == Wait::kDone) {
        ::close(fd);
        return Fail(*ctx.Err());
      }
      if (w == Wait::kExpired) {
        ::close(fd);
        return Fail(Errorf("dial tcp %s: i/o timeout", addr));
      }
      if (w != Wait::kReady) continue;
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr == 0) return fd;
      why = Sprintf("connect: %s", std::strerror(soerr));
      ::close(fd);
      break;
    }
  }
  return Fail(Errorf("dial tcp %s: %s", addr, why));
}

// Calls step until it stops answering "again", waiting on the socket between
// calls. The step's last answer, or the wait's failure.
template <class Step>
Result<int> pump(ssh_session s, const Context& ctx, Steady::time_point until, std::string_view what, int again,
                 Step step) {
  for (;;) {
    const int rc = step();
    if (rc != again) return rc;
    switch (waitFd(ssh_get_fd(s), POLLIN, ctx, until)) {
      case Wait::kDone:
        return Fail(*ctx.Err());
      case Wait::kExpired:
        return Fail(Errorf("%s: timed out", what));
      default:
        break;
    }
  }
}

// Opens the SSH transport over a fresh TCP connection as `user`; no login yet.
Result<SessionPtr> handshake(const Context& ctx, std::string_view host, int port, const std::string& user) {
  initOnce();
  auto fd = dialTCP(ctx, host, port);
  if (!fd) return Fail(fd.error());
  SessionPtr s(ssh_new());
  if (!s) {
    ::close(*fd);
    return Fail(Error("ssh: cannot create a session"));
  }
  // The session owns the socket from here and closes it with itself.
  socket_t sock = *fd;
  ssh_options_set(s.get(), SSH_OPTIONS_FD, &sock);
  // The user's ~/.ssh/config must not change where this connection goes or who it logs in as.
  bool no = false;
  ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &no);
  int quiet = SSH_LOG_NOLOG;
  ssh_options_set(s.get(), SSH_OPTIONS_LOG_VERBOSITY, &quiet);
  const std::string h(host);
  ssh_options_set(s.get(), SSH_OPTIONS_HOST, h.c_str());
  ssh_options_set(s.get(), SSH_OPTIONS_USER, user.c_str());
  // One list for the probe and the login, so both see the same key of a server with several.
  ssh_options_set(s.get(), SSH_OPTIONS_HOSTKEYS,
                  "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256");
  ssh_set_blocking(s.get(), 0);
  const auto until = limitOf(ctx, kHandshakeTimeout);
  auto rc = pump(s.get(), ctx, until, "ssh handshake", SSH_AGAIN, [&] { return ssh_connect(s.get()); });
  if (!rc) return Fail(rc.error());
  if (*rc != SSH_OK) return Fail(Errorf("ssh handshake: %s", ssh_get_error(s.get())));
  return s;
}

Result<HostKey> serverKey(ssh_session s) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(s, &raw) != SSH_OK || !raw) return Fail(Error("ssh handshake returned no host key"));
  KeyPtr key(raw);
  unsigned char* hash = nullptr;
  size_t hlen = 0;
  if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) != SSH_OK) {
    return Fail(Error("ssh: cannot hash the host key"));
  }
  char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen);
  ssh_clean_pubkey_hash(&hash);
  if (!fp) return Fail(Error("ssh: cannot format the host key fingerprint"));
  HostKey out;
  out.Fingerprint = fp;
  ssh_string_free_char(fp);
  const char* type = ssh_key_type_to_char(ssh_key_type(key.get()));
  out.Type = type ? type : "unknown";
  return out;
}

// The key the login offers, read before any connection is made.
Result<KeyPtr> importKey(const Target& t) {
  ssh_key raw = nullptr;
  const int rc = ssh_pki_import_privkey_base64(t.PrivateKey.c_str(), t.Passphrase.empty() ? nullptr : t.Passphrase.c_str(),
                                               nullptr, nullptr, &raw);
  if (rc == SSH_OK && raw) return KeyPtr(raw);
  ssh_key_free(raw);
  auto why = CheckPrivateKey(t.PrivateKey, t.Passphrase);
  if (!why && why.error().Is(ErrPrivateKeyEncrypted())) return Fail(authError(why.error()));
  Error cause = why ? Error("the private key could not be read") : why.error();
  return Fail(authError(Error("parse private key: " + cause.message(), cause)));
}

}  // namespace

Error authError(const Error& cause) { return Error::Typed(AuthError{cause.message()}, cause); }

const Error& ErrHostKeyNotConfirmed() {
  static const Error& e = *new Error("host key not confirmed");
  return e;
}

void keepTail(std::string& buf) {
  if (buf.size() <= kOutputKeep) return;
  size_t cut = buf.size() - kOutputKeep;
  while (cut < buf.size() && (static_cast<unsigned char>(buf[cut]) & 0xC0) == 0x80) ++cut;
  buf.erase(0, cut);
}

void CappedOutput::Append(std::string_view data) {
  text.append(data);
  if (text.size() <= kOutputCap) return;
  over = true;
  keepTail(text);
}

std::string CappedOutput::Take() {
  if (over) keepTail(text);
  return std::move(text);
}

Result<HostKey> ProbeHostKey(const Context& ctx, std::string_view host, int port) {
  auto s = handshake(ctx, host, port, "probe");
  if (!s) return Fail(s.error());
  return serverKey(s->get());
}

struct Client::Session {
  SessionPtr ssh;
};

Client::Client(std::unique_ptr<Session> s) : s_(std::move(s)) {}

Client::~Client() { Close(); }

void Client::Close() { s_.reset(); }

Result<std::unique_ptr<Client>> Dial(const Context& ctx, const Target& t) {
  const std::string pinned(TrimSpace(t.Pinned));
  if (pinned.empty()) return Fail(ErrHostKeyNotConfirmed());
  if (t.User.empty()) return Fail(authError(Error("no user name given")));
  if (t.PrivateKey.empty() && t.Password.empty()) return Fail(authError(Error("no credentials")));
  KeyPtr key;
  if (!t.PrivateKey.empty()) {
    auto k = importKey(t);
    if (!k) return Fail(k.error());
    key = std::move(*k);
  }

  auto s = handshake(ctx, t.Host, t.Port, t.User);
  if (!s) return Fail(s.error());
  ssh_session ssh = s->get();
  auto got = serverKey(ssh);
  if (!got) return Fail(got.error());
  // Compared before any credential is sent: a stranger never sees the password or key.
  if (got->Fingerprint != pinned) return Fail(Error::Typed(HostKeyMismatchError{t.Pinned, got->Fingerprint}));

  const auto until = limitOf(ctx, kHandshakeTimeout);
  std::vector<std::string> tried;
  bool in = false;
  if (key) {
    tried.emplace_back("publickey");
    auto rc = pump(ssh, ctx, until, "ssh auth", SSH_AUTH_AGAIN, [&] { return ssh_userauth_publickey(ssh, nullptr, key.get()); });
    if (!rc) return Fail(rc.error());
    if (*rc == SSH_AUTH_ERROR) return Fail(authError(Error(ssh_get_error(ssh))));
    in = *rc == SSH_AUTH_SUCCESS;
  }
  if (!in && !t.Password.empty()) {
    tried.emplace_back("password");
    auto rc = pump(ssh, ctx, until, "ssh auth", SSH_AUTH_AGAIN,
                   [&] { return ssh_userauth_password(ssh, nullptr, t.Password.c_str()); });
    if (!rc) return Fail(rc.error());
    if (*rc == SSH_AUTH_ERROR) return Fail(authError(Error(ssh_get_error(ssh))));
    in = *rc == SSH_AUTH_SUCCESS;
  }
  if (!in && !t.Password.empty()) {
    // Keyboard-interactive: every question of every prompt gets the password.
    tried.emplace_back("keyboard-interactive");
    for (int round = 0; round < 8 && !in; ++round) {
      auto rc = pump(ssh, ctx, until, "ssh auth", SSH_AUTH_AGAIN, [&] { return ssh_userauth_kbdint(ssh, nullptr, nullptr); });
      if (!rc) return Fail(rc.error());
      if (*rc == SSH_AUTH_ERROR) return Fail(authError(Error(ssh_get_error(ssh))));
      if (*rc != SSH_AUTH_INFO) {
        in = *rc == SSH_AUTH_SUCCESS;
        break;
      }
      const int n = ssh_userauth_kbdint_getnprompts(ssh);
      for (int i = 0; i < n; ++i) ssh_userauth_kbdint_setanswer(ssh, static_cast<unsigned>(i), t.Password.c_str());
    }
  }
  if (!in) {
    return Fail(authError(Errorf("unable to authenticate, attempted methods [%s], no supported methods remain",
                                 Join(tried, " "))));
  }
  auto sess = std::make_unique<Client::Session>();
  sess->ssh = std::move(*s);
  return std::unique_ptr<Client>(new Client(std::move(sess)));
}

RunResult Client::Run(const Context& ctx, std::string_view command, std::string_view stdinText) {
  CappedOutput so, se;
  auto result = [&](std::optional<Error> err) {
    RunResult r;
    r.Stdout = so.Take();
    r.Stderr = se.Take();
    r.Err = std::move(err);
    return r;
  };
  if (!s_ || !s_->ssh) return result(Error("ssh: connection closed"));
  ssh_session ssh = s_->ssh.get();
  const auto until = Steady::now() + runTimeout_;
  struct ChannelFree {
    void operator()(ssh_channel c) const {
      ssh_channel_close(c);
      ssh_channel_free(c);
    }
  };
  std::unique_ptr<ssh_channel_struct, ChannelFree> ch(ssh_channel_new(ssh));
  if (!ch) return result(Errorf("ssh: new session: %s", ssh_get_error(ssh)));
  const std::string cmd(command);
  // The command is killed, whatever it is doing, before the session goes.
  auto stopped = [&](bool expired) {
    ssh_channel_request_send_signal(ch.get(), "KILL");
    ssh_blocking_flush(ssh, 1000);
    return result(expired ? Errorf("command timed out after %s", runTimeout_) : *ctx.Err());
  };
  // Every wait below ends at the run limit or when the context ends.
  auto step = [&](auto fn) -> std::optional<int> {
    for (;;) {
      const int rc = fn();
      if (rc != SSH_AGAIN) return rc;
      Wait w = waitFd(ssh_get_fd(ssh), POLLIN, ctx, until);
      if (w == Wait::kDone || w == Wait::kExpired) return std::nullopt;
    }
  };
  auto opened = step([&] { return ssh_channel_open_session(ch.get()); });
  if (!opened) return stopped(!ctx.Done());
  if (*opened != SSH_OK) return result(Errorf("ssh: new session: %s", ssh_get_error(ssh)));
  auto started = step([&] { return ssh_channel_request_exec(ch.get(), cmd.c_str()); });
  if (!started) return stopped(!ctx.Done());
  if (*started != SSH_OK) return result(Errorf("ssh: start command: %s", ssh_get_error(ssh)));

  size_t sent = 0;
  bool eofSent = false;
  bool outDone = false;
  bool errDone = false;
  char buf[16384];
  while (!(outDone && errDone)) {
    bool busy = false;
    if (!eofSent) {
      if (sent < stdinText.size()) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(stdinText.size() - sent, 32768));
        const int w = ssh_channel_write(ch.get(), stdinText.data() + sent, n);
        if (w == SSH_ERROR) return result(Errorf("ssh: write standard input: %s", ssh_get_error(ssh)));
        sent += static_cast<size_t>(w);
        busy = busy || w > 0;
      }
      if (sent == stdinText.size()) {
        if (ssh_channel_send_eof(ch.get()) == SSH_ERROR) {
          return result(Errorf("ssh: close standard input: %s", ssh_get_error(ssh)));
        }
        eofSent = true;
      }
    }
    for (int isErr = 0; isErr < 2; ++isErr) {
      bool& done = isErr ? errDone : outDone;
      if (done) continue;
      const int n = ssh_channel_read_nonblocking(ch.get(), buf, sizeof buf, isErr);
      if (n > 0) {
        (isErr ? se : so).Append(std::string_view(buf, static_cast<size_t>(n)));
        busy = true;
      } else if (n == SSH_EOF) {
        done = true;
      } else if (n == SSH_ERROR) {
        return result(Errorf("ssh: read output: %s", ssh_get_error(ssh)));
      }
    }
    if (!outDone || !errDone) {
      if (ssh_channel_is_eof(ch.get())) {
        outDone = errDone = true;
      } else if (ssh_channel_is_closed(ch.get())) {
        break;
      }
    }
    if (ctx.Done()) return stopped(false);
    if (Steady::now() >= until) return stopped(true);
    if (!busy) waitFd(ssh_get_fd(ssh), POLLIN, ctx, until);
  }
  // The exit status may come after the end of the output.
  int status = -1;
  for (;;) {
    status = ssh_channel_get_exit_status(ch.get());
    if (status != -1 || ssh_channel_is_closed(ch.get())) break;
    if (ctx.Done()) return stopped(false);
    if (Steady::now() >= until) return stopped(true);
    waitFd(ssh_get_fd(ssh), POLLIN, ctx, until);
  }
  if (status > 0) return result(Errorf("Process exited with status %d", status));
  if (status < 0) return result(Error("ssh: the command ended without an exit status"));
  return result(std::nullopt);
}

}  // namespace deck::frp::deploy
