#include "appconfig/mode.h"

#include "appconfig/settings.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace deck::appconfig {

bool AppMode::Valid() const {
  return *this == ModePersonal || *this == ModeReseller || *this == ModeEndUser || *this == ModeEnterprise;
}

bool DeliveryLane::Valid() const { return *this == LaneNewAPI || *this == LaneKavraHub || *this == LaneHostedHub; }

const Error& ErrModeLocked() {
  static const Error& err = *new Error("app mode is locked by the white-label package");
  return err;
}

std::string MigrateLegacyMode(std::string_view s) {
  const std::string folded = ToLower(TrimSpace(s));
  if (folded == "user") return ModePersonal.String();
  if (folded == "promoter") return ModeReseller.String();
  return std::string(s);
}

std::pair<AppMode, bool> NormalizeMode(std::string_view s) {
  AppMode mode(MigrateLegacyMode(s));
  if (mode.empty() || mode.Valid()) return {std::move(mode), true};
  return {ModePersonal, false};
}

Result<void> CanTransition(const AppMode& current, const AppMode& target, bool locked) {
  if (!target.Valid()) return Fail(Errorf("invalid target mode: %q", target.String()));
  if (locked && target != current) return Fail(Errorf("%w: cannot change to %q", ErrModeLocked(), target.String()));
  return {};
}

bool IsModeLocked(const AppSettings* s) {
  return s != nullptr && s->appMode == ModeEndUser.String() && !TrimSpace(s->lockedHubUrl).empty();
}

DeliveryLane ParseDeliveryLane(std::string_view s) {
  DeliveryLane lane(ToLower(TrimSpace(s)));
  return lane.Valid() ? lane : DeliveryLane();
}

bool AppSettings::HasHubAdmin() const {
  return !TrimSpace(reseller.hubUrl).empty() && !TrimSpace(reseller.adminToken).empty();
}

DeliveryLane AppSettings::EffectiveDeliveryLane() const {
  if (DeliveryLane chosen = ParseDeliveryLane(deliveryLane); !chosen.empty()) return chosen;
  // An unrecognised mode counts as "personal" here.
  const AppMode mode = NormalizeMode(appMode).first;
  if (mode == ModeEndUser || !TrimSpace(lockedHubUrl).empty()) return LaneKavraHub;
  if (HasHubAdmin()) return LaneHostedHub;
  if (mode == ModeReseller) return LaneHostedHub;
  if (mode == ModePersonal || mode == ModeEnterprise) return LaneKavraHub;
  return {};
}

}  // namespace deck::appconfig
