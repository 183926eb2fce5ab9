// The tunnel manager: the one object behind remote reach through the user's
// own server. It keeps the VPS settings, the secrets to log in to it and to
// authenticate the tunnel (sealed for this user), the pinned host key, the
// mark of the last deployment and the control channel's certificates, all in
// edge/tunnel.json, and reports one status record to the page.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "frp/client.h"
#include "frp/config.h"
#include "frp/deploy/script.h"
#include "frp/deploy/sshrun.h"
#include "frp/download.h"
#include "frp/state.h"
#include "frp/verify.h"
#include "platform/http/client.h"

namespace deck::frp {

// A failure meant for the user: what went wrong and the next step. Its text
// is Msg, then "。下一步:" and Hint when there is one.
struct UserError {
  std::string Msg;
  std::string Hint;
  std::string Error() const;
};
Error userError(std::string msg, std::string hint);
Error userError(std::string msg, std::string hint, Error cause);

// The tunnel state for the page.
struct Status {
  bool BinaryInstalled = false;
  bool Installing = false;
  int64_t DownloadDone = 0;
  int64_t DownloadTotal = 0;
  std::string Version;
  bool Configured = false;
  bool Deployed = false;
  bool NeedsRedeploy = false;
  bool Deploying = false;
  bool Running = false;
  bool Connected = false;
  int64_t PID = 0;
  int64_t UptimeSec = 0;
  std::string Purpose;
  bool DualHang = false;
  std::string PublicURL;
  std::string GatewayURL;
  bool Plaintext = false;
  std::string HostKeyFingerprint;
  std::string LastError;
  std::string LastErrorHint;
  std::string LogPath;
  bool ControlTLSVerified = false;
  std::string ControlTLSNotAfter;
  std::string ControlTLSNotice;
  std::string CloudInstanceID;
};
// Keys in field order; gatewayUrl and cloudInstanceId left out when empty.
void to_json(nlohmann::ordered_json& j, const Status& s);
void from_json(const nlohmann::ordered_json& j, Status& s);
std::string StatusTsDeclaration();

// What a deployment preview shows before anything runs on the server.
struct StepInfo {
  std::string ID;
  std::string Title;
};
struct HostKeyInfo {
  std::string Fingerprint;
  std::string KeyType;
  std::string State;  // "new", "trusted" or "changed"
  std::string Pinned;
};
struct DeployPreview {
  std::string Script;  // masked
  std::vector<StepInfo> Steps;
  HostKeyInfo HostKey;
  std::string PublicURL;
  bool Plaintext = false;
  std::vector<int> Ports;
  std::vector<std::string> Warnings;
};
// One progress report of a deployment ("running", "ok", "warn", "error").
struct DeployStep {
  std::string ID;
  std::string Title;
  std::string Status;
  std::string Detail;
};
struct DeployResult {
  bool OK = false;
  std::string Error;
  std::string Hint;
  std::string PublicURL;
  bool Plaintext = false;
};
void to_json(nlohmann::ordered_json& j, const StepInfo& s);
void to_json(nlohmann::ordered_json& j, const HostKeyInfo& s);
void to_json(nlohmann::ordered_json& j, const DeployPreview& s);
void to_json(nlohmann::ordered_json& j, const DeployStep& s);
void to_json(nlohmann::ordered_json& j, const DeployResult& s);
std::string DeployTsDeclarations();

using ProgressFunc = std::function<void(const DeployStep&)>;
using ProbeFunc = std::function<Result<deploy::HostKey>(const Context&, const std::string& host, int port)>;
// A logged-in connection to the server; destroying the runner closes it.
using DialFunc = std::function<Result<std::unique_ptr<deploy::Runner>>(const Context&, const deploy::Target&)>;

using SealFunc = std::function<Result<std::string>(std::string_view)>;
using CheckKeyFunc = std::function<Result<void>(std::string_view key, std::string_view passphrase)>;

// Construction parameters; empty members take their defaults.
struct Options {
  std::string DataDir;  // the tunnel folder, required
  SealFunc Seal;        // secretbox::Seal
  SealFunc Open;        // secretbox::Open
  // How a new private key is checked before it is kept (deploy::CheckPrivateKey).
  CheckKeyFunc CheckPrivateKey;
  RandomFunc Random;  // the secure random source
  std::string GOOS;   // this platform
  std::string GOARCH;
  const Clock* Now = nullptr;
  // The client download's HTTP client: the process-wide transport (the
  // upstream proxy setting), no overall limit.
  std::optional<platform::http::Client> HTTPClient;
  // The reachability probe's client: a transport of its own with no proxy
  // (each probe also asks for a direct connection, 8 s to connect, 12 s in
  // all, redirects not followed).
  std::optional<platform::http::Client> VerifyClient;
  // Download folders tried in order; empty: defaultDownloadBases().
  std::vector<std::string> DownloadBases;
  // The archive pins; unset: frpPins() of this run.
  std::optional<PinTable> Pins;
  // The server's Caddy digests by architecture; unset: caddyPins() of this run.
  std::optional<PinTable> CaddyPins;
  LaunchFunc Launch;                                // platformLaunch
  std::function<std::vector<std::string>()> Environ;  // the program's environment
  std::chrono::milliseconds StartTimeout{0};        // 20 s
  std::chrono::milliseconds StopGrace{0};           // 3 s
  ProbeFunc ProbeHostKey;                           // deploy::ProbeHostKey
  DialFunc Dial;                                    // deploy::Dial
};

// The tunnel folder "edge" inside base; a legacy "team-tunnel" there is moved
// to it once (and used where it lies when that fails). Creates nothing.
std::string ResolveDataDir(const std::string& base);

class Manager {
 public:
  // Never fails: a damaged state file shows as the status's last error.
  explicit Manager(Options opts);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::string& DataDir() const { return dataDir_; }
  const std::string& LogPath() const { return logPath_; }

