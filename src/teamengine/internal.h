// The pieces of the engine host that its sources share and its tests reach:
// the child's environment, the masked log, the credentials and their file,
// the log summary and the generation id.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "logfile/logfile.h"
#include "platform/http/header.h"
#include "teamapi/teamapi.h"
#include "teamengine/teamengine.h"

namespace deck::teamengine {

// ---- environment ---------------------------------------------------------------

// The allowed variables of the parent (the platform's list, in list order),
// then the nine engine variables, with the forbidden names taken out.
std::vector<std::string> buildEnv(std::string_view os, const std::vector<std::string>& parent, int port,
                                  std::string_view dbPath, std::string_view sessionSecret,
                                  std::string_view cryptoSecret);
// The value of the last entry named `name` (ignoring case with `fold`).
std::optional<std::string> lookupEnv(const std::vector<std::string>& env, std::string_view name, bool fold);
// Without the proxy and database variables the engine must never be given.
std::vector<std::string> stripForbidden(const std::vector<std::string>& env);
// The platform this program runs on, as the engine host names it.
std::string_view platformOS();
std::string_view platformArch();

// ---- the masked log ------------------------------------------------------------

inline constexpr size_t kMaxSecrets = 512;
inline constexpr size_t kMaxPartialLine = 65536;

// The values masked in the engine log. The engine's own credentials are kept
// for good; later values (member and channel keys) give way, the oldest half
// at a time, once the set would pass 512.
class secretSet {
 public:
  // Values shorter than 8 bytes and repeats are ignored.
  void add(const std::vector<std::string>& values, bool credential = false);
  std::vector<std::string> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> credentials_;
  std::vector<std::string> list_;
};

// Every secret masked, then the key-value and "sk-" key patterns.
std::string redactLine(std::string_view text, const std::vector<std::string>& secrets);

// Passes the child's output to the log a line at a time, masked.
class redactWriter final : public Writer {
 public:
  redactWriter(secretSet* secrets, std::unique_ptr<logfile::Rotating> dst)
      : secrets_(secrets), dst_(std::move(dst)) {}
  // Writer
  Result<size_t> Write(std::string_view data) override;
  // Writes what is left of a last line and closes the log; later writes fail.
  Result<void> Close();

 private:
  Result<void> emit(std::string_view text);

  secretSet* secrets_;
  std::unique_ptr<logfile::Rotating> dst_;
  std::mutex mu_;
  std::string partial_;
  bool closed_ = false;
};

// The last error lines of the log (else its last lines), for the exit report.
std::string logTailSummary(std::string_view path);

// ---- credentials ---------------------------------------------------------------

struct credentials {
  int64_t RootID = 0;
  std::string Username;
  std::string Password;
  std::string AccessToken;
  int64_t AccessExpiresAt = 0;  // left out when 0
  std::string SessionSecret;
  std::string CryptoSecret;
  int OptionsApplied = 0;
};
teamapi::Json credentialsJSON(const credentials& c);
Result<credentials> credentialsFromJSON(const teamapi::Json& j);

// "engine credentials missing".
const Error& errCredentialsMissing();

// engine.json: {"version": 1, "sealed": "<the record, sealed>"}.
class credStore {
 public:
  credStore(std::string path, SealFunc seal, SealFunc open)
      : path_(std::move(path)), seal_(std::move(seal)), open_(std::move(open)) {}
  const std::string& path() const { return path_; }
  Result<credentials> load() const;
  Result<void> save(const credentials& c) const;

 private:
  std::string path_;
  SealFunc seal_, open_;
};

Result<credentials> newCredentials();
Result<std::string> randomToken(size_t n);   // unpadded URL-safe base64
Result<std::string> randomHex(size_t n);     // 2n lower-case hex digits
Result<std::string> randomSuffix(size_t n);  // [a-z0-9]

// The login's session cookie: "newapi_session=<v>" when set, else every
// cookie the answer sets, joined with "; ".
std::string sessionCookieHeader(const platform::http::Header& response);
// A hub error's message when it has one, else the error's text.
std::string engineMessage(const Error& err);

// ---- generation id -------------------------------------------------------------

Result<std::string> readInstanceID(const std::string& dataDir);
Result<void> writeInstanceID(const std::string& dataDir);

// ---- engine operations ---------------------------------------------------------

// The engine's comma list: each part trimmed, empty parts dropped.
std::vector<std::string> splitModels(std::string_view text);
// Commas removed, trimmed, empty entries and repeats dropped, first place kept.
std::vector<std::string> cleanModels(const std::vector<std::string>& models);
// The trimmed name (or "member") cut to 43 bytes on whole characters, then
// "-" and 6 random characters.
Result<std::string> uniqueTokenName(std::string_view name);

// ---- model prices --------------------------------------------------------------

// The engine's price tables: raw JSON text per key, so untouched entries are
// written back as read.
struct priceTablesData {
  std::map<std::string, std::string> ratio, completion, price;
  std::map<std::string, std::string> mode;  // billing mode per key
};

struct pricePlan {
  std::string key;
  double ratio = 0;
  double completion = 0;
  teamapi::ModelPrice want;
};

struct priceClasses {
  std::vector<pricePlan> missing, updated;
  std::vector<std::string> released;
};

// Half away from zero at 9 decimal places.
double round9(double v);
// The shortest plain decimal that reads back as v (never an exponent).
std::string jsonNumber(double v);
// The key the engine prices a model under.
std::string engineModelKey(std::string_view model);
std::vector<pricePlan> planPrices(const std::map<std::string, teamapi::ModelPrice>& prices);
std::map<std::string, teamapi::ModelPrice> normalizeFollow(const std::map<std::string, teamapi::ModelPrice>& follow);
std::optional<double> rawFloat(std::string_view raw);
bool engineMatchesFollow(const priceTablesData& t, const std::string& key, const teamapi::ModelPrice& price);
priceClasses classifyPlans(const std::vector<pricePlan>& plans, const priceTablesData& t,
                           const std::map<std::string, teamapi::ModelPrice>& follow);
bool applyCompletion(std::map<std::string, std::string>& table, const std::vector<pricePlan>& plans, bool overwrite);
Result<std::map<std::string, std::string>> numberTable(const std::map<std::string, std::string>& options,
                                                        const std::string& key);

// ---- the child's exit ----------------------------------------------------------

// Closed once when the current child has exited.
struct ExitSignal {
  void Close();
  bool Closed() const;
  // Until closed, `until`, or a stop request; true when closed.
  bool WaitUntil(std::chrono::steady_clock::time_point until, std::stop_token stop = {});

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool closed_ = false;
};

}  // namespace deck::teamengine
