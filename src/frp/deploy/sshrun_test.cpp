#include "frp/deploy/sshrun.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stop_token>
#include <thread>

#include "base/strings.h"
#include "base/testutil.h"
#include "frp/deploy/sshd_test_util.h"
#include "frp/deploy/sshkey.h"

namespace deck::frp::deploy {
namespace {

using testing::TestSSHD;

// A loopback port nothing listens on (it was free a moment ago).
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Polls cond for up to 30 s.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 600; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

std::string tailOf(const std::string& s) { return s.size() > 3000 ? s.substr(s.size() - 3000) : s; }

class SSHRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    sshd_ = new TestSSHD();
  }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the SSH cases run a private sshd as root; skipped as another user";
    ASSERT_GT(sshd_->port(), 0) << "the test sshd did not start (openssh-server, scripts/deps.sh)";
  }

  static Target target(const std::string& keyFile = "client_key") {
    Target t;
    t.Host = "127.0.0.1";
    t.Port = sshd_->port();
    t.User = "root";
    t.PrivateKey = sshd_->file(keyFile);
    t.Pinned = sshd_->fingerprint();
    return t;
  }
  static std::unique_ptr<Client> dial() {
    auto c = Dial(Context(), target());
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? std::move(*c) : nullptr;
  }

  static inline TestSSHD* sshd_ = nullptr;
};

TEST_F(SSHRun, ProbeShowsTheFingerprintSshKeygenPrints) {
  auto key = ProbeHostKey(Context(), "127.0.0.1", sshd_->port());
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->Fingerprint, sshd_->fingerprint());
  EXPECT_TRUE(HasPrefix(key->Fingerprint, "SHA256:"));
  EXPECT_EQ(key->Fingerprint.find('='), std::string::npos);
  EXPECT_EQ(key->Type, "ssh-ed25519");
}

// Each host-key type: the probe shows what ssh-keygen prints for it, and a login pinned to that
// fingerprint succeeds, so the probe and the login negotiate the same key.
TEST_F(SSHRun, ProbeAndDialAgreeForEachKeyType) {
  for (const auto& [kind, type] : std::vector<std::pair<std::string, std::string>>{
           {"ed25519", "ssh-ed25519"}, {"ecdsa", "ecdsa-sha2-nistp256"}, {"rsa", "ssh-rsa"}}) {
    SCOPED_TRACE(kind);
    TestSSHD server(false, kind);
    ASSERT_GT(server.port(), 0);
    auto key = ProbeHostKey(Context(), "127.0.0.1", server.port());
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key->Fingerprint, server.fingerprint());
    EXPECT_EQ(key->Type, type);
    Target t;
    t.Host = "127.0.0.1";
    t.Port = server.port();
    t.User = "root";
    t.PrivateKey = server.file("client_key");
    t.Pinned = key->Fingerprint;
    auto c = Dial(Context(), t);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
  }
}

TEST_F(SSHRun, ProbeOfAClosedPortFailsAsADial) {
  const int closed = freePort();
  auto key = ProbeHostKey(Context(), "127.0.0.1", closed);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: Connection refused");
  // An IPv6 address is named in brackets beside its port, written with or without them.
  for (const char* host : {"::1", "[::1]"}) {
    auto v6 = ProbeHostKey(Context(), host, closed);
    ASSERT_FALSE(v6);
    EXPECT_TRUE(HasPrefix(v6.error().message(), "dial tcp [::1]:" + std::to_string(closed) + ": ")) << v6.error().message();
  }
}