  // A consistent snapshot; callable at any time.
  frp::Status Status();
  // The stored settings with every secret blanked and the output fields filled.
  Config GetConfig();
  // Normalises, checks and keeps the settings, merging in the secrets that
  // were entered; nothing changes on a failure.
  Result<Config> SaveConfig(const Config& in);

  // Makes sure the client of the pinned release is installed, downloading,
  // verifying and unpacking it when it is not. One at a time.
  Result<void> EnsureBinary(const Context& ctx);
  // The download in two halves, for a caller that answers before it runs: ClaimInstall marks
  // the download under way at once (false while another one is), and EnsureClaimedBinary then
  // does it and clears the mark.
  bool ClaimInstall();
  Result<void> EnsureClaimedBinary(const Context& ctx);

  // Starts the tunnel client unless one runs, and waits until it reports a
  // working proxy, fails, exits or StartTimeout passes. `ports` are where
  // the carried services listen.
  Result<void> Start(const Context& ctx, const LocalPorts& ports = {});
  // Stops the tunnel client if one runs.
  Result<void> Stop();
  // Stop, its result ignored (application shutdown).
  void Shutdown();
  // A running client is stopped and started again with the ports it had.
  Result<void> restartIfRunning(const Context& ctx);
  // Whether a client process is recorded.
  bool isRunning();

  // Probes the public address once and explains the answer; never fails.
  // `localReady`: the carried local service runs, as the caller found.
  VerifyResult VerifyPurpose(const Context& ctx, bool localReady);
  VerifyResult Verify(const Context& ctx, bool localReady) { return VerifyPurpose(ctx, localReady); }
  // One GET of address + path (64 KiB of the answer read at most).
  probeOutcome probePublic(const Context& ctx, const std::string& address, std::string_view path, bool teamDoor);

  // Writes frps-ca.crt into the tunnel folder and returns its path.
  Result<std::string> writeCAFile(std::string_view caCertPEM);

