// DLP screening of request bodies: every model route passes the body
// through the scanner before decoding, budgeting or forwarding it. Blocks
// and redactions are written to the audit journal with the conversation the
// request belongs to.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dlp/scanner.h"
#include "gateway/dialect.h"
#include "platform/http/server.h"

namespace deck::audit {
class Journal;
}

namespace deck::gateway {

using SessionMetadata = std::map<std::string, std::string>;
// (operation, target path, details, session metadata).
using DLPAuditFn = std::function<void(std::string_view operation, std::string_view path,
                                      const nlohmann::ordered_json& details, const SessionMetadata& meta)>;

struct DLPOutcome {
  std::string body;  // what to forward: the redacted body when redaction happened
  bool blocked = false;
  std::string reason;
};

// The server's screening state: the scanner and the audit callback, read
// under the lock and used outside it.
class DLPScreen {
 public:
  // Not owned; must outlive the screen or be replaced first.
  void SetDLPScanner(dlp::Scanner* scanner);
  void SetDLPAuditFn(DLPAuditFn fn);
  DLPOutcome applyDLPRequest(std::string body, std::string_view path) const;

 private:
  mutable std::mutex mu_;
  dlp::Scanner* scanner_ = nullptr;
  DLPAuditFn audit_;
};

// The conversation identity of a request body, or nullopt.
std::optional<SessionMetadata> extractSessionMetadata(std::string_view body, std::string_view path);
std::string dlpBlockReason(const std::vector<dlp::Hit>& hits);

// The 451 answer to a blocked body in the caller's dialect.
void writeDLPBlocked(platform::http::ResponseWriter& w, Dialect d, std::string_view reason);

// The container's audit callback: a system entry by "gateway" with the
// details as the before value, then the session metadata attached.
DLPAuditFn NewDLPAuditFn(audit::Journal* journal);

}  // namespace deck::gateway
