// The system profile in the application: the one collector of the process
// with the readings only the application has, and the front-end methods
// that read it, refresh it, read one section and look up the public address.
#pragma once

#include <memory>
#include <string>

#include "app/bindings.h"
#include "bind/bind.h"
#include "sysprofile/collector.h"
#include "sysprofile/public_network.h"

namespace deck::bind {
template <>
struct TsRecord<sysprofile::Profile> {
  static constexpr std::string_view kName = "SystemProfile";
  static std::string Declaration();
};
template <>
struct TsRecord<sysprofile::PublicNetwork> {
  static constexpr std::string_view kName = "SystemPublicNetwork";
  static std::string Declaration();
};
}  // namespace deck::bind

namespace deck::app {

// The process-wide collector, made on first use and never replaced.
sysprofile::Collector& sysProfile();

sysprofile::Profile GetSystemProfile();
sysprofile::Profile RefreshSystemProfile();
Result<bind::Json> GetSystemProfileSection(const std::string& name);
sysprofile::PublicNetwork ProbeSystemPublicNetwork();

Result<void> RegisterSysProfileBindings(bind::BindingTable& table);

}  // namespace deck::app
