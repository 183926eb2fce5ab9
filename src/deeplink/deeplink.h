// The deck:// link grammar: the one parser for links given on the command
// line at a cold start, handed over by a second instance, or pasted into a
// preview. A link becomes a Payload or an error whose text begins
// "deeplink: " (removed before it is shown). Nothing is kept between links;
// the only settable pieces are the tool validator and the directory probe.
//
//   deck://show                      bring the window to the front
//   deck://hook                      a hook event was spooled
//   deck://open?action=...&cwd=...   a page or an action, the folder always last
//   deck://download?url=...          addresses for the download center
//   deck://import?type=T&data=B64    a shared item (provider, mcp, prompt, skill,
//                                    bundle, referral, team), data unpadded base64url
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace deck::deeplink {

inline constexpr size_t kMaxLinkBytes = 8192;
inline constexpr size_t kMaxImportDataBytes = 65536;
inline constexpr size_t kMaxBundleInflatedBytes = 262144;
inline constexpr size_t kMaxOpenValueBytes = 64;
inline constexpr size_t kMaxCwdBytes = 1024;
inline constexpr size_t kErrQuoteBytes = 32;

struct OpenRequest {
  std::string Action;  // lower-cased
  std::string Page;
  std::string Tab;
  std::string Tool;  // lower-cased
  std::string Thread;
  std::string Cwd;  // cleaned absolute path of an existing directory
  bool operator==(const OpenRequest&) const = default;
};

struct DownloadRequest {
  std::vector<std::string> URLs;
  std::string FileName;
  std::string Referer;
  bool operator==(const DownloadRequest&) const = default;
};

struct Payload {
  std::string Type;  // show, open, hook, download, or the import type
  std::string Data;  // import links: JSON object bytes (normalised for team and provider)
  std::string Raw;   // the link exactly as received
  std::optional<OpenRequest> Open;
  std::optional<DownloadRequest> Download;
};

const std::vector<std::string_view>& importTypes();
const std::vector<std::string_view>& openActions();
const std::vector<std::string_view>& openPages();

Result<Payload> Parse(std::string_view raw);

// Parse, then the invalid-link function on an error (when given), else the
// valid-link function (when given).
void DispatchRaw(std::string_view raw, const std::function<void(const Payload&)>& on_valid,
                 const std::function<void(std::string_view raw, const Error& err)>& on_invalid);

// Tool names an open link may carry. Until one is set every name is refused.
void SetToolValidator(std::function<bool(std::string_view tool)> validator);
bool validTool(std::string_view tool);

struct HostOf {
  std::string host;       // lower-cased
  std::string remainder;  // from the first '/', '?' or '#' on
  bool ok = false;        // the text is a deck:// link at all
};
HostOf hostOf(std::string_view raw);

// The first 32 bytes, control characters as '?', each byte of a character
// cut at the end as U+FFFD: safe to quote in an error event.
std::string truncateForErr(std::string_view s);

Result<OpenRequest> parseOpen(std::string_view remainder);

// What the folder probe reports about a path.
struct DirProbe {
  bool isDir = false;
};
// The folder probe; by default stat(2). Replaced by tests.
extern std::function<Result<DirProbe>(const std::string& path)> probeDir;

Result<std::string> validateCwd(std::string_view raw);
Result<void> checkCwdShape(std::string_view path);

Result<std::string> inflateBundle(std::string_view data);

}  // namespace deck::deeplink
