#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/strings.h"
#include "frp/deploy/sshd_test_util.h"
#include "frp/deploy/sshrun.h"
#include "hub/deploy/deploy.h"

namespace deck::hub::deploy {
namespace {

using frp::deploy::testing::TestSSHD;
using Json = nlohmann::ordered_json;

TEST(ComposeScript, WritesTheFileAndStartsIt) {
  EXPECT_EQ(buildSSHComposeScript("/opt/kavra-gantry-acme", "a: 1\n"),
            "set -euo pipefail\n"
            "command -v docker >/dev/null || { echo 'docker not found' >&2; exit 1; }\n"
            "mkdir -p '/opt/kavra-gantry-acme'\n"
            "cat > '/opt/kavra-gantry-acme/docker-compose.yml' <<'EOF_COMPOSE'\n"
            "a: 1\n"
            "EOF_COMPOSE\n"
            "cd '/opt/kavra-gantry-acme'\n"
            "docker compose pull || true\n"
            "docker compose up -d\n");
  // A text without its final line feed gets one, so the marker stays on a line of its own.
  EXPECT_TRUE(Contains(buildSSHComposeScript("/d", "a: 1"), "\na: 1\nEOF_COMPOSE\n"));
  EXPECT_TRUE(Contains(buildSSHComposeScript("/srv/it's", "x\n"), "mkdir -p '/srv/it'\\''s'\n"));
}

TEST(ComposeScript, OneClickCommand) {
  EXPECT_EQ(ComposeOneClickCommand("  "), "mkdir -p '/opt/kavra-gantry' && cd '/opt/kavra-gantry' && docker compose up -d");
  EXPECT_EQ(ComposeOneClickCommand("/opt/kavra-gantry-acme"),
            "mkdir -p '/opt/kavra-gantry-acme' && cd '/opt/kavra-gantry-acme' && docker compose up -d");
  EXPECT_EQ(ComposeOneClickCommand("/srv/a'b"), "mkdir -p '/srv/a'\\''b' && cd '/srv/a'\\''b' && docker compose up -d");
}

// A loopback sshd in its own mount namespace, /opt an empty tmpfs there.
class ApplyOverSSH : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    sshd_ = new TestSSHD(/*privateOpt=*/true);
  }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the SSH cases run a private sshd as root; skipped as another user";
    ASSERT_GT(sshd_->port(), 0) << "the test sshd did not start (openssh-server, scripts/deps.sh)";
    SetDefaultPostgresPasswordPrefix("Ab3dE6gH9-");
    std::filesystem::remove(sshd_->dir() + "/docker.log");
    std::filesystem::remove(sshd_->dir() + "/docker-mode");
  }
  void TearDown() override { SetDefaultPostgresPasswordPrefix(""); }

  static SSHApplyInputs inputs() {
    SSHApplyInputs in;
    in.Host = "127.0.0.1";
    in.Port = sshd_->port();
    in.User = "root";
    in.PrivateKey = sshd_->file("client_key");
    in.PinnedHostKey = sshd_->fingerprint();
    in.PublicBaseURL = " https://hub.acme.example/ ";
    in.TenantSlug = " acme ";
    in.AdminToken = "hub_tok";
    in.DisplayName = "Acme";
    return in;
  }
  static std::vector<Json> dockerCalls() {
    std::vector<Json> out;
    for (const std::string& line : Split(sshd_->file("docker.log"), "\n")) {
      if (auto j = json::Unmarshal(line)) out.push_back(*j);
    }
    return out;
  }

  static inline TestSSHD* sshd_ = nullptr;
};

TEST_F(ApplyOverSSH, DeploysTheComposeFileAndStartsIt) {
  auto r = ApplyViaSSH(Context(), inputs());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->HubURL, "https://hub.acme.example");
  EXPECT_EQ(r->AdminToken, "hub_tok");
  EXPECT_EQ(r->TenantSlug, "acme");
  EXPECT_EQ(r->RemoteDir, "/opt/kavra-gantry-acme");
  EXPECT_EQ(r->Notes, "docker compose up -d completed; verify Hub health before using admin APIs");

  auto want = RenderArtifacts({.DisplayName = "Acme", .TenantSlug = "acme", .AdminToken = "hub_tok"});
  ASSERT_TRUE(want);
  EXPECT_EQ(sshd_->serverFile("/opt/kavra-gantry-acme/docker-compose.yml") + "\n", want->DockerCompose);
  EXPECT_FALSE(std::filesystem::exists("/opt/kavra-gantry-acme")) << "written outside the server's namespace";
  const auto calls = dockerCalls();
  ASSERT_EQ(calls.size(), 2u) << sshd_->file("docker.log");
  EXPECT_EQ(calls[0]["args"], Json::parse(R"(["compose","pull"])"));
  EXPECT_EQ(calls[1]["args"], Json::parse(R"(["compose","up","-d"])"));
  EXPECT_EQ(calls[1]["cwd"], "/opt/kavra-gantry-acme");
  EXPECT_EQ(sshd_->file("compose-up.yml"), want->DockerCompose);
}

