// The local team engine host: the engine program (a New-API server build)
// run as a supervised child on the loopback address, with its own data folder
// "team-engine" beside the settings file, sealed admin credentials, a
// generation id and a log in which every known secret is masked. The Manager
// starts it (credentials, port and folder checks, launch, health wait, first-
// run setup and admin login), watches it (an exit is reported with the log's
// last error lines; it is never restarted by itself) and stops it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "hub/admin/admin.h"
#include "platform/http/client.h"
#include "teamapi/teamapi.h"

namespace deck::teamengine {

// A failure the captain sees: what happened and what to do next, both in
// Chinese; the text joins them with "。下一步:". Reached with As<UserError>().
struct UserError {
  std::string Msg;
  std::string Hint;
  std::string Error() const;
};
deck::Error MakeUserError(std::string msg, std::string hint, std::optional<deck::Error> cause = std::nullopt);

// The message and hint of a failure: those of a UserError in the chain, else
// a generic pair around the error's text; both empty without an error.
std::pair<std::string, std::string> splitUserError(const std::optional<deck::Error>& err);
// An admin call's failure in the captain's words (`op` names the call).
deck::Error wrapCallErr(std::string_view op, const deck::Error& err);
// The engine no longer accepts the admin login.
bool isAuthErr(const deck::Error& err);

// Where the child's two output streams go, line by line.
class Writer {
 public:
  virtual ~Writer() = default;
  // All of data is taken, also when an error is returned.
  virtual Result<size_t> Write(std::string_view data) = 0;
};

// What to start.
struct LaunchSpec {
  std::string Exe;
  std::vector<std::string> Args;
  std::string Dir;
  std::vector<std::string> Env;  // the child's whole environment
  std::shared_ptr<Writer> Out;   // both output streams, in the order written
};

// A started child.
class Process {
 public:
  virtual ~Process() = default;
  // A graceful stop request (SIGTERM to the child's process group).
  virtual Result<void> Interrupt() = 0;
  // Ends the whole group at once; a group already gone is no error.
  virtual Result<void> Kill() = 0;
  virtual int PID() const = 0;
  // Frees the launch: whatever is left of the group is killed and reaped.
  // Called once, after the child exited.
  virtual void Release() = 0;
  // Blocks until the child exited; its exit code (-1 for a signal, 0 when
  // none could be read) and the wait's failure.
  struct Exit {
    int Code = 0;
    std::optional<deck::Error> Err;
  };
  virtual Exit Wait() = 0;
};

using LaunchFunc = std::function<Result<std::shared_ptr<Process>>(const LaunchSpec&)>;

// The child in its own process group with no controlling terminal and the
// death signal, stdin from /dev/null, exactly the given environment, and both
// output streams copied into Out by one reader (given 2 s after the exit).
Result<std::shared_ptr<Process>> platformLaunch(const LaunchSpec& spec);

// Listens on 127.0.0.1:port and closes at once; a port in use is a UserError.
Result<void> checkPortFree(int port);

inline constexpr std::string_view kReleaseTag = "desktop-v1.0.0-rc.42-1";
inline constexpr std::string_view kLocalBuildVersion = "local-build";
inline constexpr int kDefaultPort = 19190;
inline constexpr std::string_view kLoopbackHost = "127.0.0.1";
// Its engine variable, and the variable that moves the engine to another port.
inline constexpr std::string_view kBinaryOverrideEnv = "KAVRA_DECK_TEAM_ENGINE_BIN";
inline constexpr std::string_view kPortEnv = "KAVRA_TEAM_ENGINE_PORT";
// The download sources (comma-separated folder URLs) in place of the maker's
// mirror, and the Ed25519 key (64 hex digits) that signs what they serve.
inline constexpr std::string_view kMirrorEnv = "KAVRA_TEAM_ENGINE_MIRROR_URL";
inline constexpr std::string_view kPubKeyEnv = "KAVRA_TEAM_ENGINE_PUBKEY";

// Limits of the engine download.
inline constexpr int64_t kMaxArtifactBytes = 209715200;  // 200 MiB
inline constexpr size_t kMaxChecksumBytes = 4096;

using SealFunc = std::function<Result<std::string>(std::string_view)>;

// A zero, negative or empty field takes its default.
struct Options {
  std::string DataDir;  // defaultDataDir()
  int Port = 0;         // KAVRA_TEAM_ENGINE_PORT, else 19190
  // Downloads of the engine: the process-wide transport as it is at each
  // call, so the network proxy setting applies.
  std::shared_ptr<platform::http::Transport> HTTPClient;
  // The key (32 raw bytes) that signs the download: KAVRA_TEAM_ENGINE_PUBKEY,
  // else the release-signing key of the program's own updates.
  std::string PublicKey;
  std::string BinaryOverride;              // KAVRA_DECK_TEAM_ENGINE_BIN, trimmed
  // Download sources in order: KAVRA_TEAM_ENGINE_MIRROR_URL, else the maker's mirror.
  std::vector<std::string> DownloadBases;
  LaunchFunc Launch;                       // platformLaunch
  std::function<Result<void>(int)> PortCheck;          // checkPortFree
  std::function<std::vector<std::string>()> Environ;   // the process environment
  std::chrono::milliseconds HealthTimeout{0};          // 60 s
  std::chrono::milliseconds StopGrace{0};              // 5 s
  SealFunc Seal;                                       // secretbox::Seal
  SealFunc Open;                                       // secretbox::Open
  std::function<Time()> Now;                           // the system clock
};

// "team-engine" in the folder of the settings file, else in the user's
// configuration folder, else in the temporary folder (each + "kavra-deck").
std::string defaultDataDir();

class secretSet;
class redactWriter;
struct priceTablesData;
struct credentials;
class credStore;
struct ExitSignal;

// The maker's release mirror folder of the pinned engine release.
std::string defaultMirror();

class Manager final : public teamapi::Engine {
 public:
  explicit Manager(Options opts);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::string& DataDir() const { return dataDir_; }
  // "http://127.0.0.1:<port>".
  std::string BaseURL() const override;
  // Running, set up and logged in.
  bool Ready() const override;
  teamapi::EngineStatus Status() const;
  bool Installing() const { return installing_.load(); }

