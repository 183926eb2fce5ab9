// App modes and delivery lanes: the role the program plays for its user and
// the kind of hub that brings the hosted model API to them. Pure rules; the
// values live in app-settings.json (settings.h).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace deck::appconfig {

struct AppSettings;

// One of "personal", "reseller", "enduser", "enterprise"; empty while no mode
// has been chosen.
class AppMode {
 public:
  AppMode() = default;
  AppMode(std::string v) : v_(std::move(v)) {}
  AppMode(std::string_view v) : v_(v) {}
  AppMode(const char* v) : v_(v) {}

  // Exactly one of the four modes (case-sensitive, untrimmed).
  bool Valid() const;
  const std::string& String() const { return v_; }
  bool empty() const { return v_.empty(); }

  friend bool operator==(const AppMode&, const AppMode&) = default;

 private:
  std::string v_;
};

inline const AppMode ModePersonal{"personal"};
inline const AppMode ModeReseller{"reseller"};
inline const AppMode ModeEndUser{"enduser"};
inline const AppMode ModeEnterprise{"enterprise"};

// One of "newapi", "kavra_hub", "hosted_hub"; empty when the lane is derived.
class DeliveryLane {
 public:
  DeliveryLane() = default;
  DeliveryLane(std::string v) : v_(std::move(v)) {}
  DeliveryLane(std::string_view v) : v_(v) {}
  DeliveryLane(const char* v) : v_(v) {}

  bool Valid() const;
  const std::string& String() const { return v_; }
  bool empty() const { return v_.empty(); }

  friend bool operator==(const DeliveryLane&, const DeliveryLane&) = default;

 private:
  std::string v_;
};

inline const DeliveryLane LaneNewAPI{"newapi"};
inline const DeliveryLane LaneKavraHub{"kavra_hub"};
inline const DeliveryLane LaneHostedHub{"hosted_hub"};

// The sentinel inside every refusal caused by the white-label lock.
const Error& ErrModeLocked();

// "user" -> "personal" and "promoter" -> "reseller" (trimmed, any case); any
// other text is returned exactly as given.
std::string MigrateLegacyMode(std::string_view s);

// The migrated mode and true when it is valid or empty; ("personal", false)
// otherwise, for callers that must not guess to act on.
std::pair<AppMode, bool> NormalizeMode(std::string_view s);

// Whether the mode may change from current to target: the target must be a
// valid mode, and under the white-label lock it must equal current.
Result<void> CanTransition(const AppMode& current, const AppMode& target, bool locked);

// The white-label lock: stored mode exactly "enduser" and a non-blank
// lockedHubUrl. False for no record.
bool IsModeLocked(const AppSettings* s);

// The lane named by s (trimmed, any case), or "".
DeliveryLane ParseDeliveryLane(std::string_view s);

}  // namespace deck::appconfig