TEST_F(ApplyOverSSH, AFolderWithAQuoteStaysOneFolder) {
  SSHApplyInputs in = inputs();
  in.RemoteDir = sshd_->dir() + "/it's $HOME `x`";
  auto r = ApplyViaSSH(Context(), in);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(std::filesystem::exists(in.RemoteDir + "/docker-compose.yml"));
  EXPECT_EQ(dockerCalls().back()["cwd"], in.RemoteDir);
}

TEST_F(ApplyOverSSH, ARemoteFailureReportsWhatTheServerPrinted) {
  {
    std::ofstream(sshd_->dir() + "/docker-mode") << "fail-up";
  }
  auto r = ApplyViaSSH(Context(), inputs());
  ASSERT_FALSE(r);
  // What the server printed on standard output, a line feed, then standard error.
  EXPECT_EQ(r.error().message(), "ssh apply: pulling gantry ... done\n\nError response from daemon: no such image");
}

TEST_F(ApplyOverSSH, AServerWithoutDockerSaysSo) {
  const std::string bin = sshd_->dir() + "/bin";
  std::filesystem::rename(bin + "/docker", bin + "/docker.off");
  struct Back {
    std::string bin;
    ~Back() { std::filesystem::rename(bin + "/docker.off", bin + "/docker"); }
  } back{bin};
  frp::deploy::Target t{.Host = "127.0.0.1", .Port = sshd_->port(), .User = "root", .Password = "",
                        .PrivateKey = sshd_->file("client_key"), .Passphrase = "", .Pinned = sshd_->fingerprint()};
  auto c = frp::deploy::Dial(Context(), t);
  ASSERT_TRUE(c) << c.error().message();
  if (!(*c)->Run(Context(), "command -v docker", "").Stdout.empty()) GTEST_SKIP() << "the server has a docker of its own";
  auto r = ApplyViaSSH(Context(), inputs());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ssh apply: docker not found");
}

TEST_F(ApplyOverSSH, RefusesBeforeAnyConnection) {
  const std::string fp = sshd_->fingerprint();
  struct Case {
    std::string name;
    std::function<void(SSHApplyInputs&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no slug", [](auto& i) { i.TenantSlug = " "; }, "ssh apply: TenantSlug and AdminToken required"},
      {"no token", [](auto& i) { i.AdminToken = ""; }, "ssh apply: TenantSlug and AdminToken required"},
      {"quote in the slug", [](auto& i) { i.TenantSlug = "acme'; touch x; '"; },
       R"(invalid tenant slug "acme'; touch x; '": use lower-case letters, digits and hyphens)"},
      {"slug leaving /opt", [](auto& i) { i.TenantSlug = "a/../../etc"; },
       R"(invalid tenant slug "a/../../etc": use lower-case letters, digits and hyphens)"},
      {"no public URL", [](auto& i) { i.PublicBaseURL = " / "; },
       "ssh apply: PublicBaseURL required (how clients reach the Hub)"},
      {"blank pin", [](auto& i) { i.PinnedHostKey = "  "; }, "host key not confirmed"},
      {"line feed in the name", [](auto& i) { i.DisplayName = "Acme\nEOF_COMPOSE\ntouch /opt/x"; },
       R"(invalid display name "Acme\nEOF_COMPOSE\ntouch /opt/x")"},
      {"dollar in the token", [](auto& i) { i.AdminToken = "hub_$(id)"; }, R"(invalid admin token "***")"},
      {"image on two lines", [](auto& i) { i.ImageRef = "img\nrestart: always"; },
       R"(invalid image reference "img\nrestart: always")"},
      {"domain closing the block", [](auto& i) { i.Domain = "a.example; } server {"; },
       R"(invalid domain "a.example; } server {")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SSHApplyInputs in = inputs();
    c.change(in);
    const int before = sshd_->connections();
    auto r = ApplyViaSSH(Context(), in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(sshd_->connections(), before);
  }
  SSHApplyInputs blank = inputs();
  blank.PinnedHostKey.clear();
  auto r = ApplyViaSSH(Context(), blank);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(frp::deploy::ErrHostKeyNotConfirmed()));
  EXPECT_EQ(sshd_->serverFile("/opt/x"), "");
  EXPECT_FALSE(std::filesystem::exists(sshd_->dir() + "/docker.log"));
}

TEST_F(ApplyOverSSH, RunnerErrorsReachTheCallerUnchanged) {
  SSHApplyInputs in = inputs();
  in.PinnedHostKey = "SHA256:AAAA";
  auto r = ApplyViaSSH(Context(), in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "host key mismatch: pinned SHA256:AAAA, got " + sshd_->fingerprint());

  auto key = ProbeHubSSHHostKey(Context(), "127.0.0.1", sshd_->port());
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->Fingerprint, sshd_->fingerprint());
  EXPECT_EQ(key->Type, "ssh-ed25519");
}

}  // namespace
}  // namespace deck::hub::deploy
