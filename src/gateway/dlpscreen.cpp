#include "gateway/dlpscreen.h"

#include <nlohmann/json.hpp>

#include "audit/audit.h"
#include "base/json.h"
#include "base/strings.h"
#include "gateway/errors.h"

namespace deck::gateway {

using Json = nlohmann::ordered_json;

void DLPScreen::SetDLPScanner(dlp::Scanner* scanner) {
  std::lock_guard lock(mu_);
  scanner_ = scanner;
}

void DLPScreen::SetDLPAuditFn(DLPAuditFn fn) {
  std::lock_guard lock(mu_);
  audit_ = std::move(fn);
}

namespace {

Json auditDetails(std::string_view path, const std::vector<dlp::Hit>& hits) {
  std::vector<const dlp::Hit*> ordered;
  for (const auto& h : hits) ordered.push_back(&h);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const dlp::Hit* a, const dlp::Hit* b) { return a->Start < b->Start; });
  Json names = Json::array();
  std::vector<std::string> seen;
  for (const auto* h : ordered) {
    if (std::find(seen.begin(), seen.end(), h->PatternName) != seen.end()) continue;
    seen.push_back(h->PatternName);
    names.push_back(h->PatternName);
  }
  return Json{{"path", std::string(path)}, {"hitCount", hits.size()}, {"patterns", names}};
}

bool canonicalUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::string strOf(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

DLPOutcome DLPScreen::applyDLPRequest(std::string body, std::string_view path) const {
  dlp::Scanner* scanner;
  DLPAuditFn audit;
  {
    std::lock_guard lock(mu_);
    scanner = scanner_;
    audit = audit_;
  }
  if (scanner == nullptr || body.empty()) return DLPOutcome{std::move(body), false, ""};
  dlp::Result res = scanner->ScanForRedaction(body);
  if (!res.Hits.empty()) scanner->RecordHits("gateway.request", path, res.Hits);
  if (res.Blocked) {
    if (audit) audit("dlp.block", path, auditDetails(path, res.Hits), extractSessionMetadata(body, path).value_or(SessionMetadata{}));
    return DLPOutcome{std::move(body), true, dlpBlockReason(res.Hits)};
  }
  if (res.HighestPolicy == dlp::kPolicyRedact && !res.Redacted.empty() && res.Redacted != body) {
    if (audit) audit("dlp.redact", path, auditDetails(path, res.Hits), extractSessionMetadata(body, path).value_or(SessionMetadata{}));
    return DLPOutcome{std::move(res.Redacted), false, ""};
  }
  return DLPOutcome{std::move(body), false, ""};
}

std::string dlpBlockReason(const std::vector<dlp::Hit>& hits) {
  std::vector<std::string> names;
  for (const auto& h : hits) {
    if (h.policy != dlp::kPolicyBlock) continue;
    if (std::find(names.begin(), names.end(), h.PatternName) == names.end()) names.push_back(h.PatternName);
  }
  if (names.empty()) return "DLP policy violation";
  // Names the page by its label, like the gateway's other refusals.
  return "Kavra Deck blocked this request: matched DLP rule(s) " + Join(names, ", ") +
         ". See Kavra Deck → DLP to review or adjust the policy.";
}

std::optional<SessionMetadata> extractSessionMetadata(std::string_view body, std::string_view path) {
  if (body.empty()) return std::nullopt;
  auto parsed = json::Unmarshal(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  for (const char* key : {"session_id", "message_id", "message_uuid"}) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_string() && !it->is_null()) return std::nullopt;
  }
  Json meta = Json::object();
  if (auto it = j.find("metadata"); it != j.end() && it->is_object()) meta = *it;

  std::string session = strOf(j, "session_id");
  if (session.empty()) session = strOf(meta, "session_id");
  if (session.empty()) session = strOf(meta, "sessionId");
  std::string message = strOf(j, "message_uuid");
  if (message.empty()) message = strOf(j, "message_id");
  if (message.empty()) message = strOf(meta, "message_uuid");
  if (message.empty()) message = strOf(meta, "messageUuid");
  if (session.empty() && message.empty()) return std::nullopt;

  std::string tool;
  if (Contains(strOf(meta, "user_id"), "claude")) {
    tool = "claude";
  } else if (path == "/v1/messages" && canonicalUUID(session)) {
    tool = "claude";
  }
  SessionMetadata out;
  if (!tool.empty()) out["conv_tool"] = tool;
  if (!session.empty()) out["conv_session_id"] = session;
  if (!message.empty()) out["conv_message_uuid"] = message;
  return out;
}

void writeDLPBlocked(platform::http::ResponseWriter& w, Dialect d, std::string_view reason) {
  writeRefusal(w, d, 451, "dlp_blocked", reason);
}

DLPAuditFn NewDLPAuditFn(audit::Journal* journal) {
  if (journal == nullptr) return nullptr;
  return [journal](std::string_view op, std::string_view path, const Json& details, const SessionMetadata& meta) {
    auto entry = journal->RecordSystem("gateway", op, path, audit::Value(details), nullptr);
    if (!meta.empty()) journal->AttachMetadata(entry.id, meta);
  };
}

}  // namespace deck::gateway