  // Downloads and verifies the pinned release into bin/ (nothing with an
  // override executable); refused while a child runs or another install does.
  Result<void> Install(const Context& ctx);
  // Install in two halves, for a caller that answers before it runs: ClaimInstall marks the
  // install under way in the status at once (false while another one runs; refused while the
  // engine runs), and InstallClaimed then does it.
  Result<bool> ClaimInstall();
  Result<void> InstallClaimed(const Context& ctx);

  // Returns once the engine is ready or the start failed (and was cleaned up).
  Result<void> Start(const Context& ctx);
  Result<void> Stop();

  // The engine data's generation id, made when missing.
  Result<std::string> InstanceID() override;
  Result<void> RotateInstanceID();

  // teamapi::Engine: member tokens, channels and the team budget.
  Result<CreatedToken> CreateToken(const Context& ctx, const teamapi::TokenSpec& spec) override;
  Result<std::string> TokenKey(const Context& ctx, int64_t id) override;
  Result<std::vector<teamapi::MemberToken>> ListTokens(const Context& ctx) override;
  Result<void> SetTokenEnabled(const Context& ctx, int64_t id, bool enabled) override;
  Result<void> SetTokenQuotaUSD(const Context& ctx, int64_t id, double usd) override;
  Result<void> DeleteToken(const Context& ctx, int64_t id) override;
  Result<void> SetBudgetUSD(const Context& ctx, double usd) override;
  Result<double> BudgetRemainingUSD(const Context& ctx) override;
  Result<int64_t> UpsertChannel(const Context& ctx, const teamapi::ChannelSpec& spec, int64_t id) override;
  Result<void> DeleteChannel(const Context& ctx, int64_t id) override;
  Result<std::vector<teamapi::ChannelInfo>> ListChannels(const Context& ctx) override;
  Result<int64_t> TestChannel(const Context& ctx, int64_t id, std::string_view model) override;
  // teamapi::Engine: the model prices of the shared models.
  Result<teamapi::ModelPriceSync> EnsureModelPrices(const Context& ctx,
                                                    const std::map<std::string, teamapi::ModelPrice>& want,
                                                    const std::map<std::string, teamapi::ModelPrice>& followed) override;

  // Where each part of the data folder lies.
  const std::string& LogPath() const { return logPath_; }
  std::string exePath() const;
  std::string version() const;
  bool installed() const;

 private:
  friend class ManagerTestPeer;

  Result<void> startLocked(const Context& ctx);
  Result<void> stopLocked();
  Result<void> waitHealthy(const Context& ctx, const std::shared_ptr<ExitSignal>& exited);
  bool probeStatus(const Context& ctx);
  void watch(std::shared_ptr<Process> proc, std::shared_ptr<ExitSignal> exited, std::shared_ptr<redactWriter> log);
  Result<void> guardDotEnv() const;