  // Deployment to the user's server: the preview with the server's host key,
  // pinning that key, and the run itself (reserved by BeginDeploy, then
  // RunDeploy, which always clears the reservation).
  Result<frp::DeployPreview> DeployPreview(const Context& ctx);
  Result<void> ConfirmHostKey(std::string_view fingerprint);
  Result<void> ForgetHostKey();
  Result<void> CheckDeployable();
  Result<void> BeginDeploy();
  DeployResult RunDeploy(const Context& ctx, const ProgressFunc& progress);
  DeployResult Deploy(const Context& ctx, const ProgressFunc& progress);

  // Sets the deployment flag as a running deployment does.
  void SetDeployingForTest(bool on) { deploying_.store(on); }

  ~Manager();

  std::string binPath() const;
  bool binaryInstalled() const;

 private:
  struct clientRun;

  Result<void> downloadAndInstall(const Context& ctx);
  Result<void> fetch(const Context& ctx, const std::string& url, const std::string& dest);

  Result<void> startLocked(const Context& ctx, const LocalPorts& ports);
  Result<void> stopLocked();
  void onLine(const std::shared_ptr<clientRun>& run, const std::string& line);
  void watch(std::shared_ptr<Process> proc, std::shared_ptr<clientRun> run, std::shared_ptr<redactWriter> out);
  std::string clientName() const { return goos_ == "windows" ? "frpc.exe" : "frpc"; }

  struct snapshot {
    state st;
  };
  Result<snapshot> deploySnapshot();
  Result<std::pair<bool, controlTLS>> tlsForDeploy(const Config& cfg);
  Result<void> persistTLS(const controlTLS& tls);
  Result<void> deployChecks();
  const PinTable& frpPinsOf() const { return opts_.Pins ? *opts_.Pins : frpPins(); }
  const PinTable& caddyPinsOf() const { return opts_.CaddyPins ? *opts_.CaddyPins : caddyPins(); }

  // With mu_ held.
  std::pair<bool, bool> deployedLocked() const;
  bool caMatchesLocked() const;
  std::tuple<bool, std::string, std::string> controlTLSLocked(bool deployed) const;
  Config configViewLocked() const;

  Options opts_;
  std::string dataDir_;
  std::string statePath_;
  std::string logPath_;
  std::string goos_;
  std::string goarch_;

  std::atomic<bool> installing_{false};
  std::atomic<bool> deploying_{false};

  std::mutex opMu_;  // held for the whole of a client start or stop
  std::mutex mu_;
  state st_;
  std::optional<Error> loadErr_;
  // The file on disk is damaged and must be set aside before it is replaced.
  bool keepDamaged_ = false;
  std::optional<probeResult> probed_;
  std::optional<controlTLS> pendingTLS_;
  std::string lastErr_;
  std::string lastHint_;
  int64_t dlDone_ = 0;
  int64_t dlTotal_ = 0;

  // The running client; proc_ empty when none.
  std::shared_ptr<Process> proc_;
  std::shared_ptr<clientRun> run_;
  bool stopping_ = false;
  Time startedAt_;
  bool connected_ = false;
  LocalPorts ports_;
  // One exit watcher per launched client, joined when the manager goes.
  std::vector<std::thread> watchers_;
};

std::shared_ptr<Manager> NewManager(Options opts);

// The deployment's pieces, exposed for the tests.
Result<deploy::Plan> buildPlan(std::string_view token, const Config& cfg, const controlTLS& tls);
Result<deploy::Plan> buildPlan(std::string_view token, const Config& cfg, const controlTLS& tls, const PinTable& frpPinTable,
                               const PinTable& caddyPinTable);
DeployResult failResult(const Error& err);
Error sshDialError(const Error& err, const Config& cfg);
Error stepFailure(const Error& err, const Config& cfg);
std::string lastLine(std::string_view text);
std::string joinInts(const std::vector<int>& v);

}  // namespace deck::frp
