// The registry of pack sources in sources.json. Every operation reads the
// file afresh under the store's lock; a damaged or oversized file blocks every
// operation and is never overwritten.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "teampack/source/source.h"

namespace deck::teampack::source {

// True while the user may not change the registry (white-label mode).
using LockQuery = std::function<bool()>;

inline constexpr int64_t kMaxRegistryBytes = 1 << 20;

class Store {
 public:
  Store(std::string path, LockQuery locked, std::function<Time()> now);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Result<std::vector<Source>> List();
  // nullopt when no source has that id.
  Result<std::optional<Source>> Get(const std::string& id);
  // A user source with a new id; refused while locked (and without a lock query).
  Result<Source> Add(Source s);
  // The member's roles and the last delivery's bookkeeping, nothing else.
  Result<void> Update(const Source& s);
  // Registers or refreshes a system source under the caller's id.
  Result<Source> AddSystem(Source s);
  Result<void> Remove(const std::string& id);

 private:
  bool isLocked() const;
  Result<std::vector<Source>> load() const;
  Result<void> save(const std::vector<Source>& sources) const;
  Result<std::string> newID(const std::vector<Source>& sources) const;

  std::string path_;
  LockQuery locked_;
  std::mutex mu_;
  std::function<Time()> now_;
};

// A store on that file with the system clock.
std::shared_ptr<Store> NewStore(std::string path, LockQuery locked);

}  // namespace deck::teampack::source