  void setPhase(std::string_view phase);
  void fail(const deck::Error& err);
  void settleIdlePhase();
  void setDownloading();
  void setDownloadTotal(int64_t n);
  void addDownloadDone(int64_t n);

  // The download of the pinned release (download.cpp).
  Result<void> downloadAndVerify(const Context& ctx);
 public:
  // One attempt: the lower-case hex SHA-256 of what was written to `path`.
  Result<std::string> downloadTo(const Context& ctx, const std::string& url, const std::string& path);
  // The published checksum, then the signature; failures are integrity errors.
  Result<void> verifyArtifact(const Context& ctx, const std::string& url, const std::string& path,
                              const std::string& digest);
  Result<std::string> fetchSHA256(const Context& ctx, const std::string& url);
  Result<std::string> publicKey() const;
  std::vector<std::string> downloadBases() const;
  const std::string& artifact() const { return artifact_; }

  // Every admin call of the engine operations: the not-ready refusal before
  // any request, a fresh login when the token expires within 60 s, one
  // renewal and one retry when the engine lost the login, the failure in the
  // captain's words (`op`).
  Result<void> api(const Context& ctx, std::string_view op,
                   const std::function<Result<void>(const hub::admin::Client&)>& call);
 private:
  int64_t currentRootID() const;
  Result<teamapi::MemberToken> findTokenByName(const Context& ctx, const std::string& name);
  Result<void> eachTokenPage(const Context& ctx,
                             const std::function<bool(const std::vector<hub::admin::Token>&)>& visit);
  Result<void> eachChannelPage(const Context& ctx,
                               const std::function<bool(const std::vector<hub::admin::Channel>&)>& visit);
  // The engine's price tables, read and written through api.
  Result<priceTablesData> readPriceTables(const Context& ctx);
  Result<void> putPriceTable(const Context& ctx, const std::string& key, const std::map<std::string, std::string>& table);
  void adminAuth(std::string& cookie, std::string& authorization, int64_t& rootID);
  Time now() const { return opts_.Now(); }

  // Credentials and the admin session.
  Result<credentials> loadOrInitCreds();
  Result<void> saveCreds(const credentials& c);
  Result<void> bootstrap(const Context& ctx, credentials c);
  Result<std::shared_ptr<const hub::admin::Client>> loginLocked(const Context& ctx, credentials& c);
  Result<std::shared_ptr<const hub::admin::Client>> newAdminClient(const credentials& c) const;
  Result<void> applyEngineOptions(const Context& ctx, const credentials& c);
  std::string resetHint() const;

 public:
  // A fresh login when a call found the session `stale`; many callers that
  // fail together cause one login.
  Result<std::shared_ptr<const hub::admin::Client>> relogin(const Context& ctx,
                                                            const std::shared_ptr<const hub::admin::Client>& stale);

  // One request to the engine on the loopback client: the whole answer
  // decoded into `out` when given (4 MiB at most), a hub error for a status
  // outside 2xx.
  struct RawResponse {
    int status = 0;
    platform::http::Header header;
  };
  Result<RawResponse> rawJSON(const Context& ctx, std::string_view method, std::string_view path,
                              const teamapi::Json* body, std::string_view cookie, std::string_view authorization,
                              int64_t userID, teamapi::Json* out);
  // As rawJSON for answers in the engine's envelope; `out` receives "data".
  Result<RawResponse> rawEnvelope(const Context& ctx, std::string_view method, std::string_view path,
                                  const teamapi::Json* body, std::string_view cookie,
                                  std::string_view authorization, int64_t userID, teamapi::Json* out);

 private:
  Options opts_;
  std::string dataDir_, binDir_, logPath_, dbPath_;
  std::string artifact_;
  std::shared_ptr<platform::http::Transport> httpClient_;
  std::shared_ptr<platform::http::Transport> loopback_;
  std::unique_ptr<credStore> creds_;
  std::unique_ptr<secretSet> secrets_;
  // A KAVRA_TEAM_ENGINE_PUBKEY that is not a key; refuses every download.
  std::optional<deck::Error> pubKeyErr_;

  std::mutex opMu_;
  std::atomic<bool> installing_{false};
  std::mutex authMu_;

  mutable std::mutex mu_;
  teamapi::EngineStatus status_;
  std::shared_ptr<Process> proc_;
  std::shared_ptr<ExitSignal> exited_;
  bool stopping_ = false;
  std::shared_ptr<const hub::admin::Client> client_;
  std::unique_ptr<credentials> cred_;
  int64_t rootID_ = 0;

  // One watcher per launched child; the finished ones are joined at the next launch.
  struct Watcher {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Watcher> watchers_;
};

}  // namespace deck::teamengine
