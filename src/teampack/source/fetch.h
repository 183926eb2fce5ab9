// Turning a registered source into the files of one pack: a shallow git
// checkout in a locked-down environment, a signed archive downloaded from an
// https address, or a local folder. Every road keeps the same limits, refuses
// links and special files, and returns the content in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "teampack/pack.h"
#include "teampack/source/source.h"

namespace deck::platform::http {
class Transport;
}

namespace deck::teampack::source {

struct Fetched {
  FileMap Files;
  std::string Rev;        // changes whenever the content changes
  std::string FetchedAt;  // RFC 3339, local offset
};

struct Limits {
  int MaxFiles = 0;
  int64_t MaxFileBytes = 0;
  int64_t MaxTotalBytes = 0;
};
// A value below 1 takes its default (2,000 files, 1 MiB a file, 8 MiB in all).
Limits norm(Limits l);

// The HTTP client an https fetch starts from.
struct HTTPClient {
  std::shared_ptr<platform::http::Transport> Transport;  // the process-wide one when absent
  std::chrono::milliseconds Timeout{0};                   // per request; 60 s when zero
  std::string CAFile;                                     // trust these roots instead of the system's
};

struct Options {
  // The current upstream proxy address, or empty for none.
  std::function<std::string()> ProxyURL;
  // The git program; empty means git found on PATH.
  std::string GitBin;
  std::optional<source::HTTPClient> HTTPClient;
  source::Limits Limits;
  // Where temporary checkouts go; empty means TMPDIR, else /tmp.
  std::string TempDir;
  std::function<Time()> now;
  // Skip the address rules and refuse only an empty address.
  bool gitAnyRepo = false;
  // A colon-separated git transport list that overrides the default.
  std::string gitAllowProtos;
};

class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual Result<Fetched> Fetch(const Context& ctx, const Source& src) const = 0;
};

std::shared_ptr<Fetcher> NewFetcher(Options opts);

// One git command with the fetcher's environment.
struct GitRunner {
  std::string GitBin;
  std::function<std::string()> ProxyURL;
  std::string AllowProtos;

  // Standard output, untrimmed. No time limit but the context's.
  Result<std::string> Run(const Context& ctx, const std::string& dir, const std::vector<std::string>& args) const;
};

// A temporary folder of its own for one checkout or clone, removed with
// everything in it when the object goes, whatever the way out.
class TempFolder {
 public:
  TempFolder() = default;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();
  // Makes prefix + six random characters in base (created 0700 when
  // missing), or in TMPDIR, else /tmp, when base is empty.
  std::optional<Error> make(const std::string& base, std::string_view prefix);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A folder under the local-source rules, with the default limits.
Result<FileMap> ReadTree(const std::string& folder);

// Internal pieces, visible to the package's tests.
Result<FileMap> readTree(const std::string& root, Limits limits, bool skip_git);
std::string treeRev(const FileMap& files);
std::string nowRFC3339(const std::function<Time()>& clock);
// The child environment of every git command, in order.
std::vector<std::string> gitEnv(const std::string& proxy, const std::string& allow_protos);
// The signature's address: ".sig" after the archive's path.
std::string sigURL(const std::string& url);

}  // namespace deck::teampack::source
