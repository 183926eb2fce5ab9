// The agent's status line: what `kavra-deck --statusline` prints on every
// redraw (model, context use, the relay's balance from a small cache), the
// cache file it reads and the lease that lets one redraw start a refresh.
// Part of the light executable: the C++ runtime, header-only JSON and
// OpenSSL's SHA-256 and AES-GCM only (the executable takes the static
// libcrypto), so nothing here may use the program's base library.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace deck::statusline {

inline constexpr size_t kMaxInput = 1u << 20;  // 1 MiB

// Times are Unix nanoseconds; this one stands for "never" (year 1 in the file).
inline constexpr int64_t kZeroTime = INT64_MIN;

struct Input {
  std::string ModelID;
  std::string ModelDisplayName;
  std::optional<double> UsedPercentage;
};

struct Labels {
  std::string Context, Balance, Low, Rejected;
};

struct Display {
  std::string Type;
  double QuotaPerUnit = 0;
  double USDRate = 0;
  double CustomRate = 0;
  std::string CustomSymbol;
  bool operator==(const Display&) const = default;
};
Display DefaultDisplay();

inline constexpr std::string_view kStateOK = "ok";
inline constexpr std::string_view kStateAuth = "auth";
inline constexpr std::string_view kStateUnsupported = "unsupported";
inline constexpr std::string_view kStateError = "error";

struct Cache {
  std::string Fingerprint;
  std::string State;
  int64_t UpdatedAt = kZeroTime;
  int64_t BalanceAt = kZeroTime;
  int64_t Remaining = 0;
  Display display;
  std::string Detail;
};

// The relay the balance belongs to. The key only ever goes to that relay.
struct Source {
  std::string BaseURL;
  std::string APIKey;
  // 16 lower-case hex characters, empty when either member is.
  std::string Fingerprint() const;
};

// At most kMaxInput bytes are decoded; what lies beyond is read and dropped,
// so the agent never blocks writing to us. Keys decoded before a syntax error stay.
Input ParseInput(int fd);
Input ParseInputText(std::string_view text);

Labels LabelsFor(std::string_view language);

// The line without its line feed.
std::string Render(const Input& in, const std::optional<Cache>& cache, std::string_view fingerprint, int64_t now,
                   const Labels& labels);
std::vector<std::string> balanceSegment(const std::optional<Cache>& cache, std::string_view fingerprint,
                                        int64_t now, const Labels& labels);
std::string FormatQuota(int64_t quota, const Display& d);
std::string compactInt(int64_t n);

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) and the
// local offset; kZeroTime as "0001-01-01T00:00:00Z".
std::string FormatTime(int64_t unix_nanos);
std::optional<int64_t> ParseTime(std::string_view text);

// One compact JSON object, members in the file's order.
std::string EncodeCache(const Cache& c);
std::optional<Cache> DecodeCache(std::string_view text);
std::optional<Cache> LoadCache(const std::string& path);

bool NeedsRefresh(const std::optional<Cache>& cache, std::string_view fingerprint, int64_t now);
// Takes the lease (an empty file whose modification time is the claim) unless
// a claim younger than max_age_nanos stands; exclusive create decides races.
bool ClaimRefresh(const std::string& lease_path, int64_t now, int64_t max_age_nanos);

std::string statuslineCachePath(const std::string& data_dir);
std::string statuslineLeasePath(const std::string& data_dir);

bool isLoopbackURL(std::string_view url);
int urlPort(std::string_view url);
bool IsOfficialAnthropicURL(std::string_view base);

// Opens an "sbx1:" value; nullopt when it cannot be opened. Plain values are
// handed through by the readers before this is asked.
using Unsealer = std::function<std::optional<std::string>(std::string_view sealed)>;

// Where the source comes from: the agent's settings file, the data folder
// (gateway.json, configs/proxy.json) and how sealed secrets are opened.
struct SourcePlaces {
  std::string settingsPath;
  std::string dataDir;
  Unsealer unseal;
};
Source resolveStatuslineSource(const SourcePlaces& places);

// The agent's settings file as the running program picks it: Claude Code's
// when CLAUDE_CONFIG_DIR names an absolute folder, else Quarn's.
std::string LightSettingsPath();
// The user's master key file, read directly; the Secret Service is not asked.
std::optional<std::string> OpenWithKeyFile(std::string_view sealed);

// SHA-256 of data.
std::array<unsigned char, 32> Sha256Of(std::string_view data);

// "language" of app-settings.json: "zh" for a missing file, empty when unreadable.
std::string ReadLanguage(const std::string& data_dir);

struct CLIHooks {
  // Starts `--statusline-refresh` detached; replaceable for tests.
  std::function<void()> spawn;
  // Opens what the key file cannot (the Secret Service, loaded only then).
  Unsealer unsealFallback;
};

// The mode itself: one line and a line feed on `out`; always 0.
int runStatusline(int in, int out, int64_t now, const CLIHooks& hooks);
// setsid, standard streams on /dev/null, every other descriptor closed.
void SpawnDetachedRefresh();

}  // namespace deck::statusline
