// The context cache: per project, and once for the global context, the last
// text the memory server rendered for the current memory user, so a session
// can be given its memory while the server is slow or stopped. Hook processes
// write it after a live fetch; the desktop process re-renders or clears it
// after every change of remembered content. The epoch beside the entries
// keeps a hook that began fetching before such a refresh from writing its
// older text afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace deck::recallo {
class Client;
}

namespace deck::recallo::ctxhook {

using ProjectKey = std::optional<std::string>;  // none: the global context

struct Entry {
  ProjectKey Project;
  std::string UserID;
  std::string Lang;  // "zh", "en" or ""
  std::string Text;
  std::string Digest;   // left out when empty
  std::string SavedAt;  // UTC, whole seconds; empty: stamped by Put
};

// Renders the context of a project in a language: the text and its digest.
using RenderFunc =
    std::function<Result<std::pair<std::string, std::string>>(const Context&, const ProjectKey&, std::string_view lang)>;

struct RerenderResult {
  int Rerendered = 0;
  int Dropped = 0;
  std::optional<Error> Err;
};

class Cache {
 public:
  explicit Cache(std::string dir, const Clock* clock = nullptr);

  const std::string& Dir() const { return dir_; }

  // "project:<key>" or "global:", hashed: 32 hex digits, the entry's file name
  // without ".json".
  static std::string Key(const ProjectKey& project);

  // The stored epoch: 0 when missing or not a number, -1 when unreadable.
  int64_t Epoch() const;
  // Moves the epoch to now in nanoseconds, or one past it when it is ahead.
  Result<void> bump() const;

  // A hit only for the same user and a text that is not empty.
  std::optional<Entry> Get(const ProjectKey& project, std::string_view user_id) const;
  // An empty text deletes the entry instead.
  Result<void> Put(Entry e) const;
  // Writes only while the epoch still is the one given; false when it did not.
  Result<bool> PutIfEpoch(int64_t epoch, Entry e) const;
  // Up to 10 tries 20 ms apart; a missing file counts as removed.
  Result<void> Delete(const ProjectKey& project) const;
  // Every entry that reads.
  std::vector<Entry> Entries() const;
  // Bumps the epoch, then removes every entry and leftover temporary file.
  Result<void> Clear() const;
  // Re-renders the entries of user_id and drops the others; any failure
  // leaves the cache empty rather than half refreshed.
  RerenderResult Rerender(const Context& ctx, std::string_view user_id, const RenderFunc& render) const;

 private:
  std::string pathOf(const ProjectKey& project) const;
  Result<void> removeWithRetries(const std::string& path) const;

  std::string dir_;
  const Clock* clock_;
};

// A text member of a JSON object as a record decoder reads it: an absent or
// null member leaves out untouched, another type is a failure (false).
bool readText(const nlohmann::ordered_json& obj, std::string_view key, std::string& out);

// The render function over a client: Fetch's text and digest.
RenderFunc Renderer(std::shared_ptr<const Client> client);

// The desktop process's refresh after a change of remembered content: under
// the lock, re-render every entry for the running server's user within 8
// seconds, or clear the cache when no server runs. Failures are logged.
void refreshContextCache(std::mutex& cache_mu, const Cache& cache,
                         const std::function<Result<std::shared_ptr<const Client>>()>& client_source,
                         const std::function<void(const std::string&)>& log);

}  // namespace deck::recallo::ctxhook
