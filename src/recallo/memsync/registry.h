// Persistent sets of session ids, each with the Unix second it was added:
// the program's own agent sessions, the assistant threads' and the
// conversations the user deleted. They decide what the sync never uploads and
// which sessions the context hook leaves alone. A damaged file is never
// silently emptied: it is kept as a .corrupt- copy and every use fails until
// the user restores it or resets the registry.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace deck::recallo::memsync {

// "memsync: session registry is unreadable", wrapped by every load failure.
const Error& ErrRegistryUnreadable();

inline constexpr size_t kDefaultRegistryCap = 20000;

// A set of session ids the sync consults; Ready reports why it cannot be read.
class SessionSet {
 public:
  virtual ~SessionSet() = default;
  virtual bool Has(std::string_view id) = 0;
  virtual Result<void> Ready() = 0;
};

// A set the sync also adds to (the conversations the user deleted).
class SessionRegistry : public SessionSet {
 public:
  virtual Result<void> Add(std::string_view id) = 0;
};

class SelfSessions final : public SessionRegistry {
 public:
  // A cap below 1 means the default; a null clock the system's.
  explicit SelfSessions(std::string path, size_t max = kDefaultRegistryCap, const Clock* clock = nullptr);

  const std::string& path() const { return path_; }

  // The load failure, if any; a file that loaded is not read again.
  Result<void> Ready() override;
  // A load failure counts as absent.
  bool Has(std::string_view id) override;
  // The answer and the load failure; an empty id is absent.
  Result<bool> HasChecked(std::string_view id);
  // 0 on a load failure.
  size_t Len();
  Result<void> Add(std::string_view id) override;
  // Stamps the new ids with now, evicts the oldest beyond the cap (ties by
  // id) and saves; a failed save takes the new ids out again.
  Result<void> AddAll(const std::vector<std::string>& ids);
  // Removes a damaged file with its .corrupt- copies; true when there was
  // something to remove.
  Result<bool> ResetDamaged();

 private:
  Result<void> loadLocked();
  Result<void> saveLocked() const;

  std::mutex mu_;
  const std::string path_;
  std::map<std::string, int64_t, std::less<>> ids_;
  bool loaded_ = false;
  const size_t max_;
  const Clock* now_;
};

// Trimmed and lower-cased.
std::string normID(std::string_view id);

}  // namespace deck::recallo::memsync
