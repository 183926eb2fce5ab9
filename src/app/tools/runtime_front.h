// The runtime methods of the tools page: which runtimes the tools need and
// whether they are there, installing one with its progress events and
// activity operation, and the two quick presence checks.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "bind/bind.h"

namespace deck::app {

struct RuntimeStatusView {
  std::string id{};
  std::string name{};
  bool installed = false;
  std::string version{};
  std::string path{};
  bool required = false;
  std::vector<std::string> tools{};

  static constexpr std::string_view kTsName = "RuntimeStatus";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("id", &RuntimeStatusView::id),
                      bind::Field("name", &RuntimeStatusView::name),
                      bind::Field("installed", &RuntimeStatusView::installed),
                      bind::Field("version", &RuntimeStatusView::version),
                      bind::Field("path", &RuntimeStatusView::path),
                      bind::Field("required", &RuntimeStatusView::required),
                      bind::Field("tools", &RuntimeStatusView::tools)};
  }
};

struct DepCheckView {
  std::vector<RuntimeStatusView> runtimes{};
  bool allMet = false;

  static constexpr std::string_view kTsName = "DepCheckResult";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("runtimes", &DepCheckView::runtimes), bind::Field("allMet", &DepCheckView::allMet)};
  }
};

struct DepInstallView {
  std::string runtimeId{};
  bool success = false;
  std::string version{};
  std::string message{};

  static constexpr std::string_view kTsName = "DepInstallResult";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("runtimeId", &DepInstallView::runtimeId),
                      bind::Field("success", &DepInstallView::success),
                      bind::Field("version", &DepInstallView::version),
                      bind::Field("message", &DepInstallView::message)};
  }
};

Result<DepCheckView> CheckDependencies();
// Sends "tool:install:progress" and "tool:install:done", runs the activity
// operation "install-runtime-<id>" and writes one usage record.
Result<DepInstallView> InstallDependency(const std::string& runtime_id);
Result<std::string> InstallBun();
bool CheckBunInstalled();
bool CheckNodeInstalled();

}  // namespace deck::app