TEST_F(SSHRun, DialChecksPinKeyAndLogin) {
  const std::string fp = sshd_->fingerprint();
  struct Case {
    std::string name;
    std::function<void(Target&)> change;
    std::string want;  // "" connects; a text ending in "*" is a prefix
    bool connects;     // whether the server saw a connection
  };
  const std::vector<Case> cases = {
      {"blank pin", [](Target& t) { t.Pinned = "  "; }, "host key not confirmed", false},
      {"wrong pin", [](Target& t) { t.Pinned = "SHA256:AAAA"; }, "host key mismatch: pinned SHA256:AAAA, got " + fp,
       true},
      {"unknown key", [](Target& t) { t.PrivateKey = sshd_->file("stranger_key"); }, "ssh auth failed: *", true},
      {"wrong password",
       [](Target& t) {
         t.PrivateKey.clear();
         t.Password = "not-the-password";
       },
       "ssh auth failed: unable to authenticate, attempted methods [password keyboard-interactive], no supported methods remain", true},
      {"locked key without passphrase", [](Target& t) { t.PrivateKey = sshd_->file("locked_key"); },
       "ssh auth failed: private key is encrypted, passphrase required", false},
      {"no way to log in", [](Target& t) { t.PrivateKey.clear(); }, "ssh auth failed: no credentials",
       false},
      {"locked key with its passphrase",
       [](Target& t) {
         t.PrivateKey = sshd_->file("locked_key");
         t.Passphrase = "secret";
       },
       "", true},
      {"pin with blanks around it", [&](Target& t) { t.Pinned = " " + fp + "\n"; }, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Target t = target();
    c.change(t);
    const int before = sshd_->connections();
    auto client = Dial(Context(), t);
    if (c.want.empty()) {
      EXPECT_TRUE(client) << client.error().message();
    } else {
      ASSERT_FALSE(client);
      if (HasSuffix(c.want, "*")) {
        EXPECT_TRUE(HasPrefix(client.error().message(), c.want.substr(0, c.want.size() - 1))) << client.error().message();
      } else {
        EXPECT_EQ(client.error().message(), c.want);
      }
    }
    if (c.connects) {
      EXPECT_TRUE(eventually([&] { return sshd_->connections() > before; }));
    } else {
      EXPECT_EQ(sshd_->connections(), before);
    }
  }
  Target blank = target();
  blank.Pinned.clear();
  auto refused = Dial(Context(), blank);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrHostKeyNotConfirmed()));

  // The typed errors callers classify by.
  Target wrongPin = target();
  wrongPin.Pinned = "SHA256:AAAA\n";
  auto mm = Dial(Context(), wrongPin);
  ASSERT_FALSE(mm);
  ASSERT_NE(mm.error().As<HostKeyMismatchError>(), nullptr);
  EXPECT_EQ(mm.error().As<HostKeyMismatchError>()->Pinned, "SHA256:AAAA\n");
  EXPECT_EQ(mm.error().As<HostKeyMismatchError>()->Got, fp);
  Target locked = target();
  locked.PrivateKey = sshd_->file("locked_key");
  auto lk = Dial(Context(), locked);
  ASSERT_FALSE(lk);
  EXPECT_NE(lk.error().As<AuthError>(), nullptr);
  EXPECT_TRUE(lk.error().Is(ErrPrivateKeyEncrypted()));
  Target badPw = target();
  badPw.PrivateKey.clear();
  badPw.Password = "nope-nope";
  auto pw = Dial(Context(), badPw);
  ASSERT_FALSE(pw);
  EXPECT_NE(pw.error().As<AuthError>(), nullptr);
  EXPECT_EQ(pw.error().As<HostKeyMismatchError>(), nullptr);
}

TEST_F(SSHRun, RunPassesInputAndReportsOutputsAndStatus) {
  auto c = dial();
  ASSERT_TRUE(c);
  const std::string big(1 << 20, 'x');
  struct Case {
    std::string command, input, out, err, failure;
  };
  for (const Case& k : std::vector<Case>{
           {"cat", "hello\n", "hello\n", "", ""},
           {"echo out; echo err >&2; exit 3", "", "out\n", "err\n", "Process exited with status 3"},
           {"bash -s", "set -e\necho $((6 * 7))\nfalse\necho never\n", "42\n", "", "Process exited with status 1"},
           {"wc -c", big, "1048576\n", "", ""},
           {"true", "", "", "", ""},
       }) {
    SCOPED_TRACE(k.command);
    RunResult r = c->Run(Context(), k.command, k.input);
    EXPECT_EQ(r.Stdout, k.out);
    EXPECT_EQ(r.Stderr, k.err);
    EXPECT_EQ(r.Err ? r.Err->message() : "", k.failure);
  }
}

