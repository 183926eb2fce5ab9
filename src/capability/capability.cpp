#include "capability/capability.h"

#include <mutex>
#include <shared_mutex>

#include "base/fmt.h"
#include "base/strings.h"

namespace deck::capability {

namespace {

std::shared_mutex& TokenMu() {
  static std::shared_mutex mu;
  return mu;
}

Token& TokenSlot() {
  static Token token = WildcardToken(std::string(kDesktopUser));
  return token;
}

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& Table() {
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {kPricingRead, "Read model / group / channel pricing"},
      {kPricingWrite, "Modify pricing ratios (writes affect billing!)"},
      {kChannelRead, "List and inspect upstream channels"},
      {kChannelWrite, "Add / edit / delete channels (holds API keys)"},
      {kChannelTest, "Send a test request to a channel"},
      {kModelRead, "Read the model catalog"},
      {kModelRegister, "Register a new model in the catalog"},
      {kModelPricing, "Set per-model pricing"},
      {kUserRead, "Read all gateway users"},
      {kUserSelf, "Read only the principal's own user"},
      {kUserCreate, "Provision a new user"},
      {kUserModify, "Edit a user (non-destructive fields)"},
      {kUserDelete, "Delete a user (irreversible)"},
      {kUserFreeze, "Freeze / unfreeze a user (reversible)"},
      {kTokenRead, "Read API tokens (always masked)"},
      {kTokenCreate, "Issue a new API token"},
      {kTokenRevoke, "Revoke an API token"},
      {kLogReadOwn, "Read the principal's own request logs"},
      {kLogReadAll, "Read any user's request logs (sensitive)"},
      {kOptionRead, "Read system options"},
      {kOptionWrite, "Write system options (most powerful \u2014 affects all users)"},
      {kNotifyUser, "Send email / IM to a user"},
      {kNotifyAdmin, "Send notifications to the operator"},
      {kAuditRead, "Read the audit journal"},
      {kAuditUndo, "Undo a journaled change"},
      {kWildcard, "Wildcard \u2014 full access (human-in-the-loop only)"},
  };
  return table;
}

std::map<std::string, std::string> Descriptions() {
  std::map<std::string, std::string> out;
  for (const auto& [cap, desc] : Table()) out.emplace(cap, desc);
  return out;
}

std::vector<std::string> Token::CapsList() const {
  // The set is ordered by bytes already.
  return std::vector<std::string>(caps.begin(), caps.end());
}

bool Token::Holds(std::string_view cap) const {
  return caps.find(kWildcard) != caps.end() || caps.find(cap) != caps.end();
}

std::string UserPrincipal(std::string_view email, std::string_view subject) {
  std::string_view id = TrimSpace(email);
  if (id.empty()) id = TrimSpace(subject);
  return "user:" + std::string(id);
}

Token WildcardToken(std::string principal) {
  Token t;
  t.principal = std::move(principal);
  t.caps.emplace(kWildcard);
  return t;
}

std::string PermissionError::Error() const {
  if (principal.empty()) return Sprintf("permission denied: requires %s", required);
  return Sprintf("permission denied: %s lacks %s", principal, required);
}

const PermissionError* AsDirectPermissionError(const ::deck::Error& err) {
  const PermissionError* rec = err.As<PermissionError>();
  if (rec == nullptr) return nullptr;
  // As() looks at the error itself before its causes, so a record that a
  // cause also yields belongs to the cause: the error is only a wrapper.
  for (const auto& cause : err.Unwrap()) {
    if (cause.As<PermissionError>() == rec) return nullptr;
  }
  return rec;
}

Token Current() {
  std::shared_lock lock(TokenMu());
  return TokenSlot();
}

void SetCurrent(Token token) {
  std::unique_lock lock(TokenMu());
  TokenSlot() = std::move(token);
}

Result<void> RequireCurrent(std::string_view cap) {
  Token t = Current();
  if (t.Holds(cap)) return {};
  return Fail(::deck::Error::Typed(PermissionError{Cap(cap), std::move(t.principal)}));
}

}  // namespace deck::capability
