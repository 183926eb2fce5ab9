// Permissions that guard sensitive operations, and the process-wide current
// principal: who is acting and what they may do. Every principal the program
// itself sets holds the wildcard, so checks only fail for a token installed
// without it; the permissions still show in every audit entry.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace deck::capability {

// One permission name, or the wildcard.
using Cap = std::string;

inline constexpr std::string_view kWildcard = "*";
inline constexpr std::string_view kPricingRead = "pricing.read";
inline constexpr std::string_view kPricingWrite = "pricing.write";
inline constexpr std::string_view kChannelRead = "channel.read";
inline constexpr std::string_view kChannelWrite = "channel.write";
inline constexpr std::string_view kChannelTest = "channel.test";
inline constexpr std::string_view kModelRead = "model.read";
inline constexpr std::string_view kModelRegister = "model.register";
inline constexpr std::string_view kModelPricing = "model.pricing";
inline constexpr std::string_view kUserRead = "user.read";
inline constexpr std::string_view kUserSelf = "user.self";
inline constexpr std::string_view kUserCreate = "user.create";
inline constexpr std::string_view kUserModify = "user.modify";
inline constexpr std::string_view kUserDelete = "user.delete";
inline constexpr std::string_view kUserFreeze = "user.freeze";
inline constexpr std::string_view kTokenRead = "token.read";
inline constexpr std::string_view kTokenCreate = "token.create";
inline constexpr std::string_view kTokenRevoke = "token.revoke";
inline constexpr std::string_view kLogReadOwn = "log.read.own";
inline constexpr std::string_view kLogReadAll = "log.read.all";
inline constexpr std::string_view kOptionRead = "option.read";
inline constexpr std::string_view kOptionWrite = "option.write";
inline constexpr std::string_view kNotifyUser = "notify.user";
inline constexpr std::string_view kNotifyAdmin = "notify.admin";
inline constexpr std::string_view kAuditRead = "audit.read";
inline constexpr std::string_view kAuditUndo = "audit.undo";

// The person at the desktop when nobody is signed in.
inline constexpr std::string_view kDesktopUser = "desktop-user";

// Every permission with the description shown to the user, in table order.
const std::vector<std::pair<std::string_view, std::string_view>>& Table();

// A fresh copy of the table as a map (changing it leaves the table alone).
std::map<std::string, std::string> Descriptions();

// The current principal and the permissions it holds. The set is never
// changed once the token is installed, so copies may be read freely.
struct Token {
  std::string principal;
  std::set<Cap, std::less<>> caps;

  // The held names in byte order.
  std::vector<std::string> CapsList() const;
  bool Holds(std::string_view cap) const;
};

// "user:<email>" for a signed-in account, "user:<subject>" when it has no
// e-mail address (both trimmed).
std::string UserPrincipal(std::string_view email, std::string_view subject);
// A token for `principal` holding the wildcard alone.
Token WildcardToken(std::string principal);

// A refused permission. Its text is "permission denied: <principal> lacks
// <cap>", or "permission denied: requires <cap>" without a principal.
struct PermissionError {
  Cap required;
  std::string principal;

  std::string Error() const;
};

// The record when `err` itself (not something wrapping it) is a refusal.
const PermissionError* AsDirectPermissionError(const ::deck::Error& err);

// A copy of the current token ("desktop-user" holding "*" until set).
Token Current();
void SetCurrent(Token token);

// Succeeds when the current token holds `cap` or the wildcard; otherwise a
// PermissionError naming the current principal.
Result<void> RequireCurrent(std::string_view cap);

}  // namespace deck::capability
