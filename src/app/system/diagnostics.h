// The support page's report: seven quick checks of sign-in, gateway,
// upstream platform, internet and data folder; other programs that manage
// the same tools' files; and a debug dump of both with a masked summary of
// the settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "bind/bind.h"

namespace deck::app {

struct DiagnosticCheck {
  std::string ID, Label;
  std::string Status;  // "ok", "warn" or "fail"
  std::string Detail;

  static constexpr std::string_view kTsName = "DiagnosticCheck";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("id", &DiagnosticCheck::ID), bind::Field("label", &DiagnosticCheck::Label),
                      bind::Field("status", &DiagnosticCheck::Status), bind::Field("detail", &DiagnosticCheck::Detail)};
  }
};

struct DiagnosticsReport {
  std::string GeneratedAt, AppVersion, OS, Arch, ConfigDir;
  std::vector<DiagnosticCheck> Checks;

  static constexpr std::string_view kTsName = "DiagnosticsReport";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("generatedAt", &DiagnosticsReport::GeneratedAt),
                      bind::Field("appVersion", &DiagnosticsReport::AppVersion),
                      bind::Field("os", &DiagnosticsReport::OS), bind::Field("arch", &DiagnosticsReport::Arch),
                      bind::Field("configDir", &DiagnosticsReport::ConfigDir),
                      bind::Field("checks", &DiagnosticsReport::Checks)};
  }
};

struct CompetingInstall {
  std::string ID, Name, Path;

  static constexpr std::string_view kTsName = "CompetingInstall";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("id", &CompetingInstall::ID), bind::Field("name", &CompetingInstall::Name),
                      bind::Field("path", &CompetingInstall::Path)};
  }
};

// Never fails; 5 to 7 checks (sign-in state and gateway only when their
// services exist).
DiagnosticsReport RunDiagnostics();
// nullopt when the home folder cannot be determined.
std::optional<std::vector<CompetingInstall>> DetectCompetingInstalls();
// dumps/debug-<local time>.json in the data folder; returns its path.
Result<std::string> WriteDebugDump();
Result<void> OpenDebugDumpDir();
// Whether the platform endpoint's health address answers below 500; errors
// only when it is not configured.
Result<bool> PingKavraAPI();

// Internal, exposed for tests.
std::string maskIdentifier(std::string_view id);
// The platform API address used when the endpoint settings name none:
// KAVRA_API_URL when set, else the built-in one.
std::string BuiltinPlatformAPI();
// Where the internet test connects: KAVRA_INTERNET_PROBE when set, else 1.1.1.1:443.
std::string InternetProbeAddress();

}  // namespace deck::app