TEST_F(SSHRun, RunKeepsTheTailOfLongOutputs) {
  auto c = dial();
  ASSERT_TRUE(c);
  RunResult r = c->Run(Context(),
                       "head -c 300000 /dev/zero | tr '\\0' a; printf END; head -c 200000 /dev/zero | tr '\\0' b >&2",
                       "");
  ASSERT_FALSE(r.Err) << r.Err->message();
  EXPECT_EQ(r.Stdout.size(), kOutputKeep);
  EXPECT_TRUE(HasSuffix(r.Stdout, "aaaEND"));
  EXPECT_EQ(r.Stderr.size(), 200000u);  // under the cap: kept whole
}

// Both ends send the command KILL. OpenSSH takes session signals only from a
// privilege-separated session, which a root login is not, so the check is
// that the request reached the server, and that Run returned at once.
TEST_F(SSHRun, RunLimitAndCancellationSendKill) {
  auto signals = [] {
    const std::string log = sshd_->file("sshd.log");
    int n = 0;
    for (size_t at = log.find("request signal"); at != std::string::npos; at = log.find("request signal", at + 1)) ++n;
    return n;
  };
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "timed out");
    auto c = dial();
    ASSERT_TRUE(c);
    const std::string pidFile = sshd_->dir() + (cancel ? "/cancelled.pid" : "/timed.pid");
    Context ctx;
    std::stop_source stop;
    std::jthread canceller;
    if (cancel) {
      ctx = Context(stop.get_token());
      canceller = std::jthread([&] {
        eventually([&] { return !testing::readAll(pidFile).empty(); });
        stop.request_stop();
      });
    } else {
      c->SetRunTimeout(std::chrono::seconds(1));
    }
    const int before = signals();
    const auto started = std::chrono::steady_clock::now();
    RunResult r = c->Run(ctx, "echo $$ > '" + pidFile + "'; exec sleep 600", "");
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->message(), cancel ? "context canceled" : "command timed out after 1s");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(300));
    EXPECT_TRUE(eventually([&] { return signals() > before; })) << tailOf(sshd_->file("sshd.log"));
    const std::string pid(TrimSpace(testing::readAll(pidFile)));
    // On a loaded machine the one-second limit can run out before the remote shell starts;
    // the cancelled run is only cancelled once its shell has written the file.
    if (pid.empty()) {
      ASSERT_FALSE(cancel);
      continue;
    }
    ::kill(std::stoi(pid), SIGKILL);  // what a root login leaves behind
  }
}

TEST_F(SSHRun, ClosingTheClientEndsTheConnection) {
  auto c = dial();
  ASSERT_TRUE(c);
  auto count = [] {
    const std::string log = sshd_->file("sshd.log");
    int n = 0;
    for (size_t at = log.find("Received disconnect"); at != std::string::npos; at = log.find("Received disconnect", at + 1)) ++n;
    return n;
  };
  const int before = count();
  c.reset();
  EXPECT_TRUE(eventually([&] { return count() > before; }));
}

TEST(SSHOutput, KeepsTheTailFromACharacterStart) {
  CappedOutput small;
  small.Append(std::string(kOutputCap, 'a'));
  EXPECT_EQ(small.Take().size(), kOutputCap);  // at the cap: whole

  // Past the cap the last kOutputKeep bytes stay, cut where a character begins.
  CappedOutput over;
  over.Append(std::string(kOutputCap - 1, 'a'));
  over.Append("\xE2\x82\xAC");  // "€" straddles the cut below
  over.Append(std::string(kOutputKeep - 2, 'c'));
  EXPECT_EQ(over.Take(), std::string(kOutputKeep - 2, 'c'));

  // A long output cut early keeps growing until the end, then only its tail is kept.
  CappedOutput many;
  for (int i = 0; i < 5; ++i) many.Append(std::string(100000, static_cast<char>('0' + i)));
  const std::string tail = many.Take();
  EXPECT_EQ(tail, std::string(kOutputKeep - 100000, '3') + std::string(100000, '4'));
}

}  // namespace
}  // namespace deck::frp::deploy
