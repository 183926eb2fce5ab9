// The Wardle LAN sentinel's methods over the client and its settings file.
#include <chrono>

#include "app/app.h"
#include "app/siblings/register.h"
#include "appconfig/settings.h"

namespace deck::app {

namespace {

// Settings that cannot be read count as not locked.
bool wardleLocked() {
  auto s = appconfig::LoadAppSettings();
  return s && s->appMode == appconfig::ModeEndUser.String();
}

Context methodContext() {
  const Context base = ActiveAppContext();
  return base.WithTimeout(std::chrono::seconds(8));
}

Error lockedError() { return Error(std::string(wardle::kLockedText)); }

}  // namespace

wardle::Report lockedWardleReport() {
  wardle::Report r;
  r.CheckedAt = SystemClock().Now();
  r.Locked = true;
  r.Notes = {std::string(wardle::kLockedText)};
  return r;
}

wardle::Report WardleDetect() {
  if (wardleLocked()) return lockedWardleReport();
  return wardle::Detect(methodContext(), wardle::LoadConfig().first);
}

wardle::Report WardleStatus() {
  if (wardleLocked()) return lockedWardleReport();
  auto [base, token] = wardle::LoadConfig();
  return wardle::Status(methodContext(), base, token);
}

wardle::Report WardleRefresh() { return WardleStatus(); }

Result<wardle::Config> WardleGetConfig() {
  if (wardleLocked()) return Fail(lockedError());
  auto [base, token] = wardle::LoadConfig();
  return wardle::Config{base, token};
}

Result<void> WardleSaveConfig(const std::string& baseURL, const std::string& token) {
  if (wardleLocked()) return Fail(lockedError());
  return wardle::SaveConfig(baseURL, token);
}

Result<wardle::Config> WardleAcceptTerms() {
  if (wardleLocked()) return Fail(lockedError());
  const std::string base = wardle::LoadConfig().first;
  auto token = wardle::NewClient(base, "").AcceptTerms(methodContext());
  if (!token) return Fail(token.error());
  if (auto r = wardle::SaveConfig(base, *token); !r) return Fail(r.error());
  return wardle::Config{base, *token};
}

Result<wardle::Policy> WardleSetPolicyMode(const std::string& mode) {
  if (wardleLocked()) return Fail(lockedError());
  auto [base, token] = wardle::LoadConfig();
  return wardle::NewClient(base, token).SetPolicy(methodContext(), mode, false, "");
}

Result<void> WardleRefreshInventory() {
  if (wardleLocked()) return Fail(lockedError());
  auto [base, token] = wardle::LoadConfig();
  return wardle::NewClient(base, token).RefreshInventory(methodContext());
}

Result<void> registerWardleBindings(bind::BindingTable& table) {
  if (auto r = table.Register("WardleDetect", WardleDetect); !r) return r;
  if (auto r = table.Register("WardleStatus", WardleStatus); !r) return r;
  if (auto r = table.Register("WardleRefresh", WardleRefresh); !r) return r;
  if (auto r = table.Register("WardleGetConfig", WardleGetConfig); !r) return r;
  if (auto r = table.Register("WardleSaveConfig", WardleSaveConfig); !r) return r;
  if (auto r = table.Register("WardleAcceptTerms", WardleAcceptTerms); !r) return r;
  if (auto r = table.Register("WardleSetPolicyMode", WardleSetPolicyMode); !r) return r;
  return table.Register("WardleRefreshInventory", WardleRefreshInventory);
}

}  // namespace deck::app
