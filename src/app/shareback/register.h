// The share-back area: list the member's own skills and sub-agents, preview a
// selection masked, push a confirmed preview as a branch of the team
// repository, and open the compare page. Previews are parked per App under a
// one-shot token for ten minutes, at most four at a time; everything is
// refused in a white-label build.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/bindings.h"
#include "base/error.h"
#include "base/time.h"
#include "bundle/redact.h"
#include "shareback/shareback.h"
#include "teampack/source/fetch.h"

namespace deck::app {

class App;

Result<void> RegisterShareBackBindings(bind::BindingTable& table);

// "白标版本不能把本机内容分享回团队 / sharing back to the team is not available in a white-label build".
const Error& errShareBackLocked();

// Providers (tests replace them).
extern std::function<Time()> shareBackNow;
extern std::function<teampack::source::GitRunner(App*)> shareBackGit;
extern std::function<std::string()> shareBackWorkDir;

// This machine's and user's identity terms, asked afresh on every call.
bundle::Identity bundleIdentity();

struct shareBackEntry {
  shareback::PreviewView pv;
  shareback::FileTable files;
  shareback::Draft draft;
  Time expires;
};

// The parked previews of one App.
class shareBackState {
 public:
  static constexpr size_t kMax = 4;
  // Drops what has expired, then the oldest while four remain.
  void put(const std::string& token, shareBackEntry entry, Time now);
  // Drops what has expired, then removes and returns the token's entry.
  std::optional<shareBackEntry> take(const std::string& token, Time now);
  // Puts a taken entry back after a failed push, unless the token is in use
  // again or the entry had expired when it was taken.
  void restore(const std::string& token, shareBackEntry entry, Time takenAt);
  size_t size();

 private:
  void dropExpired(Time now);
  std::mutex mu_;
  std::map<std::string, shareBackEntry> items_;
};

// The App's state, made on first use and kept for the life of the process.
std::shared_ptr<shareBackState> shareBack(App* app);

Result<bind::Json> ShareBackCandidates();
Result<bind::Json> ShareBackPreview(const bind::Json& draft);
Result<bind::Json> ShareBackPush(const std::string& token);
Result<void> ShareBackOpenPR(const std::string& url);

}  // namespace deck::app
