// The hub's deployment onto the user's own Linux server: the compose file
// written by a script on the remote shell's standard input, then pulled and
// started with the server's Docker Compose.
#include "base/fmt.h"
#include "base/strings.h"
#include "frp/deploy/sshrun.h"
#include "hub/deploy/deploy.h"

namespace deck::hub::deploy {

namespace ssh = deck::frp::deploy;

std::string shellQuote(std::string_view s) { return "'" + ReplaceAll(s, "'", "'\\''") + "'"; }

std::string buildSSHComposeScript(std::string_view remoteDir, std::string_view compose) {
  const std::string dir(remoteDir);
  std::string s;
  s += "set -euo pipefail\n";
  s += "command -v docker >/dev/null || { echo 'docker not found' >&2; exit 1; }\n";
  s += "mkdir -p " + shellQuote(dir) + "\n";
  // The quoted marker keeps the shell from expanding anything in the file.
  s += "cat > " + shellQuote(dir + "/docker-compose.yml") + " <<'EOF_COMPOSE'\n";
  s += compose;
  if (!HasSuffix(compose, "\n")) s += "\n";
  s += "EOF_COMPOSE\n";
  s += "cd " + shellQuote(dir) + "\n";
  s += "docker compose pull || true\n";
  s += "docker compose up -d\n";
  return s;
}

std::string ComposeOneClickCommand(std::string_view dir) {
  std::string d(TrimSpace(dir));
  if (d.empty()) d = "/opt/kavra-gantry";
  const std::string q = shellQuote(d);
  return Sprintf("mkdir -p %s && cd %s && docker compose up -d", q, q);
}

deck::Result<HostKey> ProbeHubSSHHostKey(const Context& ctx, std::string_view host, int port) {
  auto k = ssh::ProbeHostKey(ctx, host, port);
  if (!k) return Fail(k.error());
  return HostKey{k->Fingerprint, k->Type};
}

deck::Result<SSHApplyResult> ApplyViaSSH(const Context& ctx, const SSHApplyInputs& in) {
  const std::string slug(TrimSpace(in.TenantSlug));
  const std::string token(TrimSpace(in.AdminToken));
  const std::string baseURL(TrimRight(TrimSpace(in.PublicBaseURL), "/"));
  if (slug.empty() || token.empty()) return Fail(Error("ssh apply: TenantSlug and AdminToken required"));
  // The slug names the remote folder: it is checked before anything else uses it.
  if (auto r = checkTenantSlug(slug); !r) return Fail(r.error());
  if (baseURL.empty()) return Fail(Error("ssh apply: PublicBaseURL required (how clients reach the Hub)"));
  if (TrimSpace(in.PinnedHostKey).empty()) return Fail(ssh::ErrHostKeyNotConfirmed());

  ArtifactInputs ai;
  ai.DisplayName = in.DisplayName;
  ai.TenantSlug = slug;
  ai.AdminToken = token;
  ai.HubImage = in.ImageRef;
  ai.Domain = in.Domain;
  auto art = RenderArtifacts(ai);
  if (!art) return Fail(art.error());

  std::string dir(TrimSpace(in.RemoteDir));
  if (dir.empty()) dir = "/opt/kavra-gantry-" + slug;

  ssh::Target t;
  t.Host = in.Host;
  t.Port = in.Port;
  t.User = in.User;
  t.Password = in.Password;
  t.PrivateKey = in.PrivateKey;
  t.Passphrase = in.Passphrase;
  t.Pinned = in.PinnedHostKey;
  auto client = ssh::Dial(ctx, t);
  if (!client) return Fail(client.error());
  // The connection closes with the client on every way out.
  const ssh::RunResult run = (*client)->Run(ctx, "bash -s", buildSSHComposeScript(dir, art->DockerCompose));
  if (run.Err) {
    std::string detail(TrimSpace(run.Stdout + "\n" + run.Stderr));
    if (detail.empty()) detail = run.Err->message();
    return Fail(Errorf("ssh apply: %s", detail));
  }
  SSHApplyResult out;
  out.HubURL = baseURL;
  out.AdminToken = token;
  out.TenantSlug = slug;
  out.RemoteDir = dir;
  out.Notes = "docker compose up -d completed; verify Hub health before using admin APIs";
  return out;
}

}  // namespace deck::hub::deploy
