// The query options of the hub console as the page sends them: JSON objects
// keyed by the option's field names (any letter case), points in time as RFC
// 3339 text. A missing time is the zero time, which is never sent to the hub.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "bind/bind.h"
#include "hub/admin/reports.h"

namespace deck::app::hubconsole {

namespace admin = deck::hub::admin;

// A point in time from the page: RFC 3339 text; null, "" or absent is none.
struct WireTime {
  Time at;
};
void from_json(const nlohmann::ordered_json& j, WireTime& t);
void to_json(nlohmann::ordered_json& j, const WireTime& t);

struct LogQueryArg {
  int64_t Page = 0;
  int64_t PageSize = 0;
  std::string Username;
  std::string TokenName;
  std::string ModelName;
  int64_t Type = 0;
  WireTime StartAt;
  WireTime EndAt;
  int64_t ChannelID = 0;
  std::string Group;
  bool OnlyMine = false;

  static constexpr std::string_view kTsName = "HubLogQuery";
  static constexpr auto Fields() {
    using T = LogQueryArg;
    using bind::Field;
    return std::tuple{Field("Page", &T::Page),           Field("PageSize", &T::PageSize),
                      Field("Username", &T::Username),   Field("TokenName", &T::TokenName),
                      Field("ModelName", &T::ModelName), Field("Type", &T::Type),
                      Field("StartAt", &T::StartAt),     Field("EndAt", &T::EndAt),
                      Field("ChannelID", &T::ChannelID), Field("Group", &T::Group),
                      Field("OnlyMine", &T::OnlyMine)};
  }
  admin::LogQuery query() const {
    return {Page, PageSize, Username, TokenName, ModelName, Type, StartAt.at, EndAt.at, ChannelID, Group, OnlyMine};
  }
};

struct AuditQueryArg {
  int64_t Page = 0;
  int64_t PageSize = 0;
  std::string Action;
  std::string Resource;
  int64_t ActorID = 0;
  WireTime StartAt;
  WireTime EndAt;

  static constexpr std::string_view kTsName = "HubAuditQuery";
  static constexpr auto Fields() {
    using T = AuditQueryArg;
    using bind::Field;
    return std::tuple{Field("Page", &T::Page),       Field("PageSize", &T::PageSize), Field("Action", &T::Action),
                      Field("Resource", &T::Resource), Field("ActorID", &T::ActorID), Field("StartAt", &T::StartAt),
                      Field("EndAt", &T::EndAt)};
  }
  admin::AuditQuery query() const { return {Page, PageSize, Action, Resource, ActorID, StartAt.at, EndAt.at}; }
};

struct AuditExportQueryArg {
  int64_t Cursor = 0;
  int64_t Limit = 0;
  std::string Action;
  std::string Resource;
  int64_t ActorID = 0;
  WireTime StartAt;
  WireTime EndAt;

  static constexpr std::string_view kTsName = "HubAuditExportQuery";
  static constexpr auto Fields() {
    using T = AuditExportQueryArg;
    using bind::Field;
    return std::tuple{Field("Cursor", &T::Cursor),     Field("Limit", &T::Limit),     Field("Action", &T::Action),
                      Field("Resource", &T::Resource), Field("ActorID", &T::ActorID), Field("StartAt", &T::StartAt),
                      Field("EndAt", &T::EndAt)};
  }
  admin::AuditExportQuery query() const { return {Cursor, Limit, Action, Resource, ActorID, StartAt.at, EndAt.at}; }
};

struct ChainVerifyQueryArg {
  std::string TenantID;
  int64_t AfterID = 0;
  int64_t Limit = 0;
  WireTime StartAt;
  WireTime EndAt;

  static constexpr std::string_view kTsName = "HubChainVerifyQuery";
  static constexpr auto Fields() {
    using T = ChainVerifyQueryArg;
    using bind::Field;
    return std::tuple{Field("TenantID", &T::TenantID), Field("AfterID", &T::AfterID), Field("Limit", &T::Limit),
                      Field("StartAt", &T::StartAt), Field("EndAt", &T::EndAt)};
  }
  admin::ChainVerifyQuery query() const { return {TenantID, AfterID, Limit, StartAt.at, EndAt.at}; }
};

}  // namespace deck::app::hubconsole

namespace deck::bind {

template <>
struct TsRecord<app::hubconsole::WireTime> {
  static constexpr std::string_view kName = "RFC3339Time";
  static std::string Declaration() { return "export type RFC3339Time = string\n"; }
};

}  // namespace deck::bind
