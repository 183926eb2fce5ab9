// Client of the Wardle LAN sentinel, a separate program on this machine or on
// the gateway host of the user's network: its health, the devices it keeps,
// the latest hits, accepting its terms on the user's behalf, its policy mode
// and a fresh device inventory. The sentinel's address and the token it
// issued are kept in "wardle.json" of the data folder, the token sealed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace deck::wardle {

inline constexpr std::string_view kDefaultBaseURL = "http://127.0.0.1:19390";
// The sentinel may be another host of the network: answers beyond this are refused.
inline constexpr std::size_t kMaxAnswer = std::size_t{1} << 20;
inline constexpr std::chrono::seconds kRequestTimeout{5};
inline constexpr std::string_view kNoSentinelNote = "未检测到局域网哨兵。请在本机或网关主机启动 kavra-wardle。";
inline constexpr std::string_view kTermsNote = "哨兵尚未确认「自有网络」同意书。";
inline constexpr std::string_view kLockedText = "白标模式下不提供局域网哨兵功能";

// KAVRA_WARDLE_URL when set (trailing "/" removed), else kDefaultBaseURL.
std::string DefaultBaseURL();

struct Config {
  std::string BaseURL;
  std::string Token;
};

struct Policy {
  std::string Mode;
  bool CapturePayload = false;
  std::string EnrollToken;  // left out when empty
};

struct Health {
  bool OK = false;
  std::string Service;
  bool AcceptedTerms = false;
  bool CaptureEnabled = false;
  wardle::Policy Policy;
  deck::Time Time;
};

struct Device {
  std::string MAC;
  std::string IP;
  std::string Hostname;
  std::string Label;
  bool Isolated = false;
  deck::Time LastSeen;
  std::string Source;
};

struct Hit {
  int64_t ID = 0;
  std::string MAC;
  std::string IP;
  std::string Domain;
  std::string Action;
  deck::Time At;
};

struct Report {
  deck::Time CheckedAt;
  std::string BaseURL;
  bool Reachable = false;
  bool Locked = false;
  std::optional<wardle::Health> Health;
  std::vector<Device> Devices;
  std::vector<Hit> Hits;
  std::string Error;
  std::vector<std::string> Notes;
};

using Json = nlohmann::ordered_json;
void to_json(Json& j, const Config& v);
void from_json(const Json& j, Config& v);
void to_json(Json& j, const Policy& v);
void from_json(const Json& j, Policy& v);
void to_json(Json& j, const Health& v);
void from_json(const Json& j, Health& v);
void to_json(Json& j, const Device& v);
void from_json(const Json& j, Device& v);
void to_json(Json& j, const Hit& v);
void from_json(const Json& j, Hit& v);
void to_json(Json& j, const Report& v);
void from_json(const Json& j, Report& v);
// TypeScript of the records the front-end receives.
std::string ConfigTsDeclaration();
std::string PolicyTsDeclaration();
std::string ReportTsDeclaration();

// Decoders of the sentinel's answers with Go's type rules: a member of the
// wrong type fails the whole answer. Exposed for tests.
Result<Health> DecodeHealth(const Json& j);
Result<std::vector<Device>> DecodeDevices(const Json& j);
Result<std::vector<Hit>> DecodeHits(const Json& j);
Result<Policy> DecodePolicy(const Json& j);

class Client {
 public:
  std::string BaseURL;
  std::string Token;
  std::chrono::milliseconds Timeout = kRequestTimeout;

  Result<wardle::Health> Health(const Context& ctx) const;
  // The token the sentinel issues.
  Result<std::string> AcceptTerms(const Context& ctx) const;
  Result<std::vector<Device>> Devices(const Context& ctx) const;
  // "/v1/hits", or with "?limit=" when limit is above 0.
  Result<std::vector<Hit>> Hits(const Context& ctx, int limit) const;
  Result<wardle::Policy> SetPolicy(const Context& ctx, std::string_view mode, bool capturePayload,
                                   std::string_view enrollToken) const;
  Result<void> RefreshInventory(const Context& ctx) const;

  // One request: the body (when given) as JSON, the bearer token when set;
  // the decoded answer (null when the answer was not JSON-decoded because
  // none is wanted), or "wardle <status line>: <trimmed body>" at 300 and above.
  Result<Json> Do(const Context& ctx, std::string_view method, std::string_view path, const Json* body,
                   bool wantResult) const;
};

// Blank (after trimming) gives DefaultBaseURL(); otherwise the text as given
// with every trailing "/" removed.
Client NewClient(std::string_view baseURL, std::string_view token);

// Never fails: an unreachable sentinel is told in the report.
Report Detect(const Context& ctx, std::string_view baseURL);
// Detect, then the devices and latest 50 hits once the terms are accepted.
Report Status(const Context& ctx, std::string_view baseURL, std::string_view token);

// The settings file "wardle.json" of the data folder.
std::string ConfigPath();
// (address, token): the default address and no token when the file is
// missing or unreadable; a sealed token that cannot be opened counts as none.
std::pair<std::string, std::string> LoadConfig();
// Seals the token (an empty one stays empty); folder 0700, file 0600.
Result<void> SaveConfig(std::string_view baseURL, std::string_view token);

}  // namespace deck::wardle
