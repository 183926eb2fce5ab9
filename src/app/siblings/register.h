// The sibling services this program drives over their local APIs: the
// Wardle LAN sentinel (off in the white-label end-user mode) and the Orvek
// run queue.
#pragma once

#include "app/bindings.h"
#include "orvekdrive/orvekdrive.h"
#include "wardle/wardle.h"

namespace deck::bind {

template <>
struct TsRecord<wardle::Report> {
  static constexpr std::string_view kName = "WardleReport";
  static std::string Declaration() { return wardle::ReportTsDeclaration(); }
};
template <>
struct TsRecord<wardle::Config> {
  static constexpr std::string_view kName = "WardleConfig";
  static std::string Declaration() { return wardle::ConfigTsDeclaration(); }
};
template <>
struct TsRecord<wardle::Policy> {
  static constexpr std::string_view kName = "WardlePolicy";
  static std::string Declaration() { return wardle::PolicyTsDeclaration(); }
};
template <>
struct TsRecord<orvekdrive::Status> {
  static constexpr std::string_view kName = "OrvekStatus";
  static std::string Declaration() { return orvekdrive::StatusTsDeclaration(); }
};
template <>
struct TsRecord<orvekdrive::RunInfo> {
  static constexpr std::string_view kName = "OrvekRunInfo";
  static std::string Declaration() { return orvekdrive::RunInfoTsDeclaration(); }
};

}  // namespace deck::bind

namespace deck::app {

Result<void> RegisterSiblingsBindings(bind::BindingTable& table);

// The sentinel's methods: in the "enduser" mode the reports come back locked
// and the others fail, with no request and no file touched.
wardle::Report lockedWardleReport();
wardle::Report WardleDetect();
wardle::Report WardleStatus();
wardle::Report WardleRefresh();
Result<wardle::Config> WardleGetConfig();
Result<void> WardleSaveConfig(const std::string& baseURL, const std::string& token);
Result<wardle::Config> WardleAcceptTerms();
Result<wardle::Policy> WardleSetPolicyMode(const std::string& mode);
Result<void> WardleRefreshInventory();

// The run queue at KAVRA_ORVEK_URL or its usual loopback address, in every mode.
Result<orvekdrive::Status> OrvekStatus();
Result<orvekdrive::RunInfo> OrvekSubmitRun(const std::string& name, const std::string& workflowID, double budgetUSD);

}  // namespace deck::app
